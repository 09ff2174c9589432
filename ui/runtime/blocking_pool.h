#pragma once

// The run time's blocking pool: threads for work that blocks (child processes, files, registry,
// databases). It grows by one thread whenever a job finds no idle thread; idle threads are kept
// for the next jobs and joined when the pool ends. Starting a thread can fail; the job is then
// not run and its owner hears why, so a join can report it instead of the process terminating.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace keelstone::ui {

class BlockingPool {
 public:
  // Starts one pool thread running `body`; throws std::system_error when it cannot.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  explicit BlockingPool(ThreadStarter starter = nullptr);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on a pool thread. When no thread is idle and none can be started, `job` is dropped
  // and `not_started` is called (on this thread) with the reason.
  void Submit(std::function<void()> job, const std::function<void(const std::string&)>& not_started);

  size_t ThreadCount();

 private:
  void Work();

  ThreadStarter starter_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace keelstone::ui
