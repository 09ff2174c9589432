#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace keelstone::netfilter {

// A monotonic time source that can also run work once after a delay. The network-filter event
// reader drives its periodic passes through it; tests substitute their own.
class IClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~IClock() = default;
  virtual TimePoint now() const = 0;
  virtual void schedule(int64_t delay_seconds, std::function<void()> fn) = 0;
};

// One timer thread that sleeps until the earliest due callable, runs it without holding the lock,
// and goes back to sleep. Callables still queued at destruction are dropped unrun; one that is
// running is finished first. Must not be destroyed from one of its own callables.
class SystemClock : public IClock {
 public:
  SystemClock();
  ~SystemClock() override;
  SystemClock(const SystemClock&) = delete;
  SystemClock& operator=(const SystemClock&) = delete;

  TimePoint now() const override;
  void schedule(int64_t delay_seconds, std::function<void()> fn) override;

  // The due time of a delay from a given instant; saturates instead of overflowing, so an absurd
  // delay waits (practically) forever rather than running at once.
  static TimePoint DueTime(TimePoint from, int64_t delay_seconds);

 private:
  struct Entry {
    TimePoint when;
    std::function<void()> fn;
  };

  void Run();
  void PushHeap(Entry entry);
  Entry PopHeap();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Entry> queue_;  // min-heap on `when`
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace keelstone::netfilter
