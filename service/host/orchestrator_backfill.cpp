// The orchestrator's side of the AppList backfill: when a push's pattern table brings a pattern the
// last landed pass did not have, the running agent processes are marked into the drivers' agent
// trees; the capacity recovery sweep does the same over the published catalogue. The periodic sweep
// thread refreshes the per-driver figures of the status reply, checks the minifilter's attachment,
// trims the heap and gives capacity recovery a regular pass.
#include <windows.h>

#include <cstdio>
#include <ctime>
#include <system_error>

#include "core/platform_posix.h"
#include "service/host/orchestrator.h"
#include "service/host/service_thread.h"
#include "service/tracking/capacity_recovery_worker.h"

namespace keelstone::windows {

namespace {

// Fixed order exec, fs, net. The stderr summary prints send_status[0..2] under those three labels,
// and RefreshDriverSample indexes its array by each driver's numeric value.
constexpr DriverId kDriverOrder[kDriverCount] = {DriverId::exec, DriverId::fs, DriverId::net};

// Gives an empty string when FormatTimeUTC fails.
std::string NowUtc() {
  char buffer[64];
  if (FormatTimeUTC(static_cast<int64_t>(std::time(nullptr)), buffer, sizeof buffer)) return buffer;
  return std::string();
}

// HeapOptimizeResources (class 3) and its 8-byte record {version 1, flags 0}, spelled out: some
// SDK headers the service is built with predate both names.
constexpr int kHeapOptimizeResourcesClass = 3;
struct HeapTrimInformation {
  DWORD version = 1;
  DWORD flags = 0;
};

}  // namespace

// On failure the result is marked not ok and carries GetLastError; on success the
// default-constructed result is returned unchanged.
HeapTrimResult OptimizeHeapResources() {
  HeapTrimInformation information;
  HeapTrimResult result;
  if (!HeapSetInformation(nullptr, static_cast<HEAP_INFORMATION_CLASS>(kHeapOptimizeResourcesClass), &information,
                          sizeof information)) {
    result.ok = false;
    result.error = GetLastError();
  }
  return result;
}

// Only drivers that support the AppList tree get an entry. With no driver client the set stays
// empty.
PolicyGenerationSet Orchestrator::UsableGenerations() {
  PolicyGenerationSet generations;
  DriverClient* client = driver_client_.load();
  if (client == nullptr) return generations;
  for (DriverId driver : kDriverOrder) {
    if (client->SupportsAppListTree(driver)) generations[driver] = client->QueryPolicyGeneration(driver);
  }
  return generations;
}

// Adds the pass's generation rejections to the running total, then copies the per-pass counts into
// a BackfillLast stamped with origin and UTC time. skipped_drivers, capacity_hit and send_status
// are not carried over.
void Orchestrator::RecordBackfillResult(BackfillOrigin origin, const BackfillResult& result) {
  scope_marks_rejected_generation_.fetch_add(result.rejected_generation);
  BackfillLast last;
  last.origin = static_cast<uint8_t>(origin);
  last.at = NowUtc();
  last.result.processes_seen = result.processes_seen;
  last.result.matched = result.matched;
  last.result.marks_sent = result.marks_sent;
  last.result.applied = result.applied;
  last.result.already_member = result.already_member;
  last.result.refused_capacity = result.refused_capacity;
  last.result.rejected_token = result.rejected_token;
  last.result.rejected_generation = result.rejected_generation;
  last.result.alloc_failed = result.alloc_failed;
  RecordBackfillPass(last);
}

namespace {

// The four inputs of a pass besides the table and the generations.
struct PassInputs {
  BackfillEnumerator enumerator;
  BackfillSender sender;
  BackfillNormaliser normaliser;
  BackfillClassifier classifier;
};

// Bundles the pass's callbacks. A non-empty scripted function replaces real process enumeration.
// The classifier stays empty when there is no root index.
PassInputs MakePassInputs(DriverClient* client, AgentRootIndex* root_index,
                                 const std::function<std::vector<BackfillCandidate>(BackfillEnumCounters*)>& scripted,
                                 BackfillEnumCounters* counters) {
  PassInputs inputs;
  // scripted is captured by reference, so the returned enumerator must not outlive the function
  // object passed in. Both callers pass the member and use the inputs within the call.
  inputs.enumerator = [&scripted, counters] {
    return scripted ? scripted(counters) : EnumerateBackfillCandidates(counters);
  };
  inputs.sender = [client](DriverId driver, const std::vector<ScopeMark>& marks, ScopeMarkCounters* out) -> uint32_t {
    return client->ApplyScopeMarks(driver, marks, out);
  };
  inputs.normaliser = [](const std::wstring& path) { return ExpandLongPath(path); };
  if (root_index != nullptr) {
    inputs.classifier = [root_index](uint64_t pid, uint64_t create_time) { return root_index->RootOf(pid, create_time); };
  }
  return inputs;
}

}  // namespace

// Runs only for a push and only with a driver client loaded, under backfill_mu_ so it never
// overlaps a recovery sweep. The watermark holds the pattern table of the last pass that landed,
// and it advances only when a pass lands. A pass that fails therefore repeats on the next
// reconcile that still brings a name missing from the watermark.
void Orchestrator::RunAppListBackfillPass(const AppListBackfillTrigger& trigger) {
  DriverClient* client = driver_client_.load();
  if (!trigger.pushed || client == nullptr) return;
  std::lock_guard<std::mutex> lock(backfill_mu_);
  // An empty push clears the watermark. If the same patterns come back later, their names count as
  // new and the backfill runs again.
  if (trigger.patterns.groups.empty()) {
    backfill_watermark_ = AgentPatternTable();
    return;
  }
  if (!HasNewName(&backfill_watermark_, trigger.patterns)) return;

  const PolicyGenerationSet generations = UsableGenerations();
  // Counts only passes that had at least one usable generation to mark against.
  if (generations.Usable() > 0) reconcile_backfill_passes_.fetch_add(1);
  BackfillEnumCounters counters;
  // The counters are handed in so the enumeration figures can appear in the summary line below.
  const PassInputs inputs = MakePassInputs(client, root_index_.get(), backfill_enumerator_, &counters);
  const BackfillResult result = BuildAndSendBackfillMarks(trigger.patterns, generations, inputs.enumerator,
                                                          inputs.sender, inputs.normaliser, inputs.classifier);
  RecordBackfillResult(BackfillOrigin::reconcile, result);
  const bool landed = BackfillLanded(generations, result);
  if (landed) backfill_watermark_ = trigger.patterns;

  // All three drivers skipped. The result is already recorded; only the summary is left out.
  if (result.skipped_drivers == kDriverCount) {
    std::fprintf(stderr,
                 "orchestrator: applist backfill skipped \u2014 none of the %u drivers reported a usable policy "
                 "generation; the pass stays pending\n",
                 static_cast<unsigned>(kDriverCount));
    return;
  }
  std::fprintf(stderr,
               "orchestrator: applist backfill \u2014 enumerated=%u seen=%u matched=%u marks=%u applied=%u already=%u "
               "rejected_token=%u rejected_generation=%u refused=%u alloc_failed=%u skipped_drivers=%u landed=%d "
               "(enum: open_denied=%u no_path=%u no_time=%u) send exec=%lu fs=%lu net=%lu\n",
               counters.enumerated, result.processes_seen, result.matched, result.marks_sent, result.applied,
               result.already_member, result.rejected_token, result.rejected_generation, result.refused_capacity,
               result.alloc_failed, result.skipped_drivers, landed ? 1 : 0, counters.open_denied, counters.no_path,
               counters.no_time, static_cast<unsigned long>(result.send_status[0]),
               static_cast<unsigned long>(result.send_status[1]), static_cast<unsigned long>(result.send_status[2]));
  if (!landed) {
    std::fprintf(stderr,
                 "orchestrator: applist backfill did NOT land (a driver errored, or a concurrent policy push moved a "
                 "generation mid-pass) \u2014 the watermark stays put and the next reconcile re-runs this pass\n");
  }
  // On a capacity cap the outcome goes to stderr and to a JSON line in the disk log, and the
  // capacity worker is asked to run a recovery pass.
  if (result.capacity_hit) {
    std::fprintf(stderr,
                 "orchestrator: applist backfill hit a driver capacity cap (%u marks refused) \u2014 only part of the "
                 "matching process set is in scope; the refused entries are in the drivers' refusal latch\n",
                 result.refused_capacity);
    if (RollingFileLog* log = disk_log_.get()) {
      log->AppendLine("{\"evt\":\"applist_backfill_capacity\",\"refused\":" + std::to_string(result.refused_capacity) +
                      ",\"matched\":" + std::to_string(result.matched) + "}");
    }
    if (capacity_worker_) capacity_worker_->Trigger();
  }
}

// Marks against the published catalogue's table instead of a push's patterns, with caller-supplied
// generations and no watermark or enumeration counters. With no driver client or no snapshot it
// returns an empty result and records nothing. backfill_mu_ keeps it from overlapping a reconcile
// pass.
BackfillResult Orchestrator::RunCapacityRecoverySweep(const PolicyGenerationSet& generations, BackfillOrigin origin) {
  DriverClient* client = driver_client_.load();
  if (client == nullptr) return BackfillResult();
  const AgentCatalogueSnapshotPtr snapshot = agent_catalogue();
  if (!snapshot) return BackfillResult();
  std::lock_guard<std::mutex> lock(backfill_mu_);
  const PassInputs inputs = MakePassInputs(client, root_index_.get(), backfill_enumerator_, nullptr);
  const BackfillResult result = BuildAndSendBackfillMarks(snapshot->table, generations, inputs.enumerator,
                                                          inputs.sender, inputs.normaliser, inputs.classifier);
  RecordBackfillResult(origin, result);
  return result;
}

// Queries every driver into a local array without holding sample_mu_, so the slow driver calls
// never block status readers. It then copies the whole set in under the lock. A driver that is
// closed or returns no status keeps a default sample.
void Orchestrator::RefreshDriverSample() {
  DriverClient* client = driver_client_.load();
  if (client == nullptr) return;
  DriverSample samples[kDriverCount];
  for (DriverId driver : kDriverOrder) {
    if (!client->IsOpen(driver)) continue;
    const std::optional<DriverStatus> status = client->QueryStatus(driver);
    if (!status) continue;
    DriverSample& sample = samples[static_cast<size_t>(driver)];
    sample.policy_generation = status->policy_generation;
    sample.ring_drop_count = status->ring_drop_count;
    sample.started = status->started;
    if (status->has_name_info_fail_buckets) sample.name_info_fail_count = status->name_info_fail_buckets;
    if (client->SupportsAppListTree(driver)) {
      if (const std::optional<AgentTreeCounts> counts = client->QueryAgentTreeCounts(driver)) {
        sample.tree_nodes = counts->nodes;
        sample.tree_roots = counts->roots;
      }
      std::vector<RefusalLatchRow> rows;
      // The latch count is the number of rows, taken only when the read returns 0.
      if (client->ReadRefusalLatch(driver, &rows) == 0) sample.refusal_latch_entries = static_cast<uint32_t>(rows.size());
    }
  }
  const std::string at = NowUtc();
  std::lock_guard<std::mutex> lock(sample_mu_);
  for (size_t i = 0; i < kDriverCount; ++i) driver_sample_.drivers[i] = samples[i];
  driver_sample_.sampled_at = at;
}

// Judges whether the fs minifilter is started yet attached nowhere. The started state comes from
// the last sample, and the instance count is taken outside the lock. The error is logged once per
// degraded episode: the flag is cleared only when the check next reads not-degraded.
void Orchestrator::CheckFsAttachment() {
  IFilterInstanceApi* api = filter_instances_.load();
  if (api == nullptr) return;
  StartedState started = StartedState::unknown;
  {
    std::lock_guard<std::mutex> lock(sample_mu_);
    started = driver_sample_.drivers[static_cast<size_t>(DriverId::fs)].started;
  }
  const std::optional<uint32_t> count = CountFilterInstances(api, L"ostrikfs");
  std::optional<bool> degraded;
  // For example, started with 0 instances gives degraded true, and started with 2 gives false. An
  // unknown count or start state leaves degraded empty, and the reported flag untouched.
  if (count && started != StartedState::unknown) degraded = started == StartedState::started && *count == 0;
  bool report = false;
  {
    std::lock_guard<std::mutex> lock(sample_mu_);
    if (degraded) {
      if (*degraded && !fs_attachment_.reported) {
        fs_attachment_.reported = true;
        report = true;
      } else if (!*degraded) {
        fs_attachment_.reported = false;
      }
    }
    fs_attachment_.attached_instances = count;
    fs_attachment_.attachment_degraded = degraded;
  }
  if (report) {
    if (RollingFileLog* log = disk_log_.get()) {
      log->Log(RollingFileLog::kError, "orchestrator",
               "fs_attachment_degraded: ostrikfs is armed but attached to zero volumes -- file enforcement is OFF. "
               "Check `fltmc instances -f ostrikfs`; an altitude collision and a manual detach both produce this "
               "state.");
    }
  }
}

void Orchestrator::PeriodicSweepThread(uint32_t interval_seconds) {
  // For example, 60 seconds gives 60000 ms. Each timeout runs one cycle. Anything else, the stop
  // event above all, ends the loop.
  const DWORD wait_ms = interval_seconds * 1000u;
  while (WaitForSingleObject(sweep_stop_event_, wait_ms) == WAIT_TIMEOUT) RunSweepCycle();
}

void Orchestrator::RunSweepCycle() {
  // The refresh must come first: CheckFsAttachment reads the fs started state from this sample.
  RefreshDriverSample();
  CheckFsAttachment();
  const HeapTrimResult trim = OptimizeHeapResources();
  // fetch_add returns 0 only on the first failure, so just that one is printed; later failures
  // only count.
  if (!trim.ok && heap_trim_failures_.fetch_add(1) == 0) {
    std::fprintf(stderr,
                 "orchestrator: HeapOptimizeResources failed err=%lu -- heap trim is best-effort; private bytes will "
                 "track the deepest burst while it keeps failing\n",
                 static_cast<unsigned long>(trim.error));
  }
  RunCapacityRecoverySweep(UsableGenerations(), BackfillOrigin::periodic_sweep);
}

void Orchestrator::StartPeriodicSweep(uint32_t interval_seconds) {
  // A zero interval leaves the sweep off, and a call while the thread is running does nothing.
  if (interval_seconds == 0 || sweep_thread_.joinable()) return;
  sweep_stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (sweep_stop_event_ == nullptr) {
    std::fprintf(stderr, "orchestrator: CreateEvent(sweep stop) failed err=%lu -- periodic sweep off\n",
                 static_cast<unsigned long>(GetLastError()));
    return;
  }
  // One sample up front, so the status reply has figures before the first interval elapses.
  RefreshDriverSample();
  try {
    sweep_thread_ = StartServiceThread([this, interval_seconds] { PeriodicSweepThread(interval_seconds); });
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "orchestrator: periodic sweep thread did not start (%s) \u2014 the sweep stays off\n",
                 error.what());
    // With no thread to wait on it, the event is closed here so that StopPeriodicSweep finds
    // nothing to do.
    CloseHandle(sweep_stop_event_);
    sweep_stop_event_ = nullptr;
  }
}

void Orchestrator::StopPeriodicSweep() {
  if (sweep_stop_event_ != nullptr) SetEvent(sweep_stop_event_);
  // The join comes after SetEvent, so the thread leaves its wait; the handle is closed only once
  // the thread no longer uses it.
  if (sweep_thread_.joinable()) sweep_thread_.join();
  if (sweep_stop_event_ != nullptr) {
    CloseHandle(sweep_stop_event_);
    sweep_stop_event_ = nullptr;
  }
}

// Returns a copy taken under sample_mu_, so a reader never sees a half-written set.
DriverSampleSet Orchestrator::driver_sample() {
  std::lock_guard<std::mutex> lock(sample_mu_);
  return driver_sample_;
}

FsAttachment Orchestrator::fs_attachment() {
  std::lock_guard<std::mutex> lock(sample_mu_);
  return fs_attachment_;
}

// Read under sample_mu_, the same lock as the driver figures.
std::optional<BackfillLast> Orchestrator::backfill_last() {
  std::lock_guard<std::mutex> lock(sample_mu_);
  return backfill_last_;
}

}  // namespace keelstone::windows
