// The daemon's conversation with the management server: one sync exchange (DoSync) with the host
// facts it reports, and the application of a synced or cached organisation policy, which the
// run loop, start-up and the "reload" verb share.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/json_read.h"
#include "linux/daemon/daemon_log.h"
#include "linux/daemon/file_acl.h"
#include "linux/daemon/process_acl.h"
#include "linux/daemon/sentrion_daemon.h"

namespace {

// Every IPv4 and IPv6 address of the machine's interfaces that are not loopback, numeric, in the
// order the kernel lists them, joined by ",".
std::string InterfaceAddresses() {
  struct ifaddrs* list = nullptr;
  // If the interface list cannot be read, the request goes out with an empty ip field.
  if (getifaddrs(&list) != 0) return std::string();
  std::string joined;
  for (const struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // Entries without an address and every loopback interface are skipped before their family is
    // looked at.
    if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    // INET6_ADDRSTRLEN is large enough for both families, so one buffer serves IPv4 and IPv6.
    char text[INET6_ADDRSTRLEN] = {0};
    const int family = it->ifa_addr->sa_family;
    const void* raw = nullptr;
    if (family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
    } else if (family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
    } else {
      // Any family other than IPv4 or IPv6 contributes nothing.
      continue;
    }
    // An address that fails to convert is dropped, and no separator is added for it.
    if (inet_ntop(family, raw, text, sizeof text) == nullptr) continue;
    if (!joined.empty()) joined += ",";
    joined += text;
  }
  // Freed only after the loop; the early return above happens before anything was allocated.
  freeifaddrs(list);
  return joined;
}

// The enforcement maps' pressure as the server reads it; empty without a tier or when too long.
std::string BpfHealthJson(const BpfMapStats& stats) {
  // A stats record without a tier gives no report, and the request's bpf_health stays empty.
  if (stats.tier.empty()) return std::string();
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  w.Key("tier");
  w.String(stats.tier.c_str(), static_cast<rapidjson::SizeType>(stats.tier.size()));
  w.Key("exhaustion");
  w.StartObject();
  w.Key("pid_monitored_exhausted");
  w.Uint64(stats.pid_monitored_exhausted);
  w.Key("pid_path_allow_exhausted");
  w.Uint64(stats.pid_path_allow_exhausted);
  w.Key("pid_path_deny_exhausted");
  w.Uint64(stats.pid_path_deny_exhausted);
  w.Key("pid_rename_guard_exhausted");
  w.Uint64(stats.pid_rename_guard_exhausted);
  w.Key("cached_allow_reserve_failures");
  w.Uint64(stats.cached_allow_reserve_failures);
  w.Key("applist_tree_insert_failures");
  w.Uint64(stats.applist_tree_insert_failures);
  w.Key("applist_promote_insert_failures");
  w.Uint64(stats.applist_promote_insert_failures);
  w.Key("applist_reseed_insert_failures");
  w.Uint64(stats.applist_reseed_insert_failures);
  w.EndObject();
  w.Key("capacity");
  w.StartObject();
  w.Key("pid_monitored_capacity");
  w.Uint(stats.pid_monitored_capacity);
  w.Key("pid_path_allow_capacity");
  w.Uint(stats.pid_path_allow_capacity);
  w.Key("pid_path_deny_capacity");
  w.Uint(stats.pid_path_deny_capacity);
  w.Key("pid_rename_guard_capacity");
  w.Uint(stats.pid_rename_guard_capacity);
  w.EndObject();
  w.EndObject();
  // A report of 768 bytes or more is dropped whole rather than cut short, so the server never
  // receives half an object.
  if (buffer.GetSize() >= 768) return std::string();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The finished raw pull the next sync request reports, as its JSON object.
std::string RawPullResultJson(const keelstone::SentrionConfig::RawPullRecord& pull) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  w.Key("request_uid");
  w.String(pull.request_uid.c_str(), static_cast<rapidjson::SizeType>(pull.request_uid.size()));
  w.Key("status");
  w.String(pull.status.c_str(), static_cast<rapidjson::SizeType>(pull.status.size()));
  w.Key("rows");
  // rows_sent is written signed, as it is stored in the record.
  w.Int64(pull.rows_sent);
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Whether an organisation rule text can be handed on: one JSON object.
bool NonEmpty(const char* text) { return text != nullptr && *text != '\0'; }

}  // namespace

int SentrionDaemon::NextSyncWaitSeconds() const {
  // Without long poll this returns 0; DoSync then sends a plain request and installs no abort
  // callback.
  if (!long_poll_.load()) return 0;
  int heartbeat = 60;
  {
    // Same mutex that ApplyPolicy and ApplyOverride hold while replacing settings_, so a
    // half-replaced heartbeat is never read.
    std::lock_guard<std::mutex> lock(settings_mutex_);
    heartbeat = settings_.heartbeat_interval;
  }
  return keelstone::LongPollWaitSeconds(heartbeat);
}

void SentrionDaemon::CollectFacts(keelstone::SyncPolicyRequest& request) {
  request.agent_version = kAgentVersion;
  const HostFacts facts = CollectHostFacts();
  // Empty facts leave the request's own defaults in place.
  if (!facts.hostname.empty()) request.hostname = facts.hostname;
  // os_version and arch are copied only together with a known os, so the three fields always come
  // from one probe.
  if (!facts.os.empty()) {
    request.os = facts.os;
    request.os_version = facts.os_version;
    request.arch = facts.arch;
  }
  request.ip = InterfaceAddresses();
  if (backend_) request.bpf_health = BpfHealthJson(backend_->BpfMapStats());
  // Without a state directory the installed artifact is reported as 0.
  request.installed_artifact_id = config_.state_dir.empty() ? 0 : ReadInstalledArtifactId();
  request.pending_event_count = store_.PendingEventCount();
  request.pending_rollup_count = store_.PendingRollupCount();
  // The self-update capability fields below are fixed values sent with every sync.
  request.self_update_version = 1;
  request.install_method = "dpkg";
  request.verifier = "gpgv";
  request.keyring_gen = 1;
  request.rollback_protocol = "dual-artifact";
}

int SentrionDaemon::DoSync(int wait_seconds) {
  // Offline mode reports success without contacting the server.
  if (config_.offline_mode) return 0;

  keelstone::SyncPolicyRequest request;
  request.device_uid = device_uid_;
  // The versions held now; after a failed policy apply policy_version_ is unchanged, so the old
  // version goes out again.
  request.policy_version = policy_version_.load();
  request.override_version = override_version_.load();
  CollectFacts(request);
  request.wait_seconds = wait_seconds;

  std::string update_result;
  // The update result is attached only when it was read, and the same text is handed to
  // AfterSyncUpdateResult after a successful exchange.
  const bool update_result_read = ReadUpdateResultForSync(update_result);
  if (update_result_read) request.last_update_result = update_result;

  std::string reported_pull;
  {
    std::vector<keelstone::SentrionConfig::RawPullRecord> pulls;
    // Only the first pull in done or expired state is reported per sync; any others wait for later
    // syncs.
    if (store_.GetRawPulls(pulls) == 0) {
      for (const auto& pull : pulls) {
        if (pull.status == "done" || pull.status == "expired") {
          request.raw_pull_result = RawPullResultJson(pull);
          // Remembered so that this record, and no other, is deleted once the server confirms it.
          reported_pull = pull.request_uid;
          break;
        }
      }
    }
  }

  std::function<bool()> abort;
  // Only a waiting request gets an abort callback.
  if (wait_seconds > 0) abort = [this] { return SyncAbortRequested(); };
  keelstone::SyncPolicyResponse response;
  const int rc = policy_sync_.SyncPolicy(request, response, abort);

  // Held to the end of DoSync, so applying one response never interleaves with applying another.
  std::lock_guard<std::mutex> lock(sync_mutex_);
  if (rc != 0) {
    // rc -4 returns without the log line and without turning long poll off.
    if (rc != -4) {
      log_printf("Sync failed (rc=%d), using cached policy\n", rc);
      // A failed waiting request falls back to plain syncs until a successful response sets
      // long_poll_ again.
      if (wait_seconds > 0) long_poll_ = false;
    }
    return rc;
  }

  long_poll_ = response.has_long_poll;
  policy_pending_ = false;
  // Counts consecutive responses that carry a policy: three in a row give 3, and the next one
  // without a policy resets it to 0.
  policy_count_ = response.has_policy ? policy_count_.load() + 1 : 0;

  if (update_result_read) AfterSyncUpdateResult(response, update_result);

  // The record is deleted only when this request really carried it and the server says it was
  // stored; otherwise it is reported again next time.
  if (!reported_pull.empty() && request.raw_pull_result_sent && response.has_raw_pull_result_stored &&
      response.raw_pull_result_stored) {
    (void)store_.DeleteRawPull(reported_pull);
  }

  const int64_t now = static_cast<int64_t>(time(nullptr));
  if (response.has_raw_pull) {
    // Reconciling first expires any active pull that this response does not name before the named
    // one is accepted.
    ReconcileRawPullState(now, kRawPullNamed, response.raw_pull_request_uid);
    bool accepted = false;
    int64_t marked = 0;
    // A newly accepted pull expires a day (86400 seconds) after now.
    if (store_.AcceptRawPull(response.raw_pull_request_uid, response.raw_pull_from, response.raw_pull_to,
                             now + 86400, accepted, marked, 10000) == 0 &&
        accepted) {
      log_printf("raw_pull accepted: %s window=[%s..%s] marked=%lld\n", response.raw_pull_request_uid.c_str(),
                 response.raw_pull_from.c_str(), response.raw_pull_to.c_str(), static_cast<long long>(marked));
    }
  } else {
    ReconcileRawPullState(now, kRawPullNone, std::string());
  }

  if (response.has_policy) {
    std::string network_text;
    // The network text comes back through network_text, so a rejected network policy is never
    // cached.
    if (ApplyPolicy(response.process_acl.c_str(), response.file_acl.c_str(), response.agent_settings.c_str(),
                    response.network_acl.c_str(), &network_text)) {
      // Persists the network text in force after the apply, so after a rejected network policy the
      // previously accepted one is cached again.
      PersistSyncedPolicy(response, network_text);
    } else {
      // Not persisted and policy_version_ left unchanged, so the server sees the old version and
      // sends the policy again.
      policy_pending_ = true;
      log_printf("Policy version %d had parse errors — not persisted, server will resend\n", response.policy_version);
    }
  }

  // Applied after the policy is persisted, so clearing an override restores the baseline that was
  // just cached.
  if (response.has_override) ApplyOverride(response.override_json, response.override_version);

  // Runs again here so that settings changed by the override reach the backend.
  if (backend_) SyncBackendSettings();

  if (response.has_agent_update) HandOverAnnouncedUpdate(response);
  return rc;
}

void SentrionDaemon::ApplyOverride(const std::string& override_json, int32_t version) {
  // Stored even when it is 0, so the next request reports that no override is held.
  override_version_ = version;
  // A non-zero version is cached and then loaded on top of the current settings; a failed load
  // just skips the log line.
  if (version != 0) {
    (void)store_.SaveCachedOverride(override_json.c_str(), version);
    bool loaded = false;
    {
      std::lock_guard<std::mutex> lock(settings_mutex_);
      loaded = settings_.LoadOverrideFromJSON(override_json);
    }
    if (loaded) log_printf("Override applied (version %d)\n", version);
    return;
  }
  (void)store_.SaveCachedOverride("{}", 0);
  std::string process_acl, file_acl, agent_settings, network_acl;
  bool has_network_acl = false;
  int32_t cached_version = 0;
  (void)store_.LoadCachedPolicy(process_acl, file_acl, agent_settings, network_acl, has_network_acl, cached_version);
  // With no cached baseline, settings_ keeps the values the override left in it.
  if (agent_settings.empty()) {
    log_printf("Override cleared (no cached baseline; m_settings unchanged)\n");
    return;
  }
  AgentSettings fresh;
  // Parsed into a fresh object so a failed parse leaves settings_ as it was.
  if (fresh.LoadFromJSON(agent_settings)) {
    {
      std::lock_guard<std::mutex> lock(settings_mutex_);
      settings_ = fresh;
    }
    log_printf("Override cleared; baseline agent_settings restored\n");
  } else {
    log_printf("Override cleared (baseline restore skipped: parse failed)\n");
  }
}

bool SentrionDaemon::ApplyPolicy(const char* process_acl, const char* file_acl, const char* agent_settings,
                                 const char* network_acl, std::string* network_out) {
  // False when any of the process, file or agent-settings texts fails to load; a rejected network
  // policy does not change it.
  bool ok = true;

  // The organisation's process and file rules: a document the rule sets refuse never reaches
  // the kernel, and the rules in force stay as they were. The accepted texts are kept for the
  // backend's start.
  if (NonEmpty(process_acl)) {
    if (g_process_acl.LoadFromJSON(process_acl)) {
      cached_process_acl_ = process_acl;
      if (backend_) (void)backend_->SyncProcessACL(process_acl);
    } else {
      log_printf("Warning: failed to load process_acl policy\n");
      ok = false;
    }
  }
  if (NonEmpty(file_acl)) {
    if (g_file_acl.LoadFromJSON(file_acl)) {
      cached_file_acl_ = file_acl;
      if (backend_) (void)backend_->SyncFileACL(file_acl);
    } else {
      log_printf("Warning: failed to load file_acl policy\n");
      ok = false;
    }
  }
  if (NonEmpty(agent_settings)) {
    AgentSettings fresh;
    // Parsed into a fresh object and swapped in whole, so a failed parse keeps the old settings.
    if (fresh.LoadFromJSON(agent_settings)) {
      std::lock_guard<std::mutex> lock(settings_mutex_);
      settings_ = fresh;
    } else {
      log_printf("Warning: failed to load agent_settings\n");
      ok = false;
    }
  }
  // Runs even when some part failed, pushing whatever settings are now in force.
  if (backend_) SyncBackendSettings();
  ApplyEventStoreRetentionSettings();

  bool org_policy_appeared = false;
  {
    // Serialises the whole network update, from parse and merge to publish, across callers of
    // ApplyPolicy.
    std::lock_guard<std::mutex> apply_lock(policy_apply_mutex_);
    if (NonEmpty(network_acl)) {
      auto parsed = std::make_shared<keelstone::applist::OrgNetworkPolicy>();
      std::string error;
      if (!keelstone::applist::ParseOrgNetworkPolicy(network_acl, *parsed, error)) {
        EmitOrgNetworkPolicyRejected("parse", error);
      } else {
        // The merge here only checks that the org rules fit next to the local ones; the merged
        // result is not kept.
        const keelstone::applist::MergedNetworkRules merged = MergeWithLocal(parsed.get());
        if (merged.ok) {
          std::lock_guard<std::mutex> lock(network_mutex_);
          // True only when going from no org policy to one, not when one policy replaces another.
          org_policy_appeared = org_network_policy_ == nullptr;
          org_network_policy_ = parsed;
          org_network_raw_ = network_acl;
        } else {
          EmitOrgNetworkPolicyRejected("over_cap", merged.error);
        }
      }
    } else {
      // An empty network text removes the org policy rather than keeping the last one.
      std::lock_guard<std::mutex> lock(network_mutex_);
      org_network_policy_.reset();
      org_network_raw_.clear();
    }
    // Reports the raw text now in force: the new text, an empty string after clearing, or the
    // earlier text when this one was rejected.
    if (network_out != nullptr) {
      std::lock_guard<std::mutex> lock(network_mutex_);
      *network_out = org_network_raw_;
    }
  }

  if (hostname_resolver_) RefreshNetworkHosts();
  RecomputeAndBroadcastNetworkState();
  if (org_policy_appeared) MaybeEmitNetfilterCatchUpRow();
  return ok;
}

keelstone::applist::MergedNetworkRules SentrionDaemon::MergeWithLocal(
    const keelstone::applist::OrgNetworkPolicy* org) const {
  std::shared_ptr<const keelstone::applist::LocalPolicy> local;
  // With no local store or no snapshot, merging uses an empty local policy whose default action is
  // "log".
  if (local_policy_store_) local = local_policy_store_->GetSnapshot();
  if (local) return keelstone::applist::MergeNetworkRules(org, *local);
  keelstone::applist::LocalPolicy empty;
  empty.default_action = "log";
  return keelstone::applist::MergeNetworkRules(org, empty);
}

void SentrionDaemon::PersistSyncedPolicy(const keelstone::SyncPolicyResponse& response,
                                         const std::string& network_acl) {
  // The version advances only here, after every part of the policy was accepted.
  policy_version_ = response.policy_version;
  (void)store_.SaveCachedPolicy(response.process_acl.c_str(), response.file_acl.c_str(),
                                response.agent_settings.c_str(), network_acl.c_str(), response.policy_version);
  log_printf("Policy updated to version %d\n", response.policy_version);
}

bool SentrionDaemon::ShouldPullFeedNow(keelstone::Edition edition, bool update_check_enabled, bool force,
                                       std::chrono::nanoseconds since_last_fetch) {
  if (edition != keelstone::Edition::Solo || !update_check_enabled) return false;
  // 86,399,999,999,999 ns is one day less a nanosecond, so a pull happens once at least a full 24
  // hours have passed, or when forced.
  return force || since_last_fetch.count() > 86399999999999LL;
}

void SentrionDaemon::ApplyEventStoreRetentionSettings() {
  // Without an event writer there is nothing to configure.
  if (!event_writer_) return;
  // The solo edition has no organisation, so nothing overrides the local retention there.
  int32_t days = 0;
  int64_t rows = 0;
  // In the solo edition both values stay 0.
  if (config_.edition != keelstone::Edition::Solo) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    days = settings_.event_retention_days;
    rows = settings_.event_store_max_rows;
  }
  // Also marks the retention as changed, so the writer sweeps once under the new limits.
  event_writer_->SetRetentionOverride(days, rows);
}
