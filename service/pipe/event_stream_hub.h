#pragma once

// The live event stream of the control pipe: every subscriber (one "tail-events" connection)
// gets one line per event its view scope lets through. The producer's thread formats an event
// once and only queues copies; one writer thread per subscriber drains its queue into the pipe,
// so a slow or gone reader never holds the producer.

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/event_record.h"
#include "service/pipe/event_view_scope.h"
#include "service/recording/event_stream_sink.h"

namespace keelstone::windows {

// One tail line: the compact event object and a newline.
std::string FormatTailEventJson(const EventRecord& record);

inline constexpr size_t kTailLineLimit = 64512;       // newline included
inline constexpr size_t kSubscriberQueueLines = 8192;
inline constexpr int kMaxSubscribers = 4;
inline constexpr DWORD kStreamWriteLimitMs = 50;

class EventStreamSubscriber {
 public:
  // Takes over `pipe` (closed by the destructor).
  EventStreamSubscriber(HANDLE pipe, HANDLE server_stop, EventViewScope scope);
  ~EventStreamSubscriber();
  EventStreamSubscriber(const EventStreamSubscriber&) = delete;
  EventStreamSubscriber& operator=(const EventStreamSubscriber&) = delete;

  bool Enqueue(std::string line);
  // False when the writer thread could not be started; the stream has then been ended.
  bool StartWriter();
  void WaitForClientClose();
  bool WaitForWork(std::unique_lock<std::mutex>& lock, DWORD timeout_ms);

  HANDLE pipe() const { return pipe_; }
  HANDLE close_event() const { return close_event_; }
  int32_t scope_mode() const { return scope_mode_; }
  const std::string& scope_sid() const { return scope_sid_; }
  uint64_t drops() const { return drops_.load(); }
  size_t QueuedLines();

 private:
  void WriterThread();

  HANDLE pipe_;
  HANDLE server_stop_;
  HANDLE close_event_ = nullptr;
  int32_t scope_mode_;
  std::string scope_sid_;
  std::mutex queue_mutex_;
  std::condition_variable work_cv_;
  std::condition_variable drained_cv_;
  std::deque<std::string> lines_;
  uint64_t capacity_ = kSubscriberQueueLines;
  int32_t drop_oldest_ = 1;
  bool stopped_ = false;
  int32_t in_flight_ = 0;
  std::atomic<uint64_t> drops_{0};
  std::thread writer_;
};

using SubscriberList = std::vector<std::shared_ptr<EventStreamSubscriber>>;

// The event route delivers to the hub through EventStreamSink, so the route needs no more of
// the pipe server than that one method.
class EventStreamHub : public EventStreamSink {
 public:
  EventStreamHub() = default;
  EventStreamHub(const EventStreamHub&) = delete;
  EventStreamHub& operator=(const EventStreamHub&) = delete;

  bool Subscribe(const std::shared_ptr<EventStreamSubscriber>& subscriber);
  void Unsubscribe(const std::shared_ptr<EventStreamSubscriber>& subscriber);
  // Safe from any thread; never blocks on a subscriber's pipe.
  void BroadcastEvent(const EventRecord& record) override;
  void Publish(std::shared_ptr<const SubscriberList> list);
  std::shared_ptr<const SubscriberList> Snapshot() const;

  uint64_t oversized_drops() const { return oversized_drops_.load(); }
  // Refused, departed and every current subscriber's drops.
  uint64_t TotalDrops() const;

 private:
  std::shared_ptr<const SubscriberList> subscribers_;  // atomic load/store only
  std::mutex mutex_;
  std::atomic<uint64_t> oversized_drops_{0};
  std::atomic<uint64_t> refused_drops_{0};
  std::atomic<uint64_t> departed_drops_{0};
};

}  // namespace keelstone::windows
