// test-label: driver
// ostrikex in ostrik-kernel-host, reached as the service reaches it: CreateFileW on its link and
// DeviceIoControl, synchronous and overlapped, through the Win32 stand-in; creations made with the
// host's `process create`, beside ostrikfs for the denied-spawn check.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "driver/exec/tests/exec_blob_builder.h"
#include "driver/fs/tests/fs_blob_builder.h"
#include "driver/include/ks_abi.h"
#include "driver/tests/ks_host_fixture.h"

namespace keelstone::win32 {
namespace {

// Builds one tree-scoped rule with id 12 and action 1 that matches bash.exe at any depth. Each
// test pairs the prefilter with an image named like it, and that image then roots a tree.
extest::BlobSpec DenyBashInAgentTrees(const std::u16string& prefilter) {
  extest::BlobSpec spec;
  extest::RuleSpec deny;
  deny.id = 12;
  deny.action = 1;
  deny.flags = extest::kTreeScoped;
  deny.children = {u"**\\bash.exe"};
  spec.rules = {deny};
  spec.prefilters = {prefilter};
  return spec;
}

// Runs ostrikex inside the kernel host and reaches it through Win32 calls. Every handle kept by
// Open is closed before the base class tears the host down.
class ExecHostTest : public drvtest::DriverHostTest {
 protected:
  ExecHostTest() : DriverHostTest("ostrikex", OSTRIK_EXEC_DRIVER) {}
  void TearDown() override {
    for (HANDLE h : handles_) CloseHandle(h);
    DriverHostTest::TearDown();
  }
  // The handle opens with no sharing and OPEN_EXISTING, and only valid handles are kept for
  // closing in TearDown.
  HANDLE Open(const wchar_t* link, DWORD flags) {
    HANDLE h = CreateFileW(link, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h != INVALID_HANDLE_VALUE) handles_.push_back(h);
    return h;
  }
  // The selector goes in as two 32-bit words, the second zero. code chooses which driver's
  // QUERY_APPLIST is asked, since both drivers answer the same selector.
  static AppListCountsReply Counts(HANDLE h, DWORD code) {
    uint32_t in[2] = {KS_APPLIST_SELECTOR_COUNTS, 0};
    AppListCountsReply reply{};
    DWORD returned = 0;
    EXPECT_TRUE(Sync(h, code, in, sizeof in, &reply, sizeof reply, &returned));
    return reply;
  }
  // The host answers "pid N" on success. Any other reply fails the test and yields 0. rfind with
  // position 0 tests only the prefix, and substr(4) skips "pid ".
  uint64_t Create(const std::string& args) {
    std::string reply = host_.Command("process create " + args);
    EXPECT_EQ(reply.rfind("pid ", 0), 0u) << reply;
    return reply.rfind("pid ", 0) == 0 ? std::stoull(reply.substr(4)) : 0;
  }
  std::vector<HANDLE> handles_;
};

TEST_F(ExecHostTest, AnAgentsShellIsDeniedAndAPendedGetEventsHearsOfIt) {
  // The device is opened overlapped so GET_EVENTS can stay pending while processes are created.
  HANDLE h = Open(L"\\\\.\\ostrikex", FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD returned = 0;
  extest::Blob blob = extest::BuildBlob(DenyBashInAgentTrees(u"AGENT"));
  ASSERT_TRUE(Sync(h, KS_EXEC_IOCTL_SET_POLICY, blob.bytes.data(), static_cast<DWORD>(blob.bytes.size()), nullptr, 0,
                   &returned));
  ASSERT_TRUE(Sync(h, KS_EXEC_IOCTL_START, nullptr, 0, nullptr, 0, &returned));

  // Each request has room for 16 records.
  std::vector<unsigned char> buffer(16 * KS_EXEC_EVENT_V2_BYTES);
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The event is manual-reset and is cleared before each request, so the previous round's
  // completion is not taken for this one. A request that does not complete at once must report
  // ERROR_IO_PENDING.
  auto issue = [&] {
    ResetEvent(ov.hEvent);
    if (!DeviceIoControl(h, KS_EXEC_IOCTL_GET_EVENTS, nullptr, 0, buffer.data(), static_cast<DWORD>(buffer.size()),
                         &returned, &ov)) {
      ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
  };
  issue();
  // Nothing is queued yet, so the first request must still be pending.
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // The agent is created with the host's default creator. bash created by the agent must get the
  // host's denied reply.
  uint64_t agent = Create("image=\\??\\C:\\Tools\\agent.exe");
  EXPECT_EQ(host_.Command("process create creator=" + std::to_string(agent) +
                          " image=\\??\\C:\\Tools\\bash.exe cmdline=bash -c whoami"),
            "denied 0xc0000022");

  std::vector<ExecEventRecord> records;
  bool decided = false;
  // Records can arrive over several completions. Up to 8 rounds are read until a decision record
  // of kind 0 appears, and every round after the first reissues the request. The 30-second wait
  // bounds a round that never completes.
  for (int round = 0; round < 8 && !decided; ++round) {
    if (round > 0) issue();
    ASSERT_EQ(WaitForSingleObject(ov.hEvent, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    ASSERT_TRUE(GetOverlappedResult(h, &ov, &returned, FALSE));
    // returned counts bytes, so it is divided by the record size to get whole records.
    for (size_t i = 0; i < returned / KS_EXEC_EVENT_V2_BYTES; ++i) {
      ExecEventRecord r;
      std::memcpy(&r, buffer.data() + i * KS_EXEC_EVENT_V2_BYTES, sizeof r);
      records.push_back(r);
      decided = decided || r.kind == 0;
    }
  }
  ASSERT_TRUE(decided);
  // The expected order is the agent as a root (kind 4), bash as a member (kind 4), then the
  // decision on bash.
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[0].kind, 4);
  EXPECT_EQ(uint64_t{records[0].pid}, agent);
  EXPECT_EQ(records[0].scope_type, KS_SCOPE_ROOT);
  EXPECT_EQ(records[1].kind, 4);  // bash, as a member, before the decision
  EXPECT_EQ(records[1].scope_type, KS_SCOPE_MEMBER);
  const ExecEventRecord& d = records[2];
  EXPECT_EQ(d.kind, 0);
  // Verdict 1 and rule 12 tie the decision to the deny rule built above. The parent must be the
  // agent that created bash.
  EXPECT_EQ(d.verdict, 1);
  EXPECT_EQ(uint32_t{d.rule_id}, 12u);
  EXPECT_EQ(uint64_t{d.parent_pid}, agent);
  // Lengths are in bytes and are halved for UTF-16 units, as in the fixture's ImageOf and
  // CmdlineOf.
  std::u16string image(d.image_len / 2, u'\0');
  std::memcpy(image.data(), reinterpret_cast<const uint8_t*>(&d) + offsetof(ExecEventRecord, image), d.image_len);
  EXPECT_EQ(image, u"\\??\\C:\\Tools\\bash.exe");
  std::u16string cmdline(d.cmdline_len / 2, u'\0');
  std::memcpy(cmdline.data(), reinterpret_cast<const uint8_t*>(&d) + offsetof(ExecEventRecord, cmdline),
              d.cmdline_len);
  EXPECT_EQ(cmdline, u"bash -c whoami");
  // Cancels anything still outstanding on ov and waits for it, so the event is not closed while a
  // request using it could still complete.
  CancelIoEx(h, &ov);
  GetOverlappedResult(h, &ov, &returned, TRUE);
  CloseHandle(ov.hEvent);
}

TEST_F(ExecHostTest, DeniedSpawnsLeaveBothDriversTreesAsTheyWere) {
  // ostrikfs is loaded in the same host. Both drivers get a policy whose prefilter is TOOLX, so
  // toolx.exe roots one entry in each, as the before counts check.
  ASSERT_EQ(host_.Command(std::string("load ostrikfs ") + OSTRIK_FS_DRIVER), "ok");
  // These handles are synchronous, because every request in this test completes at once.
  HANDLE ex = Open(L"\\\\.\\ostrikex", 0);
  HANDLE fs = Open(L"\\\\.\\ostrikfs", 0);
  ASSERT_NE(ex, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_NE(fs, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD returned = 0;
  extest::Blob exBlob = extest::BuildBlob(DenyBashInAgentTrees(u"TOOLX"));
  fstest::Blob fsBlob = fstest::BuildBlob(fstest::SampleSpec(2));  // prefilter TOOLX
  ASSERT_TRUE(DeviceIoControl(ex, KS_EXEC_IOCTL_SET_POLICY, exBlob.bytes.data(), static_cast<DWORD>(exBlob.bytes.size()),
                              nullptr, 0, &returned, nullptr));
  ASSERT_TRUE(DeviceIoControl(fs, KS_FS_IOCTL_SET_POLICY, fsBlob.bytes.data(), static_cast<DWORD>(fsBlob.bytes.size()),
                              nullptr, 0, &returned, nullptr));
  ASSERT_TRUE(DeviceIoControl(ex, KS_EXEC_IOCTL_START, nullptr, 0, nullptr, 0, &returned, nullptr));
  ASSERT_TRUE(DeviceIoControl(fs, KS_FS_IOCTL_START, nullptr, 0, nullptr, 0, &returned, nullptr));

  uint64_t agent = Create("image=\\??\\C:\\Tools\\toolx.exe");
  AppListCountsReply exBefore = Counts(ex, KS_EXEC_IOCTL_QUERY_APPLIST);
  AppListCountsReply fsBefore = Counts(fs, KS_FS_IOCTL_QUERY_APPLIST);
  EXPECT_EQ(exBefore.entries, 1u);
  EXPECT_EQ(fsBefore.entries, 1u);
  const std::string spawn = "process create creator=" + std::to_string(agent) + " image=\\??\\C:\\Tools\\bash.exe";
  // There are 5000 denied creations under the agent. Neither driver's entry or root count may
  // move, so no denied child may stay in either tree.
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(host_.Command(spawn), "denied 0xc0000022") << i;
  AppListCountsReply exAfter = Counts(ex, KS_EXEC_IOCTL_QUERY_APPLIST);
  AppListCountsReply fsAfter = Counts(fs, KS_FS_IOCTL_QUERY_APPLIST);
  EXPECT_EQ(exAfter.entries, exBefore.entries);
  EXPECT_EQ(exAfter.roots, exBefore.roots);
  EXPECT_EQ(fsAfter.entries, fsBefore.entries);
  EXPECT_EQ(fsAfter.roots, fsBefore.roots);
}

}  // namespace
}  // namespace keelstone::win32
