#include "ui/runtime/runtime.h"

#include <algorithm>
#include <cstdio>

namespace keelstone::ui {
namespace {

thread_local const Runtime* current_worker_runtime = nullptr;

// The driver of a spawned task: starts suspended (the runtime schedules it), frees itself at the
// end.
struct Detached {
  struct promise_type {
    Detached get_return_object() { return Detached{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept {}
  };
  std::coroutine_handle<promise_type> handle;
};

Detached RunDetached(Task<void> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "runtime: task ended with an exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "runtime: task ended with an exception\n");
  }
}

}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : clock_(options.clock ? options.clock : std::make_shared<SystemClock>()),
      waiter_(std::make_unique<HandleWaiter>()),
      pool_(std::make_unique<BlockingPool>(options.pool_starter)) {
  unsigned n = options.workers;
  if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  n = std::max(n, 2u);
  for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

Runtime::~Runtime() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  ready_.notify_all();
  for (auto& w : workers_) w.join();
  // Nothing can be scheduled any more once the workers are gone; the waiter and the pool stop
  // next, and the clock last since their callbacks may still name it.
  waiter_.reset();
  pool_.reset();
}

bool Runtime::OnWorker() const { return current_worker_runtime == this; }

void Runtime::Spawn(Task<void> task) { Schedule(RunDetached(std::move(task)).handle); }

void Runtime::Schedule(std::coroutine_handle<> handle) {
  // Notified under the lock: once the task runs it may end the runtime's owner's wait, and the
  // runtime may be gone before a notify made after unlocking.
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(handle);
  ready_.notify_one();
}

void Runtime::WorkerLoop() {
  current_worker_runtime = this;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    // At the end the tasks already scheduled still run to their next wait, so none is lost
    // half-way through a step.
    if (queue_.empty()) return;
    auto h = queue_.front();
    queue_.pop_front();
    lock.unlock();
    h.resume();
    lock.lock();
  }
}

PeriodicTimer::PeriodicTimer(Runtime& rt, Clock::Duration period, MissedTicks mode)
    : rt_(rt), period_(period), mode_(mode), start_(rt.Now()), next_(start_) {}

Task<void> PeriodicTimer::Tick() {
  co_await rt_.SleepUntil(next_);
  const auto now = rt_.Now();
  if (mode_ == MissedTicks::kBurst) {
    next_ += period_;
  } else if (mode_ == MissedTicks::kDelay) {
    next_ = std::max(now, next_) + period_;
  } else {
    const auto elapsed = std::max(now, next_) - start_;
    next_ = start_ + (elapsed / period_ + 1) * period_;
  }
}

}  // namespace keelstone::ui
