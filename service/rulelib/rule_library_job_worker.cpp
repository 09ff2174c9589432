/*
 * Runs submitted jobs one at a time on a single thread. Submit fills a one-job slot under the
 * mutex and wakes Run, which takes the job, runs it and its callback without the lock, then clears
 * the slot and bumps `generation_`. The generation lets Submit notice a job that finished while it
 * ran the `known_request_` predicate unlocked. Stop sets both stop flags, wakes the thread and
 * joins it, except when called on the worker thread itself.
 */
#include "service/rulelib/rule_library_job_worker.h"

#include <system_error>
#include <utility>

namespace keelstone::rule_library {

RuleLibraryJobWorker::RuleLibraryJobWorker(KnownRequest known_request)
    : RuleLibraryJobWorker(std::move(known_request), Seams{}) {}

RuleLibraryJobWorker::RuleLibraryJobWorker(KnownRequest known_request, Seams seams)
    : known_request_(std::move(known_request)), before_take_(std::move(seams.before_take)) {
  // The body captures `this`, so the thread must not outlive the object; the destructor's Stop
  // joins it.
  std::function<void()> body = [this] { Run(); };
  try {
    thread_ = seams.start_thread ? seams.start_thread(std::move(body)) : std::thread(std::move(body));
    thread_id_ = thread_.get_id();
  } catch (const std::system_error&) {
    // A missing worker must not take the whole service down: the rule library just answers
    // shutting_down to every request from now on.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    stop_requested_ = true;
  }
}

RuleLibraryJobWorker::~RuleLibraryJobWorker() { Stop(); }

JobStatus RuleLibraryJobWorker::Submit(const std::string& request_id, const std::string& action,
                                       Job job, OnDone on_done) {
  // Each retry happens only when a job finished during the unlocked check; after eight such
  // retries the answer is busy.
  for (int attempt = 0; attempt < kSubmitAttempts; ++attempt) {
    uint64_t noted_generation;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return JobStatus::shutting_down;
      if (busy_) return request_id == request_id_ ? JobStatus::duplicate_request : JobStatus::busy;
      noted_generation = generation_;
    }
    // The predicate takes the service mutex, so it runs without ours.
    if (known_request_ && known_request_(request_id)) return JobStatus::duplicate_request;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return JobStatus::shutting_down;
    if (busy_) return request_id == request_id_ ? JobStatus::duplicate_request : JobStatus::busy;
    // A job that finished meanwhile may have recorded this very request id: ask again.
    if (generation_ != noted_generation) continue;
    busy_ = true;
    // Cleared so that Run's wait predicate (busy and not started) picks this job up.
    started_ = false;
    request_id_ = request_id;
    action_ = action;
    job_ = std::move(job);
    on_done_ = std::move(on_done);
    cv_.notify_one();
    return JobStatus::accepted;
  }
  return JobStatus::busy;
}

void RuleLibraryJobWorker::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    stop_requested_ = true;
    cv_.notify_all();
  }
  // A thread cannot join itself, so a Stop from inside a job or callback only sets the flags.
  if (std::this_thread::get_id() == thread_id_) return;
  // Serializes concurrent Stop calls so only one of them joins the thread.
  std::lock_guard<std::mutex> join_lock(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

bool RuleLibraryJobWorker::IsBusy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return busy_;
}

bool RuleLibraryJobWorker::IsRunning(const std::string& request_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return busy_ && request_id_ == request_id;
}

void RuleLibraryJobWorker::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Wakes on a stop or on a job that is queued but not yet taken.
    cv_.wait(lock, [this] { return stopping_ || (busy_ && !started_); });
    // With a job still queued the loop goes on, so that job is reported as "shutting_down" rather
    // than dropped.
    if (stopping_ && !busy_) return;
    // The test hook is moved out so it runs once; afterwards `continue` re-checks the wait
    // predicate.
    if (before_take_) {
      auto hook = std::move(before_take_);
      before_take_ = nullptr;
      lock.unlock();
      hook(stop_requested_);
      lock.lock();
      continue;
    }

    started_ = true;
    Job job = std::move(job_);
    OnDone on_done = std::move(on_done_);
    job_ = nullptr;
    on_done_ = nullptr;
    // A job taken after Stop is not run; its callback still gets an outcome, with reason
    // "shutting_down".
    const bool stopping_at_take = stopping_;
    const std::string request_id = request_id_;
    const std::string action = action_;
    lock.unlock();

    ResultEntry outcome;
    if (stopping_at_take) {
      outcome.reason = "shutting_down";
    } else if (job) {
      outcome = job(stop_requested_);
    } else {
      outcome.reason = "internal: no work";
    }
    outcome.request_id = request_id;
    outcome.action = action;
    if (on_done) on_done(outcome);
    // Both are destroyed before relocking, so whatever they captured is released without the
    // worker's lock held.
    job = nullptr;
    on_done = nullptr;

    lock.lock();
    busy_ = false;
    started_ = false;
    request_id_.clear();
    action_.clear();
    // Tells a Submit that checked the predicate meanwhile to ask again.
    ++generation_;
    if (stopping_) return;
  }
}

}  // namespace keelstone::rule_library
