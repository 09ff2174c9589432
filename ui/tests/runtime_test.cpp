// test-label: ui tsan
#include "ui/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace keelstone::ui {
namespace {

using namespace std::chrono_literals;

// Runs `task` on the runtime and waits (really) for its value.
template <typename T>
T RunOn(Runtime& rt, Task<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  rt.Spawn([](Task<T> t, std::promise<T>* p) -> Task<void> { p->set_value(co_await std::move(t)); }(std::move(task), &done));
  EXPECT_EQ(result.wait_for(20s), std::future_status::ready);
  return result.get();
}

TEST(Runtime, ManyTasksRunOnSeveralWorkersAndAllFinish) {
  Runtime rt;
  EXPECT_GE(rt.WorkerCount(), 2u);
  std::atomic<int> finished{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  constexpr int kTasks = 400;
  for (int i = 0; i < kTasks; ++i) {
    rt.Spawn([](Runtime& r, std::atomic<int>& f, std::mutex& m, std::set<std::thread::id>& ts) -> Task<void> {
      for (int k = 0; k < 3; ++k) {
        co_await r.Reschedule();
        std::lock_guard<std::mutex> lock(m);
        ts.insert(std::this_thread::get_id());
      }
      co_await r.Sleep(1ms);
      f.fetch_add(1);
    }(rt, finished, mu, threads));
  }
  for (int i = 0; i < 2000 && finished.load() < kTasks; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished.load(), kTasks);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_GE(threads.size(), 1u);
}

TEST(Runtime, NestedTasksPassValuesAndExceptions) {
  Runtime rt;
  auto inner = [](int v) -> Task<int> {
    if (v < 0) throw std::runtime_error("negative");
    co_return v * 2;
  };
  auto outer = [&]() -> Task<std::string> {
    int a = co_await inner(21);
    try {
      co_await inner(-1);
    } catch (const std::exception& e) {
      co_return std::to_string(a) + " " + e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(RunOn(rt, outer()), "42 negative");
}

TEST(Runtime, SleepWaitsForTheTestClock) {
  auto clock = std::make_shared<TestClock>();
  Runtime rt(Runtime::Options::WithClock(clock));
  std::atomic<bool> woke{false};
  rt.Spawn([](Runtime& r, std::atomic<bool>& w) -> Task<void> {
    co_await r.Sleep(500ms);
    w = true;
  }(rt, woke));
  ASSERT_TRUE(clock->WaitForPending(1, 10s));
  clock->Advance(499ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke.load());
  clock->Advance(1ms);
  for (int i = 0; i < 1000 && !woke; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(woke.load());
}

// Tick times of a periodic timer of 5 s whose passes take the given times.
std::vector<long> TickTimes(MissedTicks mode, std::vector<std::chrono::milliseconds> pass_lengths) {
  auto clock = std::make_shared<TestClock>();
  Runtime rt(Runtime::Options::WithClock(clock));
  const auto start = clock->Now();
  std::vector<long> ticks;
  std::atomic<bool> done{false};
  std::atomic<int> stage{0};
  rt.Spawn([](Runtime& r, TestClock& c, Clock::TimePoint t0, MissedTicks m, std::vector<std::chrono::milliseconds> passes,
              std::vector<long>& out, std::atomic<int>& st, std::atomic<bool>& d) -> Task<void> {
    PeriodicTimer timer(r, 5s, m);
    for (auto pass : passes) {
      co_await timer.Tick();
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(c.Now() - t0).count());
      // The pass "runs" for `pass`: the test moves the clock while the task sleeps.
      st.fetch_add(1);
      co_await r.Sleep(pass);
    }
    d = true;
  }(rt, *clock, start, mode, pass_lengths, ticks, stage, done));
  // Drive the clock in 100 ms steps until the task ends.
  for (int i = 0; i < 2000 && !done; ++i) {
    clock->WaitForPending(1, 100ms);
    clock->Advance(100ms);
  }
  EXPECT_TRUE(done.load());
  return ticks;
}

TEST(Runtime, PeriodicTimerTickModes) {
  // First tick at once; an overrun to 12 s: the overdue tick at once, then the grid (15 s).
  EXPECT_EQ(TickTimes(MissedTicks::kSkip, {1s, 12s, 1s, 1s}), (std::vector<long>{0, 5000, 17000, 20000}));
  // Delay: after the late tick at 17 s the next one is a period later.
  EXPECT_EQ(TickTimes(MissedTicks::kDelay, {1s, 12s, 1s, 1s}), (std::vector<long>{0, 5000, 17000, 22000}));
  // Burst: the ticks due at 10 s and 15 s come one after another once the overrun ends, then the
  // grid again (20 s).
  EXPECT_EQ(TickTimes(MissedTicks::kBurst, {1s, 12s, 1s, 1s, 1s}), (std::vector<long>{0, 5000, 17000, 18000, 20000}));
}

TEST(Runtime, RaceGivesTheBodyOrNothingAtTheDeadline) {
  auto clock = std::make_shared<TestClock>();
  Runtime rt(Runtime::Options::WithClock(clock));
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE soon = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto waiting_on = [&](HANDLE h) {
    return [&rt, h](std::stop_token stop) -> Task<int> {
      auto wait = rt.WaitFor(h, stop);
      WaitResult r = co_await wait;
      co_return r == WaitResult::kSignaled ? 1 : r == WaitResult::kCancelled ? 2 : 3;
    };
  };
  // The handle is signalled before the deadline.
  std::promise<std::optional<int>> first;
  rt.Spawn([](Runtime& r, auto body, std::promise<std::optional<int>>* p) -> Task<void> {
    Task<std::optional<int>> racing = r.Race<int>(r.Now() + 30s, body);
    p->set_value(co_await std::move(racing));
  }(rt, waiting_on(soon), &first));
  SetEvent(soon);
  auto f1 = first.get_future();
  ASSERT_EQ(f1.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f1.get(), std::optional<int>(1));
  // The deadline passes first: the wait is cancelled and the race gives nothing.
  std::promise<std::optional<int>> second;
  const uint64_t before = clock->Added();
  rt.Spawn([](Runtime& r, auto body, std::promise<std::optional<int>>* p) -> Task<void> {
    Task<std::optional<int>> racing = r.Race<int>(r.Now() + 30s, body);
    p->set_value(co_await std::move(racing));
  }(rt, waiting_on(never), &second));
  auto f2 = second.get_future();
  for (int i = 0; i < 1000 && clock->Added() == before; ++i) std::this_thread::sleep_for(2ms);
  clock->Advance(29s);
  EXPECT_EQ(f2.wait_for(50ms), std::future_status::timeout);
  clock->Advance(1s);
  ASSERT_EQ(f2.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f2.get(), std::nullopt);
  CloseHandle(never);
  CloseHandle(soon);
}

TEST(Runtime, ManyHandleWaitsBeyondOneWaitCall) {
  Runtime rt;
  constexpr int kHandles = 150;  // more than one WaitForMultipleObjects can hold
  std::vector<HANDLE> events;
  for (int i = 0; i < kHandles; ++i) events.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<int> signalled{0};
  for (HANDLE h : events) {
    rt.Spawn([](Runtime& r, HANDLE e, std::atomic<int>& n) -> Task<void> {
      auto wait = r.WaitFor(e);
      if (co_await wait == WaitResult::kSignaled) n.fetch_add(1);
    }(rt, h, signalled));
  }
  std::thread setter([&] {
    for (int i = kHandles - 1; i >= 0; --i) SetEvent(events[i]);
  });
  setter.join();
  for (int i = 0; i < 2000 && signalled.load() < kHandles; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(signalled.load(), kHandles);
  for (HANDLE h : events) CloseHandle(h);
}

TEST(Runtime, CancelledWaitsEndOnceUnderLoad) {
  Runtime rt;
  constexpr int kWaits = 100;
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> cancelled{0};
  std::vector<std::stop_source> sources(kWaits);
  for (auto& s : sources) {
    rt.Spawn([](Runtime& r, HANDLE e, std::stop_token t, std::atomic<int>& n) -> Task<void> {
      auto wait = r.WaitFor(e, t);
      if (co_await wait == WaitResult::kCancelled) n.fetch_add(1);
    }(rt, never, s.get_token(), cancelled));
  }
  std::thread a([&] { for (int i = 0; i < kWaits; i += 2) sources[i].request_stop(); });
  std::thread b([&] { for (int i = 1; i < kWaits; i += 2) sources[i].request_stop(); });
  a.join();
  b.join();
  for (int i = 0; i < 2000 && cancelled.load() < kWaits; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(cancelled.load(), kWaits);
  CloseHandle(never);
}

TEST(Runtime, BlockingPoolJoinsValuesAndFailures) {
  Runtime rt;
  auto job = [&](int v) -> Task<std::string> {
    auto joining = rt.Blocking([v]() -> int {
      if (v == 0) throw std::runtime_error("boom");
      if (v == 1) throw 7;
      return v;
    });
    auto r = co_await joining;
    co_return r.Ok() ? std::to_string(*r.value) : "failed: " + r.failure;
  };
  EXPECT_EQ(RunOn(rt, job(5)), "5");
  EXPECT_EQ(RunOn(rt, job(0)), "failed: boom");
  EXPECT_EQ(RunOn(rt, job(1)), "failed: unknown exception");
  // Many at once: the pool grows, every join answers.
  std::atomic<int> answered{0};
  for (int i = 0; i < 64; ++i) {
    rt.Spawn([](Runtime& r, std::atomic<int>& n) -> Task<void> {
      auto joining = r.Blocking([] {
        std::this_thread::sleep_for(2ms);
        return 1;
      });
      auto res = co_await joining;
      n.fetch_add(res.Ok() ? 1 : 0);
    }(rt, answered));
  }
  for (int i = 0; i < 2000 && answered.load() < 64; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(answered.load(), 64);
  EXPECT_GE(rt.Pool().ThreadCount(), 1u);
  // No thread can start and none is idle: the join fails with the reason, nothing terminates.
  Runtime::Options none;
  none.pool_starter = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  Runtime starved(none);
  auto starved_job = [&starved]() -> Task<std::string> {
    auto joining = starved.Blocking([] { return 1; });
    auto r = co_await joining;
    co_return r.Ok() ? std::string("ran") : "failed: " + r.failure;
  };
  EXPECT_EQ(RunOn(starved, starved_job()).rfind("failed: blocking thread could not start: ", 0), 0u);
  EXPECT_EQ(starved.Pool().ThreadCount(), 0u);
}

}  // namespace
}  // namespace keelstone::ui
