/*
 * Delivers each recorded event to the live tail subscribers. BroadcastEvent loads a copy-on-write
 * subscriber list with an atomic shared_ptr load and keeps the subscribers whose scope takes the
 * event. It formats the record once and queues the same line into each one's bounded deque.
 * Subscribe and Unsubscribe serialize on the hub mutex, build a new list and publish it, so a
 * broadcast already running keeps the list it loaded. Each subscriber's writer thread moves
 * batches out of its queue into overlapped pipe writes, while WaitForClientClose reads to notice
 * the client leaving. Both signal close_event_ to end the stream, and the destructor does the same
 * before cancelling I/O and joining.
 */
#include "service/pipe/event_stream_hub.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <system_error>
#include <utility>

#include "service/host/service_thread.h"

namespace keelstone::windows {

// The rapidjson writer escapes every string. pid, ppid and uid are written as uint32, and the
// trailing newline lets the client split the stream into one event per line.
std::string FormatTailEventJson(const EventRecord& r) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  auto str = [&w](const char* key, const std::string& value) {
    w.Key(key);
    w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  };
  w.StartObject();
  w.Key("id");
  w.Int64(r.id);
  str("event_type", r.event_type);
  str("timestamp", r.timestamp);
  w.Key("pid");
  w.Uint(static_cast<uint32_t>(r.pid));
  w.Key("ppid");
  w.Uint(static_cast<uint32_t>(r.ppid));
  w.Key("uid");
  w.Uint(static_cast<uint32_t>(r.uid));
  str("parent_path", r.parent_path);
  str("target_path", r.target_path);
  str("target_sha256", r.target_sha256);
  str("access_mode", r.access_mode);
  w.Key("rule_id");
  w.Int(r.rule_id);
  str("action", r.action);
  w.Key("working_mode");
  w.Int(r.working_mode);
  str("source", r.source);
  str("secondary_path", r.secondary_path);
  str("remote_host", r.remote_host);
  str("argv_chain", r.argv_chain);
  str("matched_rule_id", r.matched_rule_id);
  str("sysext_event_uuid", r.sysext_event_uuid);
  str("attribution_source", r.attribution_source);
  str("flow_identifier", r.flow_identifier);
  str("ancestor_chain", r.ancestor_chain);
  w.Key("repeat_count");
  w.Int64(r.repeat_count);
  str("last_seen", r.last_seen);
  // coalesce_id is written only when nonzero, and as a decimal string rather than a number.
  if (r.coalesce_id != 0) str("coalesce_id", std::to_string(r.coalesce_id));
  w.EndObject();
  std::string line(buffer.GetString(), buffer.GetSize());
  line.push_back('\n');
  return line;
}

EventStreamSubscriber::EventStreamSubscriber(HANDLE pipe, HANDLE server_stop, EventViewScope scope)
    : pipe_(pipe), server_stop_(server_stop), scope_mode_(scope.mode), scope_sid_(std::move(scope.sid)) {
  // A manual-reset event that stays set once signalled, so the writer loop, the read wait and the
  // destructor all see the same end of stream.
  close_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

// The order matters. close_event_ and stopped_ are set first so that Enqueue refuses and the
// writer's loop exits. CancelIoEx unblocks a pending overlapped write or read. The writer is
// joined before the pipe handle it writes to is closed.
EventStreamSubscriber::~EventStreamSubscriber() {
  if (close_event_ != nullptr) SetEvent(close_event_);
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    stopped_ = true;
  }
  work_cv_.notify_all();
  drained_cv_.notify_all();
  if (pipe_ != nullptr && pipe_ != INVALID_HANDLE_VALUE) CancelIoEx(pipe_, nullptr);
  if (writer_.joinable()) writer_.join();
  if (close_event_ != nullptr) CloseHandle(close_event_);
  if (pipe_ != nullptr && pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
  pipe_ = INVALID_HANDLE_VALUE;
}

// After stop, a line is counted as a drop and refused. With a full queue (kSubscriberQueueLines,
// 8192) and drop_oldest_ nonzero, the oldest line is evicted and counted, and the new one is kept
// with a true return: the 8193rd line pushes out the 1st. The notify comes after unlocking, so the
// woken writer does not block on the mutex.
bool EventStreamSubscriber::Enqueue(std::string line) {
  std::unique_lock<std::mutex> lock(queue_mutex_);
  if (stopped_) {
    drops_.fetch_add(1);
    return false;
  }
  if (lines_.size() >= capacity_) {
    if (!drop_oldest_) {
      drops_.fetch_add(1);
      return false;
    }
    lines_.pop_front();
    drops_.fetch_add(1);
  }
  lines_.push_back(std::move(line));
  lock.unlock();
  work_cv_.notify_one();
  return true;
}

size_t EventStreamSubscriber::QueuedLines() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return lines_.size();
}

