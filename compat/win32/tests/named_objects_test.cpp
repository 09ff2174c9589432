// Named mutexes and events shared through the machine prefix, and the window subclass chain the
// Linux shells' windows get.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <string>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/shell_windows.h"
#include "tests/support/temp_dir.h"

namespace keelstone::win32 {
namespace {

class NamedObjects : public ::testing::Test {
 protected:
  NamedObjects() { SetMachineRootForTesting(dir_.Path().string()); }
  ~NamedObjects() override {
    SetMachineRootForTesting("");
    ClearInjectedFailures();
  }
  keelstone::test::TempDir dir_;
};

TEST_F(NamedObjects, AMutexExistsWhileAHandleIsOpen) {
  HANDLE first = CreateMutexW(nullptr, FALSE, L"Local\\Test.Mutex");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Names compare without case, and "Local\" is the one namespace here.
  HANDLE second = CreateMutexW(nullptr, FALSE, L"local\\TEST.mutex");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(first);
  HANDLE third = CreateMutexW(nullptr, FALSE, L"Local\\Test.Mutex");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));  // `second` still holds it
  CloseHandle(second);
  CloseHandle(third);
  HANDLE again = CreateMutexW(nullptr, FALSE, L"Local\\Test.Mutex");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(again);

  InjectFailure("CreateMutexW", ERROR_ACCESS_DENIED);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, L"Local\\Test.Mutex"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, L"Local\\a\\b"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
}

TEST_F(NamedObjects, EventSignalsCollapseAndOpenNeedsALiveCreator) {
  HANDLE opened = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Local\\Test.Show");
  EXPECT_EQ(opened, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, L"Local\\Test.Show");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // Three signals before a wait release one wait, and none stays pending.
  for (int i = 0; i < 3; ++i) {
    HANDLE sender = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"LOCAL\\test.show");
    ASSERT_NE(sender, nullptr);
    EXPECT_TRUE(SetEvent(sender));
    CloseHandle(sender);
  }
  EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 50), static_cast<DWORD>(WAIT_TIMEOUT));
  // The creator's own handle signals as well.
  EXPECT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);

  // A second CreateEventW of the name gets a handle that signals the first.
  HANDLE again = CreateEventW(nullptr, FALSE, FALSE, L"Local\\Test.Show");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(SetEvent(again));
  EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
  CloseHandle(again);

  CloseHandle(event);
  EXPECT_EQ(OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Local\\Test.Show"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Only auto-reset, initially clear named events.
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, L"Local\\Test.Manual"), nullptr);
}

std::vector<std::string>* trace = nullptr;

LRESULT CALLBACK Outer(HWND h, UINT m, WPARAM w, LPARAM l, UINT_PTR id, DWORD_PTR ref) {
  trace->push_back("outer " + std::to_string(id) + " " + std::to_string(ref));
  if (m == 0x10) return 7;  // handled here, the rest of the chain never sees it
  return DefSubclassProc(h, m, w, l) + 100;
}
LRESULT CALLBACK Inner(HWND h, UINT m, WPARAM w, LPARAM l, UINT_PTR id, DWORD_PTR) {
  trace->push_back("inner " + std::to_string(id));
  return DefSubclassProc(h, m, w, l) + 10;
}

TEST_F(NamedObjects, SubclassChainRunsNewestFirstDownToTheWindow) {
  std::vector<std::string> lines;
  trace = &lines;
  HWND hwnd = RegisterShellWindow([&](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
    lines.push_back("window " + std::to_string(m));
    return 1;
  });
  EXPECT_EQ(SendMessageW(hwnd, 0x16, TRUE, 0), 1);
  ASSERT_TRUE(SetWindowSubclass(hwnd, Inner, 1, 0));
  ASSERT_TRUE(SetWindowSubclass(hwnd, Outer, 2, 5));
  ASSERT_TRUE(SetWindowSubclass(hwnd, Outer, 2, 6));  // the same pair only takes the new data
  EXPECT_EQ(SendMessageW(hwnd, 0x16, TRUE, 0), 111);
  EXPECT_EQ(SendMessageW(hwnd, 0x10, 0, 0), 7);
  EXPECT_EQ(lines, (std::vector<std::string>{"window 22", "outer 2 6", "inner 1", "window 22", "outer 2 6"}));
  EXPECT_TRUE(RemoveWindowSubclass(hwnd, Outer, 2));
  EXPECT_EQ(SendMessageW(hwnd, 0x16, TRUE, 0), 11);
  UnregisterShellWindow(hwnd);
  EXPECT_EQ(SendMessageW(hwnd, 0x16, TRUE, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_FALSE(SetWindowSubclass(hwnd, Inner, 1, 0));
  trace = nullptr;
}

}  // namespace
}  // namespace keelstone::win32
