/*
 * Builds the Linux daemon's components up in a fixed order, tears them down in reverse, and
 * handles the requests that change its life: flags, reload exits and a config rescan. Init opens
 * the store once the state folders pass their check, starts the event writer and fixes the device
 * uid. It then loads cached policy and connects when online. After that it wires the resolvers,
 * control and enforce servers, backend and updater, and reports ready. The two exit paths skip
 * destructors, so they run a narrow teardown and flush the log themselves before _exit.
 */
#include "linux/daemon/sentrion_daemon.h"

#include <sodium.h>
#include <sys/utsname.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/announcements.h"
#include "core/edition_defaults.h"
#include "core/enroll_client.h"
#include "core/event_store_retention.h"
#include "core/install_id.h"
#include "linux/daemon/daemon_log.h"
#include "linux/daemon/state_folder.h"
#include "linux/daemon/unavailable_backend.h"

namespace {

// The folder part of the database path, where the daemon keeps its other state files.
std::string DbFolderWithSlash(const std::string& db_path) {
  // Keeps the trailing slash so callers can append a file name. "/var/lib/k/state.db" gives
  // "/var/lib/k/", and a bare "state.db" gives an empty string, which leaves the appended name
  // relative to the working directory.
  const size_t slash = db_path.rfind('/');
  return slash == std::string::npos ? std::string() : db_path.substr(0, slash + 1);
}

// Drops the slash and falls back to "." because callers append "/name". "/var/lib/k/state.db"
// gives "/var/lib/k", "state.db" gives ".", and "/state.db" gives an empty folder, which puts the
// file at the root.
std::string DbFolderOrDot(const std::string& db_path) {
  const size_t slash = db_path.rfind('/');
  return slash == std::string::npos ? std::string(".") : db_path.substr(0, slash);
}

}  // namespace

SentrionDaemon::SentrionDaemon() : start_time_(std::chrono::system_clock::now()) {}

SentrionDaemon::~SentrionDaemon() {
  // The break-glass expiry callback reaches into the backend from the timer thread: end that
  // thread before anything it may touch goes away.
  break_glass_.StopTimer();
  {
    // The flag is set under the mutex that the tick condition variable waits with, so the notify
    // cannot fall between a waiter's check and its wait.
    std::lock_guard<std::mutex> lock(tick_mutex_);
    tick_stop_ = true;
  }
  tick_cv_.notify_all();
  if (tick_thread_.joinable()) tick_thread_.join();
  // The thread is joined before the resolvers are freed, and the hostname resolver goes before the
  // DNS resolver because it holds a raw pointer to it.
  hostname_resolver_.reset();
  dns_resolver_.reset();

  // The servers stop before the updater and backend go, because control slots such as perf_stats
  // read backend_.
  ctl_server_.Stop();
  enforce_server_.Stop();
  StopWatchdogThread();
  {
    // Freed under updater_mutex_, the mutex that every call that may join the updater's worker
    // takes.
    std::lock_guard<std::mutex> lock(updater_mutex_);
    if (updater_) {
      updater_->Stop();
      updater_.reset();
    }
  }
  // The backend is stopped and closed here, but its object is freed last.
  if (backend_) {
    backend_->Stop();
    backend_->Close();
  }
  if (event_writer_) {
    event_writer_->Stop();
    event_writer_.reset();
  }
  policy_sync_.Close();
  store_.Close();
  // The watch-list callback calls into this object, so the subscription ends first.
  watch_subscription_.Unsubscribe();
  backend_.reset();
}

void SentrionDaemon::SetBackend(std::unique_ptr<IEnforcementBackend> backend) { backend_ = std::move(backend); }

void SentrionDaemon::SetAgentSettings(const AgentSettings& settings) {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  settings_ = settings;
}

AgentSettings SentrionDaemon::GetAgentSettings() const {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return settings_;
}

bool SentrionDaemon::Stop() { return stop_.exchange(true); }
bool SentrionDaemon::NotifySigHup() { return sighup_.exchange(true); }
bool SentrionDaemon::RequestReload() { return reload_request_.exchange(true); }

