// The daemon's main loop: a jittered, optionally long-polled sync with the management server,
// then the uploads, housekeeping, the announcements feed and the enforcement health check, pass
// after pass until a stop, a reload, an enforcement restart or repeated authentication failures.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "core/announcements.h"
#include "core/sync_timing.h"
#include "linux/daemon/daemon_log.h"
#include "linux/daemon/sentrion_daemon.h"

// One sync with no wait runs before the loop starts. Each pass then sleeps, syncs, reports, does
// housekeeping and checks enforcement health. The reload and restart exits run only when stop_ was
// not also set.
void SentrionDaemon::Run() {
  int heartbeat = 60;
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    heartbeat = settings_.heartbeat_interval;
  }
  log_printf("Sentrion daemon running (heartbeat=%ds)\n", heartbeat);
  // The seed is derived only from device_uid_, so a given device draws the same jitter sequence on
  // every start.
  jitter_.seed(keelstone::JitterSeed(device_uid_));

  int rc = DoSync(0);

  // The stamp is written only if stamp_pending_ was set, and only after the first sync has run.
  MaybeConsumeHealthyStamp();

  while (!stop_.load()) {
    if (reload_request_.load() || enforcement_restart_.load()) break;

    {
      // The heartbeat is re-read on each pass, so a setting changed by the last sync shapes the
      // next sleep.
      std::lock_guard<std::mutex> lock(settings_mutex_);
      heartbeat = settings_.heartbeat_interval;
    }
    const uint32_t draw = static_cast<uint32_t>(jitter_());
    SleepInterruptibleMs(keelstone::NextSyncDelayMs(rc, long_poll_.load(), policy_pending_.load(), heartbeat,
                                                    policy_count_.load(), draw));
    if (stop_.load()) break;
    if (sighup_.exchange(false)) RequestConfigReload();

    rc = DoSync(long_poll_.load() ? keelstone::LongPollWaitSeconds(heartbeat) : 0);
    // A -4 from the sync skips reporting, auth counting, housekeeping and the health check for
    // this pass.
    if (rc == -4) continue;

    bool report_unauthorised = false;
    // In offline mode nothing is reported. Otherwise a -2 from the report counts as an auth
    // failure, just like a -2 from the sync.
    if (!config_.offline_mode) report_unauthorised = DoReport() == -2;

    if (rc == -2 || report_unauthorised) {
      // fetch_add returns the old value. Counts 0, 1 and 2 make the third failure reach 3, which
      // is greater than 2. The pass still finishes, and the loop then ends on stop_.
      if (auth_failures_.fetch_add(1) + 1 > 2) {
        log_printf("Error: 3 consecutive auth failures, deleting token and exiting\n");
        (void)unlink(config_.token_path.c_str());
        stop_ = true;
      }
    } else if (rc == 0) {
      auth_failures_ = 0;
    }

    if (backend_) backend_->PeriodicGC();
    PollUpdaterLinux();
    PullFeedIfDue();

    bool failed = false;
    if (backend_) {
      const EnforcementState state = backend_->GetEnforcementState();
      // State 1 gets a recovery step and the loop continues. State 2, or a backend that reports
      // itself unhealthy, takes the failure path and leaves the loop.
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
    // Success is recorded on the first healthy pass and then at most once every 300 seconds: with
    // the last success at 1000, a pass at 1299 is skipped and one at 1300 records.
    if (failure_state_ && (last_success_time_.load() == 0 || now - last_success_time_.load() >= 300)) {
      failure_state_->RecordSuccess();
      last_success_time_ = now;
    }
  }

  if (reload_request_.load() && !stop_.load()) RequestReloadExit();
  if (enforcement_restart_.load() && !stop_.load()) RequestEnforcementRestartExit();
  log_printf("Sentrion daemon stopped\n");
}

void SentrionDaemon::PullFeedIfDue() {
  // The force flag is cleared even when the pull is not due, so one request forces at most one
  // check.
  const bool force = feed_now_.exchange(false);
  const keelstone::UpdateSettings settings = update_settings_.Get();
  // The steady clock measures elapsed time, so wall-clock changes do not shift when the feed is
  // due.
  const int64_t now_ns = std::chrono::steady_clock::now().time_since_epoch().count();
  if (!ShouldPullFeedNow(config_.edition, settings.update_check_enabled, force,
                         std::chrono::nanoseconds(now_ns - last_feed_time_ns_.load()))) {
    return;
  }
  std::string error;
  keelstone::AnnouncementClient feed;
  (void)feed.FetchAndCache(config_.announcements_url, config_.announcements_cache_path, error,
                           MakeFeedRequestOptions());
  // The time is stored whether or not FetchAndCache succeeded.
  last_feed_time_ns_ = std::chrono::steady_clock::now().time_since_epoch().count();
}
