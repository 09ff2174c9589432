// test-label: service serial
// A fleet ostriksvc in console mode, enrolled with the stand-in: its first sync arms the AI-tool
// scan, whose report the stand-in records, and the "uninstalling" verb's notice is recorded too.
#include <gtest/gtest.h>
#include <signal.h>
#include <windows.h>

#include <string>
#include <vector>

#include "compat/win32/tests/child_process.h"
#include "service/host/tests/cloud_machine.h"
#include "service/pipe/tests/pipe_test_client.h"

namespace keelstone::windows {
namespace {

const std::string kService = std::string(OSTRIK_BINARY_DIR) + "/service/ostriksvc";
constexpr int kWait = 30000;

class ServiceConsoleAiTools : public CloudMachineTest {};

TEST_F(ServiceConsoleAiTools, ReportsItsScanAndRecordsTheUninstallNotice) {
  keelstone::test::WriteFile(Native("config.json").string(), "{\"server_url\":\"" + server_->BaseUrl() +
                                                                 "\",\"pinned_spki_sha256_b64\":\"" + Pin() + "\"}");
  keelstone::test::WriteFile(Native("agent_token").string(), server_->AgentToken());
  win32::test::ChildProcess service({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", kService, "--console"},
                                    {"OSTRIK_WIN_ROOT=" + prefix_.Path().string()});
  ASSERT_NE(service.WaitForLine("ai-tools: report 1 accepted", kWait), "") << service.Output();
  const auto reports = server_->RequestsFor("/api/agent/ai-tools");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Header("Authorization"), "Bearer " + server_->AgentToken());

  const std::string reply = keelstone::windows::test::CallPipe("{\"cmd\":\"uninstalling\"}", 0, kWait).text;
  EXPECT_NE(reply.find(R"({"ok":true,"sent":true})"), std::string::npos) << reply;
  const auto notices = server_->RequestsFor("/api/agent/uninstalling");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Header("Authorization"), "Bearer " + server_->AgentToken());
  EXPECT_NE(service.WaitForLine("uninstall notice: recorded by the server", kWait), "") << service.Output();

  service.Signal(SIGINT);
  EXPECT_EQ(service.Wait(kWait), 0) << service.Output();
}

}  // namespace
}  // namespace keelstone::windows
