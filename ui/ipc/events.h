#pragma once

// The live event tail: one streaming connection to the control pipe, each line of the stream one
// "ostrik://event" to the page, "ostrik://tail-ready" after the acknowledgement and
// "ostrik://tail-ended" at the end. At most one tail runs per process.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "ui/app_handle.h"
#include "ui/ipc/outcomes.h"

namespace keelstone::ui::ipc::events {

extern std::atomic<bool> TAIL_RUNNING;

inline constexpr size_t kTailLineCap = 1048576;

// Judges the first non-empty line of a tail stream: nothing when it is the acknowledgement.
std::optional<CtlError> check_tail_ack(std::string_view line);

// The command body: resolves "null" when the stream ended or another tail runs, else the error.
Task<CtlResult<std::string>> start_event_tail(AppHandle app);

// `bytes` decoded with replacement characters, with Unicode white space trimmed at both ends.
std::string DecodeTailLine(std::string_view bytes);

}  // namespace keelstone::ui::ipc::events
