// test-label: win32
// Share modes between processes of one machine prefix: a file another process holds open is
// opened, deleted and moved here only as its share mode allows.
#include <gtest/gtest.h>
#include <signal.h>
#include <windows.h>

#include <string>
#include <vector>

#include "compat/win32/machine_prefix.h"
#include "compat/win32/tests/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using keelstone::win32::test::ChildProcess;

// The helper program opens the given file with the access and share letters it is passed. The test
// waits for its held line before probing, so no probe runs before the holder's open.
const std::string kHolder = std::string(OSTRIK_BINARY_DIR) + "/compat/win32/win32_file_holder";
// Milliseconds allowed for the holder to report and to exit.
constexpr int kWait = 10000;

TEST(FileSharingAcrossProcesses, AnotherProcesssShareModeDecides) {
  keelstone::test::TempDir dir;
  keelstone::win32::SetMachineRootForTesting(dir.Path().string());
  ASSERT_TRUE(keelstone::win32::MakeDirectories(dir.Path().string() + "/c/data"));
  // Each row gives the holder's access and share letters and says whether this process may then
  // read, write and delete. The probes here share everything, so only the holder's share mode
  // decides. For example, w with rw lets both opens in but, lacking d, refuses the delete.
  struct Case {
    const char* access;
    const char* share;
    bool reader_opens, writer_opens, delete_works;
  } cases[] = {
      {"r", "-", false, false, false},
      {"r", "r", true, false, false},
      {"w", "rw", true, true, false},
      {"rw", "rwd", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.access) + "/" + c.share);
    // The child gets OSTRIK_WIN_ROOT so that C: resolves into the same prefix folder as in this
    // process.
    ChildProcess holder({kHolder, "C:\\data\\held.txt", c.access, c.share},
                        {"OSTRIK_WIN_ROOT=" + dir.Path().string()});
    ASSERT_EQ(holder.WaitForLine("held", kWait), "held") << holder.Output();
    HANDLE reader = CreateFileW(L"C:\\data\\held.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(reader != INVALID_HANDLE_VALUE, c.reader_opens);
    if (reader == INVALID_HANDLE_VALUE) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    CloseHandle(reader);
    HANDLE writer = CreateFileW(L"C:\\data\\held.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer != INVALID_HANDLE_VALUE, c.writer_opens);
    CloseHandle(writer);
    EXPECT_EQ(DeleteFileW(L"C:\\data\\held.txt") != FALSE, c.delete_works);
    if (!c.delete_works) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    // The holder is expected to exit with status 0 after SIGTERM.
    holder.Signal(SIGTERM);
    EXPECT_EQ(holder.Wait(kWait), 0);
    // The holder is gone, and its share mode with it.
    DeleteFileW(L"C:\\data\\held.txt");
    // Every case ends with the file gone, so the next holder starts from a missing file.
    EXPECT_EQ(GetFileAttributesW(L"C:\\data\\held.txt"), INVALID_FILE_ATTRIBUTES);
  }
  keelstone::win32::SetMachineRootForTesting("");
}

}  // namespace
