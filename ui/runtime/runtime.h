#pragma once

// The desktop program's one async run time: coroutine tasks on two or more workers, sleeps and
// deadlines on an injectable clock, waits on Win32 handles (one waiting thread) and a blocking
// pool. Tasks are Task<> coroutines (task.h); a spawned task runs detached to its end.

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "ui/runtime/blocking_pool.h"
#include "ui/runtime/clock.h"
#include "ui/runtime/handle_waiter.h"
#include "ui/runtime/task.h"

namespace keelstone::ui {

// What a blocking job gave back: its value, or the join-failure text (the job threw, or no thread
// could be started for it).
template <typename T>
struct JoinResult {
  std::optional<T> value;
  std::string failure;
  bool Ok() const { return value.has_value(); }
};

class Runtime {
 public:
  struct Options {
    unsigned workers = 0;  // 0: by the machine, at least two
    std::shared_ptr<Clock> clock;  // null: a SystemClock
    BlockingPool::ThreadStarter pool_starter;  // null: std::thread

    static Options WithClock(std::shared_ptr<Clock> c) {
      Options o;
      o.clock = std::move(c);
      return o;
    }
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Clock& GetClock() { return *clock_; }
  Clock::TimePoint Now() { return clock_->Now(); }
  unsigned WorkerCount() const { return static_cast<unsigned>(workers_.size()); }
  bool OnWorker() const;

  // Runs `task` on a worker, detached; an exception that escapes it is written to standard error.
  void Spawn(Task<void> task);
  // Resumes `handle` on a worker.
  void Schedule(std::coroutine_handle<> handle);

  // Awaitables.
  auto Reschedule() { return ScheduleAwaiter{this}; }
  auto SleepUntil(Clock::TimePoint due) { return SleepAwaiter{this, due}; }
  auto Sleep(Clock::Duration d) { return SleepAwaiter{this, clock_->Now() + d}; }
  // Waits until `handle` is signalled, or `stop` is requested (kCancelled).
  auto WaitFor(HANDLE handle, std::stop_token stop = {}) { return HandleAwaiter{this, handle, std::move(stop)}; }

  // Runs `fn` on the blocking pool; the awaiting task resumes on a worker with its JoinResult.
  template <typename F>
  auto Blocking(F fn) {
    using T = std::invoke_result_t<F&>;
    return BlockingAwaiter<T, F>{this, std::move(fn), {}};
  }

  // Runs `body` with a stop token that the deadline triggers; the body must end soon after the
  // stop. Gives the body's value when it finished before the deadline fired, else nothing.
  template <typename T, typename F>
  Task<std::optional<T>> Race(Clock::TimePoint deadline, F body) {
    auto state = std::make_shared<RaceState>();
    const uint64_t timer = clock_->AddTimer(deadline, [state] {
      int pending = 0;
      if (state->outcome.compare_exchange_strong(pending, 2)) state->stop.request_stop();
    });
    // GCC 12 may destroy a temporary of a co_await expression twice: every awaited call here and
    // in the program's coroutines is made in a statement of its own first.
    Task<T> running = body(state->stop.get_token());
    T value = co_await std::move(running);
    int pending = 0;
    const bool fired = !state->outcome.compare_exchange_strong(pending, 1);
    clock_->CancelTimer(timer);
    if (fired) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
  }

  HandleWaiter& Waiter() { return *waiter_; }
  BlockingPool& Pool() { return *pool_; }

 private:
  struct RaceState {
    std::stop_source stop;
    std::atomic<int> outcome{0};  // 0 running, 1 body finished first, 2 deadline fired first
  };

  struct ScheduleAwaiter {
    Runtime* rt;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { rt->Schedule(h); }
    void await_resume() const noexcept {}
  };

  struct SleepAwaiter {
    Runtime* rt;
    Clock::TimePoint due;
    bool await_ready() { return rt->clock_->Now() >= due; }
    void await_suspend(std::coroutine_handle<> h) {
      Runtime* runtime = rt;
      runtime->clock_->AddTimer(due, [runtime, h] { runtime->Schedule(h); });
    }
    void await_resume() const noexcept {}
  };

  struct HandleAwaiter {
    struct Canceller {
      HandleWaiter* waiter;
      uint64_t id;
      void operator()() const noexcept { waiter->Cancel(id); }
    };
    HandleAwaiter(Runtime* r, HANDLE h, std::stop_token s) : rt(r), handle(h), stop(std::move(s)) {}
    Runtime* rt;
    HANDLE handle;
    std::stop_token stop;
    WaitResult result = WaitResult::kFailed;
    std::optional<std::stop_callback<Canceller>> on_stop;
    // The task resumes when both the wait has ended and await_suspend has finished arming the
    // stop callback, whichever comes last; until then its frame (this awaiter) stays put.
    std::atomic<int> pending{2};

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      Runtime* runtime = rt;
      HandleAwaiter* self = this;
      const uint64_t id = runtime->waiter_->Add(handle, [runtime, h, self](WaitResult r) {
        self->result = r;
        if (self->pending.fetch_sub(1) == 1) runtime->Schedule(h);
      });
      on_stop.emplace(stop, Canceller{runtime->waiter_.get(), id});
      if (pending.fetch_sub(1) == 1) runtime->Schedule(h);
    }
    WaitResult await_resume() {
      on_stop.reset();
      return result;
    }
  };

  template <typename T, typename F>
  struct BlockingAwaiter {
    Runtime* rt;
    F fn;
    JoinResult<T> result;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      Runtime* runtime = rt;
      JoinResult<T>* out = &result;
      // The pool keeps jobs as std::function, which copies: the closure itself may be move-only.
      auto job = [runtime, h, out, f = std::make_shared<F>(std::move(fn))]() {
        try {
          out->value.emplace((*f)());
        } catch (const std::exception& e) {
          out->failure = e.what();
        } catch (...) {
          out->failure = "unknown exception";
        }
        runtime->Schedule(h);
      };
      runtime->pool_->Submit(std::move(job), [runtime, h, out](const std::string& why) {
        out->failure = why;
        runtime->Schedule(h);
      });
    }
    JoinResult<T> await_resume() { return std::move(result); }
  };

  void WorkerLoop();

  std::shared_ptr<Clock> clock_;
  std::unique_ptr<HandleWaiter> waiter_;
  std::unique_ptr<BlockingPool> pool_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::coroutine_handle<>> queue_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

// A periodic timer: the first tick completes at once, then one every period counted from the
// start. kBurst: ticks missed during an overrun complete one after another when awaited, then
// the timer is back on its multiples of the period. kSkip: after an overrun the one overdue tick
// completes when awaited and the next falls on the next multiple of the period from the start (missed ticks are dropped, never delivered in a
// burst). kDelay: after an overrun the next tick is one period after the late one was taken.
enum class MissedTicks { kSkip, kDelay, kBurst };

class PeriodicTimer {
 public:
  PeriodicTimer(Runtime& rt, Clock::Duration period, MissedTicks mode = MissedTicks::kSkip);
  Task<void> Tick();
  Clock::TimePoint NextDue() const { return next_; }

 private:
  Runtime& rt_;
  Clock::Duration period_;
  MissedTicks mode_;
  Clock::TimePoint start_;
  Clock::TimePoint next_;
};

}  // namespace keelstone::ui
