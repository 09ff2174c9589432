// test-label: service
// The driver client and the pusher against the three fake drivers in ostrik-kernel-host, started
// through the stand-in service manager; the call order is read from the host's debug log.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "compat/wdk/tests/host_process.h"
#include "compat/win32/device_namespace.h"
#include "compat/win32/kernel_driver_services.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/service_control_manager.h"
#include "service/drivers/driver_client.h"
#include "service/drivers/driver_services.h"
#include "service/drivers/policy_pusher.h"
#include "service/pipeline/blob_validation.h"
#include "service/drivers/tests/fake_driver_controls.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows {
namespace {

// The fake images in DriverId order (exec, fs, net), because SetUpFakeDriverMachine registers
// fakes[i] under the service name of DriverId i; reordering them would put an image under another
// driver's service.
const char* const kFakes[] = {OSTRIK_FAKE_EXEC, OSTRIK_FAKE_FS, OSTRIK_FAKE_NET};

// Each test gets a fresh machine root, a running kernel host and the three fake driver services
// registered but not started, so every test must call StartAll before a DriverClient can open
// anything.
class FakeDriversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body; TearDown still runs and stops the host.
    ASSERT_TRUE(test::SetUpFakeDriverMachine(root_.Path().string(), host_, kFakes));
  }
  void TearDown() override {
    // The services are cleared and the host stopped, with its exit code expected to be 0, before
    // the machine root is reset, so the host never runs against a root that has been switched
    // away.
    win32::ClearStandInServices();
    EXPECT_EQ(host_.Stop(), 0);
    win32::SetMachineRootForTesting("");
  }
  void StartAll() {
    // Indices 0..2 cover the three DriverId values. An ASSERT inside this helper returns only from
    // StartAll, so the calling test keeps running after a failed start.
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_EQ(services_.StartAndWait(DriverServiceName(static_cast<DriverId>(i)), 30000), 0u);
    }
  }
  DWORD Test(DriverId driver, uint32_t function, const void* in, DWORD in_len, std::vector<uint8_t>* out = nullptr) {
    // Each call opens its own device handle through FakeControl, so these requests never share a
    // handle with the DriverClient under test.
    return test::FakeControl(driver, function, in, in_len, out);
  }
  DWORD FailNext(DriverId driver, DriverOp op, int32_t status, uint32_t short_length = 0xFFFFFFFFu) {
    return test::FakeFailNext(driver, op, status, short_length);
  }
  // The fake drivers' request lines of the host log, in order, without the log's prefixes.
  std::vector<std::string> RequestLines(const std::string& op) {
    std::vector<std::string> lines;
    // The whole host log is read at once and scanned line by line, so the result keeps the order
    // in which the fakes saw the requests.
    std::istringstream log(host_.Command("log"));
    std::string line;
    while (std::getline(log, line)) {
      const size_t at = line.find("fake_");
      // The trailing space after the op keeps, for example, "SET_POLICY" from matching an op name
      // that only begins with it.
      if (at != std::string::npos && line.find(": " + op + " ") != std::string::npos) {
        // Keeps the text from "fake_" up to the next colon, so a line holding "fake_ostriknet:
        // SET_POLICY ..." yields "fake_ostriknet".
        lines.push_back(line.substr(at, line.find(':', at) - at));
      }
    }
    return lines;
  }
  PolicyPushResult Push(DriverClient& client) {
    // A minimal policy of one process rule and one file rule, plus a valid prefilter table with
    // one group; the same call is used by every push in this file.
    applist::LocalPolicy policy;
    applist::ProcessRule process;
    process.id = "p";
    process.app = "C:\\tools\\**\\x.exe";
    policy.process_rules.emplace_back(process);
    applist::FileRule file;
    file.id = "f";
    file.path = "C:\\Users\\*\\.ssh\\*";
    policy.file_rules.emplace_back(file);
    PrefilterTable table;
    table.valid = true;
    table.groups.push_back(PrefilterGroup{u"CLAUDE", {"claude-code"}});
    PolicyPusher pusher(&client);
    return pusher.Push(policy, {}, {}, true, {}, 2, nullptr, &table);
  }

  keelstone::test::TempDir root_;
  wdk::test::HostProcess host_;
  Win32ServiceControl services_;
};

