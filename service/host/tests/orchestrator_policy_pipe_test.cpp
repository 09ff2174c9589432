// test-label: service
// The policy road over the control pipe, end to end on one simulated machine: a solo orchestrator
// with the three fake drivers in ostrik-kernel-host behind the real driver client and pusher. An
// elevated set-local-policy saves and pushes, a one-minute break-glass stops the drivers and its
// expiry starts them again, reload-vendor-defaults answers the push report; the driver calls are
// read from the host's debug log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compat/wdk/tests/host_process.h"
#include "compat/win32/kernel_driver_services.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/service_control_manager.h"
#include "compat/win32/sqlite_paths.h"
#include "compat/win32/system_time.h"
#include "compat/win32/tests/child_process.h"
#include "service/drivers/driver_client.h"
#include "service/drivers/driver_services.h"
#include "service/drivers/policy_pusher.h"
#include "service/drivers/tests/fake_driver_controls.h"
#include "service/host/orchestrator.h"
#include "service/host/tests/scripted_driver_set.h"
#include "service/pipe/tests/pipe_test_client.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows {
namespace {

// Paths of the three fake driver programs; SetUp hands them to SetUpFakeDriverMachine, which
// builds the simulated machine and runs them inside the host process.
const char* const kFakes[] = {OSTRIK_FAKE_EXEC, OSTRIK_FAKE_FS, OSTRIK_FAKE_NET};
// The built pipe tool, which the unprivileged test runs as a child process so that a different
// user calls the pipe.
const std::string kTool = std::string(OSTRIK_BINARY_DIR) + "/service/ostrik-pipe-tool";
// The wait passed to every pipe call and to the child tool's line wait and exit wait.
constexpr int kWait = 20000;

// Each test gets a fresh temporary machine, a host running the fakes with every driver service
// started, the real DriverClient and PolicyPusher, and a solo orchestrator with the control
// server's hooks wired to it.
class PolicyPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child in the unprivileged test runs as uid 65534 and reads its request files from this
    // folder, so others need to be able to enter it.
    chmod(dir_.Path().c_str(), 0755);
    win32::UseWindowsPathsForSqlite();
    ASSERT_TRUE(test::SetUpFakeDriverMachine(dir_.Path().string(), host_, kFakes));
    for (size_t i = 0; i < kDriverCount; ++i) {
      // Each driver service is started through the service control and waited on for up to 30000;
      // 0 means it came up.
      ASSERT_EQ(services_.StartAndWait(DriverServiceName(static_cast<DriverId>(i)), 30000), 0u);
    }
    // Open is expected to report 3 opened drivers, one for each fake, before the pusher is built
    // on the client.
    ASSERT_EQ(client_.Open(), 3);
    pusher_ = std::make_unique<PolicyPusher>(&client_);

