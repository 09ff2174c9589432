// The one entry through which the service turns an EventRecord into a live tail-events line and a
// stored row. Owns the service's EventWriter and EventCoalescer; the stream sink is not owned.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/event_record.h"
#include "core/event_store_retention.h"
#include "core/event_writer.h"
#include "service/recording/event_coalescer.h"
#include "service/recording/event_stream_sink.h"

namespace keelstone {
class SentrionConfig;
}

namespace keelstone::windows {

class EnforceProducerWire {
 public:
  // Aborts the process on a null store: every wire must have one.
  EnforceProducerWire(SentrionConfig* store, int64_t max_rows, EventStoreRetentionOverride override_,
                      int32_t retention_days, EventCoalescer::Config coalescer_config);
  ~EnforceProducerWire();
  EnforceProducerWire(const EnforceProducerWire&) = delete;
  EnforceProducerWire& operator=(const EnforceProducerWire&) = delete;

  // Stops and flushes the coalescer (held rows are stored), then stops the writer after it wrote
  // what is queued. Runs once; the destructor runs it when nobody did.
  void Shutdown();

  void Submit(EventRecord record);
  void Route(EventRecord record);
  // Streams the record and inserts it synchronously, past the coalescer and the queue.
  int WriteNow(const EventRecord& record);
  // Null detaches; detach only after every producer stopped.
  void SetStreamSink(EventStreamSink* sink);

  void SetRetentionDays(int32_t days);
  void SetRetentionOverride(EventStoreRetentionOverride override_);
  // The delete-event-history back end: 0 with the deleted count, or the store's error.
  int DeleteAllEvents(uint64_t* deleted);

  int64_t EnforceCount() const { return enforce_count_.load(); }
  int64_t UncoveredCount() const { return uncovered_count_.load(); }
  int64_t BadResponseCount() const { return bad_response_count_.load(); }
  int64_t EffectiveMaxRows() const;
  int64_t EffectiveRetentionDays() const;
  int64_t StoredRowCount() const;
  int64_t QueueDropCount() const;

 private:
  void Emit(const EventRecord& record);

  SentrionConfig* store_ = nullptr;
  std::atomic<int64_t> enforce_count_{0};
  std::atomic<int64_t> uncovered_count_{0};
  std::atomic<int64_t> bad_response_count_{0};
  std::unique_ptr<EventWriter> writer_;
  std::atomic<EventStreamSink*> sink_{nullptr};
  std::mutex sink_mutex_;
  std::unique_ptr<EventCoalescer> coalescer_;
  std::once_flag shutdown_once_;
};

}  // namespace keelstone::windows
