// test-label: service
// The driver client, the overlapped back end, the service control and the pusher against the
// real ostrikfs in ostrik-kernel-host, started and stopped through the stand-in service manager
// as the service does it. (The exec and network drivers are not loaded here: their devices stay
// closed, as on a machine where they are missing.)
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "compat/wdk/tests/host_process.h"
#include "compat/win32/device_namespace.h"
#include "compat/win32/kernel_driver_services.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/service_control_manager.h"
#include "service/drivers/driver_client.h"
#include "service/drivers/driver_services.h"
#include "service/pipeline/fs_policy_compiler.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows {
namespace {

class DriverHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win32::SetMachineRootForTesting(root_.Path().string());
    win32::SetDeviceProvider(nullptr);
    ASSERT_TRUE(host_.Start(root_.Path().string(), false));
    win32::RegisterKernelDriverService(L"ostrikfs", OSTRIK_FS_DRIVER);
  }
  void TearDown() override {
    win32::ClearStandInServices();
    EXPECT_EQ(host_.Stop(), 0);
    win32::SetMachineRootForTesting("");
  }
  // Stops the service through the manager (the driver unloads once its handles are closed).
  void StopFs() { EXPECT_TRUE(RequestFsStop()) << GetLastError(); }
  // Once a policy is installed the file driver refuses every unload it may refuse, so the
  // service cannot stop it; the host's shutdown at tear-down still unloads it.
  void StopFsIsRefused() { EXPECT_FALSE(RequestFsStop()); }
  bool RequestFsStop() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(manager, L"ostrikfs", SERVICE_STOP);
    SERVICE_STATUS status = {};
    const bool stopped = ControlService(service, SERVICE_CONTROL_STOP, &status) != FALSE;
    const DWORD error = GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    SetLastError(error);
    return stopped;
  }

  keelstone::test::TempDir root_;
  wdk::test::HostProcess host_;
  Win32ServiceControl services_;
};

