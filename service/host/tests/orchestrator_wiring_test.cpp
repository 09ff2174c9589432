// test-label: service
// The component wiring under the stand-in service manager: the driver services' start schedule
// (missing services, a filtering engine not yet running, transient and permanent errors) with its
// waits recorded instead of slept, the control verbs before and after the hooks go in, the event
// pipeline's retention and start-up event, and degraded mode with 0 to 3 fake drivers in
// ostrik-kernel-host.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "compat/wdk/tests/host_process.h"
#include "compat/win32/kernel_driver_services.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/service_control_manager.h"
#include "compat/win32/sqlite_paths.h"
#include "core/sentrion_config.h"
#include "service/drivers/driver_event_pump.h"
#include "service/drivers/tests/fake_driver_controls.h"
#include "service/host/orchestrator.h"
#include "service/host/tests/scripted_driver_set.h"
#include "service/pipe/tests/pipe_test_client.h"
#include "service/recording/enforce_producer_wire.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows {
namespace {

// Timeout passed to every pipe call in this file.
constexpr int kWait = 20000;

// Every status the orchestrator reports, in order.
class RecordingReporter : public ServiceStatusReporter {
 public:
  // Built with a null handle; each state is forwarded to the base reporter first and then recorded
  // with its wait hint.
  RecordingReporter() : ServiceStatusReporter(nullptr) {}
  void SetState(DWORD state, DWORD exit_code, DWORD wait_hint) override {
    ServiceStatusReporter::SetState(state, exit_code, wait_hint);
    std::lock_guard<std::mutex> lock(mu_);
    reports_.emplace_back(state, wait_hint);
  }
  // Counts reports that match both state and wait hint. The mutex lets a test read the counts
  // while reports may still arrive.
  size_t Count(DWORD state, DWORD hint) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& r : reports_) n += r.first == state && r.second == hint ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<DWORD, DWORD>> reports_;
};

