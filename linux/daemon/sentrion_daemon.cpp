#include "linux/daemon/sentrion_daemon.h"

#include <sodium.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/edition_defaults.h"
#include "linux/daemon/daemon_log.h"

namespace {

// The folder part of the database path, where the daemon keeps its other state files.
std::string DbFolderWithSlash(const std::string& db_path) {
  const size_t slash = db_path.rfind('/');
  return slash == std::string::npos ? std::string() : db_path.substr(0, slash + 1);
}

}  // namespace

SentrionDaemon::SentrionDaemon() : start_time_(std::chrono::system_clock::now()) {}

SentrionDaemon::~SentrionDaemon() {
  {
    std::lock_guard<std::mutex> lock(tick_mutex_);
    tick_stop_ = true;
  }
  tick_cv_.notify_all();
  if (tick_thread_.joinable()) tick_thread_.join();

  StopWatchdogThread();
  {
    std::lock_guard<std::mutex> lock(updater_mutex_);
    if (updater_) {
      updater_->Stop();
      updater_.reset();
    }
  }
  if (backend_) {
    backend_->Stop();
    backend_->Close();
  }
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

  update_settings_.Load(nullptr, config_.announcements_check_enabled, config_.usage_ping_enabled);

  failure_state_ = std::make_unique<FailureState>(DbFolderWithSlash(config_.db_path) + "failure-state.json", 300);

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

  if (sodium_init() < 0) {
    fprintf(stderr, "keelstone: sodium_init failed; AppList delta verification disabled\n");
  }

  tick_thread_ = std::thread([this] { RunHostnameTickLoop(); });

  const bool backend_attached = backend_ != nullptr;
  int backend_state = -1;
  if (backend_) {
    EnforcementConfig enforcement{config_.bpf_proc_path, config_.bpf_file_path, config_.log_level};
    const int rc = backend_->Init(enforcement);
    if (rc != 0) {
      log_printf("Warning: backend init failed (rc=%d), enforcement disabled\n", rc);
      backend_.reset();
    } else {
      SyncBackendSettings();
      backend_->SetEventSink([this](const EnforcementEvent& event) { OnBackendEvent(event); });
      backend_->SetAppListDependencies(nullptr, nullptr, nullptr);
      fprintf(stderr, "keelstone: AppListEvaluator ENABLED\n");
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

  if (!backend_attached || backend_state == 0 || backend_state == 1) {
    stamp_pending_ = true;
  } else {
    stamp_pending_ = false;
    log_printf("MarkHealthy: skipped — backend was configured but failed to start; rollback helper will see no "
               "stamp advance\n");
  }

  NotifyReady();
  return 0;
}

void SentrionDaemon::ReloadTeardown() {
  if (backend_) {
    backend_->Stop();
    backend_->Close();
  }
}

void SentrionDaemon::RequestReloadExit() {
  log_printf("reload: agents changed — narrow teardown + exit(%d)\n", kReloadExitStatus);
  ReloadTeardown();
  fflush(nullptr);
  _exit(kReloadExitStatus);
}

void SentrionDaemon::RequestEnforcementRestartExit() {
  log_printf("enforcement recovery: Phase B failed — narrow teardown + exit(%d)\n", kEnforcementRestartExitStatus);
  ReloadTeardown();
  fflush(nullptr);
  _exit(kEnforcementRestartExitStatus);
}

void SentrionDaemon::ReleaseEnforcementForShutdown() {
  if (backend_) backend_->Stop();
}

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