bool EventStreamSubscriber::WaitForWork(std::unique_lock<std::mutex>& lock, DWORD timeout_ms) {
  // Returns true once lines are queued or the subscriber is stopped, and false when the timeout
  // passes first.
  return work_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [this] { return !lines_.empty() || stopped_; });
}

bool EventStreamSubscriber::StartWriter() {
  // A second call while the writer is running starts nothing.
  if (writer_.joinable()) return true;
  try {
    writer_ = StartServiceThread([this] { WriterThread(); });
  } catch (const std::system_error&) {
    // Without a writer nothing would ever drain the queue: end the stream instead.
    if (close_event_ != nullptr) SetEvent(close_event_);
    return false;
  }
  return true;
}

void EventStreamSubscriber::WriterThread() {
  HANDLE write_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (write_event == nullptr) {
    SetEvent(close_event_);
    return;
  }
  // The 200 ms wait below bounds how long an idle writer takes to notice close_event_.
  while (WaitForSingleObject(close_event_, 0) != WAIT_OBJECT_0) {
    std::deque<std::string> batch;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      // Both a timeout and a wake-up by stopped_ with an empty queue loop back to re-check
      // close_event_.
      if (!WaitForWork(lock, 200) || lines_.empty()) continue;
      // At most 64 lines are taken per batch, and the lock is dropped before writing, so Enqueue
      // never waits on the pipe.
      while (!lines_.empty() && batch.size() < 64) {
        batch.push_back(std::move(lines_.front()));
        lines_.pop_front();
      }
      in_flight_ += static_cast<int32_t>(batch.size());
    }
    bool finish = false;
    for (const std::string& line : batch) {
      ResetEvent(write_event);
      OVERLAPPED ov = {};
      ov.hEvent = write_event;
      DWORD written = 0;
      // A write that fails with any error other than ERROR_IO_PENDING ends the stream.
      if (!WriteFile(pipe_, line.data(), static_cast<DWORD>(line.size()), nullptr, &ov)) {
        if (GetLastError() != ERROR_IO_PENDING) {
          finish = true;
          break;
        }
        HANDLE waits[2] = {write_event, close_event_};
        // Each line gets kStreamWriteLimitMs (50 ms). A reader that does not take the line in
        // time, or a close, cancels the write and ends the stream. Waiting on GetOverlappedResult
        // after the cancel keeps the kernel from touching the stack OVERLAPPED once the loop moves
        // on.
        const DWORD w = WaitForMultipleObjects(2, waits, FALSE, kStreamWriteLimitMs);
        if (w != WAIT_OBJECT_0) {
          CancelIoEx(pipe_, &ov);
          GetOverlappedResult(pipe_, &ov, &written, TRUE);
          finish = true;
          break;
        }
      }
      // A failed or short completed write also ends the stream.
      if (!GetOverlappedResult(pipe_, &ov, &written, FALSE) || written < line.size()) {
        finish = true;
        break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      // in_flight_ counts lines taken from the queue but not yet written, and it is clamped so it
      // never goes below zero.
      const int32_t left = in_flight_ - static_cast<int32_t>(batch.size());
      in_flight_ = left > 0 ? left : 0;
    }
    drained_cv_.notify_all();
    if (finish) {
      // Signalling close_event_ here also wakes WaitForClientClose, so the connection ends when
      // its writer gives up.
      SetEvent(close_event_);
      break;
    }
  }
  CloseHandle(write_event);
}

