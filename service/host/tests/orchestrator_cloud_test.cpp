// test-label: service
// The orchestrator's cloud path at start: the agent token file or an enrolment against the
// stand-in over HTTPS, then the sync loop, and every way that path stays shut.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compat/win32/machine_prefix.h"
#include "compat/win32/sqlite_paths.h"
#include "service/host/orchestrator.h"
#include "service/host/service_thread.h"
#include "service/host/tests/cloud_machine.h"
#include "tests/support/mgmt_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace keelstone::windows {
namespace {

namespace fs = std::filesystem;
using test::MgmtStandin;
using test::ScriptedReply;
using namespace std::chrono_literals;

constexpr char kSkipped[] =
    "orchestrator: enrollment skipped \u2014 server_url or http client unavailable\n";
constexpr char kNotHttps[] =
    "orchestrator: server_url is not an https URL. Sync loop will not start; ctl remains available.\n";

// Resolves no host name, at once: without drivers every sync tick re-runs the push, whose name
// resolution must not wait on DNS.
class NoNames : public RuleHostResolver {
 public:
  HostAddressMap Resolve(const std::vector<applist::NetworkRule>&) override { return {}; }
};

class OrchestratorCloud : public CloudMachineTest {
 protected:
  void SetUp() override {
    CloudMachineTest::SetUp();
    server_->SetAgentToken("agent-from-server-42");
  }
  void TearDown() override {
    FailNextServiceThreadStarts(0);
    orchestrator_.reset();  // its clients first
    CloudMachineTest::TearDown();
  }

  // config.json for the stand-in, pinned to its key, with a one-second interval.
  void Config(const std::string& server_url, const std::string& pin) {
    test::WriteFile(Native("config.json").string(),
                    "{\"server_url\":\"" + server_url + "\",\"pinned_spki_sha256_b64\":\"" + pin +
                        "\",\"interval_seconds\":1}");
  }
  void PinnedConfig() { Config(server_->BaseUrl(), Pin()); }
  static bool InstallTokenPresent() { return InstallToken().has_value(); }
  // Starts a fresh orchestrator and returns what it printed.
  std::string Start() {
    orchestrator_ = std::make_unique<Orchestrator>(L"C:\\ProgramData\\Ostrik", nullptr);
    orchestrator_->SetRuleHostResolverForTesting(std::make_unique<NoNames>());
    testing::internal::CaptureStderr();
    EXPECT_EQ(orchestrator_->Start(), 0);
    return testing::internal::GetCapturedStderr();
  }

