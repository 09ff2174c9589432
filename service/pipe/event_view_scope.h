// Which event rows a control-pipe caller may see. Kept apart from the stream hub so that the
// event recording's verbs can take a scope without depending on the pipe server.
#pragma once

#include <cstdint>
#include <string>

namespace keelstone::windows {

// Which event rows a caller may see: 0 every owner, 1 only owner_sid == sid, 2 nobody.
struct EventViewScope {
  int32_t mode = 0;
  std::string sid;
};

}  // namespace keelstone::windows
