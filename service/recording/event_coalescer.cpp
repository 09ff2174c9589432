/*
 * Holds eligible repeated records in a map keyed by BuildCoalesceKey until their window runs out,
 * then hands each one to the emit callback with its repeat count. Offer decides for each record
 * whether the caller streams and stores it, only streams it, or drops it. Flush moves ripe entries
 * out under entries_mutex_ and emits them outside it; the background thread runs it on each
 * interval, and the owner can force it. Offer holds entries even when Start was never called, and
 * they then leave only through a forced Flush.
 */
#include "service/recording/event_coalescer.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "service/host/service_thread.h"
#include "service/recording/fold_case.h"

namespace keelstone::windows {
namespace {

// Ends every field, so neighbouring fields cannot run together: "ab","c" and "a","bc" give
// different keys as long as no field holds this byte.
constexpr char kKeySeparator = '\x1F';

void AppendField(std::string& key, std::string_view field) {
  key.append(field);
  key += kKeySeparator;
}

// Only records not yet uploaded and matched by no rule, of the two event and action pairs below,
// may be held.
bool IsEligible(const EventRecord& record) {
  if (record.uploaded != 0 || record.rule_id != 0) return false;
  return (record.event_type == "file_logged" && record.action == "logged") ||
         (record.event_type == "file_name_info_fail" && record.action == "allowed");
}

}  // namespace

// The timestamp is left out, so repeats at different times share a key; only the three paths are
// case-folded.
std::string BuildCoalesceKey(const EventRecord& record) {
  std::string key;
  AppendField(key, record.event_type);
  AppendField(key, record.action);
  AppendField(key, record.source);
  AppendField(key, std::to_string(record.rule_id));
  AppendField(key, record.matched_rule_id);
  AppendField(key, FoldCaseUpper(record.target_path));
  AppendField(key, FoldCaseUpper(record.secondary_path));
  AppendField(key, FoldCaseUpper(record.parent_path));
  AppendField(key, record.access_mode);
  AppendField(key, record.ancestor_chain);
  AppendField(key, record.argv_chain);
  AppendField(key, record.owner_sid);
  AppendField(key, record.attribution_source);
  return key;
}

// The seed fills the high 32 bits of each coalesce_id and a sequence starting at 1 fills the low
// bits: seed 7 gives 0x700000001 for the first held entry.
EventCoalescer::EventCoalescer(Config config, EmitFn emit, uint32_t seed, ClockFn clock)
    : config_(config),
      emit_(std::move(emit)),
      clock_(std::move(clock)),
      id_high_(static_cast<uint64_t>(seed) << 32) {}

EventCoalescer::~EventCoalescer() { Stop(); }

int64_t EventCoalescer::Now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A later successful Start clears pass_through_, so coalescing resumes after a failure; an error
// whose code is 0 is reported as -1.
int EventCoalescer::Start() {
  if (!config_.enabled) return 0;
  std::lock_guard<std::mutex> lock(thread_mutex_);
  if (thread_.joinable()) return 0;
  stop_ = false;
  try {
    thread_ = StartServiceThread([this] { FlushThreadMain(); });
  } catch (const std::system_error& error) {
    // Without the thread held rows would reach the store only at stop: pass everything through.
    std::fprintf(stderr, "event_coalescer: flush thread not started (%s); coalescing off\n",
                 error.what());
    pass_through_.store(true);
    return error.code().value() != 0 ? error.code().value() : -1;
  }
  pass_through_.store(false);
  return 0;
}

void EventCoalescer::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    stop_ = true;
    // Joined only after the lock is released, because the flush thread takes thread_mutex_ on each
    // loop.
    thread = std::move(thread_);
  }
  thread_wake_.notify_all();
  if (thread.joinable()) thread.join();
}

// A held record is changed in place, so the caller streams it with its coalesce_id and
// repeat_count 1. Each later match raises the held copy's count and sets last_seen to the newest
// timestamp: three equal records give kHeld, kAbsorbed, kAbsorbed and one row with repeat_count 3.
CoalesceVerdict EventCoalescer::Offer(EventRecord& record) {
  if (!config_.enabled || pass_through_.load() || !IsEligible(record)) return kPassThrough;
  std::string key = BuildCoalesceKey(record);
  std::lock_guard<std::mutex> lock(entries_mutex_);
  auto found = entries_.find(key);
  if (found != entries_.end()) {
    found->second.record.repeat_count += 1;
    found->second.record.last_seen = record.timestamp;
    return kAbsorbed;
  }
  // A full table, including max_entries 0, lets new keys pass unheld while existing keys still
  // absorb.
  if (entries_.size() >= config_.max_entries) return kPassThrough;
  record.coalesce_id = id_high_ | next_sequence_++;
  record.repeat_count = 1;
  record.last_seen.clear();
  Entry entry;
  entry.record = record;
  entry.first_seen_ns = Now();
  entries_.emplace(std::move(key), std::move(entry));
  return kHeld;
}

void EventCoalescer::Flush(bool force) {
  std::lock_guard<std::mutex> flush_lock(flush_mutex_);
  std::vector<EventRecord> taken;
  {
    std::lock_guard<std::mutex> lock(entries_mutex_);
    const int64_t now = Now();
    // Clamped so the nanosecond window cannot overflow: the default 60000 gives 60000000000.
    const int64_t window_ns = config_.window_ms > std::numeric_limits<int64_t>::max() / 1000000
                                  ? std::numeric_limits<int64_t>::max()
                                  : config_.window_ms * 1000000;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (force || now - it->second.first_seen_ns >= window_ns) {
        taken.push_back(std::move(it->second.record));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Emitting outside entries_mutex_ keeps Offer from waiting on emit_.
  for (EventRecord& record : taken) {
    if (record.repeat_count <= 1) record.last_seen.clear();
    emit_(record);
  }
}

void EventCoalescer::Clear() {
  std::lock_guard<std::mutex> flush_lock(flush_mutex_);
  std::lock_guard<std::mutex> lock(entries_mutex_);
  entries_.clear();
}

size_t EventCoalescer::HeldCount() const {
  std::lock_guard<std::mutex> lock(entries_mutex_);
  return entries_.size();
}

void EventCoalescer::FlushThreadMain() {
  while (true) {
    {
      std::unique_lock<std::mutex> lock(thread_mutex_);
      if (stop_) return;
      auto now = std::chrono::steady_clock::now();
      // An interval of 0 or less puts the deadline at now, so flushes run back to back; the
      // deadline is clamped so a huge interval cannot overflow.
      auto interval = std::chrono::milliseconds(config_.flush_interval_ms > 0 ? config_.flush_interval_ms : 0);
      auto deadline = (std::chrono::steady_clock::time_point::max() - now) > interval
                          ? now + interval
                          : std::chrono::steady_clock::time_point::max();
      thread_wake_.wait_until(lock, deadline, [this] { return stop_; });
      if (stop_) return;
    }
    Flush(false);
  }
}

}  // namespace keelstone::windows
