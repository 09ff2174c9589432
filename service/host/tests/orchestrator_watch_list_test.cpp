// test-label: service
// get-watch-applist and the unprotected-WSL switch on a solo orchestrator with the real store and
// driver client in front of scripted drivers whose tree dump a test can hold, scripted processes
// and an injected steady clock: the reply cache and single build, busy and io_error answers, the
// availability table, the unprotected reasons and scan, the scope filter and the WSL verbs.
#include <gtest/gtest.h>
#include <windows.h>

#include <sqlite3.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "service/host/tests/tracking_fixture.h"

namespace keelstone::windows {
namespace {

// One second in the units the injected watch clock returns; the tests move `now_` in multiples of
// it, for example `kSecond / 2` for half a second.
constexpr int64_t kSecond = 1'000'000'000;

// Every scripted process is alive with the path and owner it was given.
class ScriptedProbe final : public AgentProcessProbe {
 public:
  struct Process {
    std::wstring path;
    std::string owner;
  };
  explicit ScriptedProbe(std::map<uint64_t, Process> processes) : processes_(std::move(processes)) {}
  // Looks up by pid alone and ignores the second argument, so any create time matches. A pid
  // missing from the map reports kProbeGone, and a known pid is alive with its scripted path and
  // owner.
  ProbeResult Probe(uint64_t pid, uint64_t) override {
    ProbeResult result;
    const auto it = processes_.find(pid);
    if (it == processes_.end()) {
      result.code = kProbeGone;
      return result;
    }
    result.code = kProbeAlive;
    result.image_path = it->second.path;
    result.owner_sid = it->second.owner;
    return result;
  }

 private:
  std::map<uint64_t, Process> processes_;
};

// A flattened watch-list reply. `scan` is true only when the reply carries `unprotected_reason`,
// and `unprotected_pids` stays empty when that reason has no `unprotected` array.
struct Reply {
  std::string state, source, reason;
  std::vector<uint32_t> pids;
  bool scan = false;
  std::string unprotected_reason;
  std::vector<uint32_t> unprotected_pids;
};

// If the text does not parse to an object, the test is marked failed and an empty Reply is
// returned, so the caller's comparisons fail rather than read missing members. Past that check,
// `availability` must have three string members and every entry must have a uint `pid`.
Reply Parse(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  Reply reply;
  EXPECT_TRUE(doc.IsObject()) << text;
  if (!doc.IsObject()) return reply;
  const auto& availability = doc["availability"];
  reply.state = availability["state"].GetString();
  reply.source = availability["source"].GetString();
  reply.reason = availability["reason"].GetString();
  for (const auto& entry : doc["entries"].GetArray()) reply.pids.push_back(entry["pid"].GetUint());
  if (doc.HasMember("unprotected_reason")) {
    reply.scan = true;
    reply.unprotected_reason = doc["unprotected_reason"].GetString();
    if (doc.HasMember("unprotected")) {
      for (const auto& row : doc["unprotected"].GetArray()) reply.unprotected_pids.push_back(row["pid"].GetUint());
    }
  }
  return reply;
}

class WatchList : public test::TrackingOrchestratorTest {
 protected:
  Orchestrator& StartWatching() {
    Orchestrator& o = Start();
    o.SetWatchClockForTesting([this] { return now_.load(); });
    // Two trees: a root of "alice" (pid 10) with a member (11), a root of "bob" (20).
    o.SetProcessProbeForTesting(std::make_unique<ScriptedProbe>(std::map<uint64_t, ScriptedProbe::Process>{
        {10, {L"C:\\bin\\tool.exe", "S-1-5-21-1-1001"}},
        {11, {L"C:\\bin\\helper.exe", "S-1-5-21-1-1001"}},
        {20, {L"C:\\bin\\tool.exe", "S-1-5-21-1-1002"}}}));
    // The rows the scripted exec driver dumps. Row 11 repeats row 10's last two values, which
    // matches the comment above: 11 is a member of root 10's tree.
    tracking_.rows = {{10, 100, 10, 100}, {11, 110, 10, 100}, {20, 200, 20, 200}};
    // The one catalogue entry the unprotected scan matches candidates against.
    o.SetScanCatalogueForTesting({Agent()});
    // Each scan bumps `scans_` and runs `during_scan_`, if one is set, while the scan is still in
    // progress. It always yields the single candidate pid 30, so an unprotected list can only ever
    // hold 30.
    o.SetBackfillEnumeratorForTesting([this](BackfillEnumCounters*) {
      ++scans_;
      if (during_scan_) during_scan_();
      BackfillCandidate c;
      c.pid = 30;
      c.create_time = 300;
      c.image_path = L"C:\\bin\\tool.exe";
      return std::vector<BackfillCandidate>{c};
    });
    return o;
  }

