// test-label: service tsan
#include "service/rulelib/rule_library_job_worker.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace keelstone::rule_library {
namespace {

using namespace std::chrono_literals;

// Three distinct 16-character ids that are valid request ids; their content matters only in being
// different from one another.
constexpr char kA[] = "aaaaaaaaaaaaaaaa";
constexpr char kB[] = "bbbbbbbbbbbbbbbb";
constexpr char kC[] = "cccccccccccccccc";

// Waits for a condition with a generous limit; never a statement about speed.
bool WaitFor(const std::function<bool()>& condition) {
  // Polls every millisecond and returns false only once the limit has passed with the condition
  // still false, so callers can ASSERT on the result instead of hanging.
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Collects the outcomes the worker reports.
class Outcomes {
 public:
  // The callback captures this, so the Outcomes object must outlive every report; the tests
  // declare it before the worker, so the worker is destroyed first. The lock orders pushes from
  // the worker thread against reads from the test thread.
  RuleLibraryJobWorker::OnDone Callback() {
    return [this](const ResultEntry& entry) {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.push_back(entry);
    };
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }
  // Uses at(), so an index past the count throws instead of reading out of range; callers wait
  // with WaitForCount first.
  ResultEntry At(size_t i) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.at(i);
  }
  bool WaitForCount(size_t n) const {
    return WaitFor([&] { return Count() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ResultEntry> entries_;
};

// A job that runs until the test releases it (or the worker asks it to stop).
class HeldJob {
 public:
  // The job marks itself running, spins until Release or the worker's stop flag, records which one
  // it saw and returns an ok outcome carrying reason. It captures this, so the HeldJob must
  // outlive the job.
  RuleLibraryJobWorker::Job Make(const std::string& reason = "done") {
    return [this, reason](const std::atomic<bool>& stop) {
      running_ = true;
      while (!released_ && !stop) std::this_thread::sleep_for(1ms);
      // Read after the loop, this is true when the loop ended because stop was set, which is how
      // StopWhileRunning shows that the flag reached the job.
      saw_stop_ = stop.load();
      ResultEntry outcome;
      outcome.ok = true;
      outcome.reason = reason;
      return outcome;
    };
  }
  void Release() { released_ = true; }
  bool WaitRunning() const {
    return WaitFor([&] { return running_.load(); });
  }
  bool SawStop() const { return saw_stop_; }

 private:
  std::atomic<bool> running_{false};
  std::atomic<bool> released_{false};
  std::atomic<bool> saw_stop_{false};
};

// A job or callback that must never run.
RuleLibraryJobWorker::Job Forbidden(std::atomic<int>& runs) {
  // Captures runs by reference and counts any call; each test ends by expecting zero, which shows
  // that a refused request never reaches its job or callback.
  return [&runs](const std::atomic<bool>&) {
    ++runs;
    return ResultEntry{};
  };
}
RuleLibraryJobWorker::OnDone ForbiddenCallback(std::atomic<int>& runs) {
  return [&runs](const ResultEntry&) { ++runs; };
}

// One job held in the slot drives every Submit answer: busy for another id, duplicate_request for
// the same id, accepted once idle and shutting_down after Stop.
TEST(RuleLibraryJobWorkerTest, AnswersEveryStatusAroundOneHeldJob) {
  Outcomes outcomes;
  HeldJob held;
  std::atomic<int> forbidden{0};
  // With a null lookup no id is known beforehand, so the duplicate answer below comes from the
  // running job alone.
  RuleLibraryJobWorker worker(nullptr);
  EXPECT_FALSE(worker.IsBusy());
  ASSERT_EQ(worker.Submit(kA, "fetch", held.Make(), outcomes.Callback()), JobStatus::accepted);
  ASSERT_TRUE(held.WaitRunning());
  EXPECT_TRUE(worker.IsBusy());
  EXPECT_TRUE(worker.IsRunning(kA));
  EXPECT_FALSE(worker.IsRunning(kB));
  EXPECT_EQ(worker.Submit(kB, "add", Forbidden(forbidden), ForbiddenCallback(forbidden)),
            JobStatus::busy);
  // The same id answers duplicate_request rather than busy, so the running id is checked before
  // the slot.
  EXPECT_EQ(worker.Submit(kA, "fetch", Forbidden(forbidden), ForbiddenCallback(forbidden)),
            JobStatus::duplicate_request);

  held.Release();
  ASSERT_TRUE(outcomes.WaitForCount(1));
  // The outcome can be seen before the worker marks itself idle, so the test waits for both.
  ASSERT_TRUE(WaitFor([&] { return !worker.IsBusy(); }));
  EXPECT_FALSE(worker.IsRunning(kA));
  const ResultEntry outcome = outcomes.At(0);
  EXPECT_EQ(outcome.request_id, kA);
  EXPECT_EQ(outcome.action, "fetch");
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.reason, "done");

  // Idle again: the next request is taken.
  ASSERT_EQ(worker.Submit(kB, "add", nullptr, outcomes.Callback()), JobStatus::accepted);
  ASSERT_TRUE(outcomes.WaitForCount(2));
  // A null job is accepted and reported as a failed outcome with this reason rather than being
  // refused at Submit.
  EXPECT_EQ(outcomes.At(1).reason, "internal: no work");
  EXPECT_FALSE(outcomes.At(1).ok);
  EXPECT_EQ(outcomes.At(1).request_id, kB);
  EXPECT_EQ(outcomes.At(1).action, "add");

  worker.Stop();
  EXPECT_EQ(worker.Submit(kC, "remove", Forbidden(forbidden), ForbiddenCallback(forbidden)),
            JobStatus::shutting_down);
  worker.Stop();  // a second Stop is harmless
  EXPECT_EQ(forbidden, 0);
}

TEST(RuleLibraryJobWorkerTest, KnownRequestIsADuplicateAndQueuesNothing) {
  std::vector<std::string> asked;
  std::mutex asked_mutex;
  // The lookup answers whether an id is already known; here only kA is, and each call is recorded
  // in order.
  RuleLibraryJobWorker worker([&](const std::string& id) {
    std::lock_guard<std::mutex> lock(asked_mutex);
    asked.push_back(id);
    return id == kA;
  });
  std::atomic<int> forbidden{0};
  EXPECT_EQ(worker.Submit(kA, "fetch", Forbidden(forbidden), ForbiddenCallback(forbidden)),
            JobStatus::duplicate_request);
  // A known id is refused without queuing anything, so the worker stays idle.
  EXPECT_FALSE(worker.IsBusy());
  Outcomes outcomes;
  EXPECT_EQ(worker.Submit(kB, "fetch", nullptr, outcomes.Callback()), JobStatus::accepted);
  ASSERT_TRUE(outcomes.WaitForCount(1));
  worker.Stop();
  EXPECT_EQ(forbidden, 0);
  std::lock_guard<std::mutex> lock(asked_mutex);
  EXPECT_EQ(asked, (std::vector<std::string>{kA, kB}));
}

TEST(RuleLibraryJobWorkerTest, OutcomeCarriesTheSubmittedIdAndAction) {
  Outcomes outcomes;
  RuleLibraryJobWorker worker(nullptr);
  // The job fills every field, including request_id and action, to show which of them the worker
  // overwrites.
  auto job = [](const std::atomic<bool>&) {
    ResultEntry outcome;
    outcome.request_id = "ffffffffffffffff";
    outcome.action = "other";
    outcome.ok = true;
    outcome.reason = "added 2 groups";
    outcome.at = "set by the job";
    return outcome;
  };
  ASSERT_EQ(worker.Submit(kA, "add", job, outcomes.Callback()), JobStatus::accepted);
  ASSERT_TRUE(outcomes.WaitForCount(1));
  const ResultEntry outcome = outcomes.At(0);
  // The submitted id and action replace the job's own values, while ok, reason and at pass through
  // unchanged.
  EXPECT_EQ(outcome.request_id, kA);
  EXPECT_EQ(outcome.action, "add");
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.reason, "added 2 groups");
  EXPECT_EQ(outcome.at, "set by the job");
}

TEST(RuleLibraryJobWorkerTest, ThreadThatCannotStartLeavesTheWorkerStopped) {
  RuleLibraryJobWorker::Seams seams;
  // The seam makes thread creation fail the way std::thread can when resources run out; the worker
  // still constructs and then refuses every request with shutting_down.
  seams.start_thread = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  auto worker = std::make_unique<RuleLibraryJobWorker>(nullptr, std::move(seams));
  std::atomic<int> forbidden{0};
  EXPECT_EQ(worker->Submit(kA, "fetch", Forbidden(forbidden), ForbiddenCallback(forbidden)),
            JobStatus::shutting_down);
  EXPECT_FALSE(worker->IsBusy());
  worker->Stop();  // joins nothing
  worker.reset();
  EXPECT_EQ(forbidden, 0);
}

TEST(RuleLibraryJobWorkerTest, StopWhileQueuedReportsShuttingDownWithoutRunningTheJob) {
  std::atomic<bool> holding{false};
  RuleLibraryJobWorker::Seams seams;
  // Keeps the job queued until Stop has asked the worker to end.
  seams.before_take = [&](const std::atomic<bool>& stop_requested) {
    holding = true;
    // A timeout here counts as a test failure but still lets the worker carry on, so the test
    // cannot hang.
    EXPECT_TRUE(WaitFor([&] { return stop_requested.load(); }));
  };
  Outcomes outcomes;
  std::atomic<int> runs{0};
  RuleLibraryJobWorker worker(nullptr, std::move(seams));
  ASSERT_EQ(worker.Submit(kA, "remove", Forbidden(runs), outcomes.Callback()),
            JobStatus::accepted);
  ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
  // A queued request counts as running for duplicates and IsRunning and occupies the slot for
  // busy; the null job and callback are never touched because both requests are refused.
  EXPECT_EQ(worker.Submit(kA, "remove", nullptr, nullptr), JobStatus::duplicate_request);
  EXPECT_EQ(worker.Submit(kB, "remove", nullptr, nullptr), JobStatus::busy);
  EXPECT_TRUE(worker.IsRunning(kA));

  worker.Stop();
  EXPECT_EQ(runs, 0);
  // No wait is needed, because Stop returns only after the queued request has been reported.
  ASSERT_EQ(outcomes.Count(), 1u);
  const ResultEntry outcome = outcomes.At(0);
  EXPECT_FALSE(outcome.ok);
  // The queued job never runs; the worker reports it itself with reason shutting_down and the
  // submitted id and action.
  EXPECT_EQ(outcome.reason, "shutting_down");
  EXPECT_EQ(outcome.request_id, kA);
  EXPECT_EQ(outcome.action, "remove");
}

TEST(RuleLibraryJobWorkerTest, StopWhileRunningLetsTheJobFinishAndReport) {
  Outcomes outcomes;
  HeldJob held;
  RuleLibraryJobWorker worker(nullptr);
  ASSERT_EQ(worker.Submit(kA, "fetch", held.Make("cancelled"), outcomes.Callback()),
            JobStatus::accepted);
  ASSERT_TRUE(held.WaitRunning());
  worker.Stop();  // returns only once the job has seen the flag and been reported
  EXPECT_TRUE(held.SawStop());
  ASSERT_EQ(outcomes.Count(), 1u);
  EXPECT_EQ(outcomes.At(0).reason, "cancelled");
  EXPECT_EQ(outcomes.At(0).request_id, kA);
  EXPECT_FALSE(worker.IsBusy());
}

TEST(RuleLibraryJobWorkerTest, StopFromTheJobItselfDoesNotJoin) {
  Outcomes outcomes;
  std::unique_ptr<RuleLibraryJobWorker> worker = std::make_unique<RuleLibraryJobWorker>(nullptr);
  // Stop is called on the worker's own thread; a thread joining itself would throw
  // std::system_error, so this Stop must only set the flag.
  auto job = [&](const std::atomic<bool>& stop) {
    worker->Stop();
    ResultEntry outcome;
    // Reading stop after Stop returns shows that the flag was already set when Stop came back.
    outcome.ok = stop.load();
    return outcome;
  };
  ASSERT_EQ(worker->Submit(kA, "set-mode", job, outcomes.Callback()), JobStatus::accepted);
  ASSERT_TRUE(outcomes.WaitForCount(1));
  EXPECT_TRUE(outcomes.At(0).ok);
  EXPECT_EQ(worker->Submit(kB, "fetch", nullptr, nullptr), JobStatus::shutting_down);
  worker.reset();
}

// The nested Submit is accepted, so Submit calls the lookup without holding the slot; when a job
// finishes while the lookup runs, Submit must ask again before taking the slot.
TEST(RuleLibraryJobWorkerTest, JobFinishingDuringTheLookupMakesSubmitAskAgain) {
  std::unique_ptr<RuleLibraryJobWorker> worker;
  std::mutex recorded_mutex;
  std::set<std::string> recorded;  // stands in for the state's recent results
  std::atomic<int> b_lookups{0};
  auto record = [&](const ResultEntry&) {
    std::lock_guard<std::mutex> lock(recorded_mutex);
    // Records kB whatever entry arrives, so kC finishing turns kB into a known id.
    recorded.insert(kB);  // the finishing job records the very id being submitted
  };
  worker = std::make_unique<RuleLibraryJobWorker>([&](const std::string& id) {
    if (id != kB) return false;
    if (++b_lookups == 1) {
      // The lookup has missed; before Submit takes the slot another job finishes.
      EXPECT_EQ(worker->Submit(kC, "fetch", nullptr, record), JobStatus::accepted);
      EXPECT_TRUE(WaitFor([&] { return !worker->IsBusy(); }));
      return false;
    }
    std::lock_guard<std::mutex> lock(recorded_mutex);
    return recorded.count(id) > 0;
  });
  std::atomic<int> forbidden{0};
  EXPECT_EQ(worker->Submit(kB, "fetch", Forbidden(forbidden), ForbiddenCallback(forbidden)),
            JobStatus::duplicate_request);
  // There are two lookups: the first missed while racing a finishing job, and the retry saw kB
  // recorded.
  EXPECT_EQ(b_lookups, 2);
  EXPECT_FALSE(worker->IsBusy());
  worker->Stop();
  EXPECT_EQ(forbidden, 0);
}

// When every lookup races a finishing job, Submit stops after the eighth lookup and answers busy
// instead of retrying without end.
TEST(RuleLibraryJobWorkerTest, EightLostRacesAnswerBusy) {
  std::unique_ptr<RuleLibraryJobWorker> worker;
  std::atomic<int> b_lookups{0};
  std::atomic<int> finished{0};
  worker = std::make_unique<RuleLibraryJobWorker>([&](const std::string& id) {
    if (id != kB) return false;
    ++b_lookups;
    // Every lookup loses the race against a job that finishes meanwhile.
    EXPECT_EQ(worker->Submit(kC, "fetch", nullptr, [&](const ResultEntry&) { ++finished; }),
              JobStatus::accepted);
    EXPECT_TRUE(WaitFor([&] { return !worker->IsBusy(); }));
    return false;
  });
  std::atomic<int> forbidden{0};
  EXPECT_EQ(worker->Submit(kB, "add", Forbidden(forbidden), ForbiddenCallback(forbidden)),
            JobStatus::busy);
  EXPECT_EQ(b_lookups, 8);
  EXPECT_EQ(finished, 8);
  EXPECT_FALSE(worker->IsBusy());
  worker->Stop();
  EXPECT_EQ(forbidden, 0);
}

}  // namespace
}  // namespace keelstone::rule_library
