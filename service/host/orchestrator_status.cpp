// The status reply's pieces the orchestrator provides: the drivers section, the admissions section
// and the vitals record. They only read state kept elsewhere (the last push, the driver client,
// the pump, the DNS observer, the sweep's sample and the admission counters).
#include <windows.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/platform_posix.h"
#include "core/sentrion_config.h"
#include "service/drivers/device_io.h"
#include "service/drivers/driver_event_pump.h"
#include "service/host/orchestrator.h"
#include "service/pipeline/local_policy_holder.h"
#include "service/tracking/capacity_recovery_worker.h"
#include "service/tracking/dns_observer.h"

namespace keelstone::windows {

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// One second in nanoseconds. ComputeDaemonVitals uses it as the drift tolerance before it replaces
// the remembered start instant.
constexpr uint64_t kNsPerSecond = 1000000000ULL;
constexpr int64_t kSecondsPerDay = 86400;
// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnixEpochFileTime = 116444736000000000ULL;

// Writes the string with its explicit length instead of relying on a terminator. The size is
// narrowed to rapidjson::SizeType.
void Text(JsonWriter& w, const char* key, const std::string& value) {
  w.Key(key);
  w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

// An empty optional is written as JSON null, so a reader can tell a figure the sweep has not
// produced yet from a real zero. Any T is widened to uint64_t.
template <typename T>
void OptionalU64(JsonWriter& w, const char* key, const std::optional<T>& value) {
  w.Key(key);
  if (value) {
    w.Uint64(static_cast<uint64_t>(*value));
  } else {
    w.Null();
  }
}

// Maps BackfillLast::origin to its status name. Every value above 1, not only 2, reads as
// "recovery".
const char* OriginName(uint8_t origin) {
  switch (origin) {
    case 0:
      return "reconcile";
    case 1:
      return "periodic_sweep";
    default:
      return "recovery";
  }
}

// Narrows a store sum to int32_t. Any negative value becomes -1, and values of 2^31 or more
// saturate; for example, 3,000,000,000 becomes 2,147,483,647.
int32_t ClampCount(int64_t value) {
  if (value < 0) return -1;
  if (value >= 2147483648LL) return 2147483647;
  return static_cast<int32_t>(value);
}

}  // namespace

// Both counts start at -1 and come back unchanged when there is no store, when the time cannot be
// formatted, or when the formatted text is shorter than 19 characters.
std::pair<int32_t, int32_t> CountDecisionsLast24h(SentrionConfig* store, int64_t now_unix_s) {
  std::pair<int32_t, int32_t> counts{-1, -1};
  if (store == nullptr) return counts;
  char buffer[64];
  if (!FormatTimeUTC(now_unix_s - kSecondsPerDay, buffer, sizeof(buffer))) return counts;
  std::string since(buffer);
  if (since.size() < 19) return counts;
  // Keeps the first 19 characters of the formatted time and appends ".000Z", so the lower bound
  // passed to the store always carries the same fixed suffix.
  since = since.substr(0, 19) + ".000Z";
  // Both sums pass an empty first argument and differ only in the action string, "denied" or
  // "logged".
  counts.first = ClampCount(store->SumEventOccurrences("", "denied", since));
  counts.second = ClampCount(store->SumEventOccurrences("", "logged", since));
  return counts;
}

DaemonVitals ComputeDaemonVitals(uint32_t pid, uint64_t start_tick_ms, uint64_t now_tick_ms, uint64_t now_unix_ns,
                                 int64_t now_unix_s, std::atomic<uint64_t>& epoch_memo, SentrionConfig* store,
                                 VitalsCountsCache& counts, int64_t steady_now_ns) {
  DaemonVitals vitals;
  vitals.pid = pid;

  // If the tick count is not ahead of the recorded start, uptime is taken as zero rather than
  // wrapping around.
  const uint64_t uptime_ms = now_tick_ms > start_tick_ms ? now_tick_ms - start_tick_ms : 0;
  const uint64_t uptime_ns = uptime_ms * 1000000ULL;
  // The candidate start instant is wall-clock now minus uptime, floored at 0. For example, now at
  // 1,000 s and an uptime of 10 s give a candidate of 990 s, in nanoseconds.
  const uint64_t candidate = now_unix_ns > uptime_ns ? now_unix_ns - uptime_ns : 0;
  const uint64_t memo = epoch_memo.load();
  // Absolute gap between the remembered start and this call's candidate. A 0.4 s gap leaves the
  // memo alone; setting the wall clock forward 5 s moves the candidate 5 s and replaces the memo.
  const uint64_t drift = memo > candidate ? memo - candidate : candidate - memo;
  // The start instant stays put unless the wall clock was set by more than a second.
  if (memo == 0 || drift > kNsPerSecond) epoch_memo.store(candidate);
  // Reads the memo back instead of using the candidate, so the reply reports whatever start
  // instant is stored.
  vitals.daemon_epoch_ns = epoch_memo.load();

  // Without a store, the 24-hour counts are left at DaemonVitals' own defaults.
  if (store == nullptr) return vitals;

  std::unique_lock<std::mutex> lock(counts.mu);
  // ttl_ms times 1,000,000 gives nanoseconds. With the default 5,000 ms, counts computed at 10 s
  // on the steady clock are reused for calls up to just before 15 s.
  if (counts.has_value && steady_now_ns - counts.computed_at < counts.ttl_ms * 1000000LL) {
    vitals.blocked_24h = counts.value.first;
    vitals.logged_24h = counts.value.second;
    return vitals;
  }
  // While another caller runs the store query, this caller returns the previous value, which is
  // {-1, -1} before the first computation finishes.
  if (counts.in_flight) {
    // Another caller is counting: answer at once with what there is.
    vitals.blocked_24h = counts.value.first;
    vitals.logged_24h = counts.value.second;
    return vitals;
  }
  // The in_flight flag is set under the mutex, and the mutex is then released, so the slow store
  // query runs without blocking other callers. Those callers see in_flight and return early
  // instead of starting a second query.
  counts.in_flight = true;
  lock.unlock();
  const std::pair<int32_t, int32_t> fresh = CountDecisionsLast24h(store, now_unix_s);
  lock.lock();
  // Publishes the fresh counts and clears in_flight under the lock, so the next caller inside the
  // TTL gets a cache hit.
  counts.value = fresh;
  counts.computed_at = steady_now_ns;
  counts.has_value = true;
  counts.in_flight = false;
  vitals.blocked_24h = fresh.first;
  vitals.logged_24h = fresh.second;
  return vitals;
}

// Builds the vitals from three clocks. The system time supplies wall-clock nanoseconds and
// seconds, GetTickCount64 supplies uptime, and the steady clock ages the counts cache.
DaemonVitals Orchestrator::Vitals() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  // Joins the two halves of the FILETIME into one count of 100-ns intervals.
  const uint64_t file_time = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // Shifts the count to the Unix epoch; a system time before 1970 yields 0.
  const uint64_t unix_100ns = file_time > kUnixEpochFileTime ? file_time - kUnixEpochFileTime : 0;
  const int64_t steady_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // Multiplying by 100 turns 100-ns units into nanoseconds, and dividing by 10,000,000 turns them
  // into whole seconds.
  DaemonVitals vitals =
      ComputeDaemonVitals(process_id_, start_tick_, GetTickCount64(), unix_100ns * 100ULL,
                          static_cast<int64_t>(unix_100ns / 10000000ULL), epoch_memo_, store_.get(), vitals_counts_,
                          steady_ns);
  // The local policy status is filled in only when a local policy holder exists.
  if (local_policy_holder_) vitals.local_policy_status = LocalPolicyLoadStatusName(local_policy_holder_->LastLoadFailure());
  return vitals;
}

