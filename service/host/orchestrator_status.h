#pragma once

// What the status reply reads from the orchestrator besides its own members: the per-driver
// sample the periodic sweep keeps, the last backfill pass, the vitals record with its start-instant
// memo, and the 24-hour decision counts behind a short single-flight cache.

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "service/drivers/driver_client.h"
#include "service/pipe/ctl_server.h"

namespace keelstone {
class SentrionConfig;
}

namespace keelstone::windows {

// One driver's figures from the last sweep; every field is empty until the first one.
struct DriverSample {
  std::optional<uint64_t> policy_generation;
  std::optional<uint64_t> ring_drop_count;
  std::optional<uint32_t> tree_roots;
  std::optional<uint32_t> tree_nodes;
  std::optional<uint32_t> refusal_latch_entries;
  StartedState started = StartedState::unknown;
  std::optional<std::array<uint32_t, 8>> name_info_fail_count;
};

struct DriverSampleSet {
  std::string sampled_at;  // empty until the first sample
  DriverSample drivers[kDriverCount];
};

struct FsAttachment {
  std::optional<uint32_t> attached_instances;
  std::optional<bool> attachment_degraded;
  bool reported = false;
};

// The counters of one backfill pass, as the admissions section shows them.
struct BackfillPassCounts {
  uint32_t processes_seen = 0;
  uint32_t matched = 0;
  uint32_t marks_sent = 0;
  uint32_t applied = 0;
  uint32_t already_member = 0;
  uint32_t refused_capacity = 0;
  uint32_t rejected_token = 0;
  uint32_t rejected_generation = 0;
  uint32_t alloc_failed = 0;
};

// The last backfill pass: origin 0 reconcile, 1 periodic_sweep, 2 recovery.
struct BackfillLast {
  uint8_t origin = 0;
  std::string at;
  BackfillPassCounts result;
};

// The capacity recovery worker's figures the admissions section shows.
struct LatchReplayCounts {
  uint64_t attempted = 0;
  uint64_t applied = 0;
  uint64_t refused = 0;
  uint64_t already_member = 0;
  uint64_t rejected_generation = 0;
};
struct CapacityWorkerStatus {
  bool active = false;
  uint64_t gave_up = 0;
  LatchReplayCounts latch_replay[kDriverCount];
};

// blocked_24h and logged_24h, recomputed at most once per ttl however many callers poll; a caller
// that finds a computation running answers with the previous counts (or -1 before the first).
struct VitalsCountsCache {
  std::mutex mu;
  std::pair<int32_t, int32_t> value{-1, -1};
  int64_t computed_at = 0;  // steady-clock nanoseconds
  bool has_value = false;
  bool in_flight = false;
  int64_t ttl_ms = 5000;
};

// blocked (action "denied") and logged (action "logged") summed over repeat_count since 24 hours
// before `now_unix_s`; each -1 on failure and at most 2,147,483,647.
std::pair<int32_t, int32_t> CountDecisionsLast24h(SentrionConfig* store, int64_t now_unix_s);

// The process's vitals. The start instant is kept in `epoch_memo` and moves only when the system
// clock moved by more than a second against the tick count.
DaemonVitals ComputeDaemonVitals(uint32_t pid, uint64_t start_tick_ms, uint64_t now_tick_ms, uint64_t now_unix_ns,
                                 int64_t now_unix_s, std::atomic<uint64_t>& epoch_memo, SentrionConfig* store,
                                 VitalsCountsCache& counts, int64_t steady_now_ns);

}  // namespace keelstone::windows