TEST_F(FakeDriversTest, OpensWhatIsThereWithTheRealVersions) {
  StartAll();
  DriverClient client;
  // Open returns how many devices it opened: 3 here, and 2 below once the net service is stopped.
  EXPECT_EQ(client.Open(), 3);
  const auto exec = client.QueryExecVersion();
  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->minor, 4u);
  EXPECT_EQ(exec->revision, 1u);
  const auto net = client.QueryNetVersion();
  ASSERT_TRUE(net);
  EXPECT_EQ(net->major, 1u);
  EXPECT_EQ(net->minor, 3u);
  EXPECT_EQ(client.NetLiftsRuleCap(), true);
  for (const DriverId driver : {DriverId::exec, DriverId::fs, DriverId::net}) {
    EXPECT_TRUE(client.SupportsAppListTree(driver));
    EXPECT_EQ(client.QueryStarted(driver), StartedState::not_started);
    EXPECT_EQ(client.QueryPolicyGeneration(driver), 0u);
  }
  std::vector<AgentTreeRow> rows;
  // The dump reports not_started until the exec driver is started, and ok once Start(exec)
  // succeeds.
  EXPECT_EQ(client.DumpAgentTree(&rows, nullptr), AgentTreeDumpStatus::not_started);
  EXPECT_EQ(client.Start(DriverId::exec), 0u);
  EXPECT_EQ(client.DumpAgentTree(&rows, nullptr), AgentTreeDumpStatus::ok);
  // Seventy default-constructed marks, all of which the net fake counts as applied.
  std::vector<ScopeMark> marks(70);
  ScopeMarkCounters counters{};
  EXPECT_EQ(client.ApplyScopeMarks(DriverId::net, marks, &counters), 0u);
  EXPECT_EQ(counters.applied, 70u);
  // The latch is given two rows beforehand and comes back empty, so the read replaces the vector's
  // contents instead of filling it in place.
  std::vector<RefusalLatchRow> latch(2);
  EXPECT_EQ(client.ReadRefusalLatch(DriverId::fs, &latch), 0u);
  EXPECT_TRUE(latch.empty());
  client.CloseAll();

  // A driver whose service is not running stays closed.
  DriverClient partial;
  // The net service is stopped through the service control API itself, so that a client opened
  // afterwards finds only exec and fs.
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceW(manager, L"ostriknet", SERVICE_STOP);
  SERVICE_STATUS status = {};
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  EXPECT_EQ(partial.Open(), 2);
  EXPECT_FALSE(partial.SupportsAppListTree(DriverId::net));
}

TEST_F(FakeDriversTest, PushesNetExecFsAndTheGenerationsFollow) {
  StartAll();
  DriverClient client;
  ASSERT_EQ(client.Open(), 3);
  // Clears the log so that RequestLines sees only this push's requests.
  host_.Command("log clear");
  PolicyPushResult result = Push(client);
  EXPECT_TRUE(result.AllOk()) << PushResultJson(result);
  // The order net, exec, fs is read from the host log, not from the client.
  EXPECT_EQ(RequestLines("SET_POLICY"), (std::vector<std::string>{"fake_ostriknet", "fake_ostrikex", "fake_ostrikfs"}));
  for (const DriverId driver : {DriverId::exec, DriverId::fs, DriverId::net}) {
    // Each accepted push raises a driver's generation by one: 0 to 1 here, then 1 to 2 after the
    // second push.
    EXPECT_EQ(client.QueryPolicyGeneration(driver), 1u);
  }
  result = Push(client);
  EXPECT_TRUE(result.AllOk());
  for (const DriverId driver : {DriverId::exec, DriverId::fs, DriverId::net}) {
    EXPECT_EQ(client.QueryPolicyGeneration(driver), 2u);
  }
  // What the drivers keep is what was compiled, and it validates.
  std::vector<uint8_t> blob;
  ASSERT_EQ(Test(DriverId::exec, KS_FAKE_FUNCTION_READ_BLOB, nullptr, 0, &blob), 0u);
  // Compared with the second push's result, whose blob the fake now holds; FakeControl reads at
  // most KS_POLICY_BLOB_MAX_BYTES back.
  EXPECT_EQ(blob.size(), result.exec.blob_bytes);
  EXPECT_EQ(ValidateExecPolicyBlob(blob.data(), blob.size()), 0);
  ASSERT_EQ(Test(DriverId::net, KS_FAKE_FUNCTION_READ_BLOB, nullptr, 0, &blob), 0u);
  EXPECT_EQ(ValidateNetPolicyBlob(blob.data(), blob.size()), 0);
  client.CloseAll();
}

