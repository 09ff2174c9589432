// test-label: service
// A fleet ostriksvc in console mode on a machine whose installer left only the one-time install
// token, seeded the way an administrator would with the machine tool's "reg add": the service
// enrols with the stand-in over HTTPS (trusting the CA in the machine's roots, pinned to the
// server's key), removes the install token, then syncs and uploads as the enrolled agent.
#include <gtest/gtest.h>
#include <signal.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "compat/win32/tests/child_process.h"
#include "service/host/tests/cloud_machine.h"
#include "tests/support/child_process.h"

namespace keelstone::windows {
namespace {

using namespace std::chrono_literals;

const std::string kService = std::string(OSTRIK_BINARY_DIR) + "/service/ostriksvc";
const std::string kMachineTool = std::string(OSTRIK_BINARY_DIR) + "/compat/win32/ostrik-win-machine";
constexpr char kInstallKey[] = "HKLM\\SOFTWARE\\Brantlow\\Ostrik";
constexpr int kWait = 60000;

class ServiceConsoleEnrol : public CloudMachineTest {
 protected:
  void SetUp() override {
    CloudMachineTest::SetUp();
    server_->SetAgentToken("agent-issued-by-the-server");
  }
  keelstone::test::ProcessResult MachineTool(const std::vector<std::string>& reg_args) {
    std::vector<std::string> argv = {kMachineTool, "reg"};
    argv.insert(argv.end(), reg_args.begin(), reg_args.end());
    return keelstone::test::RunProcess(argv, {{"OSTRIK_WIN_ROOT", prefix_.Path().string()}}, 60s);
  }
  // Polls until a request for `path` was recorded; false after the limit. Between polls the
  // service's output is read, so that its pipe never fills and a failure can show it.
  bool WaitForPath(win32::test::ChildProcess& service, const std::string& path) const {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
         std::chrono::steady_clock::now() < end;) {
      if (!server_->RequestsFor(path).empty()) return true;
      if (service.Wait(0) >= 0) break;  // ended early: its output tells why
      // No line starts with this byte: the call only reads what is there for a while.
      service.WaitForLine("\x01", 100);
    }
    service.WaitForLine("\x01", 1000);
    return !server_->RequestsFor(path).empty();
  }
};

TEST_F(ServiceConsoleEnrol, InstallTokenFromTheMachineToolEnrolsIsDeletedThenSyncsAndUploads) {
  keelstone::test::WriteFile(Native("config.json").string(), "{\"server_url\":\"" + server_->BaseUrl() +
                                                                 "\",\"pinned_spki_sha256_b64\":\"" + Pin() + "\"}");
  const keelstone::test::ProcessResult added =
      MachineTool({"add", kInstallKey, "/v", "install_token", "/t", "REG_SZ", "/d", "install-e2e-7", "/f"});
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_EQ(InstallToken(), std::optional<std::wstring>(L"install-e2e-7"));
  ASSERT_FALSE(std::filesystem::exists(Native("agent_token")));

  // Without drivers every sync tick first re-runs the push, which resolves the catalogue's host
  // names; a name server that drops a query would stall the first sync for its five-second retry
  // per name, so the service's resolver gives up after one second here.
  win32::test::ChildProcess service({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", kService, "--console"},
                                    {"OSTRIK_WIN_ROOT=" + prefix_.Path().string(), "RES_OPTIONS=timeout:1 attempts:1"});
  ASSERT_TRUE(service.started());
  ASSERT_TRUE(WaitForPath(service, "/api/agent/report-events")) << service.Output();

  // The three POSTs in their order: the enrolment with the install token and no bearer, then the
  // sync and the upload as the agent the server issued.
  const std::vector<keelstone::test::RecordedRequest> all = server_->Requests();
  auto first = [&](const std::string& path) {
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].path == path) return i;
    }
    return all.size();
  };
  const size_t enrol = first("/api/agent/enroll");
  const size_t sync = first("/api/agent/sync-policy");
  const size_t report = first("/api/agent/report-events");
  ASSERT_LT(enrol, all.size()) << service.Output();
  ASSERT_LT(sync, all.size()) << service.Output();
  ASSERT_LT(report, all.size()) << service.Output();
  EXPECT_LT(enrol, sync);
  EXPECT_LT(sync, report);
  for (size_t at : {enrol, sync, report}) EXPECT_EQ(all[at].method, "POST") << all[at].path;
  EXPECT_EQ(server_->RequestsFor("/api/agent/enroll").size(), 1u);
  EXPECT_NE(all[enrol].body.find("\"install_token\":\"install-e2e-7\""), std::string::npos) << all[enrol].body;
  EXPECT_FALSE(all[enrol].HasHeader("Authorization"));
  EXPECT_EQ(all[sync].Header("Authorization"), "Bearer agent-issued-by-the-server");
  EXPECT_EQ(all[report].Header("Authorization"), "Bearer agent-issued-by-the-server");

  // The token file holds what the server issued, and the install token is gone for the tool too.
  EXPECT_EQ(keelstone::test::ReadFile(Native("agent_token").string()), "agent-issued-by-the-server");
  EXPECT_EQ(InstallToken(), std::nullopt);
  const keelstone::test::ProcessResult queried = MachineTool({"query", kInstallKey, "/v", "install_token"});
  EXPECT_NE(queried.status, 0) << queried.out;

  service.Signal(SIGINT);
  service.WaitForLine("\x01", kWait);  // reads to the end of its output
  EXPECT_EQ(service.Wait(kWait), 0) << service.Output();
  // Stopped, the service sent the install token once and only once.
  EXPECT_EQ(server_->RequestsFor("/api/agent/enroll").size(), 1u);
}

}  // namespace
}  // namespace keelstone::windows
