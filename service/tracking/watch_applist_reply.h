#pragma once

// The pieces of the get-watch-applist reply: which AI-agent processes the exec driver's agent trees
// hold (rows from its dump, named and owned through the process probe and the root index), or,
// while protection is off, which agent processes run unprotected and why. The orchestrator runs
// them in order on the control pipe's connection thread, one build at a time.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/initapplist.h"
#include "driver/include/ks_abi.h"
#include "service/pipe/event_view_scope.h"
#include "service/pipeline/prefilter_table.h"
#include "service/tracking/agent_process_probe.h"
#include "service/tracking/applist_backfill.h"

namespace keelstone::windows {

// Budget of each text field of an entry, in bytes of its JSON-escaped form.
inline constexpr size_t kWatchFieldBudget = 1024;

struct WatchTreeRow {
  uint64_t pid = 0;
  uint64_t create_time = 0;
  uint64_t root_pid = 0;
  uint64_t root_create_time = 0;
  std::wstring image_path;  // at most 1024 UTF-16 units; empty after a probe error
  std::string owner_sid;
  bool is_root = false;
};

struct WindowsWatchEntry {
  std::string ancestor_root;
  std::string canonical_name;
  uint32_t pid = 0;
  uint32_t task_cookie = 0;
  std::string process_path;
  bool is_root = false;
  bool root_exited = false;
  uint32_t root_pid = 0;
  uint32_t root_task_cookie = 0;
  int64_t added_wall_ns = 0;
  std::string owner_sid;  // the root's; scoping only, never in the JSON
};

struct WatchListAvailability {
  std::string state;
  std::string source;
  std::string reason;
};

enum class UnprotectedReason : uint8_t {
  none = 0,
  break_glass = 1,
  gate_off = 2,
  drivers_stopped = 3,
  no_exec_policy = 4,
};

struct UnprotectedProcess {
  std::vector<std::string> names;
  uint32_t pid = 0;
  uint64_t create_time = 0;
  std::string process_path;
  std::string owner_sid;  // scoping only
};

struct ScanModeReply {
  std::string unprotected_reason;
  bool list_available = false;
  std::vector<UnprotectedProcess> unprotected;
};

// What the root index (and, for a root gone from the rows, the probe) says of a root.
struct WatchRootFacts {
  std::string name;
  std::string owner_sid;
  bool root_exited = false;
};
using WatchRootFactsLookup =
    std::function<WatchRootFacts(uint64_t root_pid, uint64_t root_create_time, bool root_not_among_rows)>;
// The owner SID of (pid, creation time) while that process runs, else empty.
using OwnerSidLookup = std::function<std::string(uint64_t pid, uint64_t create_time)>;

// The dump's rows whose processes still run (probe results reused from `cache` while alive). With
// `prune`, cache entries and exited roots that no dumped row refers to any more are dropped.
std::vector<WatchTreeRow> CollectWatchAppListRows(AgentAttributionCache& cache, const std::vector<AgentTreeRow>& rows,
                                                  bool prune, AgentProcessProbe& probe);

// One entry per row, named after its root; `lookup` may be empty.
std::vector<WindowsWatchEntry> BuildWatchAppListEntries(const std::vector<WatchTreeRow>& rows,
                                                        const WatchRootFactsLookup& lookup);

// The reply for one caller: the entries and unprotected processes the scope admits.
std::string WriteWatchAppListReply(const std::vector<WindowsWatchEntry>& entries,
                                   const WatchListAvailability& availability, const ScanModeReply* scan,
                                   const EventViewScope& scope);

// The compact reply JSON; `scan` null leaves the scan section out.
std::string SerializeWatchAppListStatusJson(const std::vector<WindowsWatchEntry>& entries,
                                            const WatchListAvailability& availability, const ScanModeReply* scan);

// Why protection is off for agent processes. `exec_generation` only when the dump succeeded and the
// exec driver takes the agent tree.
UnprotectedReason UnprotectedReasonFor(std::string_view availability_state, std::optional<uint64_t> exec_generation,
                                       bool break_glass_active);
// "", "break_glass", "gate_off", "drivers_stopped", "no_exec_policy".
const char* UnprotectedReasonName(UnprotectedReason reason);

// The running processes whose image matches `patterns`, named by the agents that gave the matching
// patterns (display names where `agents` has them). `enumerated` (may be null) says whether the
// enumerator returned anything.
std::vector<UnprotectedProcess> ScanUnprotectedAgentProcesses(const AgentPatternTable& patterns,
                                                              const std::vector<applist::AppListEntry>& agents,
                                                              const BackfillEnumerator& enumerator,
                                                              const BackfillNormaliser& normaliser,
                                                              const OwnerSidLookup& owner_sid, bool* enumerated);

// The longest prefix of UTF-8 `text` whose JSON-escaped form fits in `budget` bytes, never ending
// inside a character.
std::string CutJsonEscaped(std::string_view text, size_t budget);

// UTF-8 of wide text.
std::string ToUtf8(std::wstring_view text);

// LowerBaseName is the probe's (service/tracking/agent_process_probe.h).

}  // namespace keelstone::windows