    // The orchestrator's C:\ProgramData\Ostrik resolves to this folder under the prefix; the
    // config.json written there selects the solo edition and turns the announcements check off.
    ASSERT_TRUE(win32::MakeDirectories(dir_.Path().string() + "/c/ProgramData/Ostrik"));
    ::keelstone::test::WriteFile(dir_.Path().string() + "/c/ProgramData/Ostrik/config.json",
                                 "{\"edition\":\"solo\",\"announcements_check_enabled\":false}");
    orchestrator_ = std::make_unique<Orchestrator>(L"C:\\ProgramData\\Ostrik", nullptr);
    // The resolver with no hook is set before Start, and then set again once the first tick's gate
    // check has run.
    orchestrator_->SetRuleHostResolverForTesting(std::make_unique<test::HookedResolver>(nullptr));
    // Stderr is captured across Start and the text is thrown away, so start-up prints stay out of
    // the test output.
    testing::internal::CaptureStderr();
    ASSERT_EQ(orchestrator_->Start(), 0);
    testing::internal::GetCapturedStderr();
    Orchestrator* o = orchestrator_.get();
    // Only after the first tick's gate check does the test put in its own client and pusher, so
    // start-up runs before those swaps.
    test::WaitForFirstTickGateCheck(*o);
    o->SetDriverClientForTesting(&client_);
    o->SetPolicyPusherForTesting(pusher_.get());
    o->SetRuleHostResolverForTesting(std::make_unique<test::HookedResolver>(nullptr));
    CtlServer* server = o->ctl_server();
    ASSERT_NE(server, nullptr);
    // Routes the pipe's local-policy commands to the orchestrator; the first and third hooks both
    // answer with GetLocalPolicyJson.
    server->SetLocalPolicyHooks({[o] { return o->GetLocalPolicyJson(); },
                                 [o](const std::string& request) { return o->HandleSetLocalPolicy(request); },
                                 [o] { return o->GetLocalPolicyJson(); }});
    // The break-glass commands, in order: open a window, disable it, and change its settings.
    server->SetBreakGlassHooks({[o](const std::string& request) { return o->HandleBreakGlass(request); },
                                [o] { return o->HandleDisableBreakGlass(); },
                                [o](const std::string& request) { return o->HandleSetBreakGlassSettings(request); }});
    server->SetReloadVendorDefaultsHook([o] { return o->HandleReloadVendorDefaults(); });
    // Clears the host's log, so Requests sees only the driver calls that a test itself causes and
    // none from setup.
    host_.Command("log clear");
  }
  void TearDown() override {
    // The orchestrator goes first because it holds raw pointers to client_ and pusher_, which must
    // outlive it.
    orchestrator_.reset();
    client_.CloseAll();
    win32::ResetTickCountForTesting();
    win32::ClearStandInServices();
    EXPECT_EQ(host_.Stop(), 0);
    win32::SetMachineRootForTesting("");
  }

  std::string Call(const std::string& request) { return test::CallPipe(request, 0, kWait).text; }

  // "fake_ostriknet START", ... for the requests `ops` in the host's log, in order.
  std::vector<std::string> Requests(std::initializer_list<const char*> ops) {
    std::vector<std::string> out;
    std::istringstream log(host_.Command("log"));
    std::string line;
    while (std::getline(log, line)) {
      // Lines without "fake_" are not driver calls; the name runs from "fake_" up to the next
      // colon, so "fake_ostriknet: START ..." gives "fake_ostriknet".
      const size_t at = line.find("fake_");
      if (at == std::string::npos) continue;
      const std::string name = line.substr(at, line.find(':', at) - at);
      for (const char* op : ops) {
        // Matching ": op " with the spaces stops one op from matching as part of a longer word; a
        // line holding two listed ops adds two entries.
        if (line.find(": " + std::string(op) + " ") != std::string::npos) out.push_back(name + " " + op);
      }
    }
    return out;
  }

  ::keelstone::test::TempDir dir_;
  wdk::test::HostProcess host_;
  Win32ServiceControl services_;
  DriverClient client_;
  std::unique_ptr<PolicyPusher> pusher_;
  std::unique_ptr<Orchestrator> orchestrator_;
};

// On: net, exec, fs; off runs in the reverse order, fs, exec, net.
const std::vector<std::string> kStarted = {"fake_ostriknet START", "fake_ostrikex START", "fake_ostrikfs START"};
const std::vector<std::string> kStopped = {"fake_ostrikfs STOP", "fake_ostrikex STOP", "fake_ostriknet STOP"};

