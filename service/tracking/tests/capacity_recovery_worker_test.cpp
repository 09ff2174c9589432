// test-label: service tsan
// The capacity-recovery worker on an injected steady clock with scripted drivers: the pass
// schedule of an episode, when an episode ends or gives up, the dead keys, the replay counters,
// and the worker thread's start and stop roads.
#include "service/tracking/capacity_recovery_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/host/service_thread.h"

namespace keelstone::windows {
namespace {

// The injected clock counts nanoseconds.
constexpr int64_t kSecond = 1'000'000'000LL;

// A latched row that is its own root, with reason 3; `valid` 0 makes a row that the replay skips.
RefusalLatchRow Row(uint64_t pid, uint64_t create_time, uint8_t valid = 1) {
  RefusalLatchRow row{};
  row.pid = pid;
  row.create_time = create_time;
  row.root_pid = pid;
  row.root_create_time = create_time;
  row.reason = 3;
  row.valid = valid;
  return row;
}

// Drivers and a sweep that answer as the test says; every call is recorded.
struct Script {
  // Guards every field below, because in the thread tests the callbacks run on the worker's
  // thread; `sweeps` is atomic so it can be polled without the lock.
  std::mutex mutex;
  PolicyGenerationSet generations;
  std::map<DriverId, std::vector<RefusalLatchRow>> latch;
  std::map<DriverId, int> latch_status;
  std::map<DriverId, uint32_t> send_status;
  // Per driver: how the marks fare (default: all applied).
  std::map<DriverId, std::function<ScopeMarkCounters(const std::vector<ScopeMark>&)>> answer;
  bool with_sweep = true;
  BackfillResult sweep;
  std::function<void()> during_sweep;
  std::vector<std::pair<DriverId, std::vector<ScopeMark>>> sent;
  std::vector<std::string> lines;
  std::atomic<int> sweeps{0};

  CapacityRecoveryWorker::Callbacks Callbacks() {
    CapacityRecoveryWorker::Callbacks callbacks;
    callbacks.read_latch = [this](DriverId driver, std::vector<RefusalLatchRow>* rows) {
      std::lock_guard<std::mutex> lock(mutex);
      // A nonzero status is returned without touching `rows`, so the worker sees a failed latch
      // read.
      if (latch_status.count(driver) && latch_status[driver] != 0) return latch_status[driver];
      *rows = latch[driver];
      return 0;
    };
    callbacks.send_marks = [this](DriverId driver, const std::vector<ScopeMark>& marks, ScopeMarkCounters* counters) {
      std::lock_guard<std::mutex> lock(mutex);
      sent.emplace_back(driver, marks);
      if (answer.count(driver)) {
        *counters = answer[driver](marks);
      } else {
        *counters = {};
        counters->applied = static_cast<uint32_t>(marks.size());
      }
      return send_status.count(driver) ? send_status[driver] : 0u;
    };
    callbacks.read_generations = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      return generations;
    };
    // Leaving `with_sweep` false leaves run_sweep empty. `during_sweep` runs before the lock is
    // taken, so it can call Trigger or Stop on the worker without deadlocking on this mutex.
    if (with_sweep) {
      callbacks.run_sweep = [this](const PolicyGenerationSet&) {
        ++sweeps;
        if (during_sweep) during_sweep();
        std::lock_guard<std::mutex> lock(mutex);
        return sweep;
      };
    }
    callbacks.emit_line = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(line);
    };
    return callbacks;
  }
};

// Every replayed mark refused for capacity.
ScopeMarkCounters AllRefused(const std::vector<ScopeMark>& marks) {
  ScopeMarkCounters c{};
  c.refused = static_cast<uint32_t>(marks.size());
  return c;
}

// Every mark rejected_token, which the worker takes as the process being gone.
ScopeMarkCounters AllGone(const std::vector<ScopeMark>& marks) {
  ScopeMarkCounters c{};
  c.rejected_token = static_cast<uint32_t>(marks.size());
  return c;
}

class CapacityRecoveryTest : public ::testing::Test {
 protected:
  // The worker reads now_, so a test moves time just by storing to it.
  CapacityRecoveryWorker::ClockFn Clock() {
    return [this] { return now_.load(); };
  }
  // Steps the clock one second at a time up to `until`, running the worker at each step; the
  // times (in seconds since the start) at which a pass ran.
  std::vector<int64_t> RunUntil(CapacityRecoveryWorker& worker, int64_t until_seconds) {
    std::vector<int64_t> at;
    // Starts from the current whole second. RunOnce is repeated until it returns false, so more
    // than one pass due at the same instant is each recorded.
    for (int64_t s = now_.load() / kSecond; s <= until_seconds; ++s) {
      now_.store(s * kSecond);
      while (worker.RunOnce()) at.push_back(s);
    }
    return at;
  }
  // Atomic because the worker thread reads the clock while the test thread writes it.
  std::atomic<int64_t> now_{0};
};