size_t CountOf(const std::string& text, const std::string& piece) {
  size_t n = 0;
  // The search resumes at `at + 1`, so overlapping occurrences are each counted.
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The first push resolves the starter rules' host names: no test waits on DNS.
void Quick(Orchestrator& orchestrator) {
  // A resolver hooked with nullptr stands between the first policy push and any real name lookup.
  orchestrator.SetRuleHostResolverForTesting(std::make_unique<test::HookedResolver>(nullptr));
}

class Wiring : public ::testing::Test {
 protected:
  void SetUp() override {
    // SQLite takes Windows-style paths, and the machine root becomes the temp dir. The created
    // directory is where the orchestrator's `C:\ProgramData\...` data path lands under that root.
    chmod(dir_.Path().c_str(), 0755);
    win32::UseWindowsPathsForSqlite();
    win32::SetMachineRootForTesting(dir_.Path().string());
    ASSERT_TRUE(win32::MakeDirectories(dir_.Path().string() + "/c/ProgramData/Ostrik"));
  }
  void TearDown() override {
    // The orchestrator is destroyed before the registered services and the machine root go away,
    // because it may still use them during shutdown.
    orchestrator_.reset();
    win32::ClearStandInServices();
    win32::SetMachineRootForTesting("");
  }
  void Config(const std::string& text) {
    ::keelstone::test::WriteFile(dir_.Path().string() + "/c/ProgramData/Ostrik/config.json", text);
  }
  // Starts an orchestrator whose waits are recorded; its stderr.
  std::string Start() {
    // Every wiring wait goes into `sleeps_` instead of sleeping, and only the stderr of Start is
    // captured and returned.
    orchestrator_ = std::make_unique<Orchestrator>(L"C:\\ProgramData\\Ostrik", &reporter_);
    Quick(*orchestrator_);
    orchestrator_->SetWiringSleepForTesting([this](DWORD ms) { sleeps_.push_back(ms); });
    testing::internal::CaptureStderr();
    EXPECT_EQ(orchestrator_->Start(), 0);
    return testing::internal::GetCapturedStderr();
  }
  static std::shared_ptr<win32::ScriptedService> Script(std::vector<DWORD> starts, std::vector<DWORD> states) {
    // `starts` scripts StartService's result for each attempt, and `states` scripts the states
    // reported by queries.
    return std::make_shared<win32::ScriptedService>(std::move(starts), std::move(states));
  }

  ::keelstone::test::TempDir dir_;
  RecordingReporter reporter_;
  std::vector<DWORD> sleeps_;
  std::unique_ptr<Orchestrator> orchestrator_;
};

TEST_F(Wiring, AllThreeDriversMissingIsDegradedModeAndEveryVerbAnswers) {
  Config("{\"edition\":\"solo\"}");
  const std::string printed = Start();
  // No service is registered, so each start reports ERROR_SERVICE_DOES_NOT_EXIST after a single
  // attempt and never waits.
  for (DriverId d : {DriverId::exec, DriverId::fs, DriverId::net}) {
    EXPECT_EQ(orchestrator_->service_start_status(d), static_cast<uint32_t>(ERROR_SERVICE_DOES_NOT_EXIST));
  }
  EXPECT_NE(printed.find("orchestrator: DriverClient.Open opened=0/3 (0 = degraded mode, daemon continues)\n"),
            std::string::npos)
      << printed;
  for (const char* name : {"ostriknet", "ostrikex", "ostrikfs"}) {
    EXPECT_NE(printed.find(std::string("orchestrator: StartService(") + name + ") -> 1060 (0=RUNNING) after 1 attempt(s)\n"),
              std::string::npos)
        << printed;
  }
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(orchestrator_->event_pump(), nullptr);
  EXPECT_EQ(orchestrator_->dns_observer(), nullptr);
  EXPECT_NE(orchestrator_->rule_library(), nullptr);
  EXPECT_EQ(printed.find("root index seeded"), std::string::npos);

  // The hooks are in: each of these answers something other than the not-wired 120.
  for (const char* request :
       {R"({"cmd":"get-events"})", R"({"cmd":"get-network-state"})", R"({"cmd":"get-break-glass-status"})",
        R"({"cmd":"get-local-policy"})", R"({"cmd":"get-merged-policy"})", R"({"cmd":"analyze-noise"})",
        R"({"cmd":"rule-library-get"})", R"({"cmd":"delete-event-history"})",
        R"({"cmd":"set-event-retention","body":{"days":9}})", R"({"cmd":"reload-vendor-defaults"})"}) {
    const std::string reply = test::CallPipe(request, 0, kWait).text;
    EXPECT_EQ(reply.find("{\"status\":0,"), 0u) << request << ": " << reply;
  }
  // Without a device the tree reads as closed, and the exec service that did not start says why.
  const std::string watch = test::CallPipe(R"({"cmd":"get-watch-applist"})", 0, kWait).text;
  EXPECT_NE(watch.find("\"availability\":{\"state\":\"closed\",\"source\":\"driver\",\"reason\":\"service_down\"}"),
            std::string::npos)
      << watch;
  const std::string status = test::CallPipe(R"({"cmd":"status"})", 0, kWait).text;
  EXPECT_NE(status.find("\"drivers\":{\"exec\":{\"open\":false,"), std::string::npos) << status;
  EXPECT_NE(status.find("\"service_state\":\"missing\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"dns_names\":{\"healthy\":false,"), std::string::npos) << status;
  EXPECT_NE(status.find("\"applist\":{\"daemon_started_at\":"), std::string::npos) << status;
  EXPECT_NE(status.find("\"local_policy_status\":"), std::string::npos) << status;

  // After Stop the driver client and producer are gone.
  orchestrator_->Stop();
  EXPECT_EQ(orchestrator_->driver_client(), nullptr);
  EXPECT_EQ(orchestrator_->producer(), nullptr);
}

TEST_F(Wiring, FleetStatusCarriesTheFixedUpdateFlags) {
  // An empty config is not the solo edition, and the update flags are the fixed ones shown.
  Config("{}");
  Start();
  const std::string status = test::CallPipe(R"({"cmd":"status"})", 0, kWait).text;
  EXPECT_NE(status.find("\"update_check_enabled\":true,\"usage_ping_enabled\":true,\"update_check_managed\":false,"
                        "\"usage_ping_managed\":false"),
            std::string::npos)
      << status;
  // The organisation's flags cannot be changed here.
  const std::string set = test::CallPipe(R"({"cmd":"set-update-settings","body":{}})", 0, kWait).text;
  EXPECT_NE(set.find("managed_by_org"), std::string::npos) << set;
}

TEST_F(Wiring, DriverServiceStartSchedule) {
  struct Case {
    const char* name;
    std::vector<DWORD> bfe_states;
    std::vector<DWORD> net_starts, exec_starts, fs_starts;
    std::vector<DWORD> sleeps;
    DWORD net, exec, fs;  // the recorded start statuses
    std::vector<std::string> lines;
    // Counts START_PENDING reports with hint 300000. In these cases that is one report per retry
    // plus one when the wait for the filtering engine ran: 4 retries for each of three drivers
    // plus 1 in the first case, and 1 retry plus 1 in the second.
    size_t retry_reports;  // START_PENDING 300000 beyond the wiring's first
  };
  // The filtering-engine wait is 60 polls 500 ms apart, 30 s in total. It is followed by backoff
  // sleeps doubling from 1000 ms, four of them for the five attempts.
  std::vector<DWORD> bfe_wait(60, 500);
  std::vector<DWORD> net_sleeps = bfe_wait;
  for (DWORD d : {1000, 2000, 4000, 8000}) net_sleeps.push_back(d);
  std::vector<DWORD> all_sleeps = net_sleeps;
  // The exec and fs services each add their own four backoff sleeps, and neither waits for the
  // filtering engine again.
  for (int i = 0; i < 2; ++i) {
    for (DWORD d : {1000, 2000, 4000, 8000}) all_sleeps.push_back(d);
  }
  const Case cases[] = {
      {"filtering engine stopped at boot",
       {SERVICE_STOPPED},
       {1753},
       {1753},
       {1753},
       all_sleeps,
       1753,
       1753,
       1753,
       {"orchestrator: StartService(ostriknet) -> 1753 (transient; BFE state=1) retry 2/5\n",
        "orchestrator: waited for BFE before retrying ostriknet: state=1\n",
        "orchestrator: StartService(ostriknet) -> 1753 (transient; BFE state=1) retry 5/5\n",
        "orchestrator: StartService(ostriknet) -> 1753 (0=RUNNING) after 5 attempt(s)\n",
        "orchestrator: StartService(ostrikfs) -> 1753 (0=RUNNING) after 5 attempt(s)\n"},
       12 + 1},
      {"filtering engine up after three polls",
       {SERVICE_STOPPED, SERVICE_STOPPED, SERVICE_STOPPED, SERVICE_RUNNING},
       {1753, 0},
       {0},
       {0},
       {500, 500, 500},
       0,
       0,
       0,
       {"orchestrator: waited for BFE before retrying ostriknet: state=4\n",
        "orchestrator: StartService(ostriknet) -> 0 (0=RUNNING) after 2 attempt(s)\n"},
       2},
      {"1059 then success",
       {SERVICE_RUNNING},
       {1059, 0},
       {0},
       {0},
       {1000},
       0,
       0,
       0,
       {"orchestrator: StartService(ostriknet) -> 1059 (transient; BFE state=4) retry 2/5\n",
        "orchestrator: StartService(ostriknet) -> 0 (0=RUNNING) after 2 attempt(s)\n"},
       1},
      {"a permanent error",
       {SERVICE_RUNNING},
       {0},
       {ERROR_SERVICE_DISABLED},
       {0},
       {},
       0,
       ERROR_SERVICE_DISABLED,
       0,
       {"orchestrator: StartService(ostrikex) -> 1058 (0=RUNNING) after 1 attempt(s)\n"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Services and recorded sleeps are reset for each case, but the reporter is shared, so its
    // counts are taken as a difference from `before`.
    win32::ClearStandInServices();
    win32::RegisterStandInService(L"BFE", Script({0}, c.bfe_states));
    win32::RegisterStandInService(L"ostriknet", Script(c.net_starts, {SERVICE_RUNNING}));
    win32::RegisterStandInService(L"ostrikex", Script(c.exec_starts, {SERVICE_RUNNING}));
    win32::RegisterStandInService(L"ostrikfs", Script(c.fs_starts, {SERVICE_RUNNING}));
    sleeps_.clear();
    const size_t before = reporter_.Count(SERVICE_START_PENDING, 300000);
    const std::string printed = Start();
    EXPECT_EQ(sleeps_, c.sleeps);
    EXPECT_EQ(orchestrator_->service_start_status(DriverId::net), c.net);
    EXPECT_EQ(orchestrator_->service_start_status(DriverId::exec), c.exec);
    EXPECT_EQ(orchestrator_->service_start_status(DriverId::fs), c.fs);
    for (const auto& line : c.lines) EXPECT_NE(printed.find(line), std::string::npos) << line << printed;
    // Only the first driver's start ever waits for the filtering engine.
    EXPECT_LE(CountOf(printed, "waited for BFE"), 1u);
    EXPECT_EQ(reporter_.Count(SERVICE_START_PENDING, 300000) - before, 1 + c.retry_reports);

    const std::string drivers = orchestrator_->BuildDriversStatus();
    // The exec state is "running" only for start status 0; any other status gives "not_running".
    const std::string exec_state = std::string("\"service_start_status\":") + std::to_string(c.exec) +
                                   ",\"service_state\":\"" + (c.exec == 0 ? "running" : "not_running") + "\"";
    EXPECT_NE(drivers.find(exec_state), std::string::npos) << drivers;
    orchestrator_.reset();
  }
}

TEST_F(Wiring, VerbsAreNotWiredBeforeTheHooksButVitalsAnswer) {
  Config("{\"edition\":\"solo\"}");
  orchestrator_ = std::make_unique<Orchestrator>(L"C:\\ProgramData\\Ostrik", nullptr);
  Quick(*orchestrator_);
  std::string during_wiring;
  std::string vitals_during_wiring;
  // The first wait of the service start runs while the pipe is up and the hooks are not.
  win32::RegisterStandInService(L"BFE", Script({0}, {SERVICE_RUNNING}));
  win32::RegisterStandInService(L"ostriknet", Script({1059, 0}, {SERVICE_RUNNING}));
  orchestrator_->SetWiringSleepForTesting([&](DWORD) {
    during_wiring = test::CallPipe(R"({"cmd":"get-events"})", 0, kWait).text;
    vitals_during_wiring = test::CallPipe(R"({"cmd":"status"})", 0, kWait).text;
  });
  testing::internal::CaptureStderr();
  ASSERT_EQ(orchestrator_->Start(), 0);
  testing::internal::GetCapturedStderr();
  // During wiring, get-events is not wired (120). Status answers with its epoch but has no drivers
  // section yet.
  EXPECT_EQ(during_wiring.find("{\"status\":120,"), 0u) << during_wiring;
  EXPECT_NE(vitals_during_wiring.find("\"daemon_epoch_ns\":"), std::string::npos) << vitals_during_wiring;
  EXPECT_EQ(vitals_during_wiring.find("\"drivers\""), std::string::npos) << vitals_during_wiring;
  const std::string after = test::CallPipe(R"({"cmd":"get-events"})", 0, kWait).text;
  EXPECT_EQ(after.find("{\"status\":0,\"body\":{\"events\":["), 0u) << after;
}

TEST_F(Wiring, EventPipelineRetentionAndTheRestartEvent) {
  struct Stored {
    const char* text;
    int32_t days;
  } stored[] = {{"30", 30}, {"1", 1}, {"365", 365}, {"0365", 7}, {"0", 7}, {"366", 7}, {"3a", 7}, {"", 7},
                {"-5", 7},  {" 30", 7}, {"1000", 7}, {"030", 30}, {"000", 7}};
  for (const auto& s : stored) EXPECT_EQ(RetentionDaysFromStoredText(true, s.text), s.days) << s.text;
  EXPECT_EQ(RetentionDaysFromStoredText(false, "30"), 7);

  // A window the previous process left open, a stored retention and an organisation override.
  {
    SentrionConfig store;
    ASSERT_EQ(store.Init(dir_.Path().string() + "/c/ProgramData/Ostrik/ostrik.db"), 0);
    SentrionConfig::BreakGlassRow open;
    open.active = true;
    open.activated_at = 1700000000;
    open.expires_at = 1700000600;
    open.minutes = 10;
    open.activated_by = "test";
    ASSERT_EQ(store.SetBreakGlassRow(open), 0);
    ASSERT_EQ(store.SetConfig("event_retention_days", "30"), 0);
    ASSERT_EQ(store.SaveCachedPolicy(nullptr, nullptr, "{\"event_retention_days\":12}", nullptr, 1), 0);
    store.Close();
  }
  struct Edition {
    const char* config;
    int64_t days;
  } editions[] = {{"{\"edition\":\"solo\"}", 30}, {"{}", 12}};
  for (const auto& e : editions) {
    Config(e.config);
    Start();
    ASSERT_NE(orchestrator_->producer(), nullptr);
    EXPECT_EQ(orchestrator_->producer()->EffectiveRetentionDays(), e.days) << e.config;
    orchestrator_->Stop();
    std::vector<EventRecord> rows;
    ASSERT_EQ(orchestrator_->store()->QueryEvents(50, 0, "break_glass_expired", "", "", rows), 0);
    // Recorded by the first start only: the row it ended is inactive for the second.
    EXPECT_EQ(rows.size(), 1u) << e.config;
    orchestrator_.reset();
  }
}

TEST_F(Wiring, RepeatsCoalesceOnlyInTheSoloEditionWithoutAToken) {
  struct Case {
    const char* config;
    bool token;
    size_t rows;  // two identical logged file events stored as
  } cases[] = {{"{\"edition\":\"solo\"}", false, 1}, {"{\"edition\":\"solo\"}", true, 2}, {"{}", false, 2}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.config) + (c.token ? " with token" : ""));
    // A distinct target path per case keeps earlier cases' rows out of the query.
    const std::string marker = "notes" + std::to_string(n++) + ".txt";
    const std::string token = dir_.Path().string() + "/c/ProgramData/Ostrik/agent_token";
    // Removes any token file left by an earlier case, so enrolment follows `c.token` alone.
    std::remove(token.c_str());
    if (c.token) ::keelstone::test::WriteFile(token, "agent-1");
    Config(c.config);
    Start();
    EXPECT_EQ(orchestrator_->enrolled(), c.token);
    EventRecord r;
    r.event_type = "file_logged";
    r.action = "logged";
    r.timestamp = "2026-12-17T10:00:00Z";
    r.target_path = "C:\\work\\" + marker;
    orchestrator_->producer()->Submit(r);
    orchestrator_->producer()->Submit(r);
    orchestrator_->Stop();  // the coalescer's held rows are stored at shutdown
    std::vector<EventRecord> rows;
    ASSERT_EQ(orchestrator_->store()->QueryEvents(50, 0, "file_logged", "", "", rows, marker), 0);
    ASSERT_EQ(rows.size(), c.rows);
    if (c.rows == 1) EXPECT_EQ(rows[0].repeat_count, 2);
    orchestrator_.reset();
  }
}

TEST_F(Wiring, AFailedDiskLogLeavesNoLogAndTheServiceRuns) {
  Config("{}");
  orchestrator_ = std::make_unique<Orchestrator>(L"C:\\ProgramData\\Ostrik", nullptr);
  Quick(*orchestrator_);
  orchestrator_->SetDiskLogOptionsForTesting(
      [](RollingFileLog::Options& options) { options.directory = L"C:\\ProgramData\\Ostrik\\missing\\deeper"; });
  testing::internal::CaptureStderr();
  ASSERT_EQ(orchestrator_->Start(), 0);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("orchestrator: RollingFileLog::Open failed (err="), std::string::npos) << printed;
  EXPECT_EQ(orchestrator_->disk_log(), nullptr);
  EXPECT_NE(orchestrator_->producer(), nullptr);
  const std::string reply = test::CallPipe(R"({"cmd":"get-local-policy"})", 0, kWait).text;
  EXPECT_EQ(reply.find("{\"status\":0,"), 0u) << reply;
}

