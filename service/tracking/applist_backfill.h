#pragma once

// The AppList backfill: agent processes that were running before a driver held its current policy,
// or whose admission a driver refused for capacity, are outside every driver's agent tree. A pass
// enumerates the running processes, keeps those whose image matches the agent pattern table, works
// out the agent root of each and sends one scope mark per process to every driver that reported a
// policy generation. A driver inserts a mark only while the process's creation time and the
// generation still match, so a mark built from stale data is refused, never misapplied.
//
// A pass runs on its caller's thread and keeps no state between calls.

#include <windows.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver/include/ks_abi.h"
#include "service/drivers/device_io.h"
#include "service/pipeline/prefilter_table.h"
#include "service/tracking/agent_root_index.h"

namespace keelstone::windows {

struct BackfillCandidate {
  uint64_t pid = 0;
  uint64_t create_time = 0;  // FILETIME units, as the process-times query answers
  uint64_t parent_pid = 0;   // 0: no usable parent link
  std::wstring image_path;   // full Win32 path
};

struct BackfillEnumCounters {
  uint32_t enumerated = 0;   // every snapshot entry, the idle process included
  uint32_t open_denied = 0;  // the process did not open
  uint32_t no_path = 0;      // the image path query failed
  uint32_t no_time = 0;      // the process-times query failed
};

// The generation each driver has installed, indexed by DriverId; absent for a driver that does not
// take the agent tree or did not answer. A known generation may be 0.
struct PolicyGenerationSet {
  std::array<std::optional<uint64_t>, kDriverCount> generation{};

  std::optional<uint64_t>& operator[](DriverId driver) { return generation[static_cast<size_t>(driver)]; }
  const std::optional<uint64_t>& operator[](DriverId driver) const { return generation[static_cast<size_t>(driver)]; }
  uint32_t Usable() const;
};

// The root one candidate was assigned.
struct BackfillRoot {
  int64_t root_index = 0;  // the candidate that is the root; -1: a process outside the candidates
  uint64_t root_pid = 0;
  uint64_t root_create_time = 0;

  bool operator==(const BackfillRoot&) const = default;
};

struct BackfillResult {
  uint32_t processes_seen = 0;
  uint32_t matched = 0;
  uint32_t marks_sent = 0;  // summed over drivers
  uint32_t applied = 0;
  uint32_t already_member = 0;
  uint32_t refused_capacity = 0;
  uint32_t rejected_token = 0;
  uint32_t rejected_generation = 0;
  uint32_t alloc_failed = 0;
  bool capacity_hit = false;  // some driver refused at least one mark
  uint32_t skipped_drivers = 0;
  std::array<uint32_t, kDriverCount> send_status{};  // 0 also for a skipped driver

  bool operator==(const BackfillResult&) const = default;
};

enum class BackfillOrigin : uint8_t {
  reconcile = 0,
  periodic_sweep = 1,
  recovery = 2,
};
// "reconcile", "periodic_sweep", "recovery"; "" for any other value.
const char* BackfillOriginName(BackfillOrigin origin);

// What a policy push hands to the backfill: whether the push ran, and the pattern table that was
// current when it did.
struct AppListBackfillTrigger {
  bool pushed = false;
  AgentPatternTable patterns;
};

using BackfillEnumerator = std::function<std::vector<BackfillCandidate>()>;
using BackfillSender = std::function<uint32_t(DriverId, const std::vector<ScopeMark>&, ScopeMarkCounters*)>;
using BackfillNormaliser = std::function<std::wstring(const std::wstring&)>;
// The root of a tracked live process; nothing when it is not tracked or has exited.
using BackfillClassifier = std::function<std::optional<ProcessKey>(uint64_t pid, uint64_t create_time)>;

// The running processes that have both an image path and a creation time, in snapshot order.
// Processes born after the pass started lose their parent link. `counters` may be null.
std::vector<BackfillCandidate> EnumerateBackfillCandidates(BackfillEnumCounters* counters = nullptr);

// The full Win32 image path of an open process; false (and `path` untouched) on failure.
bool QueryProcessImagePath(HANDLE process, std::wstring* path);

// The long-name form of a path (8.3 short names expanded); the path itself when that fails.
std::wstring ExpandLongPath(const std::wstring& path);

// One root per candidate. Only matched candidates are resolved; the others keep themselves as
// their root and are never looked at as tree parents.
std::vector<BackfillRoot> ResolveBackfillRoots(const std::vector<BackfillCandidate>& candidates,
                                               const std::vector<bool>& matched, const BackfillClassifier& classifier);

// One pass. Any callback may be empty: no enumerator means no candidates, no normaliser matches
// the path itself, no classifier knows nothing, no sender fails every driver with status 1.
BackfillResult BuildAndSendBackfillMarks(const AgentPatternTable& patterns, const PolicyGenerationSet& generations,
                                         const BackfillEnumerator& enumerator, const BackfillSender& sender,
                                         const BackfillNormaliser& normaliser, const BackfillClassifier& classifier);

// Whether every usable driver took its marks at the generation they were built for (capacity
// refusals do not count against it); false when no driver was usable.
bool BackfillLanded(const PolicyGenerationSet& generations, const BackfillResult& result);

// Whether `current` has a pattern that `previous` lacks (patterns compared exactly; the names
// attached to them are not). No previous table: whether `current` has any pattern.
bool HasNewName(const AgentPatternTable* previous, const AgentPatternTable& current);

}  // namespace keelstone::windows
