// The read-only status, diagnostics, policy-dump and performance replies.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "core/applist_posture.h"
#include "core/enroll_client.h"
#include "linux/daemon/daemon_verb_json.h"
#include "linux/daemon/file_acl.h"
#include "linux/daemon/process_acl.h"
#include "linux/daemon/sentrion_daemon.h"

namespace {

// The cap bounds both the formatted buffer and the final status. Optional members that would push
// past it are left out.
constexpr size_t kStatusCap = 4096;
constexpr int32_t kRecentEvents = 100;

// This text is inserted into the status as a ready-made JSON array, without escaping.
constexpr char kCtlVerbs[] =
    "[\"status\",\"get_org_policy\",\"get_events\",\"get_events_after_id\",\"break_glass\",\"disable_break_glass\","
    "\"set_break_glass\",\"get_break_glass_status\",\"get_local_policy\",\"set_local_policy\",\"get_merged_policy\","
    "\"get_init_applist\"]";

const char* Bool(bool value) { return value ? "true" : "false"; }

// Hook names are the backend's own identifiers and are written as they are.
std::string file_hook_report_to_json(const std::vector<std::string>& names) {
  // An empty list gives [], and {"a","b"} gives ["a","b"].
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ",";
    out += "\"" + names[i] + "\"";
  }
  return out + "]";
}

std::string FileHooksMember(const keelstone::FileHookReport& report) {
  // Precedence runs from mandatory failures, to optional failures, to kernel limits. One mandatory
  // failure plus one unsupported hook gives failed_closed. Optional failures affect only the state
  // and are not listed.
  const char* state = !report.mandatory_failed.empty()     ? "failed_closed"
                      : !report.failed_optional.empty()    ? "degraded"
                      : !report.kernel_unsupported.empty() ? "enforcing_kernel_limited"
                                                           : "enforcing";
  // The leading comma is there because the member is appended to an object that is still open.
  return std::string(",\"file_hooks\":{\"state\":\"") + state + "\",\"active\":" +
         file_hook_report_to_json(report.active) +
         ",\"kernel_unsupported\":" + file_hook_report_to_json(report.kernel_unsupported) +
         ",\"mandatory_failed\":" + file_hook_report_to_json(report.mandatory_failed) + "}";
}

// The members start with a comma so they can be appended to the open status object. Exhaustion
// counts are printed as unsigned 64-bit values and capacities as unsigned 32-bit values.
std::string MapStatsMembers(const BpfMapStats& stats) {
  char buffer[1024];
  snprintf(buffer, sizeof buffer,
           ",\"bpf_map_tier\":\"%s\",\"bpf_map_exhaustion_count\":{\"pid_monitored\":%" PRIu64
           ",\"pid_path_allow\":%" PRIu64 ",\"pid_path_deny\":%" PRIu64 ",\"pid_rename_guard\":%" PRIu64
           ",\"cached_allow_reserve_failures\":%" PRIu64 ",\"applist_tree_insert_failures\":%" PRIu64
           ",\"applist_promote_insert_failures\":%" PRIu64 ",\"applist_reseed_insert_failures\":%" PRIu64
           "},\"bpf_map_capacity\":{\"pid_monitored\":%" PRIu32 ",\"pid_path_allow\":%" PRIu32
           ",\"pid_path_deny\":%" PRIu32 ",\"pid_rename_guard\":%" PRIu32 "}",
           stats.tier.c_str(), stats.pid_monitored_exhausted, stats.pid_path_allow_exhausted,
           stats.pid_path_deny_exhausted, stats.pid_rename_guard_exhausted, stats.cached_allow_reserve_failures,
           stats.applist_tree_insert_failures, stats.applist_promote_insert_failures,
           stats.applist_reseed_insert_failures, stats.pid_monitored_capacity, stats.pid_path_allow_capacity,
           stats.pid_path_deny_capacity, stats.pid_rename_guard_capacity);
  return buffer;
}

}  // namespace