TEST_F(PolicyPipe, SaveBreakGlassAndReloadReachTheDrivers) {
  const std::string saved = Call(
      R"({"cmd":"set-local-policy","expected_version":0,"body":{"version":0,"file_rules":[{"id":"f1",)"
      R"("path":"C:\\Users\\*\\.aws\\*","action":"deny","operation":"read"}]}})");
  // A save with expected_version 0 must answer status 0 with new_version 1 and pushed true before
  // the push report starts.
  EXPECT_EQ(saved.find("{\"status\":0,\"body\":{\"ok\":true,\"new_version\":1,\"pushed\":true,\"push\":{"), 0u)
      << saved;
  EXPECT_NE(saved.find("\"all_ok\":true}}}"), std::string::npos) << saved;
  // The save pushes each driver one SET_POLICY, in the same net, exec, fs order as the starts.
  EXPECT_EQ(Requests({"SET_POLICY"}), (std::vector<std::string>{"fake_ostriknet SET_POLICY", "fake_ostrikex SET_POLICY",
                                                                "fake_ostrikfs SET_POLICY"}));
  EXPECT_EQ(Requests({"START", "STOP"}), kStarted);
  const std::string read = Call("{\"cmd\":\"get-local-policy\"}");
  EXPECT_EQ(read.find("{\"status\":0,\"body\":{\"ok\":true,\"version\":1,"), 0u) << read;

  // A one-minute window stops the drivers; its expiry by the tick count starts them again.
  host_.Command("log clear");
  // A one-minute window; the reply must show that the gate-off reconcile finished.
  const std::string opened = Call("{\"cmd\":\"break-glass\",\"body\":{\"minutes\":1}}");
  EXPECT_NE(opened.find("\"reconciled\":true}}"), std::string::npos) << opened;
  EXPECT_EQ(Requests({"START", "STOP"}), kStopped);
  // 61000 ticks is one second past the 60000 of a one-minute window.
  win32::AdvanceTickCountForTesting(61000);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Expiry is handled off this thread, so the log is polled every 50 ms for up to 20 s until three
  // STARTs show.
  while (Requests({"START"}).size() < 3 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<std::string> expected = kStopped;
  expected.insert(expected.end(), kStarted.begin(), kStarted.end());
  EXPECT_EQ(Requests({"START", "STOP"}), expected);
  // Expiry turns the gate back on.
  EXPECT_TRUE(orchestrator_->GateIsOn());

  const std::string report = Call("{\"cmd\":\"reload-vendor-defaults\"}");
  EXPECT_EQ(report.find("{\"status\":0,\"body\":{\"exec\":{\"last_push_status\":0,"), 0u) << report;
  EXPECT_NE(report.find("\"netfilter\":{\"last_push_status\":0,"), std::string::npos) << report;
  EXPECT_NE(report.find("\"all_ok\":true}}"), std::string::npos) << report;
}

TEST_F(PolicyPipe, AnUnprivilegedCallerCannotSaveOrReload) {
  // ChildProcess needs root to switch to uid 65534.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  // The tool is given the same temporary root through OSTRIK_WIN_ROOT.
  const std::vector<std::string> env = {"OSTRIK_WIN_ROOT=" + dir_.Path().string()};
  int n = 0;
  for (const char* request : {R"({"cmd":"set-local-policy","body":{"version":0}})",
                              R"({"cmd":"reload-vendor-defaults"})"}) {
    // Each request goes in its own file: request-0, then request-1.
    const std::string input = (dir_.Path() / ("request-" + std::to_string(n++))).string();
    ::keelstone::test::WriteFile(input, request);
    // Readable by others, since uid 65534 opens it through the shell's redirect.
    chmod(input.c_str(), 0644);
    // The shell runs the tool (as $0) with "call", feeding the request file ($1) on stdin, as uid
    // 65534; the echo ends the line so WaitForLine gets a full line.
    win32::test::ChildProcess tool({"/bin/sh", "-c", "\"$0\" call < \"$1\"; echo", kTool, input}, env, 65534);
    const std::string reply = tool.WaitForLine("{", kWait);
    tool.Wait(kWait);
    // Both refused requests must answer status 5.
    EXPECT_EQ(reply.find("{\"status\":5,"), 0u) << request << ": " << reply;
  }
  // Neither request reached a driver, and the saved policy is still version 0.
  EXPECT_TRUE(Requests({"SET_POLICY", "START", "STOP"}).empty());
  EXPECT_EQ(orchestrator_->GetLocalPolicyJson().find("{\"ok\":true,\"version\":0,"), 0u);
}

}  // namespace
}  // namespace keelstone::windows
