/*
 * Moves events from producers to the store through a bounded queue and one writer thread. Enqueue
 * copies each record into a deque under mutex_. Start runs the retention sweeps once on the
 * caller's thread and then launches Run, which takes batches of up to 4096 records, inserts them,
 * publishes each stored row with its id and applies the age and row-cap limits. The stored_rows_
 * counter decides when the cap is crossed without a COUNT(*) per batch; the time sweeps and
 * retention changes bring it back in line with the table. Stop sets the stop flag, wakes both
 * condition variables, and joins the thread after it has drained the queue.
 */
#include "core/event_writer.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <utility>

#include "core/sentrion_config.h"

namespace keelstone {

namespace {

// The writer's messages go to standard error only, never into the daemon's log file: the writer
// may be the one reporting trouble with the disk that file lives on.
__attribute__((format(printf, 1, 2))) void WriterLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

void SleepMs(long ms) {
  // Splits milliseconds into seconds and nanoseconds: 1500 becomes {1, 500000000}. An interrupted
  // sleep resumes with the remainder, so the full delay passes.
  timespec request{ms / 1000, (ms % 1000) * 1000000L};
  timespec remaining{};
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

}  // namespace

EventWriter::EventWriter(SentrionConfig* store, size_t capacity)
    : EventWriter(store, capacity, RetentionConfig{}, OverflowPolicy::DropNew) {}

EventWriter::EventWriter(SentrionConfig* store, size_t capacity, RetentionConfig retention)
    : EventWriter(store, capacity, retention, OverflowPolicy::DropNew) {}

// A capacity of 0 becomes 1, so Enqueue can still accept a record. local_days_ starts from the
// configured retention_days.
EventWriter::EventWriter(SentrionConfig* store, size_t capacity, RetentionConfig retention, OverflowPolicy policy)
    : store_(store),
      capacity_(capacity == 0 ? 1 : capacity),
      policy_(policy),
      retention_(retention),
      local_days_(retention.retention_days) {
  // An interval of at least 1 keeps the division in OnInsertsSucceeded from dividing by zero.
  if (retention_.sweep_interval_inserts < 1) retention_.sweep_interval_inserts = 1;
}

EventWriter::~EventWriter() {
  // Stop drains and joins the thread first, so nothing else touches queue_ or publish_ while they
  // are cleared.
  Stop();
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.clear();
  publish_ = nullptr;
}

int64_t EventWriter::EffectiveMaxRows() const {
  const int64_t rows = override_rows_.load();
  // An override of 0 means none is in force, and the configured value applies.
  return rows != 0 ? rows : retention_.max_rows;
}

int32_t EventWriter::EffectiveRetentionDays() const {
  const int32_t days = override_days_.load();
  return days != 0 ? days : local_days_.load();
}

// The product is formed before dividing: a cap of 100000 at 80% gives 80000.
int64_t EventWriter::ProtectedCap() const { return EffectiveMaxRows() * retention_.protected_percent / 100; }

void EventWriter::SetPublishCallback(PublishCallback callback) { publish_ = std::move(callback); }

void EventWriter::SetRetentionDays(int32_t days) {
  local_days_.store(days);
  // The writer thread sees the flag at the top of its next loop, within about 200 ms when idle.
  retention_changed_.store(true);
}

void EventWriter::SetRetentionOverride(int32_t days, int64_t rows) {
  override_days_.store(days);
  override_rows_.store(rows);
  retention_changed_.store(true);
}

int EventWriter::Start() {
  if (store_ == nullptr) return -1;
  if (running_.load()) return 0;
  {
    // A stopped writer stays stopped: its queue refuses records, and a thread started now would
    // find the stop flag set and spin without ever waiting.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_flag_) return -1;
  }
  stopping_.store(false);

  // These sweeps run before the thread exists, so the writer makes no other store calls while they
  // run.
  const int32_t days = EffectiveRetentionDays();
  int64_t purged = 0;
  int rc = store_->PurgeEventsOlderThan(days, purged);
  if (rc != 0) {
    WriterLog("event_writer: startup time-sweep failed rc=%d\n", rc);
  } else if (purged > 0) {
    WriterLog("event_writer: startup dropped %lld events older than %d days\n", static_cast<long long>(purged), days);
  }
  rc = store_->PurgeShippedRollups(days, purged);
  if (rc != 0) {
    WriterLog("event_writer: startup rollup sweep failed rc=%d\n", rc);
  } else if (purged > 0) {
    WriterLog("event_writer: startup dropped %lld rollups older than %d days\n", static_cast<long long>(purged), days);
  }

  int64_t count = 0;
  // Up to three attempts, 100 ms apart. After the third failure the counter starts at 0, and the
  // first successful time sweep replaces it with the real count.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    rc = store_->TotalEventCount(count);
    if (rc == 0) break;
    WriterLog("event_writer: startup COUNT(*) attempt %d failed rc=%d\n", attempt, rc);
    if (attempt < 3) {
      SleepMs(100);
    } else {
      WriterLog(
          "event_writer: ERROR startup COUNT(*) failed 3x; starting counter at 0 (retention will reconcile on first "
          "successful time-sweep)\n");
      count = 0;
    }
  }
  stored_rows_.store(count);
  insert_count_.store(0);