// Degraded mode with the fake drivers: which components exist for 1 to 3 opened devices, with and
// without the event producer.
class WiringWithFakes : public Wiring {
 protected:
  void TearDown() override {
    // The orchestrator and services go first, and the host is stopped only if a test started it
    // and did not stop it itself.
    orchestrator_.reset();
    win32::ClearStandInServices();
    if (host_started_) {
      EXPECT_EQ(host_.Stop(), 0);
    }
    win32::SetMachineRootForTesting("");
  }
  // The fakes of `drivers` only, as kernel services under their real names.
  void Machine(const std::vector<DriverId>& drivers) {
    win32::SetDeviceProvider(nullptr);
    ASSERT_TRUE(host_.Start(dir_.Path().string(), false));
    host_started_ = true;
    // Indexed by the DriverId value, which relies on exec, fs and net being 0, 1 and 2 in that
    // order.
    const char* const fakes[] = {OSTRIK_FAKE_EXEC, OSTRIK_FAKE_FS, OSTRIK_FAKE_NET};
    for (DriverId d : drivers) {
      win32::RegisterKernelDriverService(DriverServiceName(d), fakes[static_cast<size_t>(d)]);
    }
  }

  wdk::test::HostProcess host_;
  bool host_started_ = false;
};

TEST_F(WiringWithFakes, OneToThreeDevicesWithTheProducer) {
  const std::vector<std::vector<DriverId>> sets = {
      {DriverId::fs}, {DriverId::net, DriverId::exec}, {DriverId::exec, DriverId::fs, DriverId::net}};
  for (const auto& set : sets) {
    SCOPED_TRACE(set.size());
    // Each pass builds a fresh host and orchestrator, and stops both at its end, so the device
    // sets do not overlap.
    Machine(set);
    Config("{}");
    const std::string printed = Start();
    EXPECT_NE(printed.find("orchestrator: DriverClient.Open opened=" + std::to_string(set.size()) + "/3 "),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("orchestrator: root index seeded members="), std::string::npos) << printed;
    EXPECT_NE(printed.find("orchestrator: DnsObserver.Start healthy="), std::string::npos) << printed;
    EXPECT_NE(printed.find("orchestrator: DriverEventPump.Start opened=" + std::to_string(set.size()) + "/3\n"),
              std::string::npos)
        << printed;
    ASSERT_NE(orchestrator_->event_pump(), nullptr);
    EXPECT_NE(orchestrator_->dns_observer(), nullptr);
    for (DriverId d : set) {
      EXPECT_TRUE(orchestrator_->driver_client()->IsOpen(d));
      EXPECT_TRUE(orchestrator_->event_pump()->IsSlotRunning(d));
    }
    const std::string drivers = orchestrator_->BuildDriversStatus();
    EXPECT_EQ(CountOf(drivers, "\"open\":true,"), set.size()) << drivers;
    EXPECT_EQ(CountOf(drivers, "\"service_state\":\"running\""), set.size()) << drivers;
    EXPECT_EQ(CountOf(drivers, "\"pump_running\":true"), set.size()) << drivers;
    orchestrator_->Stop();
    EXPECT_EQ(orchestrator_->event_pump(), nullptr);
    orchestrator_.reset();
    win32::ClearStandInServices();
    EXPECT_EQ(host_.Stop(), 0);
    host_started_ = false;
  }
}

