// Merges repeats of unmatched logged file events (and allowed name-information failures) into one
// held row per key, emitted after a window with its repeat count, so the store and the live
// stream do not fill with the same event over and over.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <atomic>

#include "core/event_record.h"

namespace keelstone::windows {

enum CoalesceVerdict : int {
  kPassThrough = 0,  // stream and store as usual
  kHeld = 1,         // opened a held entry: stream now, the coalescer stores it later
  kAbsorbed = 2,     // merged into a held entry: neither stream nor store
};

// The key of a record: thirteen fields, each followed by 0x1F; the three paths upper-case folded.
std::string BuildCoalesceKey(const EventRecord& record);

class EventCoalescer {
 public:
  struct Config {
    bool enabled = false;
    int64_t window_ms = 60000;
    int64_t flush_interval_ms = 5000;
    uint64_t max_entries = 4096;
  };
  using EmitFn = std::function<void(const EventRecord&)>;
  // Monotonic nanoseconds; an empty one means the steady clock.
  using ClockFn = std::function<int64_t()>;

  EventCoalescer(Config config, EmitFn emit, uint32_t seed, ClockFn clock = {});
  ~EventCoalescer();
  EventCoalescer(const EventCoalescer&) = delete;
  EventCoalescer& operator=(const EventCoalescer&) = delete;

  // Starts the flush thread when enabled. 0, or the thread facility's error code when the thread
  // cannot be created; the coalescer then passes every record through.
  int Start();
  void Stop();

  CoalesceVerdict Offer(EventRecord& record);
  // Emits held entries whose window ran out, or all of them when forced.
  void Flush(bool force);
  // Drops every held entry without emitting it.
  void Clear();

  size_t HeldCount() const;

 private:
  struct Entry {
    EventRecord record;
    int64_t first_seen_ns = 0;
  };

  int64_t Now() const;
  void FlushThreadMain();

  const Config config_;
  const EmitFn emit_;
  const ClockFn clock_;
  const uint64_t id_high_;
  uint32_t next_sequence_ = 1;  // guarded by entries_mutex_
  std::atomic<bool> pass_through_{false};

  std::mutex flush_mutex_;
  mutable std::mutex entries_mutex_;
  std::unordered_map<std::string, Entry> entries_;

  std::mutex thread_mutex_;
  std::condition_variable thread_wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace keelstone::windows
