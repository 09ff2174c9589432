// test-label: service
// The orchestrator's start and stop around the solo edition's tick thread, including a thread
// the system refuses to start.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "compat/win32/machine_prefix.h"
#include "compat/win32/sqlite_paths.h"
#include "service/host/orchestrator.h"
#include "service/host/service_thread.h"
#include "tests/support/temp_dir.h"

namespace {

using keelstone::windows::Orchestrator;

// Resolves no host name, at once: no start waits on DNS for its first push.
class NoNames : public keelstone::windows::RuleHostResolver {
 public:
  keelstone::windows::HostAddressMap Resolve(const std::vector<keelstone::applist::NetworkRule>&) override {
    return {};
  }
};

class OrchestratorRun : public ::testing::Test {
 protected:
  void SetUp() override {
    keelstone::win32::UseWindowsPathsForSqlite();
    keelstone::win32::SetMachineRootForTesting(dir_.Path().string());
    ASSERT_TRUE(keelstone::win32::MakeDirectories(dir_.Path().string() + "/c/ProgramData/Ostrik"));
  }
  void TearDown() override {
    keelstone::windows::FailNextServiceThreadStarts(0);
    keelstone::win32::SetMachineRootForTesting("");
  }
  void Config(const std::string& text) {
    keelstone::test::WriteFile(dir_.Path().string() + "/c/ProgramData/Ostrik/config.json", text);
  }

  keelstone::test::TempDir dir_;
};

TEST_F(OrchestratorRun, SoloTickRunsInTheSoloEditionOnlyAndStopJoinsIt) {
  struct Case {
    const char* config;
    bool tick;
  } cases[] = {{"{}", false}, {"{\"edition\":\"solo\",\"announcements_check_enabled\":false}", true}};
  for (const auto& c : cases) {
    Config(c.config);
    Orchestrator orchestrator(L"C:\\ProgramData\\Ostrik", nullptr);
    orchestrator.SetRuleHostResolverForTesting(std::make_unique<NoNames>());
    testing::internal::CaptureStderr();
    ASSERT_EQ(orchestrator.Start(), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(orchestrator.solo_tick_running(), c.tick) << c.config;
    EXPECT_NE(orchestrator.disk_log(), nullptr);
    orchestrator.Stop();
    EXPECT_FALSE(orchestrator.solo_tick_running());
    EXPECT_EQ(orchestrator.disk_log(), nullptr);
    orchestrator.Stop();  // a second stop finds nothing to do
  }
}

TEST_F(OrchestratorRun, ThreadsThatCannotStartNeverEndTheService) {
  Config("{\"edition\":\"solo\",\"announcements_check_enabled\":false}");
  Orchestrator orchestrator(L"C:\\ProgramData\\Ostrik", nullptr);
  orchestrator.SetRuleHostResolverForTesting(std::make_unique<NoNames>());
  // The control pipe's threads, the disk log's writer, the event coalescer's flush thread and the
  // tick thread all fail to start.
  keelstone::windows::FailNextServiceThreadStarts(4);
  testing::internal::CaptureStderr();
  ASSERT_EQ(orchestrator.Start(), 0);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("orchestrator: RollingFileLog::Open failed (err="), std::string::npos) << printed;
  EXPECT_NE(printed.find(") \u2014 continuing without disk logging\n"), std::string::npos);
  EXPECT_NE(printed.find("orchestrator: CtlServer::Start failed \u2014 continuing without ctl pipe\n"), std::string::npos)
      << printed;
  EXPECT_EQ(orchestrator.ctl_server(), nullptr);
  EXPECT_NE(printed.find("event_coalescer: flush thread not started"), std::string::npos) << printed;
  EXPECT_NE(printed.find("orchestrator: solo tick thread could not start"), std::string::npos) << printed;
  EXPECT_FALSE(orchestrator.solo_tick_running());
  EXPECT_EQ(orchestrator.disk_log(), nullptr);
  orchestrator.Stop();
}

}  // namespace
