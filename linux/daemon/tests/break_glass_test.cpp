// test-label: daemon tsan
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "linux/daemon/break_glass.h"

namespace keelstone {
namespace {

using namespace std::chrono_literals;

// Collects expiry callbacks and lets the test wait for them.
struct Expiries {
  // Guards seen: the expiry callback appends to it, and the test thread reads it through WaitFor
  // and Count.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<BreakGlassSnapshot> seen;

  // The returned callback keeps a pointer to this object, so every call must happen while the
  // Expiries still exists.
  BreakGlassController::ExpiryCallback Callback() {
    return [this](const BreakGlassSnapshot& s) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(s);
      cv.notify_all();
    };
  }
  // Returns false if fewer than count expiries have arrived within the timeout; the predicate is
  // always checked under the lock.
  bool WaitFor(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return seen.size() >= count; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  }
};

TEST(BreakGlass, OpensAndExpiresWithItsWindowInTheCallback) {
  BreakGlassController controller;
  Expiries expiries;
  controller.SetExpiryCallback(expiries.Callback());
  // Read before Activate, so a correct enabled_at can never be smaller than this.
  const int64_t before = static_cast<int64_t>(time(nullptr));
  // A ttl of 1 second means expires_at is enabled_at + 1, as checked below.
  const BreakGlassSnapshot opened = controller.Activate("incident 42", 1);
  EXPECT_TRUE(opened.enabled);
  EXPECT_GE(opened.enabled_at, before);
  EXPECT_EQ(opened.expires_at, opened.enabled_at + 1);
  EXPECT_EQ(opened.justification, "incident 42");
  EXPECT_TRUE(controller.IsActive());
  EXPECT_EQ(controller.Snapshot().justification, "incident 42");

  ASSERT_TRUE(expiries.WaitFor(1, 30s));
  const BreakGlassSnapshot expired = expiries.seen[0];
  // The callback gets the window as it stood, still enabled and with its own justification, while
  // the controller reports it cleared afterwards.
  EXPECT_TRUE(expired.enabled);
  EXPECT_EQ(expired.enabled_at, opened.enabled_at);
  EXPECT_EQ(expired.expires_at, opened.expires_at);
  EXPECT_EQ(expired.justification, "incident 42");
  EXPECT_FALSE(controller.IsActive());
  const BreakGlassSnapshot after = controller.Snapshot();
  EXPECT_FALSE(after.enabled);
  EXPECT_EQ(after.enabled_at, 0);
  EXPECT_EQ(after.justification, "");
}

TEST(BreakGlass, ReplacingFollowsOnlyTheNewDeadline) {
  BreakGlassController controller;
  Expiries expiries;
  controller.SetExpiryCallback(expiries.Callback());
  controller.Activate("first", 1);
  // Taken before the second Activate, so the elapsed time measured below can only overstate how
  // long the second window has been open.
  const auto second_at = std::chrono::steady_clock::now();
  controller.Activate("second", 3);
  // The first deadline passes without effect. What the window looks like then is only known while
  // the second deadline is still ahead, which a stalled machine may already have passed.
  std::this_thread::sleep_for(1500ms);
  const size_t count = expiries.Count();
  const bool active = controller.IsActive();
  const std::string justification = controller.Snapshot().justification;
  // The checks run only when less than 2.5 s have passed since the second Activate, before its 3 s
  // window could end; a slower run skips them instead of failing.
  if (std::chrono::steady_clock::now() - second_at < 2500ms) {
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(active);
    EXPECT_EQ(justification, "second");
  }
  ASSERT_TRUE(expiries.WaitFor(1, 30s));
  EXPECT_EQ(expiries.seen[0].justification, "second");
  // Waits a further 300 ms to show that no second callback follows, for example one from the
  // replaced 1 s deadline.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(expiries.Count(), 1u);
}

TEST(BreakGlass, ReplacingWithAShorterWindowEndsSooner) {
  BreakGlassController controller;
  Expiries expiries;
  controller.SetExpiryCallback(expiries.Callback());
  controller.Activate("long", 3600);
  const auto start = std::chrono::steady_clock::now();
  controller.Activate("short", 1);
  // Ending at all, long before the hour of the replaced window, is the point; the limit is generous.
  ASSERT_TRUE(expiries.WaitFor(1, 60s));
  // An hour-long window that was replaced by a 1 s one must end within the 60 s limit, not after
  // the hour.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(expiries.seen[0].justification, "short");
}

TEST(BreakGlass, DisableBeforeTheDeadlineMeansNoCallback) {
  BreakGlassController controller;
  Expiries expiries;
  controller.SetExpiryCallback(expiries.Callback());
  controller.Activate("oops", 1);
  // Disable returns the cleared window: not enabled, both times 0, empty justification.
  const BreakGlassSnapshot cleared = controller.Disable();
  EXPECT_FALSE(cleared.enabled);
  EXPECT_EQ(cleared.enabled_at, 0);
  EXPECT_EQ(cleared.expires_at, 0);
  EXPECT_EQ(cleared.justification, "");
  EXPECT_FALSE(controller.IsActive());
  // Sleeps 500 ms past the 1 s deadline, so a callback that was still pending would have arrived.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(expiries.Count(), 0u);
  // Disabling again is harmless and still all clear.
  EXPECT_FALSE(controller.Disable().enabled);
}

TEST(BreakGlass, DestroyingAnActiveWindowIsPromptAndSilent) {
  Expiries expiries;
  const auto start = std::chrono::steady_clock::now();
  {
    BreakGlassController controller;
    controller.SetExpiryCallback(expiries.Callback());
    controller.Activate("left open", 3600);
  }
  // Not waiting out the hour; the limit is generous for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(expiries.Count(), 0u);
}

TEST(BreakGlass, StoppedTimerCallsNothingMore) {
  BreakGlassController controller;
  Expiries expiries;
  controller.SetExpiryCallback(expiries.Callback());
  controller.Activate("owner shutting down", 1);
  // A second StopTimer is expected to be harmless.
  controller.StopTimer();
  controller.StopTimer();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(expiries.Count(), 0u);
}

TEST(BreakGlass, ConcurrentOpenAndCloseKeepTheWindowConsistent) {
  BreakGlassController controller;
  std::atomic<bool> go{true};
  // Each snapshot must be either a full 60 s window or fully cleared; a mix of the two would show
  // a torn update.
  std::thread reader([&] {
    while (go.load()) {
      const BreakGlassSnapshot s = controller.Snapshot();
      if (s.enabled) {
        EXPECT_EQ(s.expires_at, s.enabled_at + 60);
      } else {
        EXPECT_EQ(s.enabled_at, 0);
      }
    }
  });
  for (int i = 0; i < 500; ++i) {
    controller.Activate("x", 60);
    controller.Disable();
  }
  go = false;
  reader.join();
  EXPECT_FALSE(controller.IsActive());
}

}  // namespace
}  // namespace keelstone