  const int64_t cap = EffectiveMaxRows();
  // At start-up any excess over the cap triggers a purge; while running, the count may exceed the
  // cap by headroom_rows before a purge.
  if (count > cap) {
    rc = store_->PurgeOldestEvents(cap, retention_.headroom_rows, ProtectedCap(), purged);
    if (rc != 0) {
      WriterLog("event_writer: startup row cap sweep failed rc=%d\n", rc);
    } else if (purged > 0) {
      // The counter is lowered by the purged amount rather than recounted.
      stored_rows_.fetch_sub(purged);
      WriterLog("event_writer: startup row cap %lld exceeded (was %lld); purged %lld oldest events\n",
                static_cast<long long>(cap), static_cast<long long>(count), static_cast<long long>(purged));
      (void)store_->IncrementalVacuum();
    }
  }

  // The start-up sweeps already used the current values.
  retention_changed_.store(false);
  // running_ is set before the thread starts, so a Flush issued after Start returns waits for the
  // queue instead of returning at once.
  running_.store(true);
  thread_ = std::thread(&EventWriter::Run, this);
  return 0;
}

void EventWriter::Stop() {
  // Returns at once if the thread was never started or was already joined, so the destructor's
  // call after an explicit Stop does nothing.
  if (!thread_.joinable()) return;
  // stopping_ ends Run's main loop. stop_flag_ is set under the mutex so the waits' predicates see
  // it and no wake-up is lost.
  stopping_.store(true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_flag_ = true;
  }
  work_cv_.notify_all();
  // Waking progress_cv_ releases Flush callers, whose predicate also accepts the stop flag.
  progress_cv_.notify_all();
  thread_.join();
  // Cleared only after the join, so Flush returns at once from then on.
  running_.store(false);
}

bool EventWriter::Enqueue(const EventRecord& record) {
  EventRecord copy = record;  // the copy is made outside the lock; only a move happens under it
  std::unique_lock<std::mutex> lock(mutex_);
  if (stop_flag_) {
    drop_count_.fetch_add(1);
    return false;
  }
  // Under DropOldest the oldest queued record is discarded and counted as a drop; the new one is
  // still accepted and true is returned.
  if (queue_.size() >= capacity_) {
    drop_count_.fetch_add(1);
    if (policy_ == OverflowPolicy::DropNew) return false;
    queue_.pop_front();
  }
  queue_.push_back(std::move(copy));
  lock.unlock();
  work_cv_.notify_one();
  return true;
}

void EventWriter::Flush() {
  if (!running_.load()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  // An empty queue alone is not enough: in_flight_ counts records taken by the thread but not yet
  // written. A stop releases the wait even though the drain may still be writing records.
  progress_cv_.wait(lock, [this] { return (queue_.empty() && in_flight_ == 0) || stop_flag_; });
}

bool EventWriter::FlushFor(int64_t timeout_ms) {
  if (!running_.load()) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  // A negative timeout becomes 0, which checks the predicate once without waiting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  const bool done =
      progress_cv_.wait_until(lock, deadline, [this] { return (queue_.empty() && in_flight_ == 0) || stop_flag_; });
  return done ? true : stop_flag_;
}

size_t EventWriter::PendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

void EventWriter::TakeBatchLocked(std::vector<EventRecord>& batch) {
  // Example: 10000 queued records leave in batches of 4096, 4096 and 1808.
  const size_t n = queue_.size() < kBatchSize ? queue_.size() : kBatchSize;
  for (size_t i = 0; i < n; ++i) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  // Raised under the same lock that removes the records, so Flush never sees an empty queue and
  // zero in flight while a batch is being written.
  in_flight_ += static_cast<int32_t>(n);
}

void EventWriter::FinishBatch(size_t n) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clamped at 0 so the count never goes negative.
    in_flight_ = in_flight_ <= static_cast<int32_t>(n) ? 0 : in_flight_ - static_cast<int32_t>(n);
  }
  progress_cv_.notify_all();
}