  // The default scope is the same as `{0, ""}`, which OneBuildFilteredPerCallerScope shows returns
  // every tree.
  Reply Get(Orchestrator& o, EventViewScope scope = {}) { return Parse(o.GetWatchAppListJson(scope)); }

  // Atomic because the clock lambda is read from the std::async builder thread while the test
  // thread advances it.
  std::atomic<int64_t> now_{1000 * kSecond};
  int scans_ = 0;
  std::function<void()> during_scan_;
};

TEST_F(WatchList, RepliesWithinASecondComeFromOneDump) {
  Orchestrator& o = StartWatching();
  Reply reply = Get(o);
  EXPECT_EQ(reply.state, "ok");
  EXPECT_EQ(reply.pids, (std::vector<uint32_t>{10, 11, 20}));
  EXPECT_FALSE(reply.scan);
  // Half a second after the first build the cached reply is reused, so no new dump is made.
  now_ += kSecond / 2;
  EXPECT_EQ(Get(o).pids, reply.pids);
  EXPECT_EQ(tracking_.Dumps(), 1);
  // Now 1.5 s past the first build, so the reply is rebuilt and a second dump is taken.
  now_ += kSecond;
  Get(o);
  EXPECT_EQ(tracking_.Dumps(), 2);
}

TEST_F(WatchList, ABuildHeldByTheDriverAnswersBusyThenIoError) {
  Orchestrator& o = StartWatching();
  ASSERT_EQ(Get(o).pids.size(), 3u);  // the last good entries
  // Moves past the reply cache so that the next call has to start a fresh build.
  now_ += 5 * kSecond;
  tracking_.Hold();
  auto builder = std::async(std::launch::async, [&] { return Get(o); });
  ASSERT_TRUE(tracking_.WaitForHeldDump());

  // A caller waits for the build up to 2 s, then gets the previous good entries.
  Reply busy = Get(o);
  EXPECT_EQ(busy.state, "busy");
  EXPECT_EQ(busy.source, "driver");
  EXPECT_EQ(busy.pids, (std::vector<uint32_t>{10, 11, 20}));
  // More than 10 s into the same build: io_error.
  now_ += 11 * kSecond;
  Reply stale = Get(o);
  EXPECT_EQ(stale.state, "io_error");
  EXPECT_EQ(stale.pids.size(), 3u);

  // Dropping pid 20 before the release lets the builder's result tell the fresh dump apart from
  // the cached one.
  tracking_.rows.pop_back();
  tracking_.Release();
  EXPECT_EQ(builder.get().pids, (std::vector<uint32_t>{10, 11}));
  // Still two dumps: the busy and io_error callers joined the held build instead of starting their
  // own.
  EXPECT_EQ(tracking_.Dumps(), 2);
}

TEST_F(WatchList, AvailabilityTable) {
  Orchestrator& o = StartWatching();
  struct Case {
    AgentTreeDumpStatus status;
    int gate;
    uint32_t start;
    const char* state;
    const char* source;
    const char* reason;
  };
  // Columns: dump status, pushed gate, exec service start status, then the expected state, source
  // and reason. Gate -1 reads as reconciling and gate 0 as disarmed, both from `gate`. For
  // `not_open`, only start status 1060 gives `service_down`; 0 and 0xFFFFFFFF both give
  // `reconnect`. Status 9, which is not a named enumerator, falls to `io_error`.
  const Case cases[] = {
      {AgentTreeDumpStatus::ok, -1, 0, "ok", "driver", ""},
      {AgentTreeDumpStatus::not_started, -1, 0, "reconciling", "gate", ""},
      {AgentTreeDumpStatus::not_started, 0, 0, "disarmed", "gate", ""},
      {AgentTreeDumpStatus::not_started, 1, 0, "exec_not_running", "driver", ""},
      {AgentTreeDumpStatus::unsupported, 1, 0, "unsupported", "driver", ""},
      {AgentTreeDumpStatus::not_open, 1, 0, "closed", "driver", "reconnect"},
      {AgentTreeDumpStatus::not_open, 1, 0xFFFFFFFFu, "closed", "driver", "reconnect"},
      {AgentTreeDumpStatus::not_open, 1, 1060, "closed", "driver", "service_down"},
      {AgentTreeDumpStatus::inconsistent, 1, 0, "truncated", "driver", ""},
      {AgentTreeDumpStatus::error, 1, 0, "io_error", "driver", ""},
      {static_cast<AgentTreeDumpStatus>(9), 1, 0, "io_error", "driver", ""},
  };
  for (const Case& c : cases) {
    o.SetPushedGateForTesting(c.gate);
    o.SetServiceStartStatusForTesting(DriverId::exec, c.start);
    const WatchListAvailability a = o.TreeAvailability(c.status);
    EXPECT_EQ(a.state, c.state) << static_cast<int>(c.status) << " " << c.gate << " " << c.start;
    EXPECT_EQ(a.source, c.source) << a.state;
    EXPECT_EQ(a.reason, c.reason) << a.state << " " << c.start;
  }
  // Through the driver: a dump whose total disagrees with its rows, and one the driver refuses.
  tracking_.dump_total_extra = 1;
  EXPECT_EQ(Get(o).state, "truncated");
  tracking_.dump_total_extra = 0;
  tracking_.dump_status = ERROR_INVALID_FUNCTION;
  // Moves the clock on so that the refused dump is actually made instead of the previous reply
  // being reused.
  now_ += 2 * kSecond;
  EXPECT_EQ(Get(o).state, "unsupported");
}

TEST_F(WatchList, UnprotectedReasonsAndTheScan) {
  Orchestrator& o = StartWatching();
  struct Case {
    int gate;
    uint32_t started;
    uint64_t generation;
    const char* state;
    const char* reason;
  };
  // Columns: gate, exec `started`, exec policy `generation`, expected state and unprotected
  // reason. With nullptr, the reply carries no scan at all. The last row is a running driver with
  // generation 0, which reads as `no_exec_policy` even though the state is `ok`.
  const Case cases[] = {
      {-1, 0, 7, "reconciling", nullptr},
      {0, 0, 7, "disarmed", "gate_off"},
      {1, 0, 7, "exec_not_running", "drivers_stopped"},
      {1, 1, 0, "ok", "no_exec_policy"},
  };
  for (const Case& c : cases) {
    o.SetPushedGateForTesting(c.gate);
    tracking_.Of(DriverId::exec).started = c.started;
    tracking_.Of(DriverId::exec).generation = c.generation;
    now_ += 10 * kSecond;  // neither the reply nor the scan is reused
    const Reply reply = Get(o);
    EXPECT_EQ(reply.state, c.state);
    if (c.reason == nullptr) {
      EXPECT_FALSE(reply.scan) << c.state;
      continue;
    }
    EXPECT_TRUE(reply.scan) << c.state;
    EXPECT_EQ(reply.unprotected_reason, c.reason);
    EXPECT_EQ(reply.unprotected_pids, (std::vector<uint32_t>{30}));
    // Whenever an unprotected reason is shown, the tree entries are left out of the reply.
    EXPECT_TRUE(reply.pids.empty());
  }
  const int scans = scans_;
  // Within 3 s the scan is reused (the reply cache holds only good dumps, so this builds again).
  now_ += 2 * kSecond;
  EXPECT_EQ(Get(o).unprotected_reason, "no_exec_policy");
  EXPECT_EQ(scans_, scans);
  const int dumps = tracking_.Dumps();

  // A scan that ran while the policy arrived: the re-dump finds no reason and the entries are shown.
  now_ += 4 * kSecond;
  // Bumps the policy generation during the scan. The re-dump that follows the scan then finds no
  // reason, so the result has two dumps, no scan and all three entries.
  during_scan_ = [this] { tracking_.Of(DriverId::exec).generation = 8; };
  const Reply recovered = Get(o);
  EXPECT_EQ(scans_, scans + 1);
  EXPECT_EQ(tracking_.Dumps(), dumps + 2);
  EXPECT_EQ(recovered.state, "ok");
  EXPECT_FALSE(recovered.scan);
  EXPECT_EQ(recovered.pids.size(), 3u);
}

TEST_F(WatchList, AFailedPrefilterBuildIsLoggedOnceAndLeavesTheListUnavailable) {
  Orchestrator& o = StartWatching();
  applist::AppListEntry broken = Agent();
  // An empty prefilter string makes BuildPrefilterTable fail on the entry.
  broken.prefilter_strings = {""};
  o.SetScanCatalogueForTesting({broken});
  o.SetPushedGateForTesting(1);
  tracking_.Of(DriverId::exec).started = 0;
  // Three calls, each 10 s apart, so every call scans again. The failure is printed once in total,
  // while the enumerator still runs all three times and no pid is ever listed.
  std::string printed = Printed([&] {
    for (int i = 0; i < 3; ++i) {
      now_ += 10 * kSecond;
      const Reply reply = Get(o);
      EXPECT_EQ(reply.unprotected_reason, "drivers_stopped");
      EXPECT_TRUE(reply.unprotected_pids.empty());
    }
  });
  EXPECT_EQ(printed,
            "orchestrator: unprotected scan: BuildPrefilterTable failed (prefilter_strings: empty string in entry "
            "'tool')\n");
  EXPECT_EQ(scans_, 3);
}

TEST_F(WatchList, OneBuildFilteredPerCallerScope) {
  Orchestrator& o = StartWatching();
  // Scope kind 1 keeps only trees whose owner matches the given SID, as reported by the probe.
  // Kind 2 returns nothing here, even for an owner that exists. All four replies are filtered from
  // one dump.
  EXPECT_EQ(Get(o, {0, ""}).pids, (std::vector<uint32_t>{10, 11, 20}));
  EXPECT_EQ(Get(o, {1, "S-1-5-21-1-1001"}).pids, (std::vector<uint32_t>{10, 11}));
  EXPECT_EQ(Get(o, {1, "S-1-5-21-1-1002"}).pids, (std::vector<uint32_t>{20}));
  EXPECT_TRUE(Get(o, {2, "S-1-5-21-1-1001"}).pids.empty());
  EXPECT_EQ(tracking_.Dumps(), 1);
}

TEST(WatchListService, NoDriversAnswersClosedServiceDown) {
  // Without a driver client the dump reads as a closed device; the exec service's failed start
  // makes the reason service_down.
  Orchestrator o(L"C:\\ProgramData\\Ostrik", nullptr);
  o.SetServiceStartStatusForTesting(DriverId::exec, 1060);
  const Reply reply = Parse(o.GetWatchAppListJson({}));
  EXPECT_EQ(reply.state, "closed");
  EXPECT_EQ(reply.source, "driver");
  EXPECT_EQ(reply.reason, "service_down");
}

TEST_F(WatchList, WslSwitchStoresTheFlagAndReconciles) {
  Orchestrator& o = StartWatching();
  std::string value;
  // The first write succeeds, so nothing about SetConfig is printed.
  EXPECT_EQ(Printed([&] { EXPECT_EQ(o.HandleSetAllowUnprotectedWsl(false), "{\"applied\":true,\"value\":false}"); })
                .find("SetConfig failed"),
            std::string::npos);
  EXPECT_FALSE(o.allow_unprotected_wsl());
  ASSERT_EQ(o.store()->GetConfig("allow_unprotected_wsl", value), 0);
  EXPECT_EQ(value, "0");
  // Baseline count of exec policy pushes; each switch call adds exactly one.
  const size_t pushes = drivers_.Blobs(DriverId::exec).size();
  EXPECT_EQ(o.HandleSetAllowUnprotectedWsl(true), "{\"applied\":true,\"value\":true}");
  EXPECT_EQ(drivers_.Blobs(DriverId::exec).size(), pushes + 1);
  ASSERT_EQ(o.store()->GetConfig("allow_unprotected_wsl", value), 0);
  EXPECT_EQ(value, "1");

  // A failed write is logged; the flag and the reconcile still change.
  for (const char* when : {"INSERT", "UPDATE"}) {
    const std::string sql = std::string("CREATE TRIGGER no_wsl_") + when + " BEFORE " + when +
                            " ON config WHEN NEW.key = 'allow_unprotected_wsl' BEGIN SELECT RAISE(ABORT, "
                            "'disk full'); END";
    ASSERT_EQ(sqlite3_exec(o.store()->DbHandleForTesting(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  const std::string printed =
      Printed([&] { EXPECT_EQ(o.HandleSetAllowUnprotectedWsl(false), "{\"applied\":true,\"value\":false}"); });
  EXPECT_NE(printed.find("orchestrator: HandleSetAllowUnprotectedWsl: SetConfig failed rc="), std::string::npos)
      << printed;
  EXPECT_NE(printed.find(" -- ctl-status may report stale value\n"), std::string::npos);
  // The in-memory flag and the push still follow the request, while the stored value keeps the
  // last successful write, "1".
  EXPECT_FALSE(o.allow_unprotected_wsl());
  EXPECT_EQ(drivers_.Blobs(DriverId::exec).size(), pushes + 2);
  ASSERT_EQ(o.store()->GetConfig("allow_unprotected_wsl", value), 0);
  EXPECT_EQ(value, "1");
}

}  // namespace
}  // namespace keelstone::windows