TEST_F(CapacityRecoveryTest, PassesFollowTheBackoff) {
  Script script;
  script.generations[DriverId::exec] = 1;
  script.latch[DriverId::exec] = {Row(500, 5000)};
  script.answer[DriverId::exec] = AllRefused;
  CapacityRecoveryWorker worker(script.Callbacks(), Clock());
  EXPECT_FALSE(worker.RunOnce()) << "idle";
  EXPECT_FALSE(worker.IsActive());
  worker.Trigger();
  EXPECT_TRUE(worker.IsActive());
  // Passes at 0, 5, 20, 80, 140 s: gaps of 5, 15, then 60 s.
  EXPECT_EQ(RunUntil(worker, 150), (std::vector<int64_t>{0, 5, 20, 80, 140}));
  // A trigger during an episode moves nothing.
  worker.Trigger();
  EXPECT_EQ(RunUntil(worker, 210), (std::vector<int64_t>{200}));
  EXPECT_TRUE(worker.IsActive());
}

TEST_F(CapacityRecoveryTest, OneCompletePassEndsTheEpisode) {
  Script script;
  script.generations[DriverId::fs] = 9;
  CapacityRecoveryWorker worker(script.Callbacks(), Clock());
  // A start time other than zero; a pass runs at once after Trigger.
  now_ = 42 * kSecond;
  worker.Trigger();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(worker.RunOnce());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(worker.IsActive());
  // fs alone, with no latch rows and a default sweep, completes on the first pass; the summary
  // goes to stderr and no JSON line is emitted.
  EXPECT_EQ(err,
            "orchestrator: applist capacity recovery completed after 1 pass(es) \xE2\x80\x94 latch=0 marks=0 applied=0 "
            "already=0 refused=0 alloc_failed=0 rejected_token=0 rejected_generation=0 dead_dropped=0 latch_errors=0 "
            "send_errors=0 drivers_usable=1\n");
  EXPECT_TRUE(script.lines.empty());
  EXPECT_EQ(script.sweeps.load(), 1);
  // The episode has ended, so there is nothing left to run.
  EXPECT_FALSE(worker.RunOnce());
}

TEST_F(CapacityRecoveryTest, ATriggerDuringACompletePassKeepsTheEpisode) {
  Script script;
  script.generations[DriverId::exec] = 1;
  CapacityRecoveryWorker worker(script.Callbacks(), Clock());
  // The trigger comes during the first pass's sweep, so that pass completes but the episode goes
  // on.
  script.during_sweep = [&] {
    if (script.sweeps.load() == 1) worker.Trigger();
  };
  worker.Trigger();
  EXPECT_EQ(RunUntil(worker, 4), (std::vector<int64_t>{0}));
  EXPECT_TRUE(worker.IsActive());
  // The second pass comes 5 s after the start, as in the backoff, and completes the episode.
  EXPECT_EQ(RunUntil(worker, 30), (std::vector<int64_t>{5}));
  EXPECT_FALSE(worker.IsActive()) << "the second pass completed without a new refusal";
}

