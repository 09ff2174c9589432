/*
 * Runs the daemon's helper threads and its systemd notifications. NotifyReady sends READY=1 at
 * most once. StartWatchdogThread reads WATCHDOG_USEC and starts WatchdogMain, which
 * StopWatchdogThread ends through watchdog_stop_ and then joins. RunHostnameTickLoop asks the
 * hostname resolver to resolve every tick_period_ms_ until tick_stop_ is set under tick_mutex_.
 */
#include <systemd/sd-daemon.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>

#include "linux/daemon/daemon_log.h"
#include "linux/daemon/sentrion_daemon.h"

void SentrionDaemon::NotifyReady() {
  // exchange makes every call after the first return here, so READY=1 goes out only once even when
  // several paths call this.
  if (ready_.exchange(true)) return;
  (void)sd_notify(0, "READY=1");
  log_printf("sd_notify: READY=1 sent (init complete)\n");
}

void SentrionDaemon::StartWatchdogThread() {
  if (watchdog_thread_.joinable()) return;
  const char* text = getenv("WATCHDOG_USEC");
  if (text == nullptr || *text == '\0') {
    log_printf("sd_notify: WATCHDOG_USEC not set; watchdog thread disabled\n");
    return;
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long usec = strtoull(text, &end, 10);
  // Rejects overflow, trailing text, a leading minus that strtoull would otherwise wrap to a huge
  // value, and zero.
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || usec == 0) return;
  // Pings at half the systemd interval. For example, 30000000 us gives a ping every 15000000 us,
  // while a value of 1 gives 0 and no thread is started.
  const uint64_t interval = usec / 2;
  if (interval == 0) return;
  watchdog_stop_ = false;
  watchdog_thread_ = std::thread([this, interval] { WatchdogMain(interval); });
  log_printf("sd_notify: WATCHDOG thread started (interval=%llu us)\n", static_cast<unsigned long long>(interval));
}

void SentrionDaemon::StopWatchdogThread() {
  if (!watchdog_thread_.joinable()) return;
  watchdog_stop_ = true;
  watchdog_thread_.join();
}

void SentrionDaemon::WatchdogMain(uint64_t interval_usec) {
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::microseconds(interval_usec);
  auto deadline = Clock::now() + interval;
  while (!watchdog_stop_.load()) {
    // The loop wakes every half second. A stop can therefore take up to about 0.5 s to be seen,
    // and each ping can land up to that long after its deadline.
    if (Clock::now() >= deadline) {
      (void)sd_notify(0, "WATCHDOG=1");
      deadline = Clock::now() + interval;
    }
    // A sleep cut short by a signal continues for the rest of its time.
    struct timespec rest {0, 500 * 1000 * 1000};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
  }
}

void SentrionDaemon::RunHostnameTickLoop() {
  for (;;) {
    std::unique_lock<std::mutex> lock(tick_mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(tick_period_ms_);
    tick_cv_.wait_until(lock, deadline, [this] { return tick_stop_; });
    if (tick_stop_) return;
    // The lock is released before resolving, so a stop request can take tick_mutex_ while a
    // resolve is running.
    lock.unlock();
    // The resolver is created before this thread starts and destroyed after it is joined.
    if (hostname_resolver_) (void)hostname_resolver_->ResolveNow();
  }
}
