#include <time.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "linux/daemon/daemon_log.h"
#include "linux/daemon/sentrion_daemon.h"

bool SentrionDaemon::SyncAbortRequested() const {
  return stop_.load() || reload_request_.load() || enforcement_restart_.load() || sighup_.load();
}

void SentrionDaemon::SleepInterruptibleMs(int64_t milliseconds) {
  if (milliseconds < 0) milliseconds = 0;
  const int64_t whole_seconds = milliseconds / 1000;
  for (int64_t i = 0; i < whole_seconds; ++i) {
    if (SyncAbortRequested()) return;
    {
      std::unique_lock<std::mutex> lock(sleep_mutex_);
      sleep_cv_.wait_until(lock, std::chrono::system_clock::now() + std::chrono::seconds(1));
    }
    if (sighup_.exchange(false)) RequestConfigReload();
  }
  if (SyncAbortRequested()) return;
  const int64_t rest_ms = milliseconds % 1000;
  struct timespec rest {static_cast<time_t>(rest_ms / 1000), static_cast<long>((rest_ms % 1000) * 1000000)};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

int SentrionDaemon::DoSync(int wait_seconds) {
  if (config_.offline_mode) return 0;
  // The policy-sync client joins here once the cloud protocol is part of the build.
  const int rc = -1;
  log_printf("Sync failed (rc=%d), using cached policy\n", rc);
  return rc;
}

void SentrionDaemon::InstallUpdater(std::unique_ptr<SelfUpdater> updater) {
  std::lock_guard<std::mutex> lock(updater_mutex_);
  updater_ = std::move(updater);
  last_updater_state_ = 0;
}

int SentrionDaemon::HandOverUpdate(const AgentUpdateAnnouncement& announcement) {
  std::lock_guard<std::mutex> lock(updater_mutex_);
  if (!updater_) return -1;
  return updater_->OnAnnouncement(announcement);
}

void SentrionDaemon::PollUpdaterLinux() {
  std::lock_guard<std::mutex> lock(updater_mutex_);
  if (!updater_) return;
  updater_->Tick();
  last_updater_state_ = updater_->GetState();
}

void SentrionDaemon::TakeFailurePath() {
  if (failure_state_) {
    failure_state_->RecordFailure();
    const uint32_t backoff = failure_state_->BackoffSeconds();
    if (backoff != 0) {
      log_printf("Error: sleeping %u seconds before exit (launchd will respawn)\n", backoff);
      for (uint32_t i = 0; i < backoff && !stop_.load() && !reload_request_.load(); ++i) {
        std::unique_lock<std::mutex> lock(sleep_mutex_);
        sleep_cv_.wait_until(lock, std::chrono::system_clock::now() + std::chrono::seconds(1));
      }
    }
  }
  stop_ = true;
}

void SentrionDaemon::Run() {
  int heartbeat = 60;
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    heartbeat = settings_.heartbeat_interval;
  }
  log_printf("Sentrion daemon running (heartbeat=%ds)\n", heartbeat);

  int rc = DoSync(0);

  if (stamp_pending_.exchange(false) && !config_.healthy_stamp_path.empty() && config_.offline_mode) {
    log_printf("offline mode: skipping healthy stamp at %s — network path not exercised; self-update rollback "
               "helper will not commit until daemon runs online once\n",
               config_.healthy_stamp_path.c_str());
  }

  while (!stop_.load()) {
    if (reload_request_.load() || enforcement_restart_.load()) break;
    {
      std::lock_guard<std::mutex> lock(settings_mutex_);
      heartbeat = settings_.heartbeat_interval;
    }
    const int64_t interval_ms = static_cast<int64_t>(heartbeat < 1 ? 1 : heartbeat) * 1000;
    const int64_t delay_ms = rc == -4 ? 0 : rc != 0 ? 1000 + static_cast<int64_t>(jitter_() % (interval_ms - 999)) : interval_ms;
    SleepInterruptibleMs(delay_ms);
    if (stop_.load()) break;
    if (sighup_.exchange(false)) RequestConfigReload();

    rc = DoSync(0);
    if (rc == -4) continue;
    if (rc == 0) auth_failures_ = 0;

    if (backend_) backend_->PeriodicGC();
    PollUpdaterLinux();

    bool failed = false;
    if (backend_) {
      const EnforcementState state = backend_->GetEnforcementState();
      if (state.state == 1) {
        DoSetupBlockedRecoveryStep();
      } else if (state.state == 2) {
        log_printf("Error: enforcement HARD_FAILED; recording failure + backing off\n");
        failed = true;
      } else if (!backend_->IsHealthy()) {
        log_printf("Error: enforcement backend unhealthy; recording failure + backing off\n");
        failed = true;
      }
    }
    if (failed) {
      TakeFailurePath();
      break;
    }
    const int64_t now = static_cast<int64_t>(time(nullptr));
    if (failure_state_ && (last_success_time_.load() == 0 || now - last_success_time_.load() >= 300)) {
      failure_state_->RecordSuccess();
      last_success_time_ = now;
    }
  }

  if (reload_request_.load() && !stop_.load()) RequestReloadExit();
  if (enforcement_restart_.load() && !stop_.load()) RequestEnforcementRestartExit();
  log_printf("Sentrion daemon stopped\n");
}