int SentrionDaemon::Init(const DaemonConfig& config) {
  config_ = config;

  // State folders that fail the check end start-up with -1 before the database is opened.
  if (!keelstone::StateFoldersTrusted(config_.db_path, config_.state_dir)) return -1;
  const int store_rc = store_.Init(config_.db_path);
  if (store_rc != 0) {
    log_printf("Error: failed to init database: %s (rc=%d)\n", config_.db_path.c_str(), store_rc);
    return -1;
  }

  // Reads the switches through store_rows_, so it must follow the store's Init.
  update_settings_.Load(&store_rows_, config_.announcements_check_enabled, config_.usage_ping_enabled);

  // The file sits beside the database; with no folder in db_path it becomes a relative name.
  failure_state_ = std::make_unique<FailureState>(DbFolderWithSlash(config_.db_path) + "failure-state.json", 300);

  event_writer_ = std::make_unique<keelstone::EventWriter>(&store_, 4096);
  // In the fleet edition, a retention override from the cached agent settings is applied before
  // the writer starts. It applies only when the cache loads, the settings text is non-empty and it
  // parses.
  if (config_.edition == keelstone::Edition::Fleet) {
    std::string process_acl, file_acl, agent_settings, network_acl;
    bool has_network_acl = false;
    int32_t version = 0;
    keelstone::EventStoreRetentionOverride retention;
    if (store_.LoadCachedPolicy(process_acl, file_acl, agent_settings, network_acl, has_network_acl, version) == 0 &&
        !agent_settings.empty() && keelstone::ParseEventStoreRetentionOverride(agent_settings.c_str(), retention)) {
      event_writer_->SetRetentionOverride(retention.event_retention_days, retention.event_store_max_rows);
    }
  }
  event_writer_->SetPublishCallback([this](const keelstone::EventRecord& record) {
    ctl_server_.BroadcastEvent(record);
  });
  if (event_writer_->Start() != 0) {
    log_printf("Error: event_writer Start failed\n");
    return -1;
  }

  // The uid must exist before ConnectToServer, which sends it when enrolling.
  if (GetOrCreateDeviceUID().empty()) {
    log_printf("Error: failed to get/create device UID\n");
    return -2;
  }
  log_printf("device_uid: %s\n", device_uid_.c_str());

  int64_t legacy_rows = 0;
  if (store_.CountLegacyAmbiguousLocalRows(legacy_rows) == 0 && legacy_rows > 0) {
    log_printf("legacy_ambiguous_local_count=%lld (pre-round-3 rows; see docs/local-event-retention-design.md)\n",
               static_cast<long long>(legacy_rows));
  }
  // No sync reply exists yet, so reconciliation uses the current time with no sync information and
  // no request uid.
  ReconcileRawPullState(static_cast<int64_t>(time(nullptr)), kRawPullNoInfo, std::string());

  LoadCachedPolicyAtStartup();

  // Solo edition: the edition defaults are reasserted under settings_mutex_. A refusal is only
  // logged, and start-up goes on.
  if (config_.edition == keelstone::Edition::Solo) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    std::string error;
    keelstone::EditionConfigView view{&config_.edition,          &config_.offline_mode_explicit,
                                      &settings_.working_mode_set, &config_.offline_mode,
                                      &settings_.local_policy_audit_upload, &settings_.working_mode};
    if (!keelstone::ApplyEditionDefaults(view, error)) {
      log_printf("warn: ApplyEditionDefaults reassertion: %s\n", error.c_str());
    }
  }

  // Only an online daemon with a server URL and a token path connects. A -3 or -4 from enrolment
  // ends Init, while a token still missing afterwards returns 0.
  if (!config_.offline_mode && !config_.server_url.empty() && !config_.token_path.empty()) {
    const int rc = ConnectToServer();
    if (rc != 0) return rc;
  }

  if (sodium_init() < 0) {
    fprintf(stderr, "keelstone: sodium_init failed; AppList delta verification disabled\n");
  }

  local_policy_store_ = std::make_unique<keelstone::applist::LocalPolicyStore>(
      DbFolderOrDot(config_.db_path) + "/applist_local_policy.json");
  catalogue_ = keelstone::applist::GetBundledInitAppList();
  watch_subscription_ = watch_list_.Subscribe([this](uint64_t) { OnNetworkInputsChanged(); });

  dns_resolver_ = std::make_unique<keelstone::SystemDnsResolver>();
  hostname_resolver_ =
      std::make_unique<keelstone::applist::HostnameResolver>(dns_resolver_.get(), keelstone::SystemClock::Default());
  // The address set is stored under network_mutex_, and the lock is released before
  // OnNetworkInputsChanged, so the recompute runs without it.
  hostname_resolver_->OnIpSetChange(
      [this](const std::string& host, const std::vector<keelstone::applist::Ip>& ips) {
        {
          std::lock_guard<std::mutex> lock(network_mutex_);
          resolved_addresses_[host] = ips;
        }
        OnNetworkInputsChanged();
      });
  hostname_resolver_->OnHostnameResolutionFailed([](const std::string& host, int32_t failures) {
    log_printf("hostname resolution failed: host=%s failures=%d\n", host.c_str(), failures);
  });
  (void)hostname_resolver_->ResolveNow();
  // One resolution pass runs before this thread takes over. The destructor joins it before freeing
  // the resolvers.
  tick_thread_ = std::thread([this] { RunHostnameTickLoop(); });

  // Captured before a failed backend is replaced, so the stamp decision below still knows that one
  // was configured.
  const bool backend_attached = backend_ != nullptr;
  int backend_state = -1;
  if (backend_) {
    EnforcementConfig enforcement{config_.bpf_proc_path, config_.bpf_file_path, config_.log_level};
    // On failure backend_state stays -1, and Init goes on without enforcement.
    const int rc = backend_->Init(enforcement);
    if (rc != 0) {
      log_printf("Warning: backend init failed (rc=%d), enforcement disabled\n", rc);
      // Status keeps saying why: a backend that reports the failure takes the failed one's place.
      std::string reason = backend_->GetEnforcementState().detail;
      if (reason.empty()) reason = "backend_init_failed";
      backend_->Close();
      backend_ = std::make_unique<UnavailableBackend>(reason);
    } else {
      if (!cached_process_acl_.empty()) backend_->SyncProcessACL(cached_process_acl_);
      if (!cached_file_acl_.empty()) backend_->SyncFileACL(cached_file_acl_);
      SyncBackendSettings();
      // The sink and the app-list dependencies are wired before TryEnterEnforcing, so enforcement
      // starts with them in place.
      backend_->SetEventSink([this](const EnforcementEvent& event) { OnBackendEvent(event); });
      backend_->SetAppListDependencies(&catalogue_, &watch_list_, local_policy_store_.get());
      fprintf(stderr, "keelstone: AppListEvaluator ENABLED\n");
      // State 0 is enforcing. State 1 is set-up blocked and is left to the run loop; any other
      // state fails Init with -1.
      const EnforcementState state = TryEnterEnforcing();
      backend_state = state.state;
      if (state.state == 0) {
        log_printf("Enforcement backend started\n");
      } else if (state.state == 1) {
        log_printf("Enforcement SETUP_BLOCKED (%s) — control plane stays up; Run loop will retry. detail=%s\n",
                   EnforcementReasonText(state.reason), state.detail.c_str());
      } else {
        log_printf("Warning: backend failed to reach enforcing (%s) — failing Init\n",
                   EnforcementReasonText(state.reason));
        return -1;
      }
    }
  }

  // With no socket path there is no control server and no break-glass expiry callback.
  if (!config_.socket_path.empty()) {
    InstallCtlSlots();
    break_glass_.SetExpiryCallback(
        [this](const keelstone::BreakGlassSnapshot& snapshot) { OnBreakGlassExpired(snapshot); });
    // A bind failure is fatal only while set-up is blocked (backend_state 1); otherwise the daemon
    // runs without a control socket.
    if (ctl_server_.Start(config_.socket_path.c_str()) != 0) {
      if (backend_state == 1) {
        log_printf("Error: enforcement is SETUP_BLOCKED and the control socket failed to bind on %s — nothing can "
                   "observe or recover this daemon; exiting for relaunch\n",
                   config_.socket_path.c_str());
        return -1;
      }
      log_printf("Warning: failed to start ctl server on %s\n", config_.socket_path.c_str());
      // Once more at error level: nothing can reach this daemon, and only the log can say so.
      const std::string down = "Error: control socket " + config_.socket_path +
                               " is not available; the daemon runs without it until it is restarted\n";
      fputs(down.c_str(), stderr);
      keelstone::Logger::Instance().EmitRaw(keelstone::LogLevel::kError, down.c_str());
    }
  }
  StartEnforceServer();

  CreateUpdater();

  // Worked case: a backend whose Init failed leaves backend_attached true and backend_state -1, so
  // stamp_pending_ is false. No backend, or state 0 or 1, marks the stamp pending. Any other state
  // has already returned -1 above.
  if (!backend_attached || backend_state == 0 || backend_state == 1) {
    stamp_pending_ = true;
  } else {
    stamp_pending_ = false;
    log_printf("MarkHealthy: skipped — backend was configured but failed to start; rollback helper will see no "
               "stamp advance\n");
  }

  // Readiness is reported before the announcement fetch, so a slow feed does not delay it.
  NotifyReady();

  if (config_.edition == keelstone::Edition::Solo && update_settings_.Get().update_check_enabled) {
    std::string error;
    keelstone::AnnouncementClient feed;
    if (!feed.FetchAndCache(config_.announcements_url, config_.announcements_cache_path, error,
                            MakeFeedRequestOptions())) {
      fprintf(stderr, "warn: announcement fetch failed: %s\n", error.c_str());
    }
    // Recorded whether or not the fetch succeeded, so this attempt counts as the last fetch.
    last_feed_time_ns_ = std::chrono::steady_clock::now().time_since_epoch().count();
  }
  return 0;
}