  std::unique_ptr<Orchestrator> orchestrator_;
};

TEST_F(OrchestratorCloud, EnrolsDeletesTheInstallTokenThenSyncsAndUploadsWithTheAgentToken) {
  PinnedConfig();
  SeedInstallToken(L"install-abc");
  const std::string printed = Start();
  EXPECT_TRUE(orchestrator_->enrolled()) << printed;
  EXPECT_EQ(orchestrator_->agent_token(), "agent-from-server-42");
  EXPECT_EQ(test::ReadFile(Native("agent_token").string()), "agent-from-server-42");
  EXPECT_FALSE(InstallTokenPresent());
  EXPECT_TRUE(orchestrator_->sync_running());

  // The first tick: one sync and one upload, both as the enrolled agent.
  for (int i = 0; i < 200 && server_->RequestsFor("/api/agent/report-events").empty(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  const auto enrolls = server_->RequestsFor("/api/agent/enroll");
  const auto syncs = server_->RequestsFor("/api/agent/sync-policy");
  const auto reports = server_->RequestsFor("/api/agent/report-events");
  ASSERT_EQ(enrolls.size(), 1u);
  ASSERT_GE(syncs.size(), 1u);
  ASSERT_GE(reports.size(), 1u);
  EXPECT_EQ(syncs[0].Header("Authorization"), "Bearer agent-from-server-42");
  EXPECT_EQ(reports[0].Header("Authorization"), "Bearer agent-from-server-42");
  EXPECT_NE(syncs[0].body.find("\"instance_id\":\"" + orchestrator_->instance_id() + "\""), std::string::npos)
      << syncs[0].body;

  orchestrator_->Stop();
  EXPECT_FALSE(orchestrator_->sync_running());
  // The one-time token went out once, on the enrolment's own client.
  EXPECT_EQ(server_->RequestsFor("/api/agent/enroll").size(), 1u);
}

TEST_F(OrchestratorCloud, ATokenFileIsLoadedTrimmedAtTheEndOnlyAndNothingIsSentToEnrol) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> token;  // none: not enrolled
  } cases[] = {
      {"CR LF", "tok-1\r\n", "tok-1"},
      {"blanks both ends", "  tok-2 \t\n", "  tok-2"},
      {"only blanks", " \r\n\t ", std::nullopt},
      {"longer than one read", std::string(5000, 'k'), std::string(4096, 'k')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No server at all: a token file never leads to an enrolment.
    test::WriteFile(Native("config.json").string(), "{}");
    test::WriteFile(Native("agent_token").string(), c.file);
    SeedInstallToken(L"install-abc");
    const std::string printed = Start();
    EXPECT_EQ(orchestrator_->enrolled(), c.token.has_value());
    if (c.token) {
      EXPECT_EQ(orchestrator_->agent_token(), *c.token);
    }
    EXPECT_EQ(printed.find("enrollment skipped"), std::string::npos) << printed;
    EXPECT_TRUE(InstallTokenPresent());
    EXPECT_FALSE(orchestrator_->sync_running());
    orchestrator_->Stop();
  }
  EXPECT_EQ(server_->RequestCount(), 0u);
}

TEST_F(OrchestratorCloud, AnUnusableServerOrClientSkipsEnrolmentAndKeepsTheInstallToken) {
  struct Case {
    const char* name;
    std::string url;
    std::string pin;
  } cases[] = {
      {"no server_url", "", Pin()},
      {"plain http", "http://localhost:" + std::to_string(server_->Port()), Pin()},
      {"scheme in capitals", "HTTPS://localhost:" + std::to_string(server_->Port()), Pin()},
      {"no pin, so no client", server_->BaseUrl(), ""},
  };
  SeedInstallToken(L"install-abc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config(c.url, c.pin);
    const std::string printed = Start();
    EXPECT_NE(printed.find(kSkipped), std::string::npos) << printed;
    EXPECT_FALSE(orchestrator_->enrolled());
    EXPECT_FALSE(orchestrator_->sync_running());
    EXPECT_FALSE(fs::exists(Native("agent_token")));
    EXPECT_TRUE(InstallTokenPresent());
    orchestrator_->Stop();
  }
  EXPECT_EQ(server_->RequestCount(), 0u);
}

TEST_F(OrchestratorCloud, AFailedEnrolmentIsReportedWithItsResultAndLeavesTheDeviceUnenrolled) {
  PinnedConfig();
  SeedInstallToken(L"install-abc");
  server_->SetReply("/api/agent/enroll", ScriptedReply::Json(401, "{\"error\":\"bad token\"}"));
  const std::string printed = Start();
  EXPECT_NE(printed.find("orchestrator: EnrollClientWin::Enroll returned rc=-2 \u2014 device not enrolled; "
                         "sync loop will not start\n"),
            std::string::npos)
      << printed;
  EXPECT_FALSE(orchestrator_->enrolled());
  EXPECT_FALSE(orchestrator_->sync_running());
  EXPECT_TRUE(InstallTokenPresent());
  orchestrator_->Stop();
  EXPECT_TRUE(server_->RequestsFor("/api/agent/sync-policy").empty());
}

TEST_F(OrchestratorCloud, AnEnrolledDeviceWithAPlainHttpServerNeverStartsTheLoop) {
  Config("http://localhost:" + std::to_string(server_->Port()), Pin());
  test::WriteFile(Native("agent_token").string(), "agent-old");
  const std::string printed = Start();
  EXPECT_TRUE(orchestrator_->enrolled());
  EXPECT_NE(printed.find(kNotHttps), std::string::npos) << printed;
  EXPECT_FALSE(orchestrator_->sync_running());
  EXPECT_NE(orchestrator_->ctl_server(), nullptr);
  orchestrator_->Stop();
  EXPECT_EQ(server_->RequestCount(), 0u);
}

TEST_F(OrchestratorCloud, ASyncThreadThatCannotStartLeavesNoLoopAndTheServiceRunsOn) {
  PinnedConfig();
  test::WriteFile(Native("agent_token").string(), "agent-from-server-42");
  orchestrator_ = std::make_unique<Orchestrator>(L"C:\\ProgramData\\Ostrik", nullptr);
  orchestrator_->SetRuleHostResolverForTesting(std::make_unique<NoNames>());
  // The control pipe's listener, the disk log's writer, then the sync thread.
  FailNextServiceThreadStarts(3);
  testing::internal::CaptureStderr();
  ASSERT_EQ(orchestrator_->Start(), 0);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("orchestrator: sync thread could not start ("), std::string::npos) << printed;
  EXPECT_TRUE(orchestrator_->enrolled());
  EXPECT_FALSE(orchestrator_->sync_running());
  orchestrator_->Stop();
  orchestrator_->Stop();
  EXPECT_EQ(server_->RequestCount(), 0u);
}

}  // namespace
}  // namespace keelstone::windows