// Stores the sample and the fs attachment under one lock, so status readers always copy a matching
// pair.
void Orchestrator::RecordDriverSample(const DriverSampleSet& sample, const FsAttachment& attachment) {
  std::lock_guard<std::mutex> lock(sample_mu_);
  driver_sample_ = sample;
  fs_attachment_ = attachment;
}

void Orchestrator::RecordBackfillPass(const BackfillLast& pass) {
  std::lock_guard<std::mutex> lock(sample_mu_);
  backfill_last_ = pass;
}

// Returns an empty string when there is no driver client. Otherwise it copies the push reports and
// the sample under their own mutexes, then writes the JSON with no lock held.
std::string Orchestrator::BuildDriversStatus() {
  DriverClient* client = driver_client_.load();
  if (client == nullptr) return std::string();

  // The reports are filled in exec, fs, net order. That order has to match the keys array and the
  // index-to-DriverId cast below.
  DriverPushReport reports[kDriverCount];
  uint32_t switch_status[kDriverCount];
  {
    std::lock_guard<std::mutex> lock(policy_mu_);
    reports[0] = last_push_result_.exec;
    reports[1] = last_push_result_.fs;
    reports[2] = last_push_result_.net;
    for (size_t i = 0; i < kDriverCount; ++i) switch_status[i] = driver_switch_status_[i].load();
  }
  DriverSampleSet sample;
  FsAttachment attachment;
  {
    std::lock_guard<std::mutex> lock(sample_mu_);
    sample = driver_sample_;
    attachment = fs_attachment_;
  }
  IServiceControl* control = service_control_.load();
  DriverEventPump* pump = event_pump_.get();

  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  const char* keys[kDriverCount] = {"exec", "fs", "netfilter"};
  for (size_t i = 0; i < kDriverCount; ++i) {
    const auto driver = static_cast<DriverId>(i);
    const DriverPushReport& report = reports[i];
    const DriverSample& s = sample.drivers[i];
    const uint32_t start_status = service_start_status_[i].load();
    w.Key(keys[i]);
    w.StartObject();
    w.Key("open");
    w.Bool(client->IsOpen(driver));
    w.Key("last_push_status");
    w.Uint(report.last_push_status);
    w.Key("last_start_status");
    w.Uint(switch_status[i]);
    w.Key("service_start_status");
    w.Uint(start_status);
    // A driver stays "missing" when there is no service control or its service does not exist.
    // Otherwise a start status of 0 reads as "running" and anything else as "not_running".
    const char* state = "missing";
    if (control != nullptr && control->Exists(DriverServiceName(driver))) {
      state = start_status == 0 ? "running" : "not_running";
    }
    Text(w, "service_state", state);
    Text(w, "last_push_at", report.last_push_at);
    Text(w, "compile_error", report.compile_error);
    w.Key("zero_folder_twins_omitted");
    w.Bool(report.zero_folder_twins_omitted);
    Text(w, "zero_folder_twins_error", report.zero_folder_twins_error);
    w.Key("blob_bytes");
    // blob_bytes is written as a signed 64-bit value.
    w.Int64(static_cast<int64_t>(report.blob_bytes));
    w.Key("prefilter_v2");
    w.Bool(report.prefilter_v2);
    w.Key("event_count");
    // Without an event pump, the pump figures are reported as zero or false rather than null.
    w.Uint64(pump != nullptr ? pump->EventCount(driver) : 0);
    w.Key("pump_running");
    w.Bool(pump != nullptr && pump->IsSlotRunning(driver));
    w.Key("reconnect_attempts");
    w.Uint64(pump != nullptr ? pump->ReconnectAttempts(driver) : 0);
    w.Key("fatal_error");
    w.Uint(pump != nullptr ? pump->FatalError(driver) : 0);
    OptionalU64(w, "policy_generation", s.policy_generation);
    OptionalU64(w, "ring_drop_count", s.ring_drop_count);
    OptionalU64(w, "tree_roots", s.tree_roots);
    OptionalU64(w, "tree_nodes", s.tree_nodes);
    OptionalU64(w, "refusal_latch_entries", s.refusal_latch_entries);
    // Attachment and name-lookup failure buckets are reported only for the fs driver. The other
    // drivers' objects omit these keys entirely.
    if (driver == DriverId::fs) {
      OptionalU64(w, "attached_instances", attachment.attached_instances);
      w.Key("attachment_degraded");
      if (attachment.attachment_degraded) {
        w.Bool(*attachment.attachment_degraded);
      } else {
        w.Null();
      }
      w.Key("name_info_fail_count");
      if (s.name_info_fail_count) {
        w.StartArray();
        for (uint32_t bucket : *s.name_info_fail_count) w.Uint(bucket);
        w.EndArray();
      } else {
        w.Null();
      }
    }
    w.Key("set_policy_ok_count");
    // This reads the per-driver atomic directly, outside policy_mu_.
    w.Uint64(accepted_push_count_[i].load());
    w.Key("open_epoch");
    w.Uint64(client->OpenEpoch(driver));
    w.EndObject();
  }

  DnsObserverStatus dns;
  // With no DNS observer, a default-constructed status is reported.
  if (DnsObserver* observer = dns_observer_.get()) dns = observer->GetStatus();
  w.Key("dns_names");
  w.StartObject();
  w.Key("healthy");
  w.Bool(dns.healthy);
  const std::pair<const char*, uint64_t> counters[] = {
      {"answers_accepted", dns.answers_accepted},
      {"records_rejected", dns.records_rejected},
      {"addresses_dropped", dns.addresses_dropped},
      {"unknown_version", dns.unknown_version},
      {"lookup_contention", dns.lookup_contention},
      {"held", dns.held},
      {"named_immediately", dns.named_immediately},
      {"released_named", dns.released_named},
      {"released_unnamed", dns.released_unnamed},
      {"emitted_unnamed_hold_full", dns.emitted_unnamed_hold_full},
      {"events_lost", dns.events_lost},
  };
  for (const auto& [key, value] : counters) {
    w.Key(key);
    w.Uint64(value);
  }
  w.EndObject();
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Returns an empty string when there is no driver client. The counters are loaded one atomic at a
// time, so they are not one consistent snapshot.
std::string Orchestrator::BuildAdmissionsStatus() {
  if (driver_client_.load() == nullptr) return std::string();
  std::string as_of;
  char time_buffer[64];
  // If formatting fails, as_of is written as an empty string, whereas an absent sampled_at is
  // written as null.
  if (FormatTimeUTC(static_cast<int64_t>(std::time(nullptr)), time_buffer, sizeof(time_buffer))) as_of = time_buffer;

  const uint64_t root = admissions_root_.load();
  const uint64_t child = admissions_child_.load();
  const uint64_t capacity = capacity_events_.load();
  const uint64_t binding_failures = verification_identity_binding_failures_.load();
  const uint64_t backfill_passes = reconcile_backfill_passes_.load();
  const uint64_t rejected_generation = scope_marks_rejected_generation_.load();
  CapacityWorkerStatus worker;
  // Without a capacity recovery worker, the section shows an inactive worker with zero counters.
  if (CapacityRecoveryWorker* recovery = capacity_worker_.get()) {
    worker.active = recovery->IsActive();
    worker.gave_up = recovery->GaveUpCount();
    for (size_t i = 0; i < kDriverCount; ++i) {
      const CapacityRecoveryWorker::LatchReplayCounters c = recovery->LatchReplay(static_cast<DriverId>(i));
      worker.latch_replay[i] = {c.attempted, c.applied, c.refused, c.already_member, c.rejected_generation};
    }
  }

  std::string sampled_at;
  std::optional<BackfillLast> backfill;
  {
    // Copies the sample time and the last backfill pass under the same lock that
    // RecordDriverSample and RecordBackfillPass take.
    std::lock_guard<std::mutex> lock(sample_mu_);
    sampled_at = driver_sample_.sampled_at;
    backfill = backfill_last_;
  }

  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  Text(w, "daemon_started_at", start_time_text_);
  w.Key("sampled_at");
  if (sampled_at.empty()) {
    w.Null();
  } else {
    w.String(sampled_at.data(), static_cast<rapidjson::SizeType>(sampled_at.size()));
  }
  Text(w, "as_of", as_of);
  const std::pair<const char*, uint64_t> counters[] = {
      {"admissions_root", root},
      {"admissions_child", child},
      {"capacity_events", capacity},
      {"verification_identity_binding_failures", binding_failures},
  };
  for (const auto& [key, value] : counters) {
    w.Key(key);
    w.Uint64(value);
  }
  w.Key("capacity_recovery_armed");
  w.Bool(worker.active);
  w.Key("capacity_recovery_gave_up");
  w.Uint64(worker.gave_up);
  w.Key("reconcile_backfill_passes");
  w.Uint64(backfill_passes);
  w.Key("backfill_last");
  // The value is null until the first backfill pass has been recorded.
  if (!backfill) {
    w.Null();
  } else {
    w.StartObject();
    Text(w, "origin", OriginName(backfill->origin));
    Text(w, "at", backfill->at);
    const BackfillPassCounts& r = backfill->result;
    const std::pair<const char*, uint32_t> fields[] = {
        {"processes_seen", r.processes_seen},     {"matched", r.matched},
        {"marks_sent", r.marks_sent},             {"applied", r.applied},
        {"already_member", r.already_member},     {"refused_capacity", r.refused_capacity},
        {"rejected_token", r.rejected_token},     {"rejected_generation", r.rejected_generation},
        {"alloc_failed", r.alloc_failed},
    };
    for (const auto& [key, value] : fields) {
      w.Key(key);
      w.Uint(value);
    }
    w.EndObject();
  }
  w.Key("scope_marks_rejected_generation");
  w.Uint64(rejected_generation);
  w.Key("latch_replay");
  w.StartObject();
  const char* keys[kDriverCount] = {"exec", "fs", "netfilter"};
  for (size_t i = 0; i < kDriverCount; ++i) {
    const LatchReplayCounts& c = worker.latch_replay[i];
    w.Key(keys[i]);
    w.StartObject();
    w.Key("attempted");
    w.Uint64(c.attempted);
    w.Key("applied");
    w.Uint64(c.applied);
    w.Key("refused");
    w.Uint64(c.refused);
    w.Key("already_member");
    w.Uint64(c.already_member);
    w.Key("rejected_generation");
    w.Uint64(c.rejected_generation);
    w.EndObject();
  }
  w.EndObject();
  w.Key("sweep_interval_seconds");
  // The configured sweep interval is written as a signed int.
  w.Int(config_.applist_sweep_interval_seconds);
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace keelstone::windows
