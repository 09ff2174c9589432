#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace keelstone {

// A copy of the break-glass window. Times are Unix seconds (wall clock).
struct BreakGlassSnapshot {
  bool enabled = false;
  int64_t enabled_at = 0;
  int64_t expires_at = 0;
  std::string justification;
};

// Owns the break-glass window, kept in memory only, and a timer thread that closes it at its
// deadline. Deadlines run on the steady clock, so moving the wall clock neither shortens nor
// lengthens a window. Every open, close and expiry raises a generation, so a timer armed for an
// older window does nothing when it fires.
class BreakGlassController {
 public:
  using ExpiryCallback = std::function<void(const BreakGlassSnapshot&)>;

  BreakGlassController();
  ~BreakGlassController();
  BreakGlassController(const BreakGlassController&) = delete;
  BreakGlassController& operator=(const BreakGlassController&) = delete;

  // Opens the window, or replaces an open one with new times, text and deadline.
  BreakGlassSnapshot Activate(const std::string& justification, int64_t ttl_seconds);
  // Closes the window; always returns the all-clear snapshot.
  BreakGlassSnapshot Disable();
  bool IsActive() const;
  BreakGlassSnapshot Snapshot() const;
  // Called on the timer thread with the window that just expired (enabled true).
  void SetExpiryCallback(ExpiryCallback callback);
  void ArmExpiryTimer(uint64_t generation, int64_t seconds);
  // Stops and joins the timer thread; when it returns no expiry callback runs or will run. The
  // owner calls it before tearing down what the callback uses. Idempotent.
  void StopTimer();

 private:
  struct ExpiryTimer {
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    bool armed = false;
    uint64_t armed_generation = 0;
    std::chrono::steady_clock::time_point deadline;
    std::thread thread;
  };

  void TimerMain();
  void OnTimerFire(uint64_t generation);

  mutable std::mutex mutex_;
  bool active_ = false;
  int64_t enabled_at_ = 0;
  int64_t expires_at_ = 0;
  std::string justification_;
  uint64_t generation_ = 0;
  ExpiryCallback callback_;
  std::unique_ptr<ExpiryTimer> timer_;
};

}  // namespace keelstone
