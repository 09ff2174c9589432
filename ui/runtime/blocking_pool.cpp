/*
 * Submit queues each job and either wakes an idle thread or starts one running Work. Work takes
 * jobs until stop is set and the queue is empty, and the destructor joins every thread.
 */
#include "ui/runtime/blocking_pool.h"

#include <exception>
#include <system_error>

namespace keelstone::ui {

BlockingPool::BlockingPool(ThreadStarter starter) : starter_(std::move(starter)) {
  if (!starter_) starter_ = [](std::function<void()> body) { return std::thread(std::move(body)); };
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void BlockingPool::Submit(std::function<void()> job, const std::function<void(const std::string&)>& not_started) {
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Idle threads must outnumber queued jobs: one idle thread with one job already queued means
    // this job starts a new thread.
    if (idle_ > jobs_.size()) {
      jobs_.push_back(std::move(job));
      ready_.notify_one();
      return;
    }
    try {
      jobs_.push_back(std::move(job));
      threads_.push_back(starter_([this] { Work(); }));
      return;
    } catch (const std::exception& e) {
      // Undoes the push so no thread runs the job; not_started is called only after the lock is
      // released.
      jobs_.pop_back();
      failure = e.what();
    }
  }
  not_started("blocking thread could not start: " + failure);
}

size_t BlockingPool::ThreadCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size();
}

void BlockingPool::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping, nothing left to run
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace keelstone::ui