void EventWriter::Run() {
  std::vector<EventRecord> batch;
  batch.reserve(kBatchSize);
  while (!stopping_.load()) {
    // Retention changes are applied here, before each wait, so they take effect even when no
    // events arrive.
    MaybeSweepOnRetentionChange();
    batch.clear();
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    work_cv_.wait_until(lock, deadline, [this] { return !queue_.empty() || stop_flag_; });
    // The wait timed out or a stop arrived with nothing queued; the loop rechecks stopping_.
    if (queue_.empty()) continue;
    TakeBatchLocked(batch);
    lock.unlock();
    const size_t n = batch.size();
    const int64_t k = InsertAndPublishOwned(batch);
    // Only inserted rows feed the counter and the sweeps. FinishBatch comes last, so Flush returns
    // after retention has run for this batch.
    if (k > 0) OnInsertsSucceeded(k);
    FinishBatch(n);
  }
  // Drain: everything accepted before the stop is written; retention waits for the next start.
  while (true) {
    batch.clear();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) break;
      TakeBatchLocked(batch);
    }
    const size_t n = batch.size();
    // The count is not added to stored_rows_; Start recounts the table on the next run.
    InsertAndPublishOwned(batch);
    FinishBatch(n);
  }
}

int64_t EventWriter::InsertBatch(const std::vector<EventRecord>& records, std::vector<int64_t>* ids) {
  // ids is emptied first, so a wedged store or an empty input leaves no ids and nothing is
  // published.
  if (ids != nullptr) ids->clear();
  if (records.empty()) return 0;
  int inserted = 0;
  const int rc = store_->InsertEventBatch(records, &inserted, ids);
  if (rc == 0) return inserted;
  if (rc == SentrionConfig::kStoreWedged) {
    WriterLog(
        "event_writer: CRITICAL event store is wedged inside an open transaction (ROLLBACK failed); dropped %zu "
        "records rather than counting non-durable rows as written. Audit writes are NOT durable until the daemon "
        "restarts.\n",
        records.size());
    return 0;
  }
  // Any other failure retries row by row, so one bad record does not lose the whole batch.
  if (records.size() > 1) {
    WriterLog("event_writer: InsertEventBatch failed rc=%d for %zu records; retrying per row\n", rc, records.size());
  }
  // Every id starts at 0; rows that fail keep 0 and are skipped by the publish loops.
  if (ids != nullptr) ids->assign(records.size(), 0);
  int64_t count = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    bool row_inserted = false;
    int64_t id = 0;
    const int row_rc = store_->InsertEvent(records[i], &row_inserted, &id);
    if (row_rc != 0) {
      WriterLog("event_writer: InsertEvent failed for %s rc=%d\n", records[i].event_type.c_str(), row_rc);
      continue;
    }
    if (ids != nullptr) (*ids)[i] = id;
    // Only rows the store reports as inserted count toward the result; the id is recorded either
    // way.
    if (row_inserted) ++count;
  }
  return count;
}

int64_t EventWriter::InsertAndPublish(const std::vector<EventRecord>& records) {
  // The records are const here, so each published record is a copy carrying its new id.
  if (!publish_) return InsertBatch(records, nullptr);
  std::vector<int64_t> ids;
  const int64_t k = InsertBatch(records, &ids);
  // The published copy carries the caller's full text; only the stored row was truncated.
  for (size_t i = 0; i < ids.size() && i < records.size(); ++i) {
    // An id of 0 means no row was stored for that record, so it is not published.
    if (ids[i] == 0) continue;
    EventRecord copy = records[i];
    copy.id = ids[i];
    publish_(copy);
  }
  return k;
}

int64_t EventWriter::InsertAndPublishOwned(std::vector<EventRecord>& batch) {
  if (!publish_) return InsertBatch(batch, nullptr);
  std::vector<int64_t> ids;
  const int64_t k = InsertBatch(batch, &ids);
  for (size_t i = 0; i < ids.size() && i < batch.size(); ++i) {
    if (ids[i] == 0) continue;
    batch[i].id = ids[i];
    publish_(batch[i]);
  }
  return k;
}

