#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/event_record.h"

namespace keelstone {

class SentrionConfig;

struct RetentionConfig {
  int64_t max_rows = 100000;              // row cap of the event table
  int64_t headroom_rows = 1000;           // how far the count may exceed the cap before a sweep
  int64_t sweep_interval_inserts = 1000;  // time sweep each time this many more rows went in
  int32_t retention_days = 7;
  int32_t protected_percent = 80;  // share of the cap kept for protected rows
};

enum class OverflowPolicy : int { DropNew = 0, DropOldest = 1 };

// Decouples event producers from the store: Enqueue copies a record into a bounded queue and
// returns at once; one writer thread inserts batches, publishes every stored record with its row
// id, and keeps the table within its age limit and row cap.
class EventWriter {
 public:
  using PublishCallback = std::function<void(const EventRecord&)>;

  EventWriter(SentrionConfig* store, size_t capacity);
  EventWriter(SentrionConfig* store, size_t capacity, RetentionConfig retention);
  EventWriter(SentrionConfig* store, size_t capacity, RetentionConfig retention, OverflowPolicy policy);
  ~EventWriter();
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  // Runs the start-up sweeps on the caller's thread and starts the writer thread. -1 without a
  // store or after Stop (a stopped writer is not started again); 0 otherwise (also when running).
  int Start();
  // Writes every queued record, then joins the thread. Later Enqueue calls are refused.
  void Stop();

  // False (and one more drop) when the record was refused: queue full under DropNew, or stopped.
  bool Enqueue(const EventRecord& record);
  // Blocks until everything queued so far is written, or a stop was requested.
  void Flush();
  // Flush bounded by a timeout; false when records were still pending at the deadline.
  bool FlushFor(int64_t timeout_ms);

  int64_t DropCount() const { return drop_count_.load(); }
  size_t PendingCount() const;

  int64_t InsertBatch(const std::vector<EventRecord>& records, std::vector<int64_t>* ids);
  int64_t InsertAndPublish(const std::vector<EventRecord>& records);
  void OnInsertsSucceeded(int64_t n);
  bool MaybeSweepOnRetentionChange();

  // Installed before Start; runs on the writer thread after each batch commits.
  void SetPublishCallback(PublishCallback callback);
  void SetRetentionDays(int32_t days);
  void SetRetentionOverride(int32_t days, int64_t rows);

  int64_t StoredRowCount() const { return stored_rows_.load(); }
  void ResetStoredRowCount() { stored_rows_.store(0); }
  int64_t EffectiveMaxRows() const;
  int32_t EffectiveRetentionDays() const;
  // The organisation's retention override in days; 0 when none is in force.
  int32_t RetentionOverrideDays() const { return override_days_.load(); }

 private:
  static constexpr size_t kBatchSize = 4096;

  void Run();
  // InsertAndPublish for the writer's own batch: the records are not needed afterwards, so each
  // is published itself, with its row id set, instead of as a copy.
  int64_t InsertAndPublishOwned(std::vector<EventRecord>& batch);
  // Moves up to kBatchSize records into the batch; the queue mutex is held by the caller.
  void TakeBatchLocked(std::vector<EventRecord>& batch);
  void FinishBatch(size_t n);
  int64_t ProtectedCap() const;

  SentrionConfig* store_;
  PublishCallback publish_;
  std::deque<EventRecord> queue_;
  size_t capacity_;
  OverflowPolicy policy_;
  RetentionConfig retention_;

  mutable std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable progress_cv_;
  bool stop_flag_ = false;  // under mutex_
  int32_t in_flight_ = 0;   // under mutex_

  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> drop_count_{0};
  std::atomic<int64_t> stored_rows_{0};
  std::atomic<int64_t> insert_count_{0};
  std::atomic<int32_t> local_days_;
  std::atomic<int32_t> override_days_{0};
  std::atomic<int64_t> override_rows_{0};
  std::atomic<bool> retention_changed_{false};
};

}  // namespace keelstone
