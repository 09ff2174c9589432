// The Win32 stand-in's process queries answer from the kernel host's process table, so the
// service sees the same processes, images, owners and creation times as the drivers.
#include <gtest/gtest.h>
#include <sddl.h>
#include <tlhelp32.h>
#include <windows.h>

#include <map>

#include "compat/wdk/host_client.h"
#include "compat/wdk/tests/host_process.h"
#include "compat/win32/device_namespace.h"
#include "compat/win32/machine_prefix.h"
#include "tests/support/temp_dir.h"

namespace keelstone::win32 {
namespace {

// Each test gets its own machine root and kernel host; processes are created through host commands
// and then read back through the Win32 calls.
class Win32ProcessQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMachineRootForTesting(root_.Path().string());
    ASSERT_TRUE(host_.Start(root_.Path().string()));
  }
  void TearDown() override {
    EXPECT_EQ(host_.Stop(), 0);
    SetMachineRootForTesting("");
  }
  // The reply must start with "pid ", and the number after those four characters is the new pid;
  // any other reply fails the check, and std::stoul then throws.
  DWORD Create(const std::string& args) {
    std::string reply = host_.Command("process create " + args);
    EXPECT_EQ(reply.rfind("pid ", 0), 0u) << reply;
    return static_cast<DWORD>(std::stoul(reply.substr(4)));
  }
  keelstone::test::TempDir root_;
  wdk::test::HostProcess host_;
};

TEST_F(Win32ProcessQueriesTest, OpenProcessTimesImageAndExitCodeComeFromTheHost) {
  DWORD pid = Create("owner=S-1-22-1-1000 image=\"\\??\\C:\\Program Files\\Agent\\agent.exe\"");
  // The host's own record, read over its socket, is what the Win32 answers are compared against.
  auto record = wdk::GetHostProcess(host_.socket(), pid);
  ASSERT_TRUE(record && record->pid == pid);

  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  ASSERT_NE(process, nullptr);
  FILETIME created, exited, kernel, user;
  ASSERT_TRUE(GetProcessTimes(process, &created, &exited, &kernel, &user));
  // The two FILETIME halves are joined into one 64-bit value to match the record's create_time.
  uint64_t value = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  EXPECT_EQ(static_cast<int64_t>(value), record->create_time);

  wchar_t image[MAX_PATH];
  DWORD size = MAX_PATH;
  ASSERT_TRUE(QueryFullProcessImageNameW(process, 0, image, &size));
  EXPECT_EQ(std::wstring(image, size), L"C:\\Program Files\\Agent\\agent.exe");
  // Three characters cannot hold the path, so the call fails with ERROR_INSUFFICIENT_BUFFER.
  size = 3;
  EXPECT_FALSE(QueryFullProcessImageNameW(process, 0, image, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(process, TOKEN_QUERY, &token));
  unsigned char buffer[256];
  DWORD needed = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &needed));
  char* sid_text = nullptr;
  // The token's user SID must be the owner given at creation.
  ASSERT_TRUE(ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid_text));
  EXPECT_STREQ(sid_text, "S-1-22-1-1000");
  LocalFree(sid_text);
  CloseHandle(token);

  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(process, &code));
  // The process is still running until the host marks it exited; the handle opened earlier then
  // reports exit code 7.
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(host_.Command("process exit " + std::to_string(pid) + " 7"), "ok");
  ASSERT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(process);
  // Gone from the machine: no longer openable.
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid), nullptr);
}

// A process created without a creator is expected under pid 4, and the child created with
// creator=agent under the agent; szExeFile holds only the file name.
TEST_F(Win32ProcessQueriesTest, SnapshotListsEveryProcessWithItsParent) {
  DWORD agent = Create("image=\\??\\C:\\Tools\\agent.exe");
  DWORD child = Create("creator=" + std::to_string(agent) + " image=\\??\\C:\\Windows\\System32\\cmd.exe");
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  std::map<DWORD, std::pair<DWORD, std::wstring>> seen;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
    seen[entry.th32ProcessID] = {entry.th32ParentProcessID, entry.szExeFile};
  }
  // The walk ends when Process32NextW fails with ERROR_NO_MORE_FILES.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  CloseHandle(snapshot);
  // Pid 0 must be listed, and pid 4 must be named "System".
  EXPECT_TRUE(seen.count(0));
  EXPECT_EQ(seen[4].second, L"System");
  EXPECT_EQ(seen[agent], std::make_pair(DWORD{4}, std::wstring(L"agent.exe")));
  EXPECT_EQ(seen[child], std::make_pair(agent, std::wstring(L"cmd.exe")));
}

}  // namespace
}  // namespace keelstone::win32