TEST_F(CapacityRecoveryTest, IncompletePasses) {
  // Each of these keeps the episode going.
  struct Case {
    const char* name;
    std::function<void(Script&)> setup;
  };
  const Case cases[] = {
      {"no driver with a generation", [](Script&) {}},
      {"a latched row", [](Script& s) { s.generations[DriverId::net] = 1; s.latch[DriverId::net] = {Row(1, 2)}; }},
      {"a latch read failure",
       [](Script& s) { s.generations[DriverId::net] = 1; s.latch_status[DriverId::net] = 13; }},
      {"a failed send",
       [](Script& s) {
         s.generations[DriverId::exec] = 1;
         s.latch[DriverId::exec] = {Row(1, 2)};
         s.send_status[DriverId::exec] = 6;
       }},
      {"the sweep refused for capacity",
       [](Script& s) { s.generations[DriverId::exec] = 1; s.sweep.refused_capacity = 2; }},
      {"the sweep could not allocate", [](Script& s) { s.generations[DriverId::exec] = 1; s.sweep.alloc_failed = 1; }},
      {"the sweep's send failed", [](Script& s) { s.generations[DriverId::exec] = 1; s.sweep.send_status[2] = 31; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    c.setup(script);
    now_ = 0;
    CapacityRecoveryWorker worker(script.Callbacks(), Clock());
    worker.Trigger();
    EXPECT_TRUE(worker.RunOnce());
    EXPECT_TRUE(worker.IsActive());
  }
  // Callbacks missing: a send error, never complete.
  CapacityRecoveryWorker bare(CapacityRecoveryWorker::Callbacks{}, Clock());
  CapacitySweepResult expected;
  expected.send_errors = 1;
  // With every callback empty, one pass counts one send error and nothing else.
  EXPECT_EQ(bare.SweepOnce(), expected);
}

TEST_F(CapacityRecoveryTest, GivesUpAfterThirtyMinutes) {
  Script script;
  script.generations[DriverId::exec] = 3;
  script.generations[DriverId::net] = 3;
  script.latch[DriverId::exec] = {Row(700, 7000), Row(701, 7010)};
  script.answer[DriverId::exec] = [](const std::vector<ScopeMark>& marks) {
    ScopeMarkCounters c{};
    c.refused = static_cast<uint32_t>(marks.size()) - 1;
    c.alloc_failed = 1;
    return c;
  };
  script.sweep.marks_sent = 4;
  script.sweep.applied = 3;
  script.sweep.already_member = 1;
  CapacityRecoveryWorker worker(script.Callbacks(), Clock());
  now_ = 1000 * kSecond;
  worker.Trigger();
  testing::internal::CaptureStderr();
  const std::vector<int64_t> passes = RunUntil(worker, 1000 + 1900);
  const std::string err = testing::internal::GetCapturedStderr();
  // 0, 5, 20, then every 60 s; the pass at 1820 s is the first to end 30 minutes after the start.
  ASSERT_EQ(passes.size(), 33u);
  // 1820 = 20 + 30 × 60, so there are 3 early passes plus 30 passes a minute apart: 33 in all.
  EXPECT_EQ(passes.back(), 1000 + 1820);
  EXPECT_FALSE(worker.IsActive());
  EXPECT_EQ(worker.GaveUpCount(), 1u);
  // The figures are one pass's: 2 latched rows; 2 replayed plus 4 swept marks make 6; the replay
  // is 1 refused and 1 alloc_failed, so the 3 applied and 1 already come from the sweep.
  EXPECT_EQ(err,
            "orchestrator: applist capacity recovery GAVE UP after 33 pass(es) \xE2\x80\x94 latch=2 marks=6 applied=3 "
            "already=1 refused=1 alloc_failed=1 rejected_token=0 rejected_generation=0 dead_dropped=0 latch_errors=0 "
            "send_errors=0 drivers_usable=2\n"
            "orchestrator: applist capacity recovery gave up after 30 minutes of continuous refusal \xE2\x80\x94 refused "
            "processes stay UNSCOPED until capacity frees and a new refusal, policy reload, or daemon restart re-runs "
            "recovery\n");
  ASSERT_EQ(script.lines.size(), 1u);
  EXPECT_EQ(script.lines[0],
            "{\"evt\":\"applist_capacity_recovery_gave_up\",\"passes\":33,\"minutes\":30,\"latch_entries\":2,"
            "\"refused_capacity\":1,\"alloc_failed\":1,\"applied\":3,\"drivers_usable\":2}");

  // A new refusal starts a fresh episode: a pass at once, zero passes counted before it.
  worker.Trigger();
  EXPECT_TRUE(worker.IsActive());
  testing::internal::CaptureStderr();
  EXPECT_TRUE(worker.RunOnce());
  testing::internal::GetCapturedStderr();
  const int64_t restart = now_.load() / kSecond;
  // After the fresh episode's first pass, the next comes 5 s later, as at the start of any
  // episode.
  EXPECT_EQ(RunUntil(worker, restart + 6), (std::vector<int64_t>{restart + 5}));
}

TEST_F(CapacityRecoveryTest, GoneProcessesBecomeDeadKeysForTheEpisode) {
  Script script;
  script.generations[DriverId::exec] = 1;
  script.generations[DriverId::fs] = 1;
  script.generations[DriverId::net] = 1;
  // exec: both latched processes gone; fs: the same two plus a refused one, answers mixed.
  script.latch[DriverId::exec] = {Row(10, 100), Row(11, 110), Row(99, 990, 0)};
  // Row 99 has valid 0 and is skipped; the latched rows 10 and 11 are shared with fs.
  script.latch[DriverId::fs] = {Row(10, 100), Row(11, 110), Row(12, 120)};
  script.answer[DriverId::exec] = AllGone;
  script.answer[DriverId::fs] = [](const std::vector<ScopeMark>& marks) {
    ScopeMarkCounters c{};
    c.rejected_token = static_cast<uint32_t>(marks.size()) - 1;
    c.refused = 1;
    return c;
  };
  CapacityRecoveryWorker worker(script.Callbacks(), Clock());
  worker.Trigger();
  CapacitySweepResult first = worker.SweepOnce();
  EXPECT_EQ(first.drivers_usable, 3u);
  // exec's two gone processes are dead before fs's latch is read: fs replays only 12. The row
  // without the valid byte is skipped.
  EXPECT_EQ(first.latch_entries, 3u);
  EXPECT_EQ(first.dead_dropped, 1u);
  EXPECT_EQ(first.marks, 3u);
  EXPECT_EQ(first.rejected_token, 2u);
  EXPECT_EQ(first.refused, 1u);
  ASSERT_EQ(script.sent.size(), 2u);
  EXPECT_EQ(script.sent[0].second.size(), 2u);
  EXPECT_EQ(script.sent[0].second[0].policy_generation, 1u);
  EXPECT_EQ(script.sent[1].first, DriverId::fs);
  ASSERT_EQ(script.sent[1].second.size(), 1u);
  EXPECT_EQ(script.sent[1].second[0].pid, 12u);

  // A driver whose replay was only partly gone adds no dead keys: 12 is replayed again.
  script.sent.clear();
  CapacitySweepResult second = worker.SweepOnce();
  EXPECT_EQ(second.latch_entries, 1u);
  ASSERT_EQ(script.sent.size(), 1u);
  EXPECT_EQ(script.sent[0].first, DriverId::fs);
  ASSERT_EQ(script.sent[0].second.size(), 1u);
  EXPECT_EQ(script.sent[0].second[0].pid, 12u);
  EXPECT_EQ(second.rejected_token, 0u);

  // The episode ends (latches empty); the next episode forgets the dead keys.
  script.latch.clear();
  testing::internal::CaptureStderr();
  // Empty latches and a default sweep make this pass complete, which ends the episode.
  EXPECT_TRUE(worker.RunOnce());
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(worker.IsActive());
  script.latch[DriverId::exec] = {Row(10, 100)};
  script.answer[DriverId::exec] = AllRefused;
  worker.Trigger();
  // 10 was dead in the last episode but is read again in this one.
  EXPECT_EQ(worker.SweepOnce().latch_entries, 1u);
}

TEST_F(CapacityRecoveryTest, LatchReplayCounters) {
  Script script;
  script.generations[DriverId::exec] = 2;
  script.generations[DriverId::net] = 2;
  script.latch[DriverId::exec] = {Row(1, 10), Row(2, 20), Row(3, 30), Row(4, 40)};
  script.latch[DriverId::net] = {Row(5, 50)};
  script.answer[DriverId::exec] = [](const std::vector<ScopeMark>&) {
    // Each exec answer covers all four marks. Over two passes, `refused` in the replay counters is
    // 4: each answer's 1 refused plus 1 alloc_failed, doubled.
    return ScopeMarkCounters{1, 0, 1, 1, 0, 1};  // applied, rejected_token, rejected_generation, refused, already, alloc
  };
  script.answer[DriverId::net] = [](const std::vector<ScopeMark>&) { return ScopeMarkCounters{0, 0, 0, 0, 1, 0}; };
  // The sweep's own counts go to the pass, not to the replay counters.
  script.sweep.applied = 50;
  CapacityRecoveryWorker worker(script.Callbacks(), Clock());
  worker.Trigger();
  const CapacitySweepResult pass = worker.SweepOnce();
  // 50 from the sweep plus exec's one replayed mark applied; net's answer applied none.
  EXPECT_EQ(pass.applied, 51u);
  worker.SweepOnce();
  using C = CapacityRecoveryWorker::LatchReplayCounters;
  EXPECT_EQ(worker.LatchReplay(DriverId::exec), (C{8, 2, 4, 0, 2}));
  EXPECT_EQ(worker.LatchReplay(DriverId::fs), (C{}));
  EXPECT_EQ(worker.LatchReplay(DriverId::net), (C{2, 0, 0, 2, 0}));
  // The JSON names net "netfilter"; fs appears with zeros even though it had no generation.
  EXPECT_EQ(worker.LatchReplayJson(),
            "{\"exec\":{\"attempted\":8,\"applied\":2,\"refused\":4,\"already_member\":0,\"rejected_generation\":2},"
            "\"fs\":{\"attempted\":0,\"applied\":0,\"refused\":0,\"already_member\":0,\"rejected_generation\":0},"
            "\"netfilter\":{\"attempted\":2,\"applied\":0,\"refused\":0,\"already_member\":2,\"rejected_generation\":0}}");
}

template <typename Predicate>
bool WaitFor(Predicate predicate) {
  // Polls every 5 ms for up to 20 s, then checks once more after the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return predicate();
}

TEST_F(CapacityRecoveryTest, TheThreadRunsTriggeredEpisodes) {
  Script script;
  script.generations[DriverId::exec] = 1;
  script.latch[DriverId::exec] = {Row(1, 10)};
  script.answer[DriverId::exec] = AllRefused;
  CapacityRecoveryWorker worker(script.Callbacks(), Clock());
  worker.Start();
  worker.Start();  // once only
  testing::internal::CaptureStderr();
  worker.Trigger();
  EXPECT_TRUE(WaitFor([&] { return script.sweeps.load() == 1; }));
  // The second pass waits for the clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(script.sweeps.load(), 1);
  {
    std::lock_guard<std::mutex> lock(script.mutex);
    script.latch.clear();
  }
  // With the latch now empty, advancing 5 s lets the second pass run and complete the episode.
  now_ += 5 * kSecond;
  EXPECT_TRUE(WaitFor([&] { return !worker.IsActive(); }));
  EXPECT_EQ(script.sweeps.load(), 2);
  EXPECT_TRUE(worker.Stop());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("completed after 2 pass(es)"), std::string::npos);
  // Stopped: a trigger leaves the episode waiting for a thread.
  worker.Trigger();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(script.sweeps.load(), 2);
}

TEST_F(CapacityRecoveryTest, StopFromTheWorkerThreadIsRefused) {
  Script script;
  script.generations[DriverId::exec] = 1;
  CapacityRecoveryWorker* self = nullptr;
  std::atomic<int> stop_answer{-1};
  // Runs on the worker's thread inside a pass; `self` is set before Start, so it is never null
  // here.
  script.during_sweep = [&] { stop_answer = self->Stop() ? 1 : 0; };
  CapacityRecoveryWorker worker(script.Callbacks(), Clock());
  self = &worker;
  worker.Start();
  testing::internal::CaptureStderr();
  worker.Trigger();
  EXPECT_TRUE(WaitFor([&] { return stop_answer.load() != -1; }));
  EXPECT_EQ(stop_answer.load(), 0);
  // The thread ends on its own after that pass; Stop from here joins it.
  EXPECT_TRUE(WaitFor([&] { return !worker.IsActive(); }));
  // From the test thread, Stop joins the thread that ended by itself.
  EXPECT_TRUE(worker.Stop());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Stop called from its own thread refused"), std::string::npos) << err;
  // Started again, the new thread is another thread: Stop from here still joins.
  worker.Start();
  EXPECT_TRUE(worker.Stop());
}

TEST_F(CapacityRecoveryTest, AThreadThatCannotStartLeavesTheWorkerIdle) {
  Script script;
  script.generations[DriverId::exec] = 1;
  CapacityRecoveryWorker worker(script.Callbacks(), Clock());
  // Makes the next service-thread start fail, so Start has no thread to run.
  FailNextServiceThreadStarts(1);
  testing::internal::CaptureStderr();
  worker.Start();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("orchestrator: applist capacity recovery worker could not start its thread"), std::string::npos)
      << err;
  worker.Trigger();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(script.sweeps.load(), 0);
  // Stop still reports true although no thread is running.
  EXPECT_TRUE(worker.Stop());
  // A later Start tries again.
  worker.Start();
  testing::internal::CaptureStderr();
  // The new thread runs the episode triggered while there was no thread; with an empty latch it
  // completes in one pass.
  EXPECT_TRUE(WaitFor([&] { return !worker.IsActive(); }));
  worker.Stop();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(script.sweeps.load(), 1);
}

}  // namespace
}  // namespace keelstone::windows
