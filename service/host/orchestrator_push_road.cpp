// The enforcement gate's push road: one reconcile resolves the merged policy's host names with the
// policy mutex released, re-checks its inputs, pushes under the mutex and starts or stops the
// drivers; the sync loop's two hooks and reload-vendor-defaults come through here.
#include <windows.h>

#include <cstdio>

#include "core/initapplist.h"
#include "core/org_network_policy.h"
#include "service/aitools/ai_tools_upload.h"
#include "service/host/orchestrator.h"

namespace keelstone::windows {

namespace {

// This is the number of snapshot, resolve and re-check rounds a reconcile makes before it gives
// up.
constexpr int kReconcileAttempts = 3;

const char* GateText(bool gate_on) { return gate_on ? "ON" : "OFF"; }

// The precise system time, as one 64-bit count of 100-nanosecond FILETIME ticks. It stamps the
// start and end of each push in the push history.
uint64_t PreciseFileTimeNow() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// A report that was never attempted is not accepted, even if its status field reads 0.
bool PushAccepted(const DriverPushReport& report) { return report.push_attempted && report.last_push_status == 0; }

// Control bytes, quotes and backslashes become apostrophes, so the text can stand between quotes.
std::string ApostrophesForUnsafeBytes(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') c = '\'';
  }
  return text;
}

// The local rules are merged with no org policy. The result is the fallback blob used when the org
// contribution has to be dropped.
std::vector<applist::NetworkRule> LocalNetworkRules(const applist::LocalPolicy& local) {
  return applist::MergeNetworkRules(nullptr, local).rules;
}

}  // namespace

// There are three wordings: fallback compiled and accepted, fallback compiled but rejected with
// its status, and fallback not compiled with its compile error. For example, a compiled fallback
// with status 5 reads "...push FAILED (status=5)...".
std::string FormatOrgDropMessage(const DriverPushReport& net, const std::string& drop_reason) {
  if (net.compiled && PushAccepted(net)) return "org rules dropped, local-only blob pushed: " + drop_reason;
  if (net.compiled) {
    return "org rules dropped, local-only fallback compiled but its push FAILED (status=" +
           std::to_string(net.last_push_status) + "), driver kept its previous blob: " + drop_reason;
  }
  return "org rules dropped and the local-only fallback also failed to compile (" + net.compile_error +
         "), driver kept its previous blob: " + drop_reason;
}

void Orchestrator::SetRuleHostResolverForTesting(std::unique_ptr<RuleHostResolver> resolver) {
  rule_host_resolver_ = std::move(resolver);
}

// The snapshot is built outside the lock, and only the pointer swap is locked. Readers holding the
// older snapshot keep it alive through their shared pointer. If the table build fails, the entries
// are still published with an empty table, so matching yields no entry names.
void Orchestrator::PublishAgentCatalogue(std::vector<applist::AppListEntry> entries) {
  auto snapshot = std::make_shared<AgentCatalogueSnapshot>();
  std::string error;
  snapshot->table = BuildPrefilterTable(entries, error);
  if (!error.empty()) {
    std::fprintf(stderr,
                 "orchestrator: BuildPrefilterTable failed (%s) -- attribution will run with no admitting entry "
                 "names\n",
                 error.c_str());
    snapshot->table = PrefilterTable();
  }
  snapshot->entries = std::move(entries);
  std::lock_guard<std::mutex> lock(agent_catalogue_mu_);
  agent_catalogue_ = std::move(snapshot);
}

// This returns a shared copy of the pointer, so the caller's snapshot stays valid even if a new
// catalogue is published meanwhile.
AgentCatalogueSnapshotPtr Orchestrator::agent_catalogue() const {
  std::lock_guard<std::mutex> lock(agent_catalogue_mu_);
  return agent_catalogue_;
}

// At most one line is written per driver, and an error takes precedence over the omitted notice.
void Orchestrator::LogZeroFolderTwins(const char* driver, const DriverPushReport& report) {
  RollingFileLog* log = disk_log_.get();
  if (log == nullptr) return;
  if (!report.zero_folder_twins_error.empty()) {
    log->AppendLine(std::string("{\"evt\":\"zero_folder_twins_error\",\"driver\":\"") + driver + "\",\"error\":\"" +
                    ApostrophesForUnsafeBytes(report.zero_folder_twins_error) + "\"}");
  } else if (report.zero_folder_twins_omitted) {
    log->AppendLine(std::string("{\"evt\":\"zero_folder_twins_omitted\",\"driver\":\"") + driver + "\"}");
  }
}

PolicyPushResult Orchestrator::last_push_result() {
  std::lock_guard<std::mutex> lock(policy_mu_);
  return last_push_result_;
}

uint64_t Orchestrator::accepted_push_count(DriverId driver) const {
  return PerDriverValue(accepted_push_count_, driver);
}