// A stored non-empty uid is reused; otherwise a new v4 uuid is stored, and the write result is
// ignored. Empty is returned only when generation fails, and Init then gives -2.
std::string SentrionDaemon::GetOrCreateDeviceUID() {
  std::string uid;
  if (store_.GetConfig("device_uid", uid) == 0 && !uid.empty()) {
    device_uid_ = uid;
    return uid;
  }
  if (!keelstone::GenerateRandomUuidV4(uid)) return std::string();
  (void)store_.SetConfig("device_uid", uid);
  device_uid_ = uid;
  return uid;
}

void SentrionDaemon::LoadCachedPolicyAtStartup() {
  std::string process_acl, file_acl, agent_settings, network_acl;
  bool has_network_acl = false;
  int32_t version = 0;
  (void)store_.LoadCachedPolicy(process_acl, file_acl, agent_settings, network_acl, has_network_acl, version);
  // Cached rows without a network_acl row force version 0. For example, with a process ACL cached,
  // no network row and stored version 7, policy_version_ becomes 0, which asks for a full resync.
  const bool forced = !has_network_acl && (!process_acl.empty() || !file_acl.empty() || !agent_settings.empty());
  if (forced) version = 0;
  policy_version_ = version;
  std::string override_json;
  int32_t override_version = 0;
  (void)store_.LoadCachedOverride(override_json, override_version);
  // Taken from the cache even when the override is not loaded below.
  override_version_ = override_version;

  // With all four texts empty nothing is applied, and the cached override is skipped as well,
  // because the function returns first.
  if (process_acl.empty() && file_acl.empty() && agent_settings.empty() && network_acl.empty()) {
    log_printf("First boot: no cached policy, starting in learning mode\n");
    return;
  }
  // The backend is not initialised yet: it gets the accepted rule texts again once it is.
  (void)ApplyPolicy(process_acl.c_str(), file_acl.c_str(), agent_settings.c_str(), network_acl.c_str());
  if (forced) {
    log_printf("Loaded cached policy (version %d; network_acl row absent — forcing full resync with "
               "policy_version=0)\n",
               version);
  } else {
    log_printf("Loaded cached policy (version %d)\n", version);
  }
  // Loaded only with non-empty text and a positive version, under settings_mutex_.
  if (!override_json.empty() && override_version > 0) {
    bool loaded = false;
    {
      std::lock_guard<std::mutex> lock(settings_mutex_);
      loaded = settings_.LoadOverrideFromJSON(override_json);
    }
    if (loaded) log_printf("Loaded cached override (version %d)\n", override_version);
  }
}