// Reads and discards anything the client sends. A read that completes with bytes loops again. A
// failed or empty read marks the client gone, and server_stop_ or close_event_ cancels the read
// and returns.
void EventStreamSubscriber::WaitForClientClose() {
  HANDLE read_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (read_event == nullptr) return;
  char buffer[64];
  for (;;) {
    ResetEvent(read_event);
    OVERLAPPED ov = {};
    ov.hEvent = read_event;
    DWORD got = 0;
    if (!ReadFile(pipe_, buffer, sizeof(buffer), nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) {
      // A message longer than the buffer, a broken pipe: the client is done with the stream.
      SetEvent(close_event_);
      break;
    }
    HANDLE waits[3] = {read_event, server_stop_, close_event_};
    const DWORD w = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0) {
      CancelIoEx(pipe_, &ov);
      GetOverlappedResult(pipe_, &ov, &got, TRUE);
      break;
    }
    // A read that completes with zero bytes or an error means the client has closed its end.
    if (GetOverlappedResult(pipe_, &ov, &got, FALSE) && got > 0) continue;
    SetEvent(close_event_);
    break;
  }
  CloseHandle(read_event);
}

// Readers load the list atomically and never take mutex_, so BroadcastEvent does not wait on
// Subscribe or Unsubscribe.
std::shared_ptr<const SubscriberList> EventStreamHub::Snapshot() const { return std::atomic_load(&subscribers_); }

void EventStreamHub::Publish(std::shared_ptr<const SubscriberList> list) {
  std::atomic_store(&subscribers_, std::move(list));
}

bool EventStreamHub::Subscribe(const std::shared_ptr<EventStreamSubscriber>& subscriber) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto current = Snapshot();
  // With kMaxSubscribers at 4, a fifth subscriber is refused.
  if (current && current->size() >= static_cast<size_t>(kMaxSubscribers)) return false;
  auto next = std::make_shared<SubscriberList>();
  if (current) *next = *current;
  next->push_back(subscriber);
  Publish(std::move(next));
  return true;
}

// Removes every entry equal to the subscriber. When none is found, nothing is published and its
// drops are not added to departed_drops_.
void EventStreamHub::Unsubscribe(const std::shared_ptr<EventStreamSubscriber>& subscriber) {
  if (!subscriber) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto current = Snapshot();
  if (!current) return;
  auto next = std::make_shared<SubscriberList>();
  bool found = false;
  for (const auto& s : *current) {
    if (s == subscriber) {
      found = true;
    } else {
      next->push_back(s);
    }
  }
  if (!found) return;
  Publish(std::move(next));
  departed_drops_.fetch_add(subscriber->drops());
}

// Mode 0 takes every event. Mode 1 takes only events whose owner SID is nonempty and equal to the
// subscriber's SID, and mode 2 takes none. Formatting is put off until the first subscriber that
// takes the event, so no JSON is built when nobody does.
void EventStreamHub::BroadcastEvent(const EventRecord& record) {
  auto list = Snapshot();
  if (!list || list->empty()) return;
  std::string line;
  bool formatted = false;
  for (const auto& s : *list) {
    const int32_t mode = s->scope_mode();
    const bool takes = mode == 0 || (mode == 1 && !record.owner_sid.empty() && record.owner_sid == s->scope_sid());
    if (!takes) continue;
    if (!formatted) {
      line = FormatTailEventJson(record);
      formatted = true;
      // An oversized line is counted once and dropped for every subscriber, including ones later
      // in the list.
      if (line.size() > kTailLineLimit) {
        oversized_drops_.fetch_add(1);
        return;
      }
    }
    // A refused line is also added to the hub's refused_drops_.
    if (!s->Enqueue(line)) refused_drops_.fetch_add(1);
  }
}

uint64_t EventStreamHub::TotalDrops() const {
  // Sums refused and departed drops plus the drops of each subscriber in the current list.
  uint64_t total = refused_drops_.load() + departed_drops_.load();
  if (auto list = Snapshot()) {
    for (const auto& s : *list) total += s->drops();
  }
  return total;
}

}  // namespace keelstone::windows
