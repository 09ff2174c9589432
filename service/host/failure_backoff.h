#pragma once

// The sync loop's failure back-off: consecutive failed syncs (transport errors and unexpected
// statuses) add a growing delay to the next wait: 30 s, 120 s, 600 s, then 1800 s. A streak
// ends with a success, or lapses when the last failure is more than the window (300 s) ago. The
// state survives restarts as the store's "failure_state" value, "<count>,<unix seconds>".

#include <cstdint>
#include <functional>

namespace keelstone {
class SentrionConfig;
}

namespace keelstone::windows {

class FailureBackoff {
 public:
  // Unix seconds now; tests substitute their own clock.
  using Clock = std::function<int64_t()>;
  static constexpr int kDefaultWindowSeconds = 300;

  // Loads the persisted state from `store` (none: nothing is loaded or saved). A count with its
  // last failure outside the window, a negative count, and a text that does not parse (no
  // comma, numbers out of range) all start with no streak.
  FailureBackoff(SentrionConfig* store, int window_seconds = kDefaultWindowSeconds,
                 Clock clock = Clock());
  virtual ~FailureBackoff() = default;
  FailureBackoff(const FailureBackoff&) = delete;
  FailureBackoff& operator=(const FailureBackoff&) = delete;

  // Counts one failure now (a lapsed streak starts again at 1) and persists.
  virtual void RecordFailure();
  // Ends the streak and persists.
  virtual void Reset();
  // The extra delay for the next wait: 0 without a live streak, else 30, 120, 600 or 1800.
  virtual int DelaySeconds();

  int consecutive_failures() const { return consecutive_failures_; }
  int64_t last_failure() const { return last_failure_; }

 private:
  void Load();
  void Persist();
  int64_t Now() const;

  SentrionConfig* store_;
  int window_seconds_;
  Clock clock_;
  int consecutive_failures_ = 0;
  int64_t last_failure_ = 0;
};

}  // namespace keelstone::windows
