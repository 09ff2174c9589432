// test-label: driver
// ostrikfs in ostrik-kernel-host, reached as the service reaches it: CreateFileW on its link and
// DeviceIoControl, synchronous and overlapped, through the Win32 stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <cstring>
#include <filesystem>

#include "driver/fs/tests/fs_blob_builder.h"
#include "driver/include/ks_abi.h"
#include "driver/tests/ks_host_fixture.h"

namespace keelstone::win32 {
namespace {

// Opens the device link read-write with no sharing. Tests pass FILE_FLAG_OVERLAPPED when a request
// must be able to pend, and 0 for plain synchronous calls.
HANDLE OpenFs(DWORD flags) {
  return CreateFileW(L"\\\\.\\ostrikfs", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
}

// The host_ and root_ members used below come from the DriverHostTest base, constructed here with
// the driver's name and OSTRIK_FS_DRIVER.
class FsHostTest : public drvtest::DriverHostTest {
 protected:
  FsHostTest() : DriverHostTest("ostrikfs", OSTRIK_FS_DRIVER) {}
};

TEST_F(FsHostTest, VersionThroughTheDeviceAndACleanUnload) {
  HANDLE h = OpenFs(0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  DriverVersionReply reply{};
  DWORD returned = 0;
  // A synchronous DeviceIoControl fills the DriverVersionReply directly and reports 16 bytes
  // returned.
  ASSERT_TRUE(DeviceIoControl(h, KS_FS_IOCTL_GET_VERSION, nullptr, 0, &reply, sizeof reply, &returned, nullptr));
  EXPECT_EQ(returned, 16u);
  EXPECT_EQ(reply.magic, KS_FS_POLICY_MAGIC);
  EXPECT_EQ(reply.minor, 2u);
  CloseHandle(h);
  // Once the handle is closed, the host answers the unload with "clean" and then reports no pool
  // allocations left for the driver.
  EXPECT_EQ(host_.Command("unload ostrikfs"), "clean\n");
  EXPECT_EQ(host_.Command("pool ostrikfs"), "empty");
}

TEST_F(FsHostTest, AnOverlappedGetEventsPendsUntilCancelled) {
  HANDLE h = OpenFs(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  std::vector<unsigned char> buffer(16 * KS_FS_EVENT_V2_BYTES);
  OVERLAPPED ov = {};
  // A manual-reset event, created unsignalled, so it stays unsignalled until the request
  // completes.
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD returned = 0;
  // With nothing in the ring, the overlapped call returns FALSE with ERROR_IO_PENDING. The event
  // stays unsignalled, which the zero-timeout wait confirms.
  EXPECT_FALSE(DeviceIoControl(h, KS_FS_IOCTL_GET_EVENTS, nullptr, 0, buffer.data(),
                               static_cast<DWORD>(buffer.size()), &returned, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // CancelIoEx cancels this one request. Waiting on it then fails with ERROR_OPERATION_ABORTED,
  // the Win32 code a cancelled request ends with.
  EXPECT_TRUE(CancelIoEx(h, &ov));
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &returned, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  CloseHandle(ov.hEvent);
  CloseHandle(h);
  EXPECT_EQ(host_.Command("unload ostrikfs"), "clean\n");
}

// The service's path: a v2 policy with prefilter "TOOLX", START, then an agent and its child
// created on the host; a pended GET_EVENTS receives both process-meta records.
TEST_F(FsHostTest, AnAgentAndItsChildReachAPendedGetEvents) {
  HANDLE h = OpenFs(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  // On an overlapped handle every DeviceIoControl needs its own OVERLAPPED. This helper waits
  // through GetOverlappedResult when the driver pends and returns the final success.
  auto sync = [&](DWORD code, const void* in, DWORD in_len) {
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(h, code, const_cast<void*>(in), in_len, nullptr, 0, &returned, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &returned, TRUE);
    CloseHandle(ov.hEvent);
    return ok;
  };
  fstest::Blob blob = fstest::BuildBlob(fstest::SampleSpec(2));
  ASSERT_TRUE(sync(KS_FS_IOCTL_SET_POLICY, blob.bytes.data(), static_cast<DWORD>(blob.bytes.size())));
  ASSERT_TRUE(sync(KS_FS_IOCTL_START, nullptr, 0));

  std::vector<unsigned char> buffer(8 * KS_FS_EVENT_V2_BYTES);
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD returned = 0;
  // The GET_EVENTS is issued before any process exists, so it must pend and can only be completed
  // by the records the creations below produce.
  EXPECT_FALSE(DeviceIoControl(h, KS_FS_IOCTL_GET_EVENTS, nullptr, 0, buffer.data(),
                               static_cast<DWORD>(buffer.size()), &returned, &ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

  // The image name matches the policy's TOOLX prefilter, so this process becomes the root of a
  // tracked tree.
  std::string agent = host_.Command("process create image=\\??\\C:\\Tools\\toolx.exe");
  // rfind at position 0 is a starts-with check; a reply of "pid 1234" yields 1234 through
  // substr(4).
  ASSERT_EQ(agent.rfind("pid ", 0), 0u) << agent;
  uint64_t agent_pid = std::stoull(agent.substr(4));
  std::string child = host_.Command("process create creator=" + std::to_string(agent_pid) +
                                    " image=\\??\\C:\\Windows\\System32\\cmd.exe");
  ASSERT_EQ(child.rfind("pid ", 0), 0u) << child;
  uint64_t child_pid = std::stoull(child.substr(4));

  std::vector<FsEventRecord> records;
  // The two meta records may arrive in one completion or in two, so a second GET_EVENTS is sent if
  // the first brought fewer than two.
  for (int round = 0; round < 2 && records.size() < 2; ++round) {
    if (round == 1) {
      // The event is manual-reset and still signalled from the first completion; without resetting
      // it, the wait below would return at once.
      ResetEvent(ov.hEvent);
      if (!DeviceIoControl(h, KS_FS_IOCTL_GET_EVENTS, nullptr, 0, buffer.data(), static_cast<DWORD>(buffer.size()),
                           &returned, &ov)) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
      }
    }
    ASSERT_EQ(WaitForSingleObject(ov.hEvent, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    ASSERT_TRUE(GetOverlappedResult(h, &ov, &returned, FALSE));
    // Records have a fixed size, so the byte count divided by it gives the number delivered.
    size_t n = returned / KS_FS_EVENT_V2_BYTES;
    for (size_t i = 0; i < n; ++i) {
      FsEventRecord r;
      std::memcpy(&r, buffer.data() + i * KS_FS_EVENT_V2_BYTES, sizeof r);
      records.push_back(r);
    }
  }
  ASSERT_EQ(records.size(), 2u);
  // The agent's record has scope_type 1 and the child's has 2. The child carries the same root pid
  // and root creation time, tying it to the agent's tree.
  EXPECT_EQ(records[0].kind, KS_FS_EVENT_META);
  EXPECT_EQ(records[0].pid, agent_pid);
  EXPECT_EQ(records[0].scope_type, 1);
  EXPECT_EQ(records[1].pid, child_pid);
  EXPECT_EQ(records[1].scope_type, 2);
  EXPECT_EQ(records[1].root_pid, records[0].root_pid);
  EXPECT_EQ(records[1].root_create_time, records[0].root_create_time);
  CloseHandle(ov.hEvent);
  CloseHandle(h);
  // With a policy installed the filter refuses a plain unload; the host's shutdown goes on
  // regardless and unloads it clean (TearDown).
  EXPECT_EQ(host_.Command("unload ostrikfs").rfind("status 0xc01c0010", 0), 0u);
}

TEST_F(FsHostTest, OnlyAdministratorsOpenTheDevice) {
  // Running as another user needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to open as another uid";
  // Lets the unprivileged child traverse the temporary root, so its open is not stopped by the
  // directory's own permissions.
  chmod(root_.Path().c_str(), 0755);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // setgid comes first because once setuid has dropped root, the process can no longer change
    // its group. Exit code 100 marks a failed drop.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    HANDLE h = OpenFs(0);
    // _exit skips the forked copy's atexit handlers and static destructors. The exit code carries
    // GetLastError, or 0 if the open succeeded.
    _exit(h == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError()) : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // ERROR_ACCESS_DENIED shows that the device's own access check refused the non-administrator.
  EXPECT_EQ(WEXITSTATUS(status), ERROR_ACCESS_DENIED);
}

// A tree-scoped write deny, START, an agent and its child: the child's write through the Filter
// Manager is refused, the file stays as it was and one decision record reaches a pended
// GET_EVENTS; an untracked process writes freely and is not reported.
TEST_F(FsHostTest, AnAgentsChildIsRefusedAWriteAndTheRecordReachesAPendedGetEvents) {
  // The file under data starts as "original", so the test can see whether a write went through.
  std::filesystem::create_directories(root_.Path() / "c" / "data");
  keelstone::test::WriteFile(root_ / "c/data/notes.txt", "original");
  HANDLE h = OpenFs(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  auto sync = [&](DWORD code, const void* in, DWORD in_len) {
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(h, code, const_cast<void*>(in), in_len, nullptr, 0, &returned, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &returned, TRUE);
    CloseHandle(ov.hEvent);
    return ok;
  };
  // A single tree-scoped rule, id 4, denies writes to pattern 0, which covers anything under a
  // data folder. The prefilter makes TOOLX processes the roots of tracked trees.
  fstest::BlobSpec spec;
  spec.patterns = {u"**\\data\\**"};
  fstest::RuleSpec deny;
  deny.id = 4;
  deny.path_first = 0;
  deny.path_count = 1;
  deny.op_mask = KS_FS_OP_WRITE;
  deny.flags = KS_FS_RULE_TREE_SCOPED;
  spec.rules = {deny};
  spec.prefilters = {u"TOOLX"};
  fstest::Blob blob = fstest::BuildBlob(spec);
  ASSERT_TRUE(sync(KS_FS_IOCTL_SET_POLICY, blob.bytes.data(), static_cast<DWORD>(blob.bytes.size())));
  ASSERT_TRUE(sync(KS_FS_IOCTL_START, nullptr, 0));
  std::string agent = host_.Command("process create image=\\??\\C:\\Tools\\toolx.exe");
  ASSERT_EQ(agent.rfind("pid ", 0), 0u) << agent;
  std::string child = host_.Command("process create creator=" + agent.substr(4) +
                                    " image=\\??\\C:\\Windows\\System32\\cmd.exe");
  ASSERT_EQ(child.rfind("pid ", 0), 0u) << child;
  std::string other = host_.Command("process create image=\\??\\C:\\Windows\\notepad.exe");
  ASSERT_EQ(other.rfind("pid ", 0), 0u) << other;

  std::vector<unsigned char> buffer(8 * KS_FS_EVENT_V2_BYTES);
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD returned = 0;
  // Resets the manual-reset event before each new request, so a wait cannot return on the previous
  // completion.
  auto issue = [&] {
    ResetEvent(ov.hEvent);
    return DeviceIoControl(h, KS_FS_IOCTL_GET_EVENTS, nullptr, 0, buffer.data(), static_cast<DWORD>(buffer.size()),
                           &returned, &ov);
  };
  // Waits up to 30 seconds for the pending request, then copies out as many whole records as were
  // returned.
  auto records = [&] {
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &returned, FALSE));
    std::vector<FsEventRecord> out(returned / KS_FS_EVENT_V2_BYTES);
    if (!out.empty()) std::memcpy(out.data(), buffer.data(), out.size() * KS_FS_EVENT_V2_BYTES);
    return out;
  };
  // The three creations' meta records (the agent, its child; notepad is not tracked).
  size_t meta = 0;
  // Requests are reissued until both meta records have been seen, however the completions split
  // them.
  while (meta < 2) {
    if (!issue()) ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    for (const FsEventRecord& r : records()) meta += r.kind == KS_FS_EVENT_META;
  }
  // Access 0x40000000 is GENERIC_WRITE and disposition 5 is FILE_OVERWRITE_IF, so each open is a
  // write that truncates the file.
  const std::string write = " path=\\??\\C:\\data\\notes.txt access=0x40000000 disposition=5";
  // The ring is now empty, so the request must pend and can only be completed by the decision
  // below.
  ASSERT_FALSE(issue());
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  // 0xc0000022 is STATUS_ACCESS_DENIED, and the file keeps its content.
  EXPECT_EQ(host_.Command("file open pid=" + child.substr(4) + write), "status 0xc0000022");
  std::vector<FsEventRecord> got = records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, KS_FS_EVENT_DECISION);
  EXPECT_EQ(got[0].verdict, KS_VERDICT_DENY);
  EXPECT_EQ(got[0].rule_id, 4u);
  EXPECT_EQ(std::to_string(got[0].pid), child.substr(4));
  EXPECT_EQ(keelstone::test::ReadFile(root_ / "c/data/notes.txt"), "original");

  // The untracked process writes; the next record the pended request gets is the child's again.
  ASSERT_FALSE(issue());
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  // The untracked process's overwrite succeeds and truncates the file to empty. It produces no
  // record, so the only record the pending request receives is the child's second refusal.
  EXPECT_EQ(host_.Command("file open pid=" + other.substr(4) + write), "status 0x00000000");
  EXPECT_EQ(keelstone::test::ReadFile(root_ / "c/data/notes.txt"), "");
  EXPECT_EQ(host_.Command("file open pid=" + child.substr(4) + write), "status 0xc0000022");
  got = records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::to_string(got[0].pid), child.substr(4));
  CloseHandle(ov.hEvent);
  CloseHandle(h);
}

// Only NTFS volumes get an instance. The FAT32 volume added as F: never appears, while the second
// NTFS volume, mounted with only a GUID path, does. Detaching one and removing the other leaves
// the original single instance, and with no policy installed the unload is clean.
TEST_F(FsHostTest, InstancesListOnlyNtfsVolumes) {
  std::filesystem::create_directories(root_.Path() / "f");
  EXPECT_EQ(host_.Command("instances"), "ostrikfs \\Device\\HarddiskVolume2 NTFS\n");
  EXPECT_EQ(host_.Command("volume add nt=\\Device\\HarddiskVolume5 dos=F: fs=FAT32 root=" + (root_ / "f")), "ok");
  EXPECT_EQ(host_.Command("volume add nt=\\Device\\HarddiskVolume6 guid=\\??\\Volume{00000000-0000-0000-0000-000000000006} "
                          "fs=NTFS root=" + (root_ / "f")),
            "ok");
  EXPECT_EQ(host_.Command("instances"),
            "ostrikfs \\Device\\HarddiskVolume2 NTFS\nostrikfs \\Device\\HarddiskVolume6 NTFS\n");
  EXPECT_EQ(host_.Command("volume detach nt=\\Device\\HarddiskVolume6"), "ok");
  EXPECT_EQ(host_.Command("volume remove nt=\\Device\\HarddiskVolume5"), "ok");
  EXPECT_EQ(host_.Command("instances"), "ostrikfs \\Device\\HarddiskVolume2 NTFS\n");
  EXPECT_EQ(host_.Command("unload ostrikfs"), "clean\n");
}

}  // namespace
}  // namespace keelstone::win32