TEST_F(WiringWithFakes, DevicesWithoutAProducerEnforceButRecordNothing) {
  Machine({DriverId::exec, DriverId::fs, DriverId::net});
  orchestrator_ = std::make_unique<Orchestrator>(L"C:\\ProgramData\\Ostrik", nullptr);
  Quick(*orchestrator_);
  testing::internal::CaptureStderr();
  // Boot and WireDriverComponents without Start leave the producer wire unset. The devices open
  // and the gate is reconciled, but no pump or DNS observer is created.
  ASSERT_EQ(orchestrator_->Boot(), 0);
  orchestrator_->WireDriverComponents();
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("orchestrator: DriverClient.Open opened=3/3 "), std::string::npos) << printed;
  EXPECT_NE(printed.find("orchestrator: skipping DriverEventPump.Start -- EnforceProducerWire not wired (test "
                         "harness?)\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("orchestrator: ReconcileDriversToGate gate=ON push_all_ok=1"), std::string::npos) << printed;
  EXPECT_EQ(orchestrator_->event_pump(), nullptr);
  EXPECT_EQ(orchestrator_->dns_observer(), nullptr);
}

#if defined(OSTRIK_EXEC_DRIVER)
// Built only when real driver images are configured; they run under the same host and service
// names as the fakes.
TEST_F(WiringWithFakes, TheRealDriversAreStartedOpenedPushedAndPumped) {
  win32::SetDeviceProvider(nullptr);
  ASSERT_TRUE(host_.Start(dir_.Path().string(), false));
  host_started_ = true;
  win32::RegisterKernelDriverService(L"ostrikex", OSTRIK_EXEC_DRIVER);
  win32::RegisterKernelDriverService(L"ostrikfs", OSTRIK_FS_DRIVER);
  win32::RegisterKernelDriverService(L"ostriknet", OSTRIK_NET_DRIVER);
  Config("{}");
  const std::string printed = Start();
  for (const char* name : {"ostriknet", "ostrikex", "ostrikfs"}) {
    EXPECT_NE(printed.find(std::string("orchestrator: StartService(") + name + ") -> 0 (0=RUNNING) after 1 attempt(s)\n"),
              std::string::npos)
        << printed;
  }
  EXPECT_NE(printed.find("orchestrator: DriverClient.Open opened=3/3 "), std::string::npos) << printed;
  EXPECT_NE(printed.find("orchestrator: ReconcileDriversToGate gate=ON push_all_ok=1 reconciled=1"), std::string::npos)
      << printed;
  // With a just-started exec driver, the seeded root index is empty.
  EXPECT_NE(printed.find("orchestrator: root index seeded members=0 roots=0 (dump status 0, rows 0)\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("orchestrator: DriverEventPump.Start opened=3/3\n"), std::string::npos) << printed;
  const std::string drivers = orchestrator_->BuildDriversStatus();
  EXPECT_EQ(CountOf(drivers, "\"open\":true,\"last_push_status\":0,\"last_start_status\":0,\"service_start_status\":0,"
                             "\"service_state\":\"running\""),
            3u)
      << drivers;
  EXPECT_EQ(CountOf(drivers, "\"pump_running\":true"), 3u) << drivers;
  EXPECT_EQ(CountOf(drivers, "\"set_policy_ok_count\":1,"), 3u) << drivers;
  orchestrator_->Stop();
}
#endif

}  // namespace
}  // namespace keelstone::windows