int SentrionDaemon::ConnectToServer() {
  // Enrolment needs the install token: without it the result is -3, and a failed enrolment gives
  // -4.
  if (keelstone::EnrollClient::NeedsEnrollment(config_.token_path)) {
    if (config_.install_token.empty()) {
      log_printf("Error: agent token missing and no --install-token provided\n");
      return -3;
    }
    keelstone::EnrollClient enroll(config_.install_token, {config_.server_url, config_.token_path});
    const HostFacts facts = CollectHostFacts();
    const int rc = enroll.Enroll(device_uid_, facts.hostname, facts.os, facts.os_version, facts.arch);
    if (rc != 0) {
      log_printf("Error: enrollment failed (rc=%d); exiting\n", rc);
      return -4;
    }
    log_printf("enroll: agent token written to %s\n", config_.token_path.c_str());
  }
  const std::string token = keelstone::EnrollClient::ReadToken(config_.token_path);
  if (token.empty()) {
    log_printf("Warning: no agent token found at %s\n", config_.token_path.c_str());
    return 0;
  }
  const int rc = policy_sync_.Init(config_.server_url.c_str(), token.c_str());
  // A failed sync-client Init is only logged, and 0 is still returned.
  if (rc != 0) log_printf("Warning: failed to init sync client (rc=%d), will retry on sync\n", rc);
  return 0;
}

