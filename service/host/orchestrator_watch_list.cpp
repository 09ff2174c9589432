// get-watch-applist: which agent processes the exec driver's trees hold, or, while protection is
// off, why and which agent processes run unprotected. One build at a time feeds a one-second reply
// cache that every caller filters with its own scope, so a polling desktop program costs the driver
// at most one dump a second and the machine one process scan every three. Also the two verbs that
// switch whether WSL processes may run unprotected.
#include <windows.h>

#include <chrono>
#include <cstdio>

#include "service/host/orchestrator.h"
#include "service/tracking/agent_root_index.h"
#include "service/tracking/process_owner.h"

namespace keelstone::windows {

namespace {

// A built reply is served from cache for one second, counted from when its build began.
constexpr int64_t kReplyFreshNs = 1'000'000'000;
// How long a caller waits for another thread's build before answering busy.
constexpr int64_t kWaitForBuildNs = 2'000'000'000;
// A build running longer than this turns the busy answer into io_error.
constexpr int64_t kBuildStaleNs = 10'000'000'000;
// The unprotected-process scan result is reused for three seconds.
constexpr int64_t kScanReuseNs = 3'000'000'000;

}  // namespace

int64_t Orchestrator::WatchNow() const {
  // An injected clock wins. Otherwise the time is steady_clock in nanoseconds, which does not jump
  // when the wall clock changes.
  if (watch_clock_) return watch_clock_();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

WatchListAvailability Orchestrator::TreeAvailability(AgentTreeDumpStatus status) const {
  switch (status) {
    case AgentTreeDumpStatus::ok:
      return {"ok", "driver", ""};
    case AgentTreeDumpStatus::not_started: {
      // With the tree not started, the pushed gate tells why: 0 means disarmed, a negative value
      // means reconciling, and a positive value means exec_not_running.
      const int gate = pushed_gate_.load();
      if (gate == 0) return {"disarmed", "gate", ""};
      if (gate < 0) return {"reconciling", "gate", ""};
      return {"exec_not_running", "driver", ""};
    }
    case AgentTreeDumpStatus::unsupported:
      return {"unsupported", "driver", ""};
    case AgentTreeDumpStatus::not_open: {
      const uint32_t start = service_start_status(DriverId::exec);
      // service_start_status returns 0xFFFFFFFF for an out-of-range driver. A stored start result
      // that is nonzero and not that value gives service_down; 0 or 0xFFFFFFFF gives reconnect.
      return {"closed", "driver", start != 0 && start != 0xFFFFFFFFu ? "service_down" : "reconnect"};
    }
    case AgentTreeDumpStatus::inconsistent:
      return {"truncated", "driver", ""};
    default:
      return {"io_error", "driver", ""};
  }
}

UnprotectedReason Orchestrator::ComputeUnprotectedReason(const std::string& gate_state, bool skip_exec_probe) {
  std::optional<uint64_t> generation;
  DriverClient* client = driver_client_.load();
  // The generation stays empty when the caller skips the probe, the client is absent or exec lacks
  // tree support.
  if (!skip_exec_probe && client != nullptr && client->SupportsAppListTree(DriverId::exec)) {
    generation = client->QueryPolicyGeneration(DriverId::exec);
  }
  return UnprotectedReasonFor(gate_state, generation, break_glass_.active());
}

ScanModeReply Orchestrator::RunOrReuseUnprotectedScan(bool* ran) {
  *ran = false;
  const int64_t now = WatchNow();
  UnprotectedScan& scan = unprotected_scan_;
  // Within three seconds of the last scan the stored reply is returned and *ran stays false, so
  // the caller knows nothing new was scanned.
  if (scan.has_scan && now - scan.scanned_at < kScanReuseNs) return scan.last;

  const std::vector<applist::AppListEntry> agents = scan_catalogue_ ? *scan_catalogue_ : applist::GetBundledInitAppList();
  // The pattern table is built once. A failed build is stored as an empty table, which later gives
  // list_available false instead of a rebuild on every call.
  if (!scan.table) {
    std::string error;
    AgentPatternTable table = BuildPrefilterTable(agents, error);
    if (!table.valid) {
      std::fprintf(stderr, "orchestrator: unprotected scan: BuildPrefilterTable failed (%s)\n", error.c_str());
      table = AgentPatternTable();
    }
    scan.table = std::move(table);
  }
  const auto& scripted = backfill_enumerator_;
  // A scripted enumerator, when set, replaces the real process enumeration.
  const BackfillEnumerator enumerator = [&scripted] {
    return scripted ? scripted(nullptr) : EnumerateBackfillCandidates(nullptr);
  };
  bool enumerated = false;
  ScanModeReply reply;
  reply.unprotected = ScanUnprotectedAgentProcesses(
      *scan.table, agents, enumerator, [](const std::wstring& path) { return ExpandLongPath(path); },
      [](uint64_t pid, uint64_t create_time) { return ProcessOwnerSid(pid, create_time); }, &enumerated);
  // The list counts as available only when enumeration succeeded and the table holds at least one
  // group.
  reply.list_available = enumerated && !scan.table->groups.empty();
  scan.last = reply;
  scan.scanned_at = now;
  scan.has_scan = true;
  *ran = true;
  return reply;
}

std::string Orchestrator::GetWatchAppListJson(const EventViewScope& scope) {
  // watch_mu_ guards the cache only. It is released during the driver dump and the scan, so
  // waiting callers are not blocked behind that I/O.
  std::unique_lock<std::mutex> lock(watch_mu_);
  WatchCache& cache = watch_cache_;
  int64_t now = WatchNow();
  const auto from_cache = [&cache, &scope] {
    return WriteWatchAppListReply(cache.entries, cache.availability,
                                  cache.unprotected ? &*cache.unprotected : nullptr, scope);
  };
  // Only a build that ended with a good dump is served straight from cache.
  if (cache.valid && cache.last_ok && now - cache.built_at < kReplyFreshNs) return from_cache();
  if (cache.building) {
    ++cache.waiters;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kWaitForBuildNs);
    // Waits until the builder clears building or the two-second deadline passes; waiters counts
    // the callers parked here.
    watch_cv_.wait_until(lock, deadline, [&cache] { return !cache.building; });
    --cache.waiters;
    now = WatchNow();
    // After waiting, a fresh cache is used even if its dump failed, because it is the newest
    // answer.
    if (cache.valid && now - cache.built_at < kReplyFreshNs) return from_cache();
    // Example: a build that started at 0 s and is still running at 11 s gives io_error; at 3 s it
    // gives busy. Either way the last good entries go out with no unprotected section.
    const WatchListAvailability busy{now - cache.build_started_at > kBuildStaleNs ? "io_error" : "busy", "driver", ""};
    return WriteWatchAppListReply(cache.last_good_entries, busy, nullptr, scope);
  }
  // This caller becomes the only builder; build_started_at feeds the stale test above.
  cache.building = true;
  cache.build_started_at = now;
  lock.unlock();

  DriverClient* client = driver_client_.load();
  std::vector<AgentTreeRow> rows;
  const auto dump = [client, &rows] {
    rows.clear();
    if (client == nullptr) return AgentTreeDumpStatus::not_open;
    DWORD error = 0;
    return client->DumpAgentTree(&rows, &error);
  };
  AgentTreeDumpStatus status = dump();
  WatchListAvailability availability = TreeAvailability(status);
  std::optional<uint64_t> exec_generation;
  if (status == AgentTreeDumpStatus::ok && client != nullptr && client->SupportsAppListTree(DriverId::exec)) {
    exec_generation = client->QueryPolicyGeneration(DriverId::exec);
  }
  UnprotectedReason reason = UnprotectedReasonFor(availability.state, exec_generation, break_glass_.active());
  std::optional<ScanModeReply> unprotected;
  if (reason != UnprotectedReason::none) {
    bool ran = false;
    ScanModeReply scan = RunOrReuseUnprotectedScan(&ran);
    if (ran) {
      // The scan took a while: the protection may have come back meanwhile.
      status = dump();
      availability = TreeAvailability(status);
      // When the second dump failed, the generation query is skipped.
      reason = ComputeUnprotectedReason(availability.state, status != AgentTreeDumpStatus::ok);
    }
    if (reason != UnprotectedReason::none) {
      scan.unprotected_reason = UnprotectedReasonName(reason);
      unprotected = std::move(scan);
    }
  }

  std::vector<WindowsWatchEntry> entries;
  // Entries are built only from a good dump while no unprotected reason holds; otherwise the reply
  // carries none.
  if (status == AgentTreeDumpStatus::ok && !unprotected) {
    if (!process_probe_) process_probe_ = std::make_unique<Win32AgentProcessProbe>();
    AgentProcessProbe& probe = *process_probe_;
    const std::vector<WatchTreeRow> live = CollectWatchAppListRows(attribution_cache_, rows, true, probe);
    AgentRootIndex* index = root_index_.get();
    entries = BuildWatchAppListEntries(
        live, [this, index, &probe](uint64_t root_pid, uint64_t root_create_time, bool not_among_rows) {
          WatchRootFacts facts;
          if (index != nullptr) {
            const RootInfo info = index->RootInfoFor(root_pid, root_create_time);
            facts.name = info.name;
            facts.owner_sid = info.owner_sid;
          }
          // Only roots absent from the dump rows are checked for having exited.
          if (not_among_rows) facts.root_exited = attribution_cache_.Resolve(root_pid, root_create_time, probe);
          return facts;
        });
  }
  std::string reply = WriteWatchAppListReply(entries, availability, unprotected ? &*unprotected : nullptr, scope);

  lock.lock();
  cache.valid = true;
  cache.last_ok = status == AgentTreeDumpStatus::ok;
  cache.availability = availability;
  cache.unprotected = std::move(unprotected);
  // built_at holds the time the build started, so the one-second freshness runs from there.
  cache.built_at = now;
  // last_good_entries changes only on a good dump, so the busy fallback keeps its entries across
  // failed builds.
  if (status == AgentTreeDumpStatus::ok) cache.last_good_entries = entries;
  cache.entries = std::move(entries);
  cache.building = false;
  lock.unlock();
  // Notified after unlocking, so woken waiters can take the lock at once.
  watch_cv_.notify_all();
  return reply;
}

bool Orchestrator::allow_unprotected_wsl() {
  std::lock_guard<std::mutex> lock(policy_mu_);
  return config_.allow_unprotected_wsl;
}

std::string Orchestrator::HandleSetAllowUnprotectedWsl(bool allow) {
  {
    std::lock_guard<std::mutex> lock(policy_mu_);
    // Memory is updated first. A failed store write is only logged, so the running value and the
    // stored one can differ.
    config_.allow_unprotected_wsl = allow;
  }
  if (SentrionConfig* store = store_.get()) {
    const int rc = store->SetConfig("allow_unprotected_wsl", allow ? "1" : "0");
    if (rc != 0) {
      std::fprintf(stderr,
                   "orchestrator: HandleSetAllowUnprotectedWsl: SetConfig failed rc=%d -- ctl-status may report stale "
                   "value\n",
                   rc);
    }
  }
  // The reply reports whether the drivers took the new gate, next to the value now in force.
  const bool applied = ReconcileDriversToGate();
  return std::string("{\"applied\":") + (applied ? "true" : "false") + ",\"value\":" + (allow ? "true" : "false") + "}";
}

}  // namespace keelstone::windows