// Fixed members are formatted into one bounded buffer. The file-hook and map members are added
// only if they fit, and the closing brace comes last.
std::string SentrionDaemon::GetStatus() {
  const bool break_glass = break_glass_.IsActive();
  int working_mode = 0;
  int heartbeat = 0;
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    working_mode = settings_.working_mode;
    heartbeat = settings_.heartbeat_interval;
  }
  const bool solo = config_.edition == keelstone::Edition::Solo;
  const bool enrolled = !config_.token_path.empty() && !keelstone::EnrollClient::NeedsEnrollment(config_.token_path);
  const uint64_t epoch_ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(start_time_.time_since_epoch()).count());

  keelstone::UpdateSettings updates{true, true, false, false};
  // Only the Solo edition reads the stored update settings. Other editions report the fixed
  // defaults above.
  if (solo) updates = update_settings_.Get();

  const int64_t drops = event_writer_ ? event_writer_->DropCount() : 0;

  // Writer statistics come from the backend when it keeps them, else from the organisation's
  // rule sets themselves.
  AclWriterStats file_stats = g_file_acl.WriterStats();
  AclWriterStats process_stats = g_process_acl.WriterStats();
  // Each backend statistic replaces the rule-set value only when the backend returns a non-null
  // pointer.
  if (backend_) {
    if (const AclWriterStats* stats = backend_->FileAclWriterStats()) file_stats = *stats;
    if (const AclWriterStats* stats = backend_->ProcessAclWriterStats()) process_stats = *stats;
  }
  const int64_t dropped_entries = g_file_acl.LastDroppedEntries();
  const int64_t dropped_rules = g_file_acl.LastDroppedRules();

  // The counts cover the last 86400 seconds. A negative count from the store is shown as 0.
  const std::string since = keelstone::daemon_json::UtcAt(static_cast<int64_t>(time(nullptr)) - 86400);
  int32_t blocked = store_.CountEvents("", "denied", since);
  int32_t logged = store_.CountEvents("", "logged", since);
  if (blocked < 0) blocked = 0;
  if (logged < 0) logged = 0;

  int64_t window = -1;
  // -1 marks a window the store could not compute.
  if (!store_.DbInsertionWindowSeconds(window)) window = -1;
  const int64_t rows = event_writer_ ? event_writer_->StoredRowCount() : 0;
  const int64_t max_rows = event_writer_ ? event_writer_->EffectiveMaxRows() : 0;
  const int32_t retention_days = event_writer_ ? event_writer_->EffectiveRetentionDays() : 0;
  const bool flooded = keelstone::DbFloodDetected(rows, max_rows, window);

  bool enforcing_posture = false;
  if (local_policy_store_) {
    if (const auto snapshot = local_policy_store_->GetSnapshot()) {
      enforcing_posture = keelstone::applist::DeriveConfiguredPosture(*snapshot) == keelstone::applist::kPostureEnforcing;
    }
  }
  const char* configured = enforcing_posture ? "enforcing" : "observing";
  // An active break glass always reports observing as the effective posture, whatever the
  // configured posture is.
  const char* effective = break_glass ? "observing" : configured;

  const EnforcementState state = backend_ ? backend_->GetEnforcementState() : EnforcementState{1, 2, "no_backend"};
  const char* setup_state = state.state == 0 ? "ok" : state.reason == 1 ? "needs_full_disk_access"
                                                                         : "enforcement_unavailable";

  char buffer[kStatusCap];
  // Writer waits are integer-divided from nanoseconds to milliseconds, so 2500000 ns shows as 2.
  // The object is left open here so the optional members can follow.
  const int n = snprintf(
      buffer, sizeof buffer,
      "{\"working_mode\":%d,\"break_glass\":%s,\"policy_version\":%d,\"device_uid\":\"%s\","
      "\"heartbeat_interval\":%d,\"enrolled\":%s,\"offline_mode\":%s,\"standalone\":%s,"
      "\"daemon_epoch_ns\":%" PRIu64 ",\"daemon_version\":\"%s\",\"configured_posture\":\"%s\","
      "\"effective_posture\":\"%s\",\"announcements_enabled\":%s,\"update_check_enabled\":%s,"
      "\"usage_ping_enabled\":%s,\"update_check_managed\":%s,\"usage_ping_managed\":%s,"
      "\"event_queue_drops\":%" PRId64 ",\"policy_load_dropped_entries\":%" PRId64
      ",\"policy_load_dropped_rules\":%" PRId64 ",\"file_acl_writer_wait_max_ms\":%" PRIu64
      ",\"file_acl_writer_slow_count\":%" PRIu64 ",\"process_acl_writer_wait_max_ms\":%" PRIu64
      ",\"process_acl_writer_slow_count\":%" PRIu64 ",\"boot_reseed_in_progress\":false,\"pid\":%d,"
      "\"blocked_24h\":%d,\"logged_24h\":%d,\"db_flooded\":%s,\"db_retention_window_seconds\":%" PRId64
      ",\"db_max_rows\":%" PRId64 ",\"db_retention_days_limit\":%d,\"setup_state\":\"%s\",\"setup_reason\":\"%s\","
      "\"enforcement_active\":%s,\"ctl_verbs\":%s",
      working_mode, Bool(break_glass), policy_version_.load(), device_uid_.c_str(), heartbeat, Bool(enrolled),
      Bool(config_.offline_mode), Bool(solo), epoch_ns, kAgentVersion, configured, effective,
      Bool(config_.announcements_check_enabled), Bool(updates.update_check_enabled), Bool(updates.usage_ping_enabled),
      Bool(updates.update_check_managed), Bool(updates.usage_ping_managed), drops, dropped_entries, dropped_rules,
      file_stats.max_writer_wait_ns / 1000000, file_stats.slow_writes, process_stats.max_writer_wait_ns / 1000000,
      process_stats.slow_writes, static_cast<int>(getpid()), blocked, logged, Bool(flooded), window, max_rows,
      retention_days, setup_state, state.detail.c_str(), Bool(state.state == 0), kCtlVerbs);
  // The members above and at least the closing brace must fit.
  if (n < 0 || static_cast<size_t>(n) + 1 >= kStatusCap) return "{\"error\":\"status_truncated\"}";
  // n was checked above, so it is exactly the formatted length, without the terminator.
  std::string status(buffer, static_cast<size_t>(n));

  if (backend_) {
    const keelstone::FileHookReport hooks = backend_->BpfFileHookReport();
    if (hooks.applicable) {
      const std::string member = FileHooksMember(hooks);
      // The +1 keeps room for the closing brace. Each optional member is checked on its own, so
      // the map statistics can still fit when the hook report does not.
      if (status.size() + member.size() + 1 < kStatusCap) status += member;
    }
    const BpfMapStats stats = backend_->BpfMapStats();
    if (!stats.tier.empty()) {
      const std::string members = MapStatsMembers(stats);
      if (status.size() + members.size() + 1 < kStatusCap) status += members;
    }
  }
  status += "}";
  return status;
}