SentrionDaemon::HostFacts SentrionDaemon::CollectHostFacts() {
  HostFacts facts;
  char host[256] = {0};
  // gethostname gets one byte less than the zeroed buffer, so the name stays NUL-terminated even
  // when truncated.
  if (gethostname(host, sizeof host - 1) == 0) facts.hostname = host;
  struct utsname names {};
  if (uname(&names) == 0) {
    facts.os = names.sysname;
    facts.os_version = names.release;
    facts.arch = names.machine;
  }
  return facts;
}

keelstone::FeedRequestOptions SentrionDaemon::MakeFeedRequestOptions() const {
  keelstone::FeedRequestOptions options;
  options.user_agent = keelstone::BuildFeedUserAgent(kAgentVersion);
  // The install id is added only when usage pings are on and an install-id path is set.
  if (update_settings_.Get().usage_ping_enabled && !config_.install_id_path.empty()) {
    options.install_id = keelstone::GetOrCreateInstallId(config_.install_id_path);
  }
  return options;
}

std::string SentrionDaemon::OnSetUpdateSettings(const std::string& request, const CtlContext& caller) {
  if (config_.edition != keelstone::Edition::Solo) {
    return R"({"ok":false,"code":"E_MANAGED","error":"managed_by_org"})";
  }
  rapidjson::Document doc;
  doc.Parse(request.c_str(), request.size());
  if (doc.HasParseError() || !doc.IsObject()) {
    return R"({"ok":false,"code":"E_BAD_REQUEST","error":"invalid JSON"})";
  }
  const auto update = doc.FindMember("update_check_enabled");
  const auto ping = doc.FindMember("usage_ping_enabled");
  // Both fields must be present and boolean, so a partial request changes nothing.
  if (update == doc.MemberEnd() || !update->value.IsBool() || ping == doc.MemberEnd() || !ping->value.IsBool()) {
    return R"({"ok":false,"code":"E_BAD_REQUEST","error":"update_check_enabled and usage_ping_enabled both required, boolean"})";
  }
  const keelstone::UpdateSettings before = update_settings_.Get();
  if (!update_settings_.Set(&store_rows_, update->value.GetBool(), ping->value.GetBool())) {
    log_printf("ctl: set_update_settings: persist failed\n");
    return R"({"ok":false,"code":"E_STORE_ERROR","error":"persist_failed"})";
  }
  const keelstone::UpdateSettings after = update_settings_.Get();
  // Only an off-to-on change asks for a fetch: false then true raises feed_now_, but true then
  // true does not.
  if (!before.update_check_enabled && after.update_check_enabled) feed_now_ = true;
  log_printf("ctl: set_update_settings update_check=%d usage_ping=%d applied\n", after.update_check_enabled ? 1 : 0,
             after.usage_ping_enabled ? 1 : 0);
  auto text = [](bool b) { return b ? "true" : "false"; };
  // Reports the values read back after Set, with the managed flags, not the values in the request.
  return std::string("{\"ok\":true,\"update_check_enabled\":") + text(after.update_check_enabled) +
         ",\"usage_ping_enabled\":" + text(after.usage_ping_enabled) +
         ",\"update_check_managed\":" + text(after.update_check_managed) +
         ",\"usage_ping_managed\":" + text(after.usage_ping_managed) + "}";
}