uint32_t Orchestrator::driver_switch_status(DriverId driver) const {
  return PerDriverValue(driver_switch_status_, driver);
}

// An out-of-range driver id yields null instead of indexing past the array.
PushedGenerationListPtr Orchestrator::push_history(DriverId driver) const {
  const auto i = static_cast<size_t>(driver);
  if (i >= kDriverCount) return nullptr;
  std::lock_guard<std::mutex> lock(push_history_mu_);
  return push_history_[i];
}

NetRuleAttributionPtr Orchestrator::net_attribution() const {
  std::lock_guard<std::mutex> lock(net_attribution_mu_);
  return net_attribution_;
}

// Both callers hold policy_mu_, which guards last_push_result_ and last_host_map_ written here.
// The result is false only when a component is missing, or when the gate is on and the merge
// failed. Driver push failures still return true, and reconciled_ records them.
bool Orchestrator::PushMergedPolicy(bool gate_on, const applist::LocalPolicy& local, const HostAddressMap& hosts,
                                    const MergedNetworkPolicy& merged, std::string* org_drop_message,
                                    AppListBlockReport* block_report, AppListBackfillTrigger* backfill_trigger) {
  PolicyPusher* pusher = policy_pusher_.load();
  DriverClient* client = driver_client_.load();
  if (pusher == nullptr || client == nullptr) return false;

  std::vector<applist::AppListEntry> catalogue;
  // With the gate off the catalogue is empty. The published snapshot is then empty too, which
  // makes AttributeSighting return at once, and the block report lists no names.
  if (gate_on) catalogue = applist::GetBundledInitAppList();
  if (block_report != nullptr) {
    block_report->present = true;
    block_report->names.clear();
    for (const auto& entry : catalogue) {
      if (!entry.block) continue;
      if (!block_report->names.empty()) block_report->names += ",";
      block_report->names += entry.name;
    }
    // Each report gets the next sequence number, so ReportAppListBlockUnsupported can drop a
    // report older than one it has already handled.
    block_report->sequence = ++applist_block_sequence_;
  }
  // The catalogue is published before the over-cap refusal below, so attribution follows the gate
  // even when no push happens.
  PublishAgentCatalogue(catalogue);
  const AgentCatalogueSnapshotPtr published = agent_catalogue();
  if (backfill_trigger != nullptr) backfill_trigger->patterns = published->table;

  // The over-cap merge blocks only a gate-on push. A gate-off push sends empty policies and never
  // uses the merged rules.
  if (gate_on && !merged.ok) {
    std::fprintf(stderr,
                 "orchestrator: refusing to push an over-cap merged network policy (%s) \u2014 drivers keep their "
                 "previous policy\n",
                 merged.error.c_str());
    reconciled_.store(false);
    return false;
  }

  const bool wsl_rule = gate_on && WslExecSlotReserved();
  std::vector<applist::NetworkRule> local_only;
  // The local-only fallback is prepared only when the gate is on and an org policy is merged in.
  // Otherwise the pusher gets a null pointer.
  const bool fallback = gate_on && merged.has_org;
  if (fallback) local_only = LocalNetworkRules(local);

  // An open entry stamped with the start time is added to every driver's history before the push.
  const uint64_t started = PreciseFileTimeNow();
  {
    std::lock_guard<std::mutex> lock(push_history_mu_);
    for (auto& list : push_history_) list = PushedGenerationList::WithOpenEntry(list, started);
  }

  // The empty inputs are function-level statics, so the references passed to Push stay valid
  // however long Push holds them.
  static const applist::LocalPolicy kEmptyPolicy;
  static const HostAddressMap kNoHosts;
  static const std::vector<applist::NetworkRule> kNoRules;
  PolicyPushResult result =
      pusher->Push(gate_on ? local : kEmptyPolicy, catalogue, gate_on ? hosts : kNoHosts, wsl_rule,
                   gate_on ? merged.rules : kNoRules, merged.org_default_action, fallback ? &local_only : nullptr,
                   &published->table);
  last_push_result_ = result;

  const uint64_t completed = PreciseFileTimeNow();
  {
    const DriverPushReport* reports[kDriverCount] = {&result.exec, &result.fs, &result.net};
    const std::vector<RuleIndexEntry>* rows[kDriverCount] = {&result.exec_rules, &result.fs_rules, &result.net_rules};
    std::lock_guard<std::mutex> lock(push_history_mu_);
    // A compiled and accepted push closes its history entry with the pushed rule index rows and
    // both times. For any other push, no rows are recorded; the list is replaced by
    // PushedGenerationList::Clone of itself.
    for (size_t i = 0; i < kDriverCount; ++i) {
      if (reports[i]->compiled && PushAccepted(*reports[i])) {
        push_history_[i] = PushedGenerationList::WithEntry(push_history_[i], *rows[i], started, completed);
      } else {
        push_history_[i] = PushedGenerationList::Clone(push_history_[i]);
      }
    }
  }
  // The host map is kept only for a gate-on push. A gate-off push leaves an empty map.
  last_host_map_ = gate_on ? hosts : HostAddressMap();

  if (disk_log_ != nullptr) {
    LogZeroFolderTwins("exec", result.exec);
    LogZeroFolderTwins("fs", result.fs);
  }
  if (PushAccepted(result.exec)) accepted_push_count_[static_cast<size_t>(DriverId::exec)].fetch_add(1);
  if (PushAccepted(result.fs)) accepted_push_count_[static_cast<size_t>(DriverId::fs)].fetch_add(1);
  if (PushAccepted(result.net)) accepted_push_count_[static_cast<size_t>(DriverId::net)].fetch_add(1);

  if (org_drop_message != nullptr && result.org_network_dropped) {
    *org_drop_message = FormatOrgDropMessage(result.net, result.org_network_drop_reason);
    std::fprintf(stderr, "orchestrator: org network contribution dropped from this push \u2014 %s\n",
                 org_drop_message->c_str());
  }
  // The net attribution is replaced only when the net blob was compiled and accepted. After a
  // failed push, it keeps describing the blob the driver still holds. org_default is true only
  // when an org policy was merged and not dropped.
  if (result.net.compiled && PushAccepted(result.net)) {
    auto attribution = std::make_shared<NetRuleAttribution>();
    attribution->rows = result.net_rules;
    attribution->org_default = merged.has_org && !result.org_network_dropped;
    std::lock_guard<std::mutex> lock(net_attribution_mu_);
    net_attribution_ = std::move(attribution);
  }

  // Every call is made even when one fails: a driver left running with an empty policy, or
  // stopped under a fresh one, is worse than a reported failure.
  bool switched = true;
  // Starting goes net, exec, fs; stopping runs the exact reverse.
  const DriverId order_on[kDriverCount] = {DriverId::net, DriverId::exec, DriverId::fs};
  const DriverId order_off[kDriverCount] = {DriverId::fs, DriverId::exec, DriverId::net};
  for (DriverId driver : gate_on ? order_on : order_off) {
    const DWORD status = gate_on ? client->Start(driver) : client->Stop(driver);
    driver_switch_status_[static_cast<size_t>(driver)].store(status);
    switched = switched && status == 0;
  }
  // Every push must be ok and every switch status 0. Anything less leaves reconciled_ false, so
  // the next OnSyncTick runs the reconcile again.
  const bool in_line = result.AllOk() && switched;
  reconciled_.store(in_line);
  // The gate that was pushed is stored, so OnSyncTick can notice a gate that has flipped since.
  pushed_gate_.store(gate_on ? 1 : 0);
  std::fprintf(stderr, "orchestrator: ReconcileDriversToGate gate=%s push_all_ok=%d reconciled=%d (exec=%lu fs=%lu net=%lu)\n",
               GateText(gate_on), result.AllOk() ? 1 : 0, in_line ? 1 : 0,
               static_cast<unsigned long>(result.exec.last_push_status),
               static_cast<unsigned long>(result.fs.last_push_status),
               static_cast<unsigned long>(result.net.last_push_status));
  if (backfill_trigger != nullptr) backfill_trigger->pushed = true;
  return true;
}

