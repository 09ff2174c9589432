#pragma once

// The command line of a running process, read with the native process query (information class
// 60), for the root index's command-line cache.

#include <cstddef>
#include <cstdint>

#include "service/tracking/agent_root_index.h"

namespace keelstone::windows {

// The default command-line callback of the root index: status 0 with the text, 1 when the answer
// cannot change (no such process, another instance, access denied, class not supported), 2 when
// a later try may succeed.
CmdlineResult ReadProcessCommandLine(uint64_t pid, uint64_t create_time);

// Reads the counted string at the head of a class-60 reply of `reply_bytes` bytes. The string's
// Buffer must point inside the reply, after the counted string itself, and the text must end
// within it; otherwise status 2 and nothing outside the reply is read.
CmdlineResult ParseCommandLineReply(const unsigned char* reply, size_t reply_bytes);

}  // namespace keelstone::windows
