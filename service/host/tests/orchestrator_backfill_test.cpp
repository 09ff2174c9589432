// test-label: service
// The AppList backfill and the periodic sweep on a solo orchestrator with the real store, disk
// log and driver client in front of scripted drivers, over scripted running processes: when a
// pass enumerates and when the watermark moves, the lines it prints, the capacity event, the
// recovery sweep's inputs, the driver sample, the minifilter attachment latch and the heap trim.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "service/host/service_thread.h"
#include "service/host/tests/tracking_fixture.h"
#include "service/tracking/capacity_recovery_worker.h"

namespace keelstone::windows {
namespace {

using test::BytesOf;

// Counts the filter's volume instances from a settable number; -1: the count fails.
class CountedFilterApi final : public IFilterInstanceApi {
 public:
  int instances = 1;
  HRESULT FindFirst(const wchar_t*, int, void*, DWORD, DWORD*, HANDLE* find) override {
    *find = reinterpret_cast<HANDLE>(0x77);
    left_ = instances - 1;
    if (instances < 0) return static_cast<HRESULT>(0x80070005u);
    return instances == 0 ? kNoMore : 0;
  }
  HRESULT FindNext(HANDLE, int, void*, DWORD, DWORD*) override { return left_-- > 0 ? 0 : kNoMore; }
  HRESULT FindClose(HANDLE) override { return 0; }

 private:
  static constexpr HRESULT kNoMore = static_cast<HRESULT>(0x80070103u);
  int left_ = 0;
};

class Backfill : public test::TrackingOrchestratorTest {
 protected:
  Orchestrator& StartWithProcesses(size_t agents) {
    Orchestrator& o = Start();
    for (size_t i = 0; i < agents; ++i) {
      BackfillCandidate c;
      c.pid = 1000 + i;
      c.create_time = 50 + i;
      c.image_path = L"C:\\bin\\tool.exe";
      processes_.push_back(c);
    }
    BackfillCandidate other;
    other.pid = 4;
    other.create_time = 1;
    other.image_path = L"C:\\Windows\\System32\\svchost.exe";
    processes_.push_back(other);
    o.SetBackfillEnumeratorForTesting([this](BackfillEnumCounters* counters) {
      ++enumerations_;
      if (counters != nullptr) {
        counters->enumerated = static_cast<uint32_t>(processes_.size()) + 2;
        counters->open_denied = 1;
        counters->no_path = 1;
      }
      return processes_;
    });
    return o;
  }

  static AppListBackfillTrigger Trigger(std::vector<applist::AppListEntry> agents) {
    AppListBackfillTrigger trigger;
    trigger.pushed = true;
    std::string error;
    trigger.patterns = BuildPrefilterTable(agents, error);
    return trigger;
  }

  static applist::AppListEntry Named(const std::string& name, const std::string& image) {
    applist::AppListEntry entry = applist::MakeWindowsAgentEntry(name, "CN=" + name, "", name);
    entry.prefilter_strings = {image};
    return entry;
  }