// When the gate is on, the local policy and merged rules are snapshotted under the mutex and hosts
// are resolved outside it. The mutex is then retaken and gate and generation compared. If they are
// stable, the policy is pushed. On the last unstable attempt, a moved generation gives up, while a
// flipped gate pushes the gate-off state.
bool Orchestrator::ReconcileDriversToGate(PolicyPushResult* result) {
  for (int attempt = 0; attempt < kReconcileAttempts; ++attempt) {
    // The flag is cleared at the start of each attempt, so an abandoned or failed reconcile leaves
    // it false for the sync tick.
    reconciled_.store(false);
    if (stopping_.load()) return false;
    // Without the driver components the push step could do nothing: resolving names (which can
    // take seconds) would be wasted.
    if (policy_pusher_.load() == nullptr || driver_client_.load() == nullptr) return false;
    const bool gate = GateIsOn();
    uint64_t generation = policy_generation_.load();

    applist::LocalPolicy local;
    MergedNetworkPolicy merged;
    HostAddressMap hosts;
    if (gate) {
      {
        std::lock_guard<std::mutex> lock(policy_mu_);
        generation = policy_generation_.load();
        local = EffectiveLocalPolicy();
        merged = MergeNetworkPolicy(local);
      }
      // Name resolution can block for long: never under the policy mutex.
      hosts = rule_host_resolver_->Resolve(merged.rules);
    }

    std::unique_lock<std::mutex> lock(policy_mu_);
    const bool gate_now = GateIsOn();
    const uint64_t generation_now = policy_generation_.load();
    // Example: gate on both times with generation 7 then 8 is unstable. Gate off both times is
    // stable whatever the generation does, since nothing resolved depends on it.
    const bool stable = gate_now == gate && (!gate || generation_now == generation);

    std::string drop_message;
    AppListBlockReport block_report;
    AppListBackfillTrigger backfill_trigger;
    bool pushed = false;
    if (stable) {
      pushed = PushMergedPolicy(gate, local, hosts, merged, &drop_message, &block_report, &backfill_trigger);
    } else if (attempt == kReconcileAttempts - 1) {
      if (gate_now == gate) {
        std::fprintf(stderr,
                     "orchestrator: ReconcileDriversToGate abandoning \u2014 network policy generation kept moving "
                     "(%llu->%llu) through %d attempts; not pushing a stale host map\n",
                     static_cast<unsigned long long>(generation), static_cast<unsigned long long>(generation_now),
                     kReconcileAttempts);
        return false;
      }
      // The gate keeps flipping: leave the drivers stopped; the next tick finds them diverged.
      pushed = PushMergedPolicy(false, applist::LocalPolicy(), HostAddressMap(), MergedNetworkPolicy(), nullptr,
                                &block_report, &backfill_trigger);
    } else {
      std::fprintf(stderr,
                   "orchestrator: ReconcileDriversToGate inputs moved mid-resolve (gate %s->%s, generation "
                   "%llu->%llu, attempt %d) \u2014 redoing\n",
                   GateText(gate), GateText(gate_now), static_cast<unsigned long long>(generation),
                   static_cast<unsigned long long>(generation_now), attempt);
      continue;
    }
    // The result is copied before unlocking, since last_push_result_ is guarded by the policy
    // mutex.
    if (pushed && result != nullptr) *result = last_push_result_;
    lock.unlock();

    if (!drop_message.empty()) ReportOrgNetworkAclRejected("compile", drop_message);
    // present is set whenever PushMergedPolicy got past its component check, even if it then
    // refused an over-cap merge. The catalogue was republished in that case too, so the notices
    // and reattribution follow it.
    if (block_report.present) {
      ReportAppListBlockUnsupported(block_report);
      ReattributeCachedImages();
      RunAppListBackfillPass(backfill_trigger);
    }
    return pushed;
  }
  return false;
}

