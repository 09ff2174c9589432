// test-label: driver
// ostriknet in ostrik-kernel-host as the service reaches it (CreateFileW and DeviceIoControl
// through the Win32 stand-in): a policy, START, an agent created on the host, a blocked connect
// and the 128-byte records of a pended GET_EVENTS.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>

#include "driver/include/ks_abi.h"
#include "driver/net/tests/net_blob_builder.h"
#include "driver/tests/ks_host_fixture.h"

namespace keelstone::win32 {
namespace {

// Fixture for ostriknet under the host; host_ takes text commands and answers with text.
class NetHostTest : public drvtest::DriverHostTest {
 protected:
  NetHostTest() : DriverHostTest("ostriknet", OSTRIK_NET_DRIVER) {}
};

TEST_F(NetHostTest, AnAgentsDeniedConnectIsBlockedAndReported) {
  HANDLE h = CreateFileW(L"\\\\.\\ostriknet", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  // Synchronous request with no output buffer; returns whether it succeeded.
  auto sync = [&](DWORD code, const void* in, DWORD in_len) {
    DWORD returned = 0;
    return Sync(h, code, in, in_len, nullptr, 0, &returned);
  };
  nettest::Spec spec;
  spec.prefilter = {"AGENT"};
  nettest::Rule rule;
  rule.id = 7;
  rule.apps = {u"**\\agent.exe"};
  rule.cidrs = {nettest::V4(10, 0, 0, 0, 8, 6)};
  spec.rules = {rule};
  std::vector<uint8_t> blob = nettest::Build(spec);
  ASSERT_TRUE(sync(KS_NET_IOCTL_SET_POLICY, blob.data(), static_cast<DWORD>(blob.size())));
  // A policy alone does not classify: before START the host reports the connect as unclassified.
  EXPECT_EQ(host_.Command("connect family=4 addr=10.1.2.3 port=443 proto=6 pid=1"), "unclassified");
  ASSERT_TRUE(sync(KS_NET_IOCTL_START, nullptr, 0));
  // START adds the V4 filter, found by its display name in the host's WFP listing.
  EXPECT_NE(host_.Command("wfp").find("\"Ostrik Netfilter V4 Filter\""), std::string::npos);

  // A GET_EVENTS with room for eight records is pended before the agent exists, so the first
  // record it can receive is the agent's meta record.
  std::vector<unsigned char> buffer(8 * KS_NET_EVENT_V2_BYTES);
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(h, KS_NET_IOCTL_GET_EVENTS, nullptr, 0, buffer.data(),
                               static_cast<DWORD>(buffer.size()), &returned, &ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

  // The host answers "pid N", and the number after the four-character prefix is the new pid.
  std::string agent = host_.Command("process create image=\\??\\C:\\Tools\\agent.exe");
  ASSERT_EQ(agent.rfind("pid ", 0), 0u) << agent;
  uint64_t pid = std::stoull(agent.substr(4));
  EXPECT_EQ(host_.Command("connect family=4 addr=10.1.2.3 port=443 proto=6 pid=" + std::to_string(pid)), "block");
  // UDP to port 53 misses the rule's protocol and is permitted; the v6 loopback connect has no
  // pid, is permitted and yields the no-pid record.
  EXPECT_EQ(host_.Command("connect family=4 addr=10.1.2.3 port=53 proto=17 pid=" + std::to_string(pid)), "permit");
  EXPECT_EQ(host_.Command("connect family=6 addr=::1 port=53 proto=17 nopid=1"), "permit");

  std::vector<NetEventRecord> records;
  // A completion may carry fewer than three records, so up to three more requests are issued. The
  // event is manual-reset and is cleared before each, and a request that completes at once returns
  // TRUE and is read the same way.
  for (int round = 0; round < 4 && records.size() < 3; ++round) {
    if (round > 0) {
      ResetEvent(ov.hEvent);
      if (!DeviceIoControl(h, KS_NET_IOCTL_GET_EVENTS, nullptr, 0, buffer.data(), static_cast<DWORD>(buffer.size()),
                           &returned, &ov)) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
      }
    }
    ASSERT_EQ(WaitForSingleObject(ov.hEvent, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    ASSERT_TRUE(GetOverlappedResult(h, &ov, &returned, FALSE));
    // Completions hold whole records only.
    ASSERT_EQ(returned % KS_NET_EVENT_V2_BYTES, 0u);
    for (size_t i = 0; i < returned / KS_NET_EVENT_V2_BYTES; ++i) {
      NetEventRecord r;
      std::memcpy(&r, buffer.data() + i * KS_NET_EVENT_V2_BYTES, sizeof r);
      records.push_back(r);
    }
  }
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].kind, KS_NET_EVENT_META);
  EXPECT_EQ(records[0].pid, pid);
  EXPECT_EQ(records[0].scope_type, KS_SCOPE_ROOT);
  // Denied by rule 7, reported as kind 1 once resolved or kind 4 while the path is pending.
  EXPECT_TRUE(records[1].kind == KS_NET_EVENT_DENIED || records[1].kind == KS_NET_EVENT_PENDING_RESOLVE);
  EXPECT_EQ(records[1].verdict, KS_VERDICT_DENY);
  EXPECT_EQ(records[1].rule_id, 7u);
  EXPECT_EQ(records[1].remote_v4, 0x0A010203u);
  EXPECT_EQ(records[2].kind, KS_NET_EVENT_NO_PID_METADATA);
  CloseHandle(ov.hEvent);
  CloseHandle(h);
  // Unloading through the host must report clean and leave no WFP objects.
  EXPECT_EQ(host_.Command("unload ostriknet"), "clean\n");
  EXPECT_EQ(host_.Command("wfp"), "empty");
}

}  // namespace
}  // namespace keelstone::win32
