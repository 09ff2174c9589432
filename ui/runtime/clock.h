#pragma once

// The run time's time source: the current instant and one-shot timers that call back when due.
// The program uses SystemClock; tests use TestClock, whose time moves only when they say, so the
// pipe client's busy waits and its 30-second race are counted, never waited for.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace keelstone::ui {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Calls `fire` once at or after `due`, on a thread of the clock (a due time already past fires
  // soon, never inside this call). Returns an id for CancelTimer.
  virtual uint64_t AddTimer(TimePoint due, std::function<void()> fire) = 0;
  // True when the timer was removed before it fired.
  virtual bool CancelTimer(uint64_t id) = 0;
};

// steady_clock with one timer thread.
class SystemClock : public Clock {
 public:
  SystemClock();
  ~SystemClock() override;
  SystemClock(const SystemClock&) = delete;
  SystemClock& operator=(const SystemClock&) = delete;

  TimePoint Now() override;
  uint64_t AddTimer(TimePoint due, std::function<void()> fire) override;
  bool CancelTimer(uint64_t id) override;

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::multimap<TimePoint, uint64_t> order_;
  std::map<uint64_t, std::pair<TimePoint, std::function<void()>>> timers_;
  uint64_t next_id_ = 1;
  bool stop_ = false;
  std::thread thread_;
};

// A clock whose time stands still until Advance. Timers fire on the thread that advances, in
// order of their due time; a timer added with a due time already reached fires at the next
// Advance (Advance(0) fires it).
class TestClock : public Clock {
 public:
  TimePoint Now() override;
  uint64_t AddTimer(TimePoint due, std::function<void()> fire) override;
  bool CancelTimer(uint64_t id) override;

  void Advance(Duration by);
  // Timers not yet fired or cancelled.
  size_t Pending();
  // Timers ever added.
  uint64_t Added();
  // Waits (in real time, up to `limit`) until at least `count` timers are pending.
  bool WaitForPending(size_t count, std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  TimePoint now_{};
  std::map<uint64_t, std::pair<TimePoint, std::function<void()>>> timers_;
  uint64_t next_id_ = 1;
};

}  // namespace keelstone::ui
