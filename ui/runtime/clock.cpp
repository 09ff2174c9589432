/*
 * SystemClock keeps each timer in two maps, one by id for cancelling and one by due time for its
 * single thread. That thread sleeps until the earliest due time or a wake, and runs due callbacks
 * outside the lock. TestClock keeps one map and fires due timers only inside Advance, on the
 * caller's thread.
 */
#include "ui/runtime/clock.h"

#include <vector>

namespace keelstone::ui {

SystemClock::SystemClock() : thread_([this] { Run(); }) {}

SystemClock::~SystemClock() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

Clock::TimePoint SystemClock::Now() { return std::chrono::steady_clock::now(); }

uint64_t SystemClock::AddTimer(TimePoint due, std::function<void()> fire) {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t id = next_id_++;
  timers_.emplace(id, std::make_pair(due, std::move(fire)));
  order_.emplace(due, id);
  // Wakes Run so it re-reads the earliest due time; a new timer due before the one it is waiting
  // for would otherwise fire late.
  wake_.notify_all();
  return id;
}

bool SystemClock::CancelTimer(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  // Several timers can share a due time, so the id is matched within the equal range rather than
  // erasing every entry with that key.
  auto range = order_.equal_range(it->second.first);
  for (auto o = range.first; o != range.second; ++o) {
    if (o->second == id) {
      order_.erase(o);
      break;
    }
  }
  timers_.erase(it);
  return true;
}

void SystemClock::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (order_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = order_.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      // A copy: the timer may be cancelled (its node freed) while this waits.
      const TimePoint due = first->first;
      wake_.wait_until(lock, due);
      continue;
    }
    auto it = timers_.find(first->second);
    order_.erase(first);
    std::function<void()> fire = std::move(it->second.second);
    timers_.erase(it);
    lock.unlock();
    // Fired without the lock, so the callback can add or cancel timers on this clock without
    // deadlocking.
    fire();
    lock.lock();
  }
}

Clock::TimePoint TestClock::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

uint64_t TestClock::AddTimer(TimePoint due, std::function<void()> fire) {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t id = next_id_++;
  timers_.emplace(id, std::make_pair(due, std::move(fire)));
  changed_.notify_all();
  return id;
}

bool TestClock::CancelTimer(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  const bool removed = timers_.erase(id) == 1;
  changed_.notify_all();
  return removed;
}

void TestClock::Advance(Duration by) {
  std::unique_lock<std::mutex> lock(mu_);
  now_ += by;
  for (;;) {
    // The earliest due timer first; ties by the order they were added.
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      // Strict less-than keeps the first match among equal due times, and the map iterates in id
      // order, so the earlier-added timer wins a tie.
      if (it->second.first <= now_ && (next == timers_.end() || it->second.first < next->second.first)) next = it;
    }
    if (next == timers_.end()) break;
    std::function<void()> fire = std::move(next->second.second);
    timers_.erase(next);
    changed_.notify_all();
    lock.unlock();
    fire();
    lock.lock();
  }
}

size_t TestClock::Pending() {
  std::lock_guard<std::mutex> lock(mu_);
  return timers_.size();
}

uint64_t TestClock::Added() {
  std::lock_guard<std::mutex> lock(mu_);
  // Ids start at 1 and rise by one per AddTimer, so the last id issued equals the number of timers
  // added.
  return next_id_ - 1;
}

bool TestClock::WaitForPending(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return timers_.size() >= count; });
}

}  // namespace keelstone::ui
