/*
 * Implements the timer-backed clock. schedule pushes a callable onto a hand-written min-heap under
 * the mutex and wakes the single worker thread. The worker sleeps until the earliest due time,
 * pops that entry and runs it with the lock released. The destructor sets stop_, wakes the thread
 * and joins it.
 */
#include "core/iclock.h"

#include <limits>
#include <utility>

namespace keelstone::netfilter {
namespace {

// The timer never sleeps longer than this in one wait; a longer due time is simply waited for
// again, which keeps the platform's timed wait far from its own overflow limits.
constexpr std::chrono::hours kLongestWait{24};

}  // namespace

// thread_ is declared last, so the mutex, condition variable, queue and stop_ flag are all built
// before Run starts using them.
SystemClock::SystemClock() : thread_([this] { Run(); }) {}

SystemClock::~SystemClock() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

IClock::TimePoint SystemClock::now() const { return std::chrono::steady_clock::now(); }

IClock::TimePoint SystemClock::DueTime(TimePoint from, int64_t delay_seconds) {
  using Rep = TimePoint::duration::rep;
  constexpr Rep kNanosPerSecond = 1000000000;
  const Rep base = from.time_since_epoch().count();
  Rep delay_ns = 0;
  Rep due = 0;
  // Example: from 5 s on the clock, a 10 s delay gives 15e9 ns. A delay too large for nanoseconds
  // saturates to the latest time point; a hugely negative one saturates to the earliest, which is
  // already past.
  if (__builtin_mul_overflow(static_cast<Rep>(delay_seconds), kNanosPerSecond, &delay_ns) ||
      __builtin_add_overflow(base, delay_ns, &due)) {
    due = delay_seconds > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
  }
  return TimePoint(TimePoint::duration(due));
}

void SystemClock::schedule(int64_t delay_seconds, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    PushHeap(Entry{DueTime(now(), delay_seconds), std::move(fn)});
  }
  wake_.notify_one();
}

void SystemClock::PushHeap(Entry entry) {
  queue_.push_back(std::move(entry));
  size_t i = queue_.size() - 1;
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!(queue_[i].when < queue_[parent].when)) break;  // an equal parent stays above
    std::swap(queue_[i], queue_[parent]);
    i = parent;
  }
}

SystemClock::Entry SystemClock::PopHeap() {
  // Requires a non-empty queue. The root is swapped to the end and popped, then the entry moved to
  // the root sifts down.
  std::swap(queue_.front(), queue_.back());
  Entry top = std::move(queue_.back());
  queue_.pop_back();
  size_t i = 0;
  const size_t n = queue_.size();
  for (;;) {
    const size_t left = 2 * i + 1;
    const size_t right = left + 1;
    if (left >= n) break;
    size_t child = left;
    // Picks the earlier child; on equal times it takes the right one.
    if (right < n && !(queue_[left].when < queue_[right].when)) child = right;
    if (!(queue_[child].when < queue_[i].when)) break;
    std::swap(queue_[i], queue_[child]);
    i = child;
  }
  return top;
}

void SystemClock::Run() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stop_) return;
      while (queue_.empty()) {
        wake_.wait(lock);
        if (stop_) return;
      }
      const TimePoint due = queue_.front().when;
      for (;;) {
        const TimePoint current = std::chrono::steady_clock::now();
        if (current >= due) {
          if (stop_) return;
          break;
        }
        // Each wait lasts at most 24 h; a notify or spurious wake loops back to check the time
        // again.
        const TimePoint until = due - current > kLongestWait ? current + kLongestWait : due;
        wake_.wait_until(lock, until);
        if (std::chrono::steady_clock::now() >= due) continue;  // time is up: handled above
        if (stop_) return;
        // A newly scheduled entry earlier than the one being waited for ends the wait, so the
        // outer loop re-reads the heap top and sleeps toward it instead.
        if (queue_.empty() || queue_.front().when < due) break;
      }
      // Pops only the entry that was waited for; if the top has changed, the outer loop starts
      // over with the new top.
      if (queue_.empty() || queue_.front().when != due) continue;
      fn = PopHeap().fn;
    }
    // Runs outside the lock, so the callable may itself call schedule.
    if (fn) fn();
  }
}

}  // namespace keelstone::netfilter
