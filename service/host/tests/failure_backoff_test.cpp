// test-label: service
#include "service/host/failure_backoff.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sentrion_config.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows {
namespace {

// Every test's clock starts here, so stored times like kNow - 100 are a fixed distance from the
// backoff's "now".
constexpr int64_t kNow = 1800000000;  // a fixed "now", in Unix seconds

class FailureBackoffTest : public ::testing::Test {
 protected:
  // Each test gets a fresh database in its own temp dir, so no failure_state carries over between
  // tests.
  void SetUp() override { ASSERT_EQ(store_.Init(dir_ / "ostrik.db"), 0); }

  // The lambda reads now_ on each call rather than copying it, so a test moves the backoff's time
  // just by advancing now_.
  FailureBackoff::Clock Clock() {
    return [this] { return now_; };
  }
  // The "<missing>" sentinel comes back unchanged when nothing was ever written, which is how the
  // in-memory test shows the store stayed untouched.
  std::string Stored() {
    std::string text = "<missing>";
    EXPECT_EQ(store_.GetConfig("failure_state", text), 0);
    return text;
  }

  test::TempDir dir_;
  SentrionConfig store_;
  int64_t now_ = kNow;
};

// Builds the stored form "count,last", e.g. State(2, kNow - 100) gives "2,1799999900".
std::string State(int64_t count, int64_t last) {
  return std::to_string(count) + "," + std::to_string(last);
}

TEST_F(FailureBackoffTest, LoadsThePersistedStateByItsRules) {
  struct Case {
    const char* name;
    const char* stored;  // nullptr: no value at all
    int count;
    int64_t last;
    int delay;
  };
  const std::string two_recent = State(2, kNow - 100);
  const std::string nine_old = State(9, kNow - 400);
  const std::string at_window = State(1, kNow - 300);
  const std::string past_window = State(1, kNow - 301);
  const std::string negative_recent = State(-2, kNow - 10);
  const std::string four = State(4, kNow - 5);
  const std::string seven = State(7, kNow - 5);
  const std::string trailing = "2abc," + std::to_string(kNow - 5) + "junk";
  const std::string plus = "+3,+" + std::to_string(kNow - 5);
  const std::string int_max = "2147483647," + std::to_string(kNow - 5);
  const std::string int_max_plus_one = "2147483648," + std::to_string(kNow - 5);
  const std::string thirty_digits = "123456789012345678901234567890," + std::to_string(kNow - 5);
  // With a 300 s window, the delay goes by count: 1 gives 30, 2 gives 120, 3 gives 600, and 4 or
  // more give 1800. It is 0 once the last failure is more than 300 s old. Unparsable or
  // overflowing text loads as 0,0.
  const std::vector<Case> cases = {
      {"nothing stored", nullptr, 0, 0, 0},
      {"2 failures, the last 100 s ago", two_recent.c_str(), 2, kNow - 100, 120},
      {"9 failures, the last 400 s ago: lapsed", nine_old.c_str(), 0, kNow - 400, 0},
      {"last failure exactly at the window", at_window.c_str(), 1, kNow - 300, 30},
      {"last failure one second past the window", past_window.c_str(), 0, kNow - 301, 0},
      {"4 failures", four.c_str(), 4, kNow - 5, 1800},
      {"7 failures", seven.c_str(), 7, kNow - 5, 1800},
      {"a count without a time", "3,0", 3, 0, 0},
      {"a negative count without a time", "-2,0", 0, 0, 0},
      {"a negative count, recent", negative_recent.c_str(), 0, kNow - 10, 0},
      {"a negative time", "3,-50", 3, -50, 0},
      {"no comma", "5", 0, 0, 0},
      {"empty", "", 0, 0, 0},
      {"no digits", "x,y", 0, 0, 0},
      {"text after the numbers", trailing.c_str(), 2, kNow - 5, 120},
      {"explicit plus signs", plus.c_str(), 3, kNow - 5, 600},
      {"the largest count", int_max.c_str(), 2147483647, kNow - 5, 1800},
      {"a count one past the largest", int_max_plus_one.c_str(), 0, 0, 0},
      {"a count of 30 digits", thirty_digits.c_str(), 0, 0, 0},
      {"a time of 30 digits", "2,123456789012345678901234567890", 0, 0, 0},
      {"a negative time of 30 digits", "2,-123456789012345678901234567890", 0, 0, 0},
      {"the smallest time", "2,-9223372036854775808", 2, INT64_MIN, 0},
      {"one below the smallest time", "2,-9223372036854775809", 0, 0, 0},
      {"the largest time", "2,9223372036854775807", 2, INT64_MAX, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shared store is overwritten for each case, so one case's value never reaches the next.
    if (c.stored != nullptr) ASSERT_EQ(store_.SetConfig("failure_state", c.stored), 0);
    // The "nothing stored" case needs a store that has never held the key, so it gets a fresh
    // in-memory one.
    SentrionConfig empty_store;
    ASSERT_EQ(empty_store.Init(":memory:"), 0);
    FailureBackoff backoff(c.stored != nullptr ? &store_ : &empty_store, 300, Clock());
    EXPECT_EQ(backoff.consecutive_failures(), c.count);
    EXPECT_EQ(backoff.last_failure(), c.last);
    EXPECT_EQ(backoff.DelaySeconds(), c.delay);
  }
}

TEST_F(FailureBackoffTest, StreakGrowsPersistsAndLapses) {
  FailureBackoff backoff(&store_, 300, Clock());
  struct Step {
    int64_t advance;  // seconds before the step
    enum { kFailure, kReset, kLook } action;
    int delay;  // DelaySeconds after the step
    int count;
  };
  // Traces the table: failures at kNow, +10 and +210 give 30, 120 and 600. At +510 the last
  // failure is exactly 300 s old and still counts. At +511 it has lapsed, and the next failure
  // restarts at 1.
  const std::vector<Step> steps = {
      {0, Step::kLook, 0, 0},
      {0, Step::kFailure, 30, 1},
      {10, Step::kFailure, 120, 2},
      {200, Step::kFailure, 600, 3},
      {300, Step::kLook, 600, 3},    // exactly the window: still in force
      {1, Step::kLook, 0, 3},        // past it: no delay, the count is kept until the next failure
      {0, Step::kFailure, 30, 1},    // a failure more than the window after the last starts again
      {5, Step::kFailure, 120, 2},
      {5, Step::kFailure, 600, 3},
      {5, Step::kFailure, 1800, 4},
      {5, Step::kFailure, 1800, 5},
      {5, Step::kReset, 0, 0},
      {5, Step::kFailure, 30, 1},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& step = steps[i];
    now_ += step.advance;
    if (step.action == Step::kFailure) backoff.RecordFailure();
    if (step.action == Step::kReset) backoff.Reset();
    EXPECT_EQ(backoff.DelaySeconds(), step.delay);
    EXPECT_EQ(backoff.consecutive_failures(), step.count);
    if (step.action == Step::kFailure) {
      // Each failure is written through at once, with the time of that failure as the second
      // field.
      EXPECT_EQ(Stored(), State(step.count, now_));
    } else if (step.action == Step::kReset) {
      EXPECT_EQ(Stored(), "0,0");
    }
  }
}

TEST_F(FailureBackoffTest, StateSurvivesARestart) {
  const std::string path = dir_ / "restart.db";
  {
    SentrionConfig store;
    ASSERT_EQ(store.Init(path), 0);
    FailureBackoff backoff(&store, 300, Clock());
    backoff.RecordFailure();
    now_ += 20;
    backoff.RecordFailure();
    // The first store is closed before the same file is opened again, as a restarted service would
    // find it.
    store.Close();
  }
  // The reopen is 100 s after the second failure, at kNow + 20, inside the 300 s window. So the
  // loaded count of 2 still gives 120, and one more failure gives 600.
  now_ += 100;
  SentrionConfig store;
  ASSERT_EQ(store.Init(path), 0);
  FailureBackoff backoff(&store, 300, Clock());
  EXPECT_EQ(backoff.consecutive_failures(), 2);
  EXPECT_EQ(backoff.DelaySeconds(), 120);
  backoff.RecordFailure();
  EXPECT_EQ(backoff.DelaySeconds(), 600);
}

TEST_F(FailureBackoffTest, CountStopsAtTheLargestInt) {
  ASSERT_EQ(store_.SetConfig("failure_state", State(2147483647, kNow - 5)), 0);
  FailureBackoff backoff(&store_, 300, Clock());
  // At the largest int the count stays put rather than wrapping negative, while the stored time
  // still moves to now.
  backoff.RecordFailure();
  EXPECT_EQ(backoff.consecutive_failures(), 2147483647);
  EXPECT_EQ(backoff.DelaySeconds(), 1800);
  EXPECT_EQ(Stored(), State(2147483647, kNow));
}

TEST_F(FailureBackoffTest, WithoutAStoreItCountsInMemory) {
  // A null store is allowed: the streak lives only in the object and nothing reaches store_.
  FailureBackoff backoff(nullptr, 300, Clock());
  backoff.RecordFailure();
  backoff.RecordFailure();
  EXPECT_EQ(backoff.DelaySeconds(), 120);
  backoff.Reset();
  EXPECT_EQ(backoff.DelaySeconds(), 0);
  EXPECT_EQ(Stored(), "<missing>");
}

TEST_F(FailureBackoffTest, FailedPersistIsLoggedAndTheStreakStillCounts) {
  // The stderr line must match byte for byte, including rc=21 from the unopened store. Even then
  // the in-memory count advances and gives the one-failure delay.
  SentrionConfig closed;  // never opened: every SetConfig fails
  FailureBackoff backoff(&closed, 300, Clock());
  ::testing::internal::CaptureStderr();
  backoff.RecordFailure();
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(line, "failure_backoff: SetConfig(failure_state) failed (rc=21) \xE2\x80\x94 state NOT "
                  "persisted\n");
  EXPECT_EQ(backoff.DelaySeconds(), 30);
}

TEST_F(FailureBackoffTest, SystemClockIsUsedWithoutOne) {
  // Without a clock argument the backoff reads real time, so only a lower bound on last_failure
  // can be checked.
  FailureBackoff backoff(&store_);
  backoff.RecordFailure();
  EXPECT_EQ(backoff.DelaySeconds(), 30);
  EXPECT_GT(backoff.last_failure(), 1600000000);  // the real time, after 2020
}

}  // namespace
}  // namespace keelstone::windows
