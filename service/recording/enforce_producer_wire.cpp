/*
 * Routes each event record through a coalescer, an optional live stream sink and a background
 * EventWriter queue into the SentrionConfig store. Records the coalescer releases later come back
 * through Emit, which broadcasts them and queues them. Three counters are restored from the store
 * at construction. Shutdown runs once, from an explicit call or from the destructor: it stops and
 * flushes the coalescer while the writer still exists, then destroys the writer. After that, the
 * query methods return 0.
 */
#include "service/recording/enforce_producer_wire.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/sentrion_config.h"

namespace keelstone::windows {
namespace {

// The writer holds at most 8192 queued records; with DropOldest, the oldest are lost first when it
// is full.
constexpr size_t kQueueCapacity = 8192;
// This is the upper bound DeleteAllEvents waits for queued rows to reach the store before
// deleting.
constexpr int64_t kDeleteFlushBoundMs = 2000;

// A failed read, a missing key or an empty value leaves the counter as it is. strtoll reads
// leading digits, so "12abc" restores 12, while "abc" parses nothing and changes nothing.
void RestoreCounter(SentrionConfig* store, const char* key, std::atomic<int64_t>& counter) {
  std::string value;
  if (store->GetConfig(key, value) != 0 || value.empty()) return;
  char* end = nullptr;
  long long parsed = std::strtoll(value.c_str(), &end, 10);
  if (end != value.c_str()) counter.store(parsed);
}

}  // namespace

EnforceProducerWire::EnforceProducerWire(SentrionConfig* store, int64_t max_rows,
                                         EventStoreRetentionOverride override_,
                                         int32_t retention_days,
                                         EventCoalescer::Config coalescer_config) {
  // A null store ends the process, so every other method can use store_ without checking it.
  if (store == nullptr) {
    std::fprintf(stderr,
                 "enforce_producer_wire: SentrionConfig is null -- aborting (every wire must be "
                 "born with a valid gc)\n");
    std::abort();
  }
  store_ = store;
  RestoreCounter(store_, "uncovered_count", uncovered_count_);
  RestoreCounter(store_, "bad_response_count", bad_response_count_);
  RestoreCounter(store_, "enforce_count", enforce_count_);

  // Only max_rows and retention_days come from the caller; headroom, sweep interval and protected
  // percent are fixed here. The caller's override is applied right after the writer is built.
  RetentionConfig retention;
  retention.max_rows = max_rows;
  retention.headroom_rows = 1000;
  retention.sweep_interval_inserts = 1000;
  retention.retention_days = retention_days;
  retention.protected_percent = 80;
  writer_ = std::make_unique<EventWriter>(store_, kQueueCapacity, retention,
                                          OverflowPolicy::DropOldest);
  writer_->SetRetentionOverride(override_.event_retention_days, override_.event_store_max_rows);
  // A writer that fails to start is only logged and kept, so calls on writer_ still go to it.
  const int start = writer_->Start();
  if (start != 0) std::fprintf(stderr, "enforce_producer_wire: EventWriter::Start rc=%d\n", start);

  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // The seed is the low 32 bits of the current Unix time in seconds.
  const auto seed = static_cast<uint32_t>(static_cast<uint64_t>(seconds) & 0xFFFFFFFFu);
  // The callback captures this, so the coalescer must be gone before this object is. Shutdown
  // resets it first for that reason.
  coalescer_ = std::make_unique<EventCoalescer>(
      coalescer_config, [this](const EventRecord& record) { Emit(record); }, seed);
  // A flush thread that cannot start is logged by the coalescer, which then passes every record
  // through: the wire stays in service instead of failing its construction.
  (void)coalescer_->Start();
}

EnforceProducerWire::~EnforceProducerWire() { Shutdown(); }

void EnforceProducerWire::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    // Flush(true) pushes held records through Emit while writer_ still exists. Resetting the
    // writer first would make Emit drop them.
    if (coalescer_) {
      coalescer_->Stop();
      coalescer_->Flush(true);
      coalescer_.reset();
    }
    writer_.reset();
  });
}

// The sink is called under sink_mutex_, so SetStreamSink cannot return while a broadcast from here
// is still running.
void EnforceProducerWire::Emit(const EventRecord& record) {
  {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    if (EventStreamSink* sink = sink_.load()) sink->BroadcastEvent(record);
  }
  if (writer_) writer_->Enqueue(record);
}

void EnforceProducerWire::Submit(EventRecord record) { Route(std::move(record)); }

// Without a coalescer every record passes through. An absorbed record goes nowhere. A held record
// is broadcast now and left for the coalescer to release through Emit. Any other verdict is
// broadcast and queued at once.
void EnforceProducerWire::Route(EventRecord record) {
  const CoalesceVerdict verdict = coalescer_ ? coalescer_->Offer(record) : kPassThrough;
  if (verdict == kAbsorbed) return;
  if (EventStreamSink* sink = sink_.load()) sink->BroadcastEvent(record);
  if (verdict == kHeld) return;
  if (writer_) writer_->Enqueue(record);
}

// This skips both the coalescer and the queue and inserts in the caller's thread, returning the
// store's result.
int EnforceProducerWire::WriteNow(const EventRecord& record) {
  if (EventStreamSink* sink = sink_.load()) sink->BroadcastEvent(record);
  if (store_ == nullptr) return -1;
  return store_->InsertEvent(record);
}

// Passing null detaches the sink.
void EnforceProducerWire::SetStreamSink(EventStreamSink* sink) {
  std::lock_guard<std::mutex> lock(sink_mutex_);
  sink_.store(sink);
}

void EnforceProducerWire::SetRetentionDays(int32_t days) {
  if (writer_) writer_->SetRetentionDays(days);
}

void EnforceProducerWire::SetRetentionOverride(EventStoreRetentionOverride override_) {
  if (writer_) {
    writer_->SetRetentionOverride(override_.event_retention_days, override_.event_store_max_rows);
  }
}

// The coalescer is cleared first so held records cannot be released into the store after the
// delete. Queued rows get a bounded flush so they are deleted too. If the delete fails, its rc is
// returned and the row count and *deleted stay untouched. A failed vacuum is only logged.
int EnforceProducerWire::DeleteAllEvents(uint64_t* deleted) {
  if (coalescer_) coalescer_->Clear();
  if (writer_ && !writer_->FlushFor(kDeleteFlushBoundMs)) {
    std::fprintf(stderr,
                 "enforce_producer_wire: DeleteAllEvents flush bound hit; in-flight rows may "
                 "survive\n");
  }
  int64_t count = 0;
  const int rc = store_->DeleteAllEvents(count);
  if (rc != 0) return rc;
  if (writer_) writer_->ResetStoredRowCount();
  const int vacuum = store_->IncrementalVacuum();
  if (vacuum != 0) {
    std::fprintf(stderr, "enforce_producer_wire: DeleteAllEvents incremental_vacuum rc=%d\n",
                 vacuum);
  }
  if (deleted != nullptr) *deleted = static_cast<uint64_t>(count);
  return 0;
}

// 0 once Shutdown has reset the writer.
int64_t EnforceProducerWire::EffectiveMaxRows() const {
  return writer_ ? writer_->EffectiveMaxRows() : 0;
}

int64_t EnforceProducerWire::EffectiveRetentionDays() const {
  return writer_ ? writer_->EffectiveRetentionDays() : 0;
}

int64_t EnforceProducerWire::StoredRowCount() const {
  return writer_ ? writer_->StoredRowCount() : 0;
}

int64_t EnforceProducerWire::QueueDropCount() const { return writer_ ? writer_->DropCount() : 0; }

}  // namespace keelstone::windows
