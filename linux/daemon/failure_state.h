#pragma once

#include <cstdint>
#include <string>

// Consecutive enforcement failures, kept across restarts in a small JSON file, so that each quick
// relaunch that fails again waits longer before it exits (30, 120, 600, then 1800 seconds).
// A failure older than the window no longer counts. Used by the main thread only.
class FailureState {
 public:
  FailureState(std::string path, uint32_t window_seconds);

  void RecordFailure();
  void RecordSuccess();
  uint32_t BackoffSeconds() const;

  int32_t Count() const { return count_; }
  int64_t LastFailureAt() const { return last_failure_at_; }

 private:
  void Load();
  void Save() const;

  std::string path_;
  uint32_t window_;
  int32_t count_ = 0;
  int64_t last_failure_at_ = 0;
};