  std::vector<BackfillCandidate> processes_;
  int enumerations_ = 0;
};

TEST_F(Backfill, TheWatermarkMovesOnlyWithALandedPass) {
  Orchestrator& o = StartWithProcesses(2);
  const AppListBackfillTrigger tool = Trigger({Agent()});

  // Not pushed: nothing.
  AppListBackfillTrigger not_pushed = tool;
  not_pushed.pushed = false;
  o.RunAppListBackfillPass(not_pushed);
  EXPECT_EQ(enumerations_, 0);

  // A landed pass moves the watermark: the same table again costs nothing.
  std::string printed = Printed([&] { o.RunAppListBackfillPass(tool); });
  EXPECT_EQ(enumerations_, 1);
  EXPECT_EQ(printed.find("did NOT land"), std::string::npos) << printed;
  EXPECT_EQ(o.reconcile_backfill_passes(), 1u);
  for (DriverId d : {DriverId::exec, DriverId::fs, DriverId::net}) EXPECT_EQ(tracking_.Of(d).marks.size(), 2u);
  o.RunAppListBackfillPass(tool);
  EXPECT_EQ(enumerations_, 1);

  // A new name: the fs driver fails its marks, the pass does not land and the next one runs again.
  const AppListBackfillTrigger grown = Trigger({Agent(), Named("other", "other.exe")});
  tracking_.Of(DriverId::fs).marks_status = ERROR_GEN_FAILURE;
  printed = Printed([&] { o.RunAppListBackfillPass(grown); });
  EXPECT_EQ(enumerations_, 2);
  EXPECT_NE(printed.find(" landed=0 "), std::string::npos) << printed;
  EXPECT_NE(printed.find(" send exec=0 fs=31 net=0\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("orchestrator: applist backfill did NOT land (a driver errored, or a concurrent policy push "
                         "moved a generation mid-pass) \u2014 the watermark stays put and the next reconcile re-runs "
                         "this pass\n"),
            std::string::npos)
      << printed;
  tracking_.Of(DriverId::fs).marks_status = 0;
  Printed([&] { o.RunAppListBackfillPass(grown); });
  EXPECT_EQ(enumerations_, 3);
  o.RunAppListBackfillPass(grown);
  EXPECT_EQ(enumerations_, 3);

  // An empty table clears the watermark without a pass; the old table then runs again.
  o.RunAppListBackfillPass(Trigger({}));
  EXPECT_EQ(enumerations_, 3);
  Printed([&] { o.RunAppListBackfillPass(tool); });
  EXPECT_EQ(enumerations_, 4);
  ASSERT_TRUE(o.backfill_last().has_value());
  EXPECT_EQ(o.backfill_last()->origin, static_cast<uint8_t>(BackfillOrigin::reconcile));
  EXPECT_EQ(o.backfill_last()->result.matched, 2u);
}

TEST_F(Backfill, DriversWithoutAGenerationAreSkipped) {
  Orchestrator& o = StartWithProcesses(1);
  for (DriverId d : {DriverId::exec, DriverId::fs, DriverId::net}) tracking_.Of(d).generation.reset();
  std::string printed = Printed([&] { o.RunAppListBackfillPass(Trigger({Agent()})); });
  EXPECT_EQ(printed,
            "orchestrator: applist backfill skipped \u2014 none of the 3 drivers reported a usable policy generation; "
            "the pass stays pending\n");
  EXPECT_EQ(o.reconcile_backfill_passes(), 0u);
  // Still pending: the next reconcile tries again. An exec driver too old for the agent tree is
  // skipped while fs and net get their marks.
  drivers_.Of(DriverId::exec).version = BytesOf(DriverVersionReply{KS_EXEC_POLICY_MAGIC, 1, 0, 2, 0});
  for (DriverId d : {DriverId::exec, DriverId::fs, DriverId::net}) tracking_.Of(d).generation = 9;
  printed = Printed([&] { o.RunAppListBackfillPass(Trigger({Agent()})); });
  EXPECT_NE(printed.find(" skipped_drivers=1 landed=1 "), std::string::npos) << printed;
  EXPECT_EQ(tracking_.Of(DriverId::exec).marks_requests, 0);
  EXPECT_EQ(tracking_.Of(DriverId::fs).marks.size(), 1u);
  EXPECT_EQ(tracking_.Of(DriverId::net).marks.size(), 1u);
  EXPECT_EQ(o.reconcile_backfill_passes(), 1u);
}

TEST_F(Backfill, CapacityRefusalsAreLoggedAndHandedToRecovery) {
  Orchestrator& o = StartWithProcesses(10);
  o.SetCapacityWorkerForTesting(std::make_unique<CapacityRecoveryWorker>(CapacityRecoveryWorker::Callbacks()));
  tracking_.Of(DriverId::exec).marks_reply.applied = 7;
  tracking_.Of(DriverId::exec).marks_reply.refused = 3;
  tracking_.Of(DriverId::fs).marks_reply.applied = 10;
  tracking_.Of(DriverId::net).marks_reply.applied = 8;
  tracking_.Of(DriverId::net).marks_reply.already = 2;
  const std::string printed = Printed([&] { o.RunAppListBackfillPass(Trigger({Agent()})); });
  EXPECT_EQ(printed,
            "orchestrator: applist backfill \u2014 enumerated=13 seen=11 matched=10 marks=30 applied=25 already=2 "
            "rejected_token=0 rejected_generation=0 refused=3 alloc_failed=0 skipped_drivers=0 landed=1 (enum: "
            "open_denied=1 no_path=1 no_time=0) send exec=0 fs=0 net=0\n"
            "orchestrator: applist backfill hit a driver capacity cap (3 marks refused) \u2014 only part of the "
            "matching process set is in scope; the refused entries are in the drivers' refusal latch\n");
  EXPECT_TRUE(o.capacity_worker()->IsActive());
  EXPECT_NE(DiskLog().find("{\"evt\":\"applist_backfill_capacity\",\"refused\":3,\"matched\":10}\n"), std::string::npos);
}

TEST_F(Backfill, RecoverySweepNeedsAClientAndACatalogue) {
  Orchestrator& o = StartWithProcesses(3);
  PolicyGenerationSet generations = o.UsableGenerations();
  EXPECT_EQ(generations.Usable(), 3u);
  // No catalogue published yet: a zero result, nothing enumerated.
  EXPECT_EQ(o.RunCapacityRecoverySweep(generations, BackfillOrigin::recovery), BackfillResult());
  EXPECT_EQ(enumerations_, 0);
  o.PublishAgentCatalogue({Agent()});
  const std::string printed = Printed([&] {
    const BackfillResult result = o.RunCapacityRecoverySweep(generations, BackfillOrigin::recovery);
    EXPECT_EQ(result.matched, 3u);
  });
  EXPECT_EQ(printed, "");  // the worker does its own logging
  EXPECT_EQ(enumerations_, 1);
  EXPECT_EQ(o.backfill_last()->origin, static_cast<uint8_t>(BackfillOrigin::recovery));
  EXPECT_EQ(o.reconcile_backfill_passes(), 0u);
  // Without a driver client: zero.
  test::ScriptedDriverSet::Uninstall(o);
  EXPECT_EQ(o.RunCapacityRecoverySweep(generations, BackfillOrigin::recovery), BackfillResult());
  EXPECT_EQ(enumerations_, 1);
}

TEST_F(Backfill, DriverSampleAndAttachmentLatch) {
  Orchestrator& o = Start();
  EXPECT_EQ(o.driver_sample().sampled_at, "");
  tracking_.Of(DriverId::exec).counts = AppListCountsReply{12, 3};
  tracking_.Of(DriverId::exec).latch.resize(2);
  tracking_.Of(DriverId::fs).generation = 21;
  o.RefreshDriverSample();
  DriverSampleSet sample = o.driver_sample();
  EXPECT_NE(sample.sampled_at, "");
  const DriverSample& exec = sample.drivers[0];
  EXPECT_EQ(exec.policy_generation, 7u);
  EXPECT_EQ(exec.started, StartedState::started);
  EXPECT_EQ(exec.tree_nodes, 12u);
  EXPECT_EQ(exec.tree_roots, 3u);
  EXPECT_EQ(exec.refusal_latch_entries, 2u);
  EXPECT_EQ(sample.drivers[1].policy_generation, 21u);

  // The attachment latch: degraded once (one line), still degraded (none), healthy, degraded again
  // (a second line); an unknown state changes nothing.
  CountedFilterApi filter;
  o.SetFilterInstanceApiForTesting(&filter);
  struct Step {
    int instances;
    uint32_t fs_started;
    std::optional<bool> degraded;
  };
  const Step steps[] = {{0, 1, true}, {0, 1, true}, {-1, 1, std::nullopt}, {2, 1, false}, {0, 1, true},
                        {0, 0, false}};
  for (const Step& step : steps) {
    filter.instances = step.instances;
    tracking_.Of(DriverId::fs).started = step.fs_started;
    o.RefreshDriverSample();
    o.CheckFsAttachment();
    EXPECT_EQ(o.fs_attachment().attachment_degraded, step.degraded) << step.instances;
    if (step.instances >= 0) EXPECT_EQ(o.fs_attachment().attached_instances, static_cast<uint32_t>(step.instances));
  }
  o.SetFilterInstanceApiForTesting(nullptr);
  const std::string log = DiskLog();
  size_t lines = 0;
  for (size_t at = log.find("fs_attachment_degraded: ostrikfs is armed but attached to zero volumes -- file "
                            "enforcement is OFF. Check `fltmc instances -f ostrikfs`; an altitude collision and a "
                            "manual detach both produce this state.");
       at != std::string::npos; at = log.find("fs_attachment_degraded", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << log;
}

TEST_F(Backfill, SweepCyclesTrimTheHeapAndSayOnceWhenThatFails) {
  Orchestrator& o = Start();
  EXPECT_TRUE(OptimizeHeapResources().ok);
  win32::InjectFailure("HeapSetInformation", ERROR_INVALID_PARAMETER, -1);
  const std::string printed = Printed([&] {
    o.RunSweepCycle();
    o.RunSweepCycle();
    o.RunSweepCycle();
  });
  win32::ClearInjectedFailures();
  EXPECT_EQ(printed,
            "orchestrator: HeapOptimizeResources failed err=87 -- heap trim is best-effort; private bytes will track "
            "the deepest burst while it keeps failing\n");
  EXPECT_EQ(o.heap_trim_failures(), 3u);
  EXPECT_NE(o.driver_sample().sampled_at, "");
}

TEST_F(Backfill, SweepThreadStartsStopsAndSurvivesAFailedStart) {
  Orchestrator& o = Start();
  // Interval 0: no thread and no first refresh.
  o.StartPeriodicSweep(0);
  EXPECT_FALSE(o.sweep_running());
  EXPECT_EQ(o.driver_sample().sampled_at, "");

  // A thread that cannot start: one line, the sweep stays off, and a later start works.
  FailNextServiceThreadStarts(1);
  const std::string printed = Printed([&] { o.StartPeriodicSweep(3600); });
  EXPECT_FALSE(o.sweep_running());
  EXPECT_EQ(printed.rfind("orchestrator: periodic sweep thread did not start (", 0), 0u) << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);

  // Started with an hour's interval: the first refresh ran at once, and stop ends the wait.
  o.StartPeriodicSweep(3600);
  EXPECT_TRUE(o.sweep_running());
  EXPECT_NE(o.driver_sample().sampled_at, "");
  o.StopPeriodicSweep();
  EXPECT_FALSE(o.sweep_running());
}

}  // namespace
}  // namespace keelstone::windows