std::string Orchestrator::HandleReloadVendorDefaults() {
  // The reply envelope needs an object: an empty body would read as a broken reply.
  if (policy_pusher_.load() == nullptr || driver_client_.load() == nullptr) return "{\"ok\":false,\"error\":\"not_ready\"}";
  PolicyPushResult result;
  if (!ReconcileDriversToGate(&result)) return "{\"ok\":false,\"error\":\"reconcile_failed\"}";
  return PushResultJson(result);
}

// process_acl, file_acl and version are not used here. ApplyOrgBreakGlassSetting receives
// agent_settings even when it is empty. The retention override is parsed only outside the Solo
// edition and only when a sink is registered.
void Orchestrator::OnSyncedPolicy(const std::string& /*process_acl*/, const std::string& /*file_acl*/,
                                  const std::string& agent_settings, const std::string& network_acl,
                                  int32_t /*version*/, std::string* network_acl_copy) {
  // A reply without agent_settings says nothing about these switches: the organisation's last
  // values stay, as the policy cache keeps them.
  if (!agent_settings.empty()) {
    ai_tool_scan_enabled_.store(aitools::AiToolScanEnabled(agent_settings.c_str()));
    NoteSyncedAgentSettings(agent_settings);
  }
  ApplyOrgBreakGlassSetting(agent_settings);
  if (config_.edition != Edition::Solo) {
    if (auto sink = retention_override_sink_.Get()) {
      EventStoreRetentionOverride retention;
      if (ParseEventStoreRetentionOverride(agent_settings.c_str(), retention)) sink(retention);
    }
  }
  // An empty network_acl clears any org policy. Drivers are reconciled only when the org policy
  // actually changed.
  if (ApplyOrgNetworkAcl(network_acl, network_acl_copy)) ReconcileDriversToGate();
}

void Orchestrator::OnSyncTick() {
  if (stopping_.load()) return;
  // Nothing runs unless the last reconcile failed or the gate now differs from the one last
  // pushed.
  if (reconciled_.load() && pushed_gate_.load() == (GateIsOn() ? 1 : 0)) return;
  std::fprintf(stderr,
               "orchestrator: sync tick found the driver gate dirty or diverged \u2014 re-running "
               "ReconcileDriversToGate\n");
  ReconcileDriversToGate();
}

}  // namespace keelstone::windows