void SentrionDaemon::InstallCtlSlots() {
  CtlServer::Slots& slots = ctl_server_.slots();
  // Each slot captures this; perf_stats answers "{}" while there is no backend.
  slots.perf_stats = [this] { return backend_ ? backend_->PerfStatsJSON() : std::string("{}"); };
  slots.get_init_applist = [this] {
    const uint64_t epoch_ns = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(start_time_.time_since_epoch()).count());
    return keelstone::applist::SerializeBundledInitAppListJson(epoch_ns);
  };
  slots.get_watch_applist = [this] { return keelstone::applist::SerializeWatchAppListJson(watch_list_); };
  slots.network_state_attach = [this] { OnNetworkInputsChanged(); };
  InstallVerbSlots();
}

// Stops the servers, the backend and the event writer but frees nothing. Both exit paths below
// call it before _exit.
void SentrionDaemon::ReloadTeardown() {
  ctl_server_.Stop();
  enforce_server_.Stop();
  if (backend_) {
    backend_->Stop();
    backend_->Close();
  }
  if (event_writer_) event_writer_->Stop();
}

void SentrionDaemon::RequestReloadExit() {
  log_printf("reload: agents changed — narrow teardown + exit(%d)\n", kReloadExitStatus);
  ReloadTeardown();
  keelstone::Logger::Instance().Shutdown();
  fflush(nullptr);
  // _exit runs no destructors or atexit handlers, which is why the logger is shut down and every
  // stdio stream flushed first.
  _exit(kReloadExitStatus);
}

void SentrionDaemon::RequestEnforcementRestartExit() {
  log_printf("enforcement recovery: Phase B failed — narrow teardown + exit(%d)\n", kEnforcementRestartExitStatus);
  ReloadTeardown();
  keelstone::Logger::Instance().Shutdown();
  fflush(nullptr);
  _exit(kEnforcementRestartExitStatus);
}

// Only stops the backend; it is not closed or freed.
void SentrionDaemon::ReleaseEnforcementForShutdown() {
  if (backend_) backend_->Stop();
}

// Compares six string fields and offline_mode with the running config and only logs the
// differences; nothing is applied.
void SentrionDaemon::RequestConfigReload() {
  if (config_path_.empty()) {
    log_printf("sighup: no config path recorded; cannot hot-reload\n");
    return;
  }
  const keelstone_config::ConfMap conf = keelstone_config::ParseFile(config_path_);
  if (conf.empty()) {
    log_printf("sighup: failed to parse %s; keeping existing config\n", config_path_.c_str());
    return;
  }
  const std::pair<const char*, const std::string*> fields[] = {
      {"log_level", &config_.log_level},     {"server_url", &config_.server_url},
      {"token_path", &config_.token_path},   {"db_path", &config_.db_path},
      {"socket_path", &config_.socket_path}, {"enforce_socket_path", &config_.enforce_socket_path},
  };
  for (const auto& [key, running] : fields) {
    const auto it = conf.find(key);
    // A key missing from the file is not flagged. For example, running log_level info with debug
    // in the file logs a restart-required line.
    if (it != conf.end() && it->second != *running) {
      log_printf("sighup: %s changed %s -> %s — RESTART REQUIRED for this to take effect\n", key, running->c_str(),
                 it->second.c_str());
    }
  }
  if (const auto it = conf.find("offline_mode"); it != conf.end()) {
    const bool wanted = keelstone_config::ParseBoolField(it->second);
    if (wanted != config_.offline_mode) {
      log_printf("sighup: offline_mode changed %d -> %d — RESTART REQUIRED for this to take effect\n",
                 config_.offline_mode ? 1 : 0, wanted ? 1 : 0);
    }
  }
  log_printf("sighup: config reload scan complete — no fields are currently hot-swappable; restart the daemon to "
             "apply any changes flagged above\n");
}
