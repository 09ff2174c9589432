/*
 * Keeps the break-glass window behind mutex_ and runs one timer thread that sleeps on its own
 * mutex and condition variable until it is armed. Activate stores the window, raises generation_
 * and then arms the timer with that generation. TimerMain waits on the steady clock for the
 * deadline and hands the generation to OnTimerFire, which closes the window only when the
 * generation still matches. The two mutexes are never held together: Activate drops mutex_ before
 * arming, and the timer drops its own lock before OnTimerFire takes mutex_.
 */
#include "linux/daemon/break_glass.h"

#include <chrono>
#include <ctime>

namespace keelstone {
namespace {

std::chrono::steady_clock::time_point DeadlineAfter(int64_t seconds) {
  // Clamp so that absurd time-to-live values cannot overflow the clock's range.
  constexpr int64_t kMaxSeconds = int64_t{1} << 32;
  // A negative time-to-live gives a deadline of now, so the timer fires at once; for example, -5
  // becomes 0.
  if (seconds < 0) seconds = 0;
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

}  // namespace

BreakGlassController::BreakGlassController() : timer_(std::make_unique<ExpiryTimer>()) {
  // The thread captures this and reads timer_, which the initialiser list has already set.
  timer_->thread = std::thread([this] { TimerMain(); });
}

BreakGlassController::~BreakGlassController() {
  StopTimer();
  timer_.reset();
}

void BreakGlassController::StopTimer() {
  if (!timer_) return;
  {
    std::lock_guard<std::mutex> lock(timer_->mutex);
    timer_->stop = true;
  }
  timer_->cv.notify_all();
  // The join is skipped on the timer thread itself, for example when the expiry callback calls
  // this, because a thread cannot join itself.
  if (timer_->thread.joinable() && timer_->thread.get_id() != std::this_thread::get_id()) timer_->thread.join();
}

BreakGlassSnapshot BreakGlassController::Activate(const std::string& justification, int64_t ttl_seconds) {
  BreakGlassSnapshot snapshot;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    active_ = true;
    enabled_at_ = static_cast<int64_t>(time(nullptr));
    // expires_at_ adds the raw ttl to the wall clock, while the real deadline uses the clamped ttl
    // on the steady clock; for example, ttl 600 with enabled_at_ 1000 gives expires_at_ 1600.
    expires_at_ = enabled_at_ + ttl_seconds;
    justification_ = justification;
    generation = ++generation_;
    snapshot = {true, enabled_at_, expires_at_, justification_};
  }
  // Armed after mutex_ is released. A Disable or Activate that runs in between has already raised
  // generation_, so this older generation finds a mismatch in OnTimerFire and changes nothing.
  ArmExpiryTimer(generation, ttl_seconds);
  return snapshot;
}

BreakGlassSnapshot BreakGlassController::Disable() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    active_ = false;
    enabled_at_ = 0;
    expires_at_ = 0;
    justification_.clear();
    ++generation_;
  }
  // The timer stays armed; the wake only makes it recheck, and the raised generation turns its
  // eventual fire into a no-op.
  if (timer_) timer_->cv.notify_all();
  return BreakGlassSnapshot{};
}

bool BreakGlassController::IsActive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_;
}

BreakGlassSnapshot BreakGlassController::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {active_, enabled_at_, expires_at_, justification_};
}

void BreakGlassController::SetExpiryCallback(ExpiryCallback callback) {
  ExpiryCallback previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::move(callback_);
    callback_ = std::move(callback);
  }
  // The old callable is destroyed outside the lock, in case it holds something that locks.
}

void BreakGlassController::ArmExpiryTimer(uint64_t generation, int64_t seconds) {
  if (!timer_) return;
  {
    std::lock_guard<std::mutex> lock(timer_->mutex);
    timer_->armed = true;
    timer_->armed_generation = generation;
    timer_->deadline = DeadlineAfter(seconds);
  }
  timer_->cv.notify_all();
}

void BreakGlassController::TimerMain() {
  ExpiryTimer& t = *timer_;
  std::unique_lock<std::mutex> lock(t.mutex);
  for (;;) {
    t.cv.wait(lock, [&] { return t.armed || t.stop; });
    if (t.stop) return;
    uint64_t generation = t.armed_generation;
    auto deadline = t.deadline;
    bool reached = false;
    // A spurious wake or a wake from Disable comes back here and waits again for the same deadline
    // while the armed generation is unchanged.
    while (t.armed && t.armed_generation == generation) {
      if (t.cv.wait_until(lock, deadline) == std::cv_status::timeout ||
          std::chrono::steady_clock::now() >= deadline) {
        reached = true;
        break;
      }
      if (t.stop) return;
      // Re-armed meanwhile: follow the new deadline.
      if (t.armed && t.armed_generation != generation) {
        generation = t.armed_generation;
        deadline = t.deadline;
      }
    }
    if (t.stop) return;
    // Only a deadline reached for the still-armed generation fires; clearing armed first keeps the
    // outer wait from firing the same arm twice.
    if (reached && t.armed && t.armed_generation == generation) {
      t.armed = false;
      lock.unlock();
      OnTimerFire(generation);
      lock.lock();
    }
  }
}

void BreakGlassController::OnTimerFire(uint64_t generation) {
  BreakGlassSnapshot expired;
  ExpiryCallback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A window replaced or disabled since arming, or one already closed, is left alone and no
    // callback runs.
    if (generation != generation_ || !active_) return;
    expired = {true, enabled_at_, expires_at_, justification_};
    active_ = false;
    enabled_at_ = 0;
    expires_at_ = 0;
    justification_.clear();
    ++generation_;
    // The callback is copied under the lock and called outside it, so it may call Snapshot,
    // Activate or Disable without deadlock.
    callback = callback_;
  }
  if (callback) callback(expired);
}

}  // namespace keelstone
