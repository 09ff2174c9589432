#pragma once

// The Linux agent's local policy and posture inside a WSL distribution, read and written through
// its control tool as root by wsl.exe. The page names the distribution by its registration guid;
// the name is looked up before the command and checked again after it, so a rename or removal
// meanwhile never passes unnoticed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/wsl_events/runner.h"

namespace keelstone::ui::wsl_policy {

// The outcome of a write that reached the agent.
struct WslPolicyWriteResult {
  enum class Kind { kApplied, kVersionConflict, kRejected, kSpawnFailed };
  Kind kind = Kind::kSpawnFailed;
  int64_t version = 0;                         // applied
  std::vector<std::string> rejected_patterns;  // applied
  std::optional<std::string> rejected_rule_ids;  // applied: the reply's member as JSON text
  int64_t current_version = 0;                 // version_conflict
  std::string code;                            // rejected
  std::string error;                           // rejected
  std::string message;                         // spawn_failed

  std::string serialize() const;
};

// A value or an error text.
template <typename T>
struct Outcome {
  bool ok = false;
  T value{};
  std::string error;
};

Outcome<std::string> distro_for_guid(std::string_view guid);
// The posture object as JSON text.
Outcome<std::string> get_posture(std::string_view guid);
// The agent's reply as JSON text.
Outcome<std::string> get_local_policy(std::string_view guid);
Outcome<WslPolicyWriteResult> set_local_policy(std::string_view guid, std::string_view policy_json,
                                               int64_t expected_version);

// How the write's run reads, without the lookups around it (for tests of the refusal forms).
WslPolicyWriteResult ReadWriteRun(const runner::RunOutput& output);

}  // namespace keelstone::ui::wsl_policy
