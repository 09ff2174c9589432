#pragma once

// Runs a command in a distribution when the caller needs more than wsl::run_wsl gives: a payload
// on standard input, standard error kept apart, and a cap on standard output past which the
// command is stopped. It reports what happened; its callers read it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ui/wsl/wsl.h"

namespace keelstone::ui::runner {

inline constexpr size_t kStderrWindow = 65'536;
inline constexpr size_t kReplyCap = 8'388'608;

struct RunOutput {
  std::string stdout_bytes;        // at most the cap
  std::string stderr_bytes;        // the last 64 KiB, perhaps followed by one runner line
  std::optional<int32_t> exit_code;  // only when the command ended by itself in time
  bool stdout_overflow = false;
};

struct RunResult {
  bool ok = false;
  RunOutput output;
  std::string error;  // !ok: the command did not run ("spawn failed: ...")
};

RunResult run_in_distro(wsl::Command command, std::chrono::milliseconds timeout, size_t cap,
                        std::optional<std::string> stdin_payload);

}  // namespace keelstone::ui::runner
