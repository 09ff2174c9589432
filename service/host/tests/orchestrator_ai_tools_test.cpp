// test-label: service
// The orchestrator's AI-tool scan start, its upload through the stand-in and its stop, and the
// "uninstalling" verb's notice, on a fleet orchestrator enrolled with the stand-in over HTTPS.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "service/host/http_client.h"
#include "service/host/orchestrator.h"
#include "service/host/orchestrator_uninstall_notice.h"
#include "service/host/tests/cloud_machine.h"
#include "service/pipe/tests/pipe_test_client.h"
#include "tests/support/mgmt_standin.h"

namespace keelstone::windows {
namespace {

using namespace std::chrono_literals;
using keelstone::test::ScriptedReply;
constexpr char kAiTools[] = "/api/agent/ai-tools";
constexpr char kUninstalling[] = "/api/agent/uninstalling";
constexpr char kEventLine[] = "ai-tools: could not create the scan's stop event; no AI tool reports from this process\n";
constexpr char kThreadLine[] = "ai-tools: could not start the scan thread; no AI tool reports from this process\n";

class OrchestratorAiTools : public CloudMachineTest {
 protected:
  void SetUp() override {
    CloudMachineTest::SetUp();
    server_->SetAgentToken("agent-ai-7");
  }
  void TearDown() override {
    // The orchestrator is destroyed before the base fixture's teardown runs, so it is gone before
    // anything that teardown removes.
    orchestrator_.reset();
    CloudMachineTest::TearDown();
  }
  // config.json pinned to the stand-in, with extra members (a leading comma each).
  void Config(const std::string& extra = "") {
    keelstone::test::WriteFile(Native("config.json").string(), "{\"server_url\":\"" + server_->BaseUrl() +
                                                        "\",\"pinned_spki_sha256_b64\":\"" + Pin() +
                                                        "\",\"interval_seconds\":1" + extra + "}");
  }
  void Enrolled() { keelstone::test::WriteFile(Native("agent_token").string(), "agent-ai-7"); }
  // Each call replaces any earlier orchestrator and returns only what Start printed to stderr, so
  // callers can search that output for the ai-tools lines.
  std::string Start() {
    orchestrator_ = std::make_unique<Orchestrator>(L"C:\\ProgramData\\Ostrik", nullptr);
    // The scan needs no drivers; without them no push resolves the built-in rules' host names.
    orchestrator_->SetDriverWiringForTesting(false);
    testing::internal::CaptureStderr();
    EXPECT_EQ(orchestrator_->Start(), 0);
    return testing::internal::GetCapturedStderr();
  }
  bool WaitForRequests(const char* path, size_t count) {
    for (int i = 0; i < 400; ++i) {
      if (server_->RequestsFor(path).size() >= count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Sends the uninstalling verb over the control pipe with a 20000 ms wait and returns the reply
  // text, which the tests search for the expected JSON body.
  std::string Uninstalling() {
    return keelstone::windows::test::CallPipe("{\"cmd\":\"uninstalling\"}", 0, 20000).text;
  }

  std::unique_ptr<Orchestrator> orchestrator_;
};

TEST_F(OrchestratorAiTools, EachMissingConditionStartsNothing) {
  struct Case {
    const char* name;
    std::string extra;
    bool enrolled;
  } cases[] = {
      {"solo edition", ",\"edition\":\"solo\"", true},
      {"offline mode", ",\"offline_mode\":true", true},
      {"no sync loop (not enrolled)", "", false},
  };
  // Each case rewrites the config and deletes the token file first, so an earlier case's token
  // never carries over; the error_code overload keeps a missing file from being an error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config(c.extra);
    std::error_code ignored;
    std::filesystem::remove(Native("agent_token"), ignored);
    if (c.enrolled) Enrolled();
    const std::string printed = Start();
    EXPECT_FALSE(orchestrator_->ai_scan_started());
    // A missing condition is silent: no ai-tools line is printed, unlike the failure paths tested
    // below.
    EXPECT_EQ(printed.find("ai-tools:"), std::string::npos) << printed;
    orchestrator_->Stop();
  }
  // No server URL at all.
  keelstone::test::WriteFile(Native("config.json").string(), "{}");
  Enrolled();
  Start();
  EXPECT_FALSE(orchestrator_->ai_scan_started());
  orchestrator_->Stop();
  // Checked after every case has run, so none of the four setups uploaded a report.
  EXPECT_EQ(server_->RequestsFor(kAiTools).size(), 0u);
}

TEST_F(OrchestratorAiTools, TheFirstSyncArmsTheScanAndTheReportCarriesTheBearerToken) {
  Config();
  Enrolled();
  Start();
  ASSERT_TRUE(orchestrator_->ai_scan_started());
  ASSERT_TRUE(WaitForRequests(kAiTools, 1));
  const auto reports = server_->RequestsFor(kAiTools);
  EXPECT_EQ(reports[0].Header("Authorization"), "Bearer agent-ai-7");
  // rfind at position 0 checks that the body starts with this orchestrator's instance id and
  // scan_seq 1, the first scan of the process.
  EXPECT_EQ(reports[0].body.rfind("{\"instance_id\":\"" + orchestrator_->instance_id() + "\",\"scan_seq\":1,", 0), 0u)
      << reports[0].body;
  // Later successful syncs arm again, which changes nothing: the next scan is an hour away.
  for (int i = 0; i < 5; ++i) orchestrator_->OnSyncSuccess();
  // After five more arms and half a second, the count is still 1, so re-arming does not start an
  // extra scan.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(server_->RequestsFor(kAiTools).size(), 1u);
  orchestrator_->Stop();
}

TEST_F(OrchestratorAiTools, OrganisationSwitchSendsTheDisabledReport) {
  server_->SetPolicy(3, R"({"agent_settings":{"heartbeat_interval":60,"ai_tool_scan":false}})");
  Config();
  Enrolled();
  Start();
  ASSERT_TRUE(WaitForRequests(kAiTools, 1));
  EXPECT_NE(server_->RequestsFor(kAiTools)[0].body.find("\"disabled\":true"), std::string::npos);
  EXPECT_FALSE(orchestrator_->ai_tool_scan_enabled());
  orchestrator_->Stop();
}

TEST_F(OrchestratorAiTools, FailedThreadCreationLogsItsLineAndTheServiceRunsOn) {
  Config();
  Enrolled();
  // The scan's worker is the service's only CreateThread caller.
  win32::InjectFailureOnThisThread("CreateThread", ERROR_NOT_ENOUGH_MEMORY);
  const std::string printed = Start();
  EXPECT_NE(printed.find(kThreadLine), std::string::npos) << printed;
  // The sync loop keeps running and reaches sync-policy, yet 300 ms later no AI tool report has
  // been sent.
  EXPECT_TRUE(orchestrator_->sync_running());
  ASSERT_TRUE(WaitForRequests("/api/agent/sync-policy", 1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_->RequestsFor(kAiTools).size(), 0u);
  orchestrator_->Stop();
  EXPECT_FALSE(orchestrator_->ai_scan_started());
  // The disk log holds the line too, as an error of the ai-tools component.
  const std::string log = keelstone::test::ReadFile(Native("ostrik.log").string());
  EXPECT_NE(log.find("\"level\":\"error\",\"component\":\"ai-tools\",\"msg\":\"ai-tools: could not start the scan thread"),
            std::string::npos)
      << log;
}

TEST_F(OrchestratorAiTools, FailedStopEventLogsItsLine) {
  Config();
  Enrolled();
  Start();
  ASSERT_TRUE(orchestrator_->ai_scan_started());
  // Start again by hand with the event's creation failing: the event is the first thing made.
  orchestrator_->StopAiToolScan();
  win32::InjectFailureOnThisThread("CreateEventW", ERROR_NOT_ENOUGH_MEMORY);
  testing::internal::CaptureStderr();
  orchestrator_->StartAiToolScan();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kEventLine);
  EXPECT_FALSE(orchestrator_->ai_scan_started());
  EXPECT_TRUE(orchestrator_->sync_running());
  orchestrator_->Stop();
}

TEST_F(OrchestratorAiTools, StopAbortsAHeldUpload) {
  ScriptedReply hold;
  hold.hold_until_client_leaves = true;
  server_->SetReply(kAiTools, hold);
  Config();
  Enrolled();
  Start();
  ASSERT_TRUE(server_->WaitForHeld(1, 20s));
  const auto before = std::chrono::steady_clock::now();
  orchestrator_->Stop();
  // Well inside the upload's own 10-second time-out: the stop event ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 9s);
  for (int i = 0; i < 400 && server_->ClientsLeft() < 1; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(server_->ClientsLeft(), 1);
}

TEST_F(OrchestratorAiTools, UninstallingRepliesOverThePipe) {
  struct Case {
    const char* name;
    std::string extra;
    bool enrolled;
    std::optional<ScriptedReply> reply;
    const char* body;
    bool no_instance = false;
    bool no_pin = false;  // no client can be made
  } cases[] = {
      {"solo", ",\"edition\":\"solo\"", true, std::nullopt, R"({"ok":true,"sent":false,"reason":"not_fleet"})"},
      {"offline, not enrolled", ",\"offline_mode\":true", false, std::nullopt,
       R"({"ok":true,"sent":false,"reason":"offline_mode"})"},
      {"not enrolled", "", false, std::nullopt, R"({"ok":true,"sent":false,"reason":"not_enrolled"})"},
      {"recorded", "", true, ScriptedReply::Json(200, "{}"), R"({"ok":true,"sent":true})"},
      {"refused token", "", true, ScriptedReply::Json(401, "{}"),
       R"({"ok":false,"sent":false,"reason":"failed","http_status":401})"},
      {"server error", "", true, ScriptedReply::Json(503, "busy"),
       R"({"ok":false,"sent":false,"reason":"failed","http_status":503})"},
      {"no instance id", "", true, std::nullopt, R"({"ok":true,"sent":false,"reason":"no_instance"})", true},
      {"no client", "", true, std::nullopt, R"({"ok":false,"sent":false,"reason":"failed","http_status":0})", false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config(c.extra);
    if (c.no_pin) {
      // The config is overwritten with only the server URL, so there is no pin and, per the case's
      // reply text, the notice fails with http_status 0.
      keelstone::test::WriteFile(Native("config.json").string(), "{\"server_url\":\"" + server_->BaseUrl() + "\"}");
    }
    std::error_code ignored;
    std::filesystem::remove(Native("agent_token"), ignored);
    if (c.enrolled) Enrolled();
    // The instance id is the constructor's UUID; without one neither the notice nor a scan goes.
    if (c.no_instance) win32::InjectFailureOnThisThread("UuidCreate", ERROR_OUTOFMEMORY);
    Start();
    // The instance id is empty exactly in the case where UuidCreate was made to fail.
    EXPECT_EQ(orchestrator_->instance_id().empty(), c.no_instance);
    if (c.no_instance) {
      EXPECT_FALSE(orchestrator_->ai_scan_started());
    }
    // Requests from Start are cleared so the count below sees only the notice this verb sends.
    server_->ClearRequests();
    if (c.reply) server_->Script(kUninstalling, *c.reply);
    const std::string reply = Uninstalling();
    EXPECT_NE(reply.find(c.body), std::string::npos) << reply;
    const auto notices = server_->RequestsFor(kUninstalling);
    EXPECT_EQ(notices.size(), c.reply ? 1u : 0u);
    if (!notices.empty()) {
      EXPECT_EQ(notices[0].body, "{\"instance_id\":\"" + orchestrator_->instance_id() + "\"}");
      EXPECT_EQ(notices[0].Header("Authorization"), "Bearer agent-ai-7");
    }
    orchestrator_->Stop();
  }
}

TEST_F(OrchestratorAiTools, SlowServerGivesStatusZeroAfterThreeSeconds) {
  ScriptedReply slow = ScriptedReply::Json(200, "{}");
  // The reply is delayed 6 s; the post gives up with code 5 and status 0, and the elapsed time
  // must stay under 5.5 s.
  slow.delay = 6s;
  server_->Script(kUninstalling, slow);
  auto client = LibcurlHttpClient::CreateQuickExit(HttpPinConfig{Pin(), false});
  ASSERT_TRUE(client);
  // Starting at -1 shows that PostUninstallNotice writes 0 on this failure.
  long status = -1;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(PostUninstallNotice(client.get(), server_->BaseUrl(), "agent-ai-7", "id", &status), 5);
  EXPECT_EQ(status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5500ms);
  // Code 5 with status 0 gives the same reply text as the "no client" pipe case.
  EXPECT_EQ(UninstallNoticeReply(5, status), R"({"ok":false,"sent":false,"reason":"failed","http_status":0})");
}

TEST(UninstallNotice, DecisionOrderBodyAndReplies) {
  struct Case {
    bool fleet, offline, enrolled;
    const char* instance;
    int code;
    bool skip;
  } cases[] = {
      {false, true, true, "i", 1, true},  {true, true, false, "i", 2, true}, {true, false, true, "", 4, true},
      {true, false, true, "i", 0, false}, {true, false, false, "", 3, true}, {true, false, false, "i", 3, true},
  };
  // From the table: not fleet gives 1 even when offline, offline gives 2 before enrollment is
  // checked, not enrolled gives 3 whether or not the instance id is empty, an empty instance gives
  // 4, and only 0 sends.
  for (const Case& c : cases) {
    const UninstallNoticeDecision d = UninstallNoticeSkipReason({c.fleet, c.offline, c.enrolled, c.instance});
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.skip, c.skip);
  }
  // The quote and backslash in the instance id come out escaped in the JSON body.
  EXPECT_EQ(BuildUninstallNoticeBody("a\"b\\c"), R"({"instance_id":"a\"b\\c"})");
  long status = 7;
  // A null client returns 5 and resets status from 7 to 0.
  EXPECT_EQ(PostUninstallNotice(nullptr, "https://x", "t", "i", &status), 5);
  EXPECT_EQ(status, 0);
  // The status is copied into the reply unchanged, even -1.
  EXPECT_EQ(UninstallNoticeReply(5, -1), R"({"ok":false,"sent":false,"reason":"failed","http_status":-1})");
}

}  // namespace
}  // namespace keelstone::windows
