#pragma once

// A DNS trace session for the observer's tests: Run blocks until Stop or EndByItself, Flush is
// counted, and events can be fed from the trace thread through the callback Start received.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "service/tracking/dns_etw_session.h"

namespace keelstone::windows::test {

struct FakeSessionState {
  std::mutex mu;
  std::condition_variable cv;
  bool start_result = true;
  bool running = false;
  bool end_requested = false;
  int starts = 0;
  int stops = 0;
  std::atomic<int> flushes{0};
  std::atomic<uint64_t> lost{0};
  IDnsEtwSession::Callback callback;
  // Runs on the trace thread inside Run, before it waits (feeds events from there).
  std::function<void(const IDnsEtwSession::Callback&)> on_run;
};

class FakeDnsSession : public IDnsEtwSession {
 public:
  explicit FakeDnsSession(FakeSessionState* state) : s_(state) {}
  bool Start(Callback callback) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    ++s_->starts;
    if (!s_->start_result) return false;
    s_->callback = std::move(callback);
    s_->running = true;
    s_->end_requested = false;
    return true;
  }
  ULONG Run() override {
    Callback callback;
    std::function<void(const Callback&)> on_run;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      if (!s_->running) return ERROR_INVALID_HANDLE;
      callback = s_->callback;
      on_run = s_->on_run;
    }
    if (on_run) on_run(callback);
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->cv.wait(lock, [this] { return !s_->running || s_->end_requested; });
    return ERROR_SUCCESS;
  }
  void Stop() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    ++s_->stops;
    s_->running = false;
    s_->cv.notify_all();
  }
  uint64_t EventsLost() override { return s_->lost; }
  void Flush() override { ++s_->flushes; }

  // The system ended the trace: Run returns while the session still counts as open.
  static void EndByItself(FakeSessionState* s) {
    std::lock_guard<std::mutex> lock(s->mu);
    s->end_requested = true;
    s->cv.notify_all();
  }

 private:
  FakeSessionState* s_;
};

}  // namespace keelstone::windows::test
