/*
 * Holds the daemon's interruptible waits. One is a sleep that ends early on stop, reload,
 * enforcement restart or SIGHUP. The other is the failure path, which records the failure, backs
 * off, and then always stops.
 */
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
  // Whole seconds pass as one-second waits on sleep_cv_, so a notify or a raised flag ends the
  // sleep within about a second. For example, 2500 ms gives two waits followed by the 500 ms
  // remainder.
  for (int64_t i = 0; i < whole_seconds; ++i) {
    if (SyncAbortRequested()) return;
    {
      std::unique_lock<std::mutex> lock(sleep_mutex_);
      sleep_cv_.wait_until(lock, std::chrono::system_clock::now() + std::chrono::seconds(1));
    }
    // A SIGHUP that arrives during a wait is consumed here and turned into a config reload
    // request.
    if (sighup_.exchange(false)) RequestConfigReload();
  }
  if (SyncAbortRequested()) return;
  const int64_t rest_ms = milliseconds % 1000;
  struct timespec rest {static_cast<time_t>(rest_ms / 1000), static_cast<long>((rest_ms % 1000) * 1000000)};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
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
  // stop_ is set whether the backoff ran in full, was cut short by stop or reload, or was skipped.
  stop_ = true;
}
