#pragma once

// The rule library's one background thread. It holds at most one job, queued or running; a
// second request while one is held is refused, not queued. Every outcome reaches the job's
// completion callback as a ResultEntry under the request id and action it was submitted with.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "service/rulelib/rule_library_state.h"

namespace keelstone::rule_library {

enum class JobStatus : int32_t {
  accepted = 0,           // queued, the worker is woken
  busy = 1,               // another request holds the worker
  shutting_down = 2,      // the worker is stopping (or never started)
  duplicate_request = 3,  // the held request, or one with a recorded result
};

class RuleLibraryJobWorker {
 public:
  using KnownRequest = std::function<bool(const std::string& request_id)>;
  using Job = std::function<ResultEntry(const std::atomic<bool>& stop_requested)>;
  using OnDone = std::function<void(const ResultEntry&)>;
  // Starts the worker's thread with the given body. The default makes a std::thread.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  // Seams for tests; production passes none.
  struct Seams {
    ThreadStarter start_thread;
    // Runs once on the worker thread, unlocked, when it is about to take the next queued job;
    // lets a test hold a job in the queued state for as long as it needs.
    std::function<void(const std::atomic<bool>& stop_requested)> before_take;
  };

  // Starts the worker thread at once. When the thread cannot be created, the worker stays
  // stopped: Submit answers shutting_down and Stop has nothing to join. `known_request` may be
  // empty; it is called without the worker's lock held.
  explicit RuleLibraryJobWorker(KnownRequest known_request);
  RuleLibraryJobWorker(KnownRequest known_request, Seams seams);
  // Stops and joins. Never destroy the worker from its own thread.
  ~RuleLibraryJobWorker();
  RuleLibraryJobWorker(const RuleLibraryJobWorker&) = delete;
  RuleLibraryJobWorker& operator=(const RuleLibraryJobWorker&) = delete;

  // Job and callback are dropped unrun on any answer but accepted.
  JobStatus Submit(const std::string& request_id, const std::string& action, Job job,
                   OnDone on_done);
  // Asks the worker to end and waits for it (not when called on the worker thread). A running
  // job finishes first; a queued one is reported with reason "shutting_down".
  void Stop();
  bool IsBusy() const;
  bool IsRunning(const std::string& request_id) const;

 private:
  // Attempts at taking the slot while jobs keep finishing during the unlocked known_request call.
  static constexpr int kSubmitAttempts = 8;

  void Run();

  KnownRequest known_request_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool busy_ = false;
  bool started_ = false;
  uint64_t generation_ = 0;
  std::string request_id_;
  std::string action_;
  Job job_;
  OnDone on_done_;
  std::function<void(const std::atomic<bool>&)> before_take_;
  std::atomic<bool> stop_requested_{false};
  std::mutex join_mutex_;
  std::thread thread_;
  std::thread::id thread_id_;
};

}  // namespace keelstone::rule_library