TEST_F(DriverHostTest, ServiceControlOfTheDriverServices) {
  EXPECT_TRUE(services_.Exists(L"ostrikfs"));
  EXPECT_FALSE(services_.Exists(L"ostrikex"));
  EXPECT_FALSE(services_.Exists(L""));
  EXPECT_EQ(services_.InstallState(L"ostrikfs"), ServiceInstallState::installed);
  EXPECT_EQ(services_.InstallState(L"ostrikex"), ServiceInstallState::missing);
  EXPECT_EQ(services_.InstallState(L""), ServiceInstallState::error);
  EXPECT_EQ(services_.CurrentState(L"ostrikfs"), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(services_.CurrentState(L"ostrikex"), 0u);
  EXPECT_EQ(services_.StartAndWait(L"ostrikfs", 30000), 0u);
  EXPECT_EQ(services_.CurrentState(L"ostrikfs"), static_cast<DWORD>(SERVICE_RUNNING));
  // Already running: no error.
  EXPECT_EQ(services_.StartAndWait(L"ostrikfs", 0), 0u);
  EXPECT_EQ(services_.StartAndWait(L"ostrikex", 30000), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_EQ(services_.StartAndWait(L"", 30000), static_cast<DWORD>(ERROR_INVALID_NAME));
  EXPECT_FALSE(AnyDriverStopPending(services_));
  StopFs();
}

TEST_F(DriverHostTest, PushesTwiceAndReconnectsAfterAReload) {
  ASSERT_EQ(services_.StartAndWait(L"ostrikfs", 30000), 0u);
  DriverClient client;
  EXPECT_EQ(client.Open(), 1);
  EXPECT_TRUE(client.SupportsAppListTree(DriverId::fs));
  EXPECT_FALSE(client.SupportsAppListTree(DriverId::exec));

  // The driver goes away and comes back (a new load) before any policy holds it: the next call
  // fails on the old handle, the one after reconnects once.
  const uint64_t epoch = client.OpenEpoch(DriverId::fs);
  client.CloseAll();
  StopFs();
  EXPECT_EQ(client.Stop(DriverId::fs), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  ASSERT_EQ(services_.StartAndWait(L"ostrikfs", 30000), 0u);

  PrefilterTable table;
  table.valid = true;
  table.groups.push_back(PrefilterGroup{u"CLAUDE", {"claude-code"}});
  applist::FileRule rule;
  rule.id = "f";
  rule.path = "C:\\Users\\*\\**\\.env";
  rule.action = applist::RuleAction::deny;
  const CompiledPolicyBlob blob = CompileFsPolicy({rule}, &table, true);
  ASSERT_FALSE(blob.error) << *blob.error;
  EXPECT_EQ(client.SetPolicy(DriverId::fs, blob.blob), 0u);
  EXPECT_EQ(client.QueryPolicyGeneration(DriverId::fs), 1u);
  EXPECT_EQ(client.SetPolicy(DriverId::fs, blob.blob), 0u);
  EXPECT_EQ(client.QueryPolicyGeneration(DriverId::fs), 2u);
  // A blob the driver refuses: its validator's answer, no new generation.
  std::vector<uint8_t> bad = blob.blob;
  bad[0] ^= 1;
  EXPECT_NE(client.SetPolicy(DriverId::fs, bad), 0u);
  EXPECT_EQ(client.QueryPolicyGeneration(DriverId::fs), 2u);

  EXPECT_EQ(client.Start(DriverId::fs), 0u);
  auto status = client.QueryStatus(DriverId::fs);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->started, StartedState::started);
  EXPECT_EQ(status->policy_generation, 2u);
  EXPECT_FALSE(status->ring_drop_count);
  EXPECT_TRUE(status->has_name_info_fail_buckets);
  EXPECT_EQ(client.Stop(DriverId::fs), 0u);
  EXPECT_EQ(client.QueryStarted(DriverId::fs), StartedState::not_started);

  EXPECT_EQ(client.OpenEpoch(DriverId::fs), epoch + 1);
  client.CloseAll();
  StopFsIsRefused();
}

TEST_F(DriverHostTest, OverlappedGetEventsCompletesOrIsCancelled) {
  ASSERT_EQ(services_.StartAndWait(L"ostrikfs", 30000), 0u);
  OverlappedDeviceIo io;
  HANDLE handle = nullptr;
  ASSERT_EQ(io.Open(DriverDevicePath(DriverId::fs), &handle), 0u);
  std::vector<uint8_t> buffer(8 * KS_FS_EVENT_V2_BYTES);
  EXPECT_EQ(io.WaitForIoctl(handle, KS_FS_IOCTL_GET_EVENTS, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // Cancelled from another thread: 995.
  DWORD returned = 7;
  auto pended = std::async(std::launch::async, [&] {
    return io.WaitForIoctl(handle, KS_FS_IOCTL_GET_EVENTS, buffer.data(), static_cast<DWORD>(buffer.size()),
                           &returned);
  });
  EXPECT_EQ(pended.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // The request may not be queued yet when Cancel runs; cancel until the wait ends.
  while (pended.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) io.Cancel(handle);
  EXPECT_EQ(pended.get(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(returned, 0u);

  // Completed by the driver: an agent root admitted while the request waits.
  DriverClient client;
  ASSERT_EQ(client.Open(), 1);
  PrefilterTable table;
  table.valid = true;
  table.groups.push_back(PrefilterGroup{u"TOOLX", {"toolx"}});
  const CompiledPolicyBlob blob = CompileFsPolicy({}, &table, true);
  ASSERT_FALSE(blob.error) << *blob.error;
  ASSERT_EQ(client.SetPolicy(DriverId::fs, blob.blob), 0u);
  ASSERT_EQ(client.Start(DriverId::fs), 0u);
  auto completed = std::async(std::launch::async, [&] {
    return io.WaitForIoctl(handle, KS_FS_IOCTL_GET_EVENTS, buffer.data(), static_cast<DWORD>(buffer.size()),
                           &returned);
  });
  const std::string agent = host_.Command("process create image=\\??\\C:\\Tools\\toolx.exe");
  ASSERT_EQ(agent.rfind("pid ", 0), 0u) << agent;
  ASSERT_EQ(completed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(completed.get(), 0u);
  EXPECT_GT(returned, 0u);
  EXPECT_EQ(returned % KS_FS_EVENT_V2_BYTES, 0u);

  io.Close(handle);
  EXPECT_EQ(client.Stop(DriverId::fs), 0u);
  client.CloseAll();
  StopFsIsRefused();
}

TEST_F(DriverHostTest, FilterInstancesAsTheHostReportsThem) {
  Win32FilterInstanceApi api;
  EXPECT_EQ(CountFilterInstances(&api, L"ostrikfs"), 0u);
  ASSERT_EQ(host_.Command("filter-instances ostrikfs 3"), "ok");
  EXPECT_EQ(CountFilterInstances(&api, L"ostrikfs"), 3u);
  // The first entry does not fit a 16-byte buffer: the size it needs comes back.
  unsigned char small[16];
  DWORD needed = 0;
  HANDLE find = nullptr;
  EXPECT_EQ(api.FindFirst(L"ostrikfs", 0, small, sizeof small, &needed, &find), static_cast<HRESULT>(0x8007007Au));
  EXPECT_GT(needed, sizeof small);
  EXPECT_EQ(CountFilterInstances(&api, L"other"), 0u);
}

// `ostrik-policy-tool push` as a separate process on the same machine prefix: the file driver
// takes its blob, the missing exec and network drivers get none.
TEST_F(DriverHostTest, ThePolicyToolPushes) {
  ASSERT_EQ(services_.StartAndWait(L"ostrikfs", 30000), 0u);
  const std::string policy = root_ / "policy.json";
  FILE* file = std::fopen(policy.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs(R"({"version":1,"file_rules":[{"id":"f","path":"C:\\x\\**\\y","operation":"read","action":"deny"}]})",
             file);
  std::fclose(file);
  const std::string command = "OSTRIK_WIN_ROOT=" + root_.Path().string() + " " + OSTRIK_BINARY_DIR +
                              "/service/tools/ostrik-policy-tool push " + policy + " --agent claude-code=claude 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  EXPECT_EQ(WEXITSTATUS(pclose(pipe)), 1);
  const std::string no_tree =
      "\"last_push_status\":0,\"last_push_at\":\"\",\"compile_error\":\"tree-scoped rules require wire v2 (driver "
      "lacks agent-tree support)\",\"blob_bytes\":0,\"prefilter_v2\":false}";
  EXPECT_EQ(out.rfind("{\"exec\":{" + no_tree + ",\"fs\":{\"last_push_status\":0,\"last_push_at\":\"", 0), 0u) << out;
  EXPECT_NE(out.find("\"compile_error\":\"\",\"blob_bytes\":"), std::string::npos) << out;
  EXPECT_NE(out.find(",\"prefilter_v2\":true},\"netfilter\":{" + no_tree + ",\"all_ok\":false}\n"), std::string::npos)
      << out;
  DriverClient client;
  ASSERT_EQ(client.Open(), 1);
  EXPECT_EQ(client.QueryPolicyGeneration(DriverId::fs), 1u);
  client.CloseAll();
  StopFsIsRefused();
}

}  // namespace
}  // namespace keelstone::windows