TEST_F(FakeDriversTest, AnOldExecDriverAndAFailingFsPush) {
  StartAll();
  // The same older exec reply that policy_pusher_test uses for a driver without agent-tree
  // support.
  const DriverVersionReply old{KS_EXEC_POLICY_MAGIC, 1, 0, 2, 0};
  ASSERT_EQ(Test(DriverId::exec, KS_FAKE_FUNCTION_SET_VERSION, &old, sizeof old), 0u);
  ASSERT_EQ(FailNext(DriverId::fs, DriverOp::set_policy, static_cast<int32_t>(0xC0000001u)), 0u);
  DriverClient client;
  ASSERT_EQ(client.Open(), 3);
  const PolicyPushResult result = Push(client);
  EXPECT_FALSE(result.exec.compiled);
  EXPECT_EQ(result.exec.compile_error, "tree-scoped rules require wire v2 (driver lacks agent-tree support)");
  // Exec stays at 0 because it was never sent a blob, and fs stays at 0 because its blob was
  // refused; net still reaches 1, so one failing driver does not stop the others.
  EXPECT_EQ(client.QueryPolicyGeneration(DriverId::exec), 0u);
  EXPECT_TRUE(result.fs.push_attempted);
  EXPECT_EQ(result.fs.last_push_status, 31u);
  EXPECT_EQ(client.QueryPolicyGeneration(DriverId::fs), 0u);
  EXPECT_EQ(result.net.last_push_status, 0u);
  EXPECT_EQ(client.QueryPolicyGeneration(DriverId::net), 1u);
  EXPECT_FALSE(result.AllOk());
  client.CloseAll();
}

TEST_F(FakeDriversTest, ShortRepliesFromTheDevice) {
  StartAll();
  DriverClient client;
  ASSERT_EQ(client.Open(), 3);
  // fs is started first so that the status below can report started even though its stats reply is
  // cut short.
  ASSERT_EQ(client.Start(DriverId::fs), 0u);
  ASSERT_EQ(FailNext(DriverId::fs, DriverOp::get_stats, 0, 64), 0u);
  auto status = client.QueryStatus(DriverId::fs);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->started, StartedState::started);
  // A 64-byte stats reply leaves the generation unset without failing the whole query.
  EXPECT_FALSE(status->policy_generation);
  ASSERT_EQ(FailNext(DriverId::net, DriverOp::get_version, 0, 16), 0u);
  EXPECT_EQ(client.ProbeAppListTreeCapability(DriverId::net), std::nullopt);
  ASSERT_EQ(FailNext(DriverId::exec, DriverOp::query_applist, 0, 7), 0u);
  // Start is not a query_applist request, so the cut armed above waits for the DumpAgentTree call.
  ASSERT_EQ(client.Start(DriverId::exec), 0u);
  EXPECT_EQ(client.DumpAgentTree(nullptr, nullptr), AgentTreeDumpStatus::error);
  client.CloseAll();
}

TEST_F(FakeDriversTest, APendedGetEventsCompletesWithItsBytes) {
  StartAll();
  OverlappedDeviceIo io;
  HANDLE handle = nullptr;
  ASSERT_EQ(io.Open(DriverDevicePath(DriverId::net), &handle), 0u);
  std::vector<uint8_t> buffer(4 * KS_NET_EVENT_V2_BYTES);
  DWORD returned = 0;
  // The worker blocks in WaitForIoctl until the net fake completes the pending request; the buffer
  // has room for four records.
  auto pended = std::async(std::launch::async, [&] {
    return io.WaitForIoctl(handle, KS_NET_IOCTL_GET_EVENTS, buffer.data(), static_cast<DWORD>(buffer.size()),
                           &returned);
  });
  const std::vector<uint8_t> record(KS_NET_EVENT_V2_BYTES, 0x5A);
  // The request may not have reached the driver yet: try until one is there to complete.
  while (Test(DriverId::net, KS_FAKE_FUNCTION_COMPLETE_EVENTS, record.data(), static_cast<DWORD>(record.size())) != 0) {
    ASSERT_NE(pended.wait_for(std::chrono::milliseconds(20)), std::future_status::ready);
  }
  ASSERT_EQ(pended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(pended.get(), 0u);
  // One record of 0x5A bytes was completed, so exactly one record's length comes back.
  EXPECT_EQ(returned, KS_NET_EVENT_V2_BYTES);
  EXPECT_EQ(buffer[0], 0x5A);

  auto cancelled = std::async(std::launch::async, [&] {
    return io.WaitForIoctl(handle, KS_NET_IOCTL_GET_EVENTS, buffer.data(), static_cast<DWORD>(buffer.size()),
                           &returned);
  });
  while (cancelled.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) io.Cancel(handle);
  EXPECT_EQ(cancelled.get(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  io.Close(handle);
}

}  // namespace
}  // namespace keelstone::windows