void EventWriter::OnInsertsSucceeded(int64_t n) {
  if (n <= 0) return;
  stored_rows_.fetch_add(n);
  const int64_t old = insert_count_.fetch_add(n);
  const uint64_t interval = static_cast<uint64_t>(retention_.sweep_interval_inserts);
  bool purged_events = false;

  // A sweep runs when the total crosses a multiple of the interval. With interval 1000, old 1900
  // and n 250: 1 and 2 differ, so a sweep runs. With old 2150 and n 100: both are 2, so none runs.
  if (static_cast<uint64_t>(old) / interval != static_cast<uint64_t>(old + n) / interval) {
    const int32_t days = EffectiveRetentionDays();
    int64_t purged = 0;
    int rc = store_->PurgeEventsOlderThan(days, purged);
    if (rc != 0) {
      WriterLog("event_writer: time sweep failed rc=%d\n", rc);
    } else {
      if (purged > 0) {
        WriterLog("event_writer: purged %lld events older than %d days\n", static_cast<long long>(purged), days);
        purged_events = true;
      }
      // The counter is reset to the true count only after a successful time sweep.
      int64_t count = 0;
      if (store_->TotalEventCount(count) == 0) {
        const int64_t before = stored_rows_.exchange(count);
        if (before != count) {
          WriterLog("event_writer: counter reconciled %lld -> %lld\n", static_cast<long long>(before),
                    static_cast<long long>(count));
        }
      }
    }
    // The rollup sweep runs even when the event sweep failed.
    rc = store_->PurgeShippedRollups(days, purged);
    if (rc != 0) {
      WriterLog("event_writer: rollup sweep failed rc=%d\n", rc);
    } else if (purged > 0) {
      WriterLog("event_writer: purged %lld rollups older than %d days\n", static_cast<long long>(purged), days);
    }
  }

  const int64_t cap = EffectiveMaxRows();
  const int64_t before = stored_rows_.load();
  // With a cap of 100000 and headroom of 1000, the purge starts at 101001 counted rows.
  if (before > cap + retention_.headroom_rows) {
    int64_t purged = 0;
    const int rc = store_->PurgeOldestEvents(cap, retention_.headroom_rows, ProtectedCap(), purged);
    if (rc != 0) {
      WriterLog("event_writer: row cap sweep failed rc=%d\n", rc);
    } else if (purged > 0) {
      stored_rows_.fetch_sub(purged);
      WriterLog("event_writer: row cap %lld exceeded (was %lld); purged %lld oldest events\n",
                static_cast<long long>(cap), static_cast<long long>(before), static_cast<long long>(purged));
      purged_events = true;
    }
  }

  // Vacuum runs only when rows were actually removed.
  if (purged_events) {
    const int rc = store_->IncrementalVacuum();
    if (rc != 0) WriterLog("event_writer: incremental_vacuum rc=%d\n", rc);
  }
}

bool EventWriter::MaybeSweepOnRetentionChange() {
  // exchange clears the flag atomically, so several setter calls before one pass cause a single
  // sweep. The function returns true whenever that sweep ran, even if it purged nothing.
  if (!retention_changed_.exchange(false)) return false;
  const int32_t days = EffectiveRetentionDays();
  bool purged_any = false;
  int64_t purged = 0;
  int rc = store_->PurgeEventsOlderThan(days, purged);
  if (rc != 0) {
    WriterLog("event_writer: retention-change time sweep failed rc=%d\n", rc);
  } else if (purged > 0) {
    WriterLog("event_writer: retention changed; purged %lld events older than %d days\n",
              static_cast<long long>(purged), days);
    purged_any = true;
  }
  rc = store_->PurgeShippedRollups(days, purged);
  if (rc != 0) {
    WriterLog("event_writer: retention-change rollup sweep failed rc=%d\n", rc);
  } else if (purged > 0) {
    purged_any = true;
  }
  int64_t count = 0;
  // The counter is refreshed even when no rows were purged, so the cap check below uses the actual
  // table size.
  if (store_->TotalEventCount(count) == 0) stored_rows_.store(count);

  const int64_t cap = EffectiveMaxRows();
  // As at start-up, any count over the cap triggers a purge here; the headroom applies only in
  // OnInsertsSucceeded.
  if (stored_rows_.load() > cap) {
    rc = store_->PurgeOldestEvents(cap, retention_.headroom_rows, ProtectedCap(), purged);
    if (rc != 0) {
      WriterLog("event_writer: retention-change row cap sweep failed rc=%d\n", rc);
    } else if (purged > 0) {
      stored_rows_.fetch_sub(purged);
      WriterLog("event_writer: retention changed; row cap %lld purged %lld events\n", static_cast<long long>(cap),
                static_cast<long long>(purged));
      purged_any = true;
    }
  }
  if (purged_any) {
    rc = store_->IncrementalVacuum();
    if (rc != 0) WriterLog("event_writer: incremental_vacuum rc=%d\n", rc);
  }
  return true;
}

}  // namespace keelstone
