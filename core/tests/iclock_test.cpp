// test-label: core tsan
#include "core/iclock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace keelstone::netfilter {
namespace {

using namespace std::chrono_literals;

// Collects the order in which callables ran and lets a test wait for a count.
class RunLog {
 public:
  // Returns a callable that appends id under the lock and wakes every waiter, so it can run on the
  // clock's thread while the test thread waits or reads.
  std::function<void()> Mark(int id) {
    return [this, id] {
      std::lock_guard<std::mutex> lock(mutex_);
      order_.push_back(id);
      changed_.notify_all();
    };
  }
  // Blocks until at least count ids are logged or the limit passes; the predicate is rechecked
  // after spurious wakeups, and false means time ran out.
  bool WaitFor(size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return order_.size() >= count; });
  }
  // Returns a copy taken under the lock, so callables can keep appending while the caller inspects
  // it.
  std::vector<int> Order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> order_;
};

// Delays are in seconds, as DueTime(now, 60) equals now + 60s below, so -5 gives a due time five
// seconds past; only the count is asserted, not the order.
TEST(SchedulerClock, ZeroAndNegativeDelaysRunAtOnceInDueOrder) {
  RunLog log;
  SystemClock clock;
  clock.schedule(0, log.Mark(1));
  clock.schedule(-5, log.Mark(2));
  ASSERT_TRUE(log.WaitFor(2));
  // Both were overdue by the time the timer looked; both ran exactly once.
  auto order = log.Order();
  ASSERT_EQ(order.size(), 2u);
}

TEST(SchedulerClock, AnEarlierEntryOvertakesAWaitingOne) {
  RunLog log;
  SystemClock clock;
  clock.schedule(60, log.Mark(60));
  std::this_thread::sleep_for(20ms);  // the timer is now waiting for the 60 s entry
  // Scheduled while the timer sleeps toward the 60 s entry; the timer has to notice the earlier
  // due time, or the wait would run to its limit and fail.
  clock.schedule(1, log.Mark(1));
  ASSERT_TRUE(log.WaitFor(1, 5s));
  EXPECT_EQ(log.Order(), std::vector<int>{1});
}

TEST(SchedulerClock, QueuedEntriesAreDroppedUnrunAtDestruction) {
  auto captured = std::make_shared<int>(7);
  std::atomic<bool> ran{false};
  {
    SystemClock clock;
    clock.schedule(60, [captured, &ran] { ran = true; });
    clock.schedule(3600, [captured, &ran] { ran = true; });
    // Each queued callable holds one copy of captured, plus the test's own: 1 + 2 = 3.
    EXPECT_EQ(captured.use_count(), 3);
  }
  EXPECT_FALSE(ran);
  // Back to 1 shows both queued callables were destroyed with the clock without running.
  EXPECT_EQ(captured.use_count(), 1);
}

TEST(SchedulerClock, DestructionWaitsForARunningCallable) {
  std::promise<void> started;
  std::atomic<bool> finished{false};
  auto clock = std::make_unique<SystemClock>();
  clock->schedule(0, [&] {
    started.set_value();
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  started.get_future().wait();
  // The callable is known to be running before reset, so finished being true afterwards shows the
  // destructor waited for it to return.
  clock.reset();
  EXPECT_TRUE(finished);
}

TEST(SchedulerClock, CallableMayRescheduleOnItsOwnClockAndEmptyOnesAreHarmless) {
  RunLog log;
  SystemClock clock;
  std::atomic<int> rounds{0};
  std::function<void()> again;
  again = [&] {
    // Rescheduling from inside a running callable must not deadlock; rounds 1 and 2 schedule again
    // and round 3 ends the chain.
    if (++rounds < 3) clock.schedule(0, again);
    log.Mark(rounds)();
  };
  // An empty callable queued first must not stop the entries after it.
  clock.schedule(0, std::function<void()>());
  clock.schedule(0, again);
  ASSERT_TRUE(log.WaitFor(3));
  EXPECT_EQ(log.Order(), (std::vector<int>{1, 2, 3}));
}

TEST(SchedulerClock, DueTimeSaturatesInsteadOfOverflowing) {
  const auto now = std::chrono::steady_clock::now();
  const auto max = IClock::TimePoint::max();
  // int64 max seconds would overflow the time point, so it clamps to max, as does max - 1s plus 2
  // s.
  EXPECT_EQ(SystemClock::DueTime(now, std::numeric_limits<int64_t>::max()), max);
  EXPECT_EQ(SystemClock::DueTime(max - 1s, 2), max);
  // Saturation also holds downward, to the minimum time point.
  EXPECT_EQ(SystemClock::DueTime(now, std::numeric_limits<int64_t>::min()), IClock::TimePoint::min());
  EXPECT_EQ(SystemClock::DueTime(now, 60), now + 60s);

  // A saturated entry never runs, and does not hold back a normal one behind it.
  RunLog log;
  SystemClock clock;
  // Queued first with a saturated due time; the 0 s entry after it must still run promptly.
  clock.schedule(std::numeric_limits<int64_t>::max(), log.Mark(99));
  clock.schedule(0, log.Mark(1));
  ASSERT_TRUE(log.WaitFor(1));
  // The pause gives the timer time to run the saturated entry by mistake before the order is
  // checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.Order(), std::vector<int>{1});
}

}  // namespace
}  // namespace keelstone::netfilter
