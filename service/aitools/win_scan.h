// The Windows half of one AI-tool scan: the machine-wide locations (the Claude Code folder, the
// Codex folder under ProgramData, the Codex requirements override and the Claude Code policy
// value, all read from the local machine), the budget, the accounts with a profile and the
// guarded file access, handed to the platform-neutral scan.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/aitools/scan_inputs.h"
#include "service/aitools/scan_result.h"
#include "service/aitools/win_system.h"

namespace keelstone::aitools {

using ShouldStopFn = std::function<bool()>;

inline constexpr uint32_t kListingEntryLimit = 10000;
inline constexpr size_t kMaxPolicyTextBytes = 1'048'576;
inline constexpr uint32_t kRegMultiSz = 7;

// The scan function of the service's scheduler.
ScanResult DefaultAiToolScan(const ShouldStopFn& should_stop);
ScanResult RunWinScan(WinSystem& system, const ScanPaths& paths, const ShouldStopFn& should_stop);
ScanPaths WinScanPaths(WinSystem& system);
// The "Settings" value under SOFTWARE\Policies\ClaudeCode as managed text.
ManagedText ReadClaudePolicySettings(WinSystem& system);
// Registry string data (WCHARs) with trailing NULs dropped, as UTF-8; none when the
// data is not well-formed.
std::optional<std::string> RegistryTextToUtf8(const std::vector<uint8_t>& data);

}  // namespace keelstone::aitools