// If the cached policy fails to load, the texts are cleared and the version is set to 0, so every
// part shows null.
std::string SentrionDaemon::GetPolicyDump() {
  std::string process_acl, file_acl, agent_settings, network_acl;
  bool has_network = false;
  int32_t version = 0;
  if (store_.LoadCachedPolicy(process_acl, file_acl, agent_settings, network_acl, has_network, version) != 0) {
    process_acl.clear();
    file_acl.clear();
    agent_settings.clear();
    version = 0;
  }
  // An empty text becomes the JSON literal null, which keeps the dump valid JSON.
  auto part = [](const std::string& text) { return text.empty() ? std::string("null") : text; };
  return "{\"policy_version\":" + std::to_string(version) + ",\"process_acl\":" + part(process_acl) +
         ",\"file_acl\":" + part(file_acl) + ",\"agent_settings\":" + part(agent_settings) + "}";
}

// Without a backend the reply is an empty object.
std::string SentrionDaemon::OnGetPerfStats() { return backend_ ? backend_->PerfStatsJSON() : std::string("{}"); }

// Combines status, policy dump, performance statistics, backend health, enforcement state and
// recent events into one object. backend_healthy is null when there is no backend, while
// enforcement_active is then false.
std::string SentrionDaemon::GetDiagBundle() {
  using keelstone::daemon_json::JsonEscape;
  std::string out;
  out.reserve(16384);
  out += "{\"schema\":1,\"generated_at\":\"" + keelstone::daemon_json::UtcNow() + "\",\"backend\":\"linux-bpf\"";
  out += ",\"status\":" + GetStatus();
  out += ",\"policy\":" + GetPolicyDump();
  out += ",\"perf_stats\":" + OnGetPerfStats();
  out += ",\"backend_healthy\":";
  out += !backend_ ? "null" : Bool(backend_->IsHealthy());
  out += ",\"enforcement_active\":";
  out += Bool(backend_ && backend_->GetEnforcementState().state == 0);
  out += ",\"recent_events\":[";
  std::vector<keelstone::EventRecord> events;
  // A store error leaves the events array empty rather than failing the whole bundle.
  if (store_.GetRecentEvents(kRecentEvents, events) != 0) events.clear();
  for (size_t i = 0; i < events.size(); ++i) {
    const keelstone::EventRecord& e = events[i];
    if (i != 0) out += ",";
    // Every string field goes through JsonEscape. pid, ppid and uid are printed as unsigned 32-bit
    // values.
    out += "{\"id\":" + std::to_string(e.id) + ",\"event_type\":\"" + JsonEscape(e.event_type) +
           "\",\"timestamp\":\"" + JsonEscape(e.timestamp) + "\",\"pid\":" + std::to_string(static_cast<uint32_t>(e.pid)) +
           ",\"ppid\":" + std::to_string(static_cast<uint32_t>(e.ppid)) +
           ",\"uid\":" + std::to_string(static_cast<uint32_t>(e.uid)) + ",\"parent_path\":\"" +
           JsonEscape(e.parent_path) + "\",\"target_path\":\"" + JsonEscape(e.target_path) + "\",\"access_mode\":\"" +
           JsonEscape(e.access_mode) + "\",\"rule_id\":" + std::to_string(e.rule_id) + ",\"action\":\"" +
           JsonEscape(e.action) + "\",\"working_mode\":" + std::to_string(e.working_mode) +
           ",\"secondary_path\":\"" + JsonEscape(e.secondary_path) + "\",\"argv_chain\":\"" +
           JsonEscape(e.argv_chain) + "\",\"matched_rule_id\":\"" + JsonEscape(e.matched_rule_id) +
           "\",\"ancestor_chain\":\"" + JsonEscape(e.ancestor_chain) + "\"}";
  }
  out += "]}";
  return out;
}
