// Windows made with CreateWindowExW: messages sent from another thread run on the owner's message
// loop, the loop ends with WM_QUIT, show states and activation, the notification area and menus.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "compat/win32/shell_windows.h"

namespace {

using namespace std::chrono_literals;

// Thread id of the last WM_USER + 1 handling. It is written on the owner thread and read on the
// test thread, hence atomic.
std::atomic<DWORD> handled_on{0};
// Each WM_ACTIVATE as its activation state and the window that received it.
std::vector<std::pair<UINT, WPARAM>> activations;

// WM_USER + 1 records the handling thread and returns twice wp. WM_USER + 2 posts a quit with wp
// as the exit code. WM_ACTIVATE is logged, and every other message goes to DefWindowProcW.
LRESULT CALLBACK RecordingProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_USER + 1) {
    handled_on = GetCurrentThreadId();
    return static_cast<LRESULT>(wp * 2);
  }
  if (msg == WM_USER + 2) {
    PostQuitMessage(static_cast<int>(wp));
    return 0;
  }
  if (msg == WM_ACTIVATE) {
    activations.emplace_back(LOWORD(wp), reinterpret_cast<WPARAM>(hwnd));
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// Every test calls this, so a repeat registration failing with ERROR_CLASS_ALREADY_EXISTS is
// accepted. The ASSERT returns only from this function.
void RegisterClassOnce() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = RecordingProc;
  wc.lpszClassName = L"UserWindowsTest";
  if (!RegisterClassExW(&wc)) {
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
  }
}

TEST(UserWindows, SentMessagesRunOnTheOwnersLoopUntilItQuits) {
  RegisterClassOnce();
  std::promise<HWND> made;
  std::promise<std::pair<DWORD, int>> ended;
  // The owner thread creates the window, so the window's messages are handled by this thread's
  // loop. made hands the window back, and ended carries the thread id and the WM_QUIT exit code.
  std::thread owner([&] {
    HWND hwnd = CreateWindowExW(0, L"UserWindowsTest", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    made.set_value(hwnd);
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    ended.set_value({GetCurrentThreadId(), static_cast<int>(msg.wParam)});
  });
  HWND hwnd = made.get_future().get();
  ASSERT_NE(hwnd, nullptr);
  // SendMessageW blocks until the owner's loop runs the handler. 21 doubled gives 42, recorded on
  // a thread other than the caller's.
  EXPECT_EQ(SendMessageW(hwnd, WM_USER + 1, 21, 0), 42);
  EXPECT_NE(handled_on.load(), GetCurrentThreadId());
  // The post is queued, so the quit code 7 comes back through ended.
  EXPECT_TRUE(PostMessageW(hwnd, WM_USER + 2, 7, 0));
  auto result = ended.get_future();
  // A bounded wait, so a loop that never quits fails the test instead of hanging it.
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  const auto [thread, code] = result.get();
  EXPECT_EQ(handled_on.load(), thread);
  EXPECT_EQ(code, 7);
  owner.join();
  // The owner has ended: a send returns at once, a post fails.
  EXPECT_EQ(SendMessageW(hwnd, WM_USER + 1, 1, 0), 0);
  EXPECT_FALSE(PostMessageW(hwnd, WM_USER + 1, 1, 0));
  // An unknown class name fails with ERROR_CANNOT_FIND_WND_CLASS.
  EXPECT_EQ(CreateWindowExW(0, L"NoSuchClass", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
}

TEST(UserWindows, ShowStatesAndActivation) {
  RegisterClassOnce();
  // Windows are measured against this display; 1920 below is the width that maximizing gives on
  // it.
  keelstone::win32::Display display;
  keelstone::win32::SetDisplay(&display);
  HWND a = CreateWindowExW(0, L"UserWindowsTest", L"", WS_POPUP, 100, 50, 300, 200, nullptr, nullptr, nullptr, nullptr);
  HWND b = CreateWindowExW(0, L"UserWindowsTest", L"", WS_POPUP | WS_VISIBLE, 0, 0, 30, 20, nullptr, nullptr, nullptr,
                           nullptr);
  EXPECT_FALSE(IsWindowVisible(a));
  EXPECT_TRUE(IsWindowVisible(b));
  // Each step is a ShowWindow command and the state it must leave. Minimizing keeps the window
  // visible. A restore after minimizing from maximized returns to maximized, and a second restore
  // returns to the 300 width.
  const struct {
    int cmd;
    bool visible, iconic, zoomed;
    LONG width;
  } steps[] = {
      {SW_SHOW, true, false, false, 300},     {SW_MAXIMIZE, true, false, true, 1920},
      {SW_MINIMIZE, true, true, false, 1920}, {SW_RESTORE, true, false, true, 1920},  // maximized again
      {SW_RESTORE, true, false, false, 300},  {SW_MINIMIZE, true, true, false, 300},
      {SW_RESTORE, true, false, false, 300},
      {SW_HIDE, false, false, false, 300},
  };
  for (const auto& s : steps) {
    ShowWindow(a, s.cmd);
    RECT r{};
    GetWindowRect(a, &r);
    EXPECT_EQ(IsWindowVisible(a) != FALSE, s.visible) << s.cmd;
    EXPECT_EQ(IsIconic(a) != FALSE, s.iconic) << s.cmd;
    EXPECT_EQ(IsZoomed(a) != FALSE, s.zoomed) << s.cmd;
    EXPECT_EQ(r.right - r.left, s.width) << s.cmd;
  }
  // activations is global and every window's WM_ACTIVATE is logged, so earlier entries are dropped
  // here.
  activations.clear();
  // Bringing b forward deactivates a first, giving three messages in all.
  SetForegroundWindow(a);
  SetForegroundWindow(b);
  SetForegroundWindow(b);  // already in front: no messages
  EXPECT_EQ(activations, (std::vector<std::pair<UINT, WPARAM>>{{WA_ACTIVE, reinterpret_cast<WPARAM>(a)},
                                                                {WA_INACTIVE, reinterpret_cast<WPARAM>(a)},
                                                                {WA_ACTIVE, reinterpret_cast<WPARAM>(b)}}));
  // a at (100, 50) lies on the display. Moved to (5000, 5000), it lies on no monitor under
  // MONITOR_DEFAULTTONULL.
  EXPECT_EQ(MonitorFromWindow(a, MONITOR_DEFAULTTONULL) != nullptr, true);
  SetWindowPos(a, nullptr, 5000, 5000, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  EXPECT_EQ(MonitorFromWindow(a, MONITOR_DEFAULTTONULL), nullptr);  // off the screen
  // With no display set, even MONITOR_DEFAULTTONEAREST returns null.
  keelstone::win32::SetDisplay(nullptr);
  EXPECT_EQ(MonitorFromWindow(b, MONITOR_DEFAULTTONEAREST), nullptr);  // no monitor at all
}

TEST(UserWindows, NotificationAreaIconsAndMenus) {
  RegisterClassOnce();
  HWND owner = CreateWindowExW(0, L"UserWindowsTest", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  // For the 2×2 icon the mask has one byte per pixel and the colour four bytes per pixel.
  const BYTE mask[2 * 2] = {};
  const BYTE colour[2 * 2 * 4] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  HICON icon = CreateIcon(nullptr, 2, 2, 1, 32, mask, colour);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(CreateIcon(nullptr, 2, 2, 1, 24, mask, colour), nullptr);  // only 32-bit colour

  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = owner;
  nid.uID = 3;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = WM_APP + 9;
  nid.hIcon = icon;
  wcscpy(nid.szTip, L"Tip");
  // MODIFY needs an existing entry for this window and uID, and ADD refuses a second entry with
  // the same pair.
  EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &nid));  // not added yet
  EXPECT_TRUE(Shell_NotifyIconW(NIM_ADD, &nid));
  EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &nid));  // the same window and id twice
  auto icons = keelstone::win32::NotifyIcons();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].tip, "Tip");
  EXPECT_EQ(icons[0].callback_message, static_cast<UINT>(WM_APP + 9));
  std::vector<BYTE> pixels;
  int w = 0, h = 0;
  // The icon's pixels must come back as exactly the colour bytes given to CreateIcon.
  ASSERT_TRUE(keelstone::win32::IconPixels(icons[0].icon, &pixels, &w, &h));
  EXPECT_EQ(pixels, std::vector<BYTE>(colour, colour + sizeof(colour)));
  // Only NIF_TIP is set, so only the tip changes.
  nid.uFlags = NIF_TIP;
  wcscpy(nid.szTip, L"Other");
  EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &nid));
  icons = keelstone::win32::NotifyIcons();
  EXPECT_EQ(icons[0].tip, "Other");
  EXPECT_EQ(icons[0].icon, icon);  // untouched without NIF_ICON
  EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &nid));
  EXPECT_TRUE(keelstone::win32::NotifyIcons().empty());

  HMENU menu = CreatePopupMenu();
  ASSERT_TRUE(AppendMenuW(menu, MF_STRING, 11, L"One"));
  ASSERT_TRUE(AppendMenuW(menu, MF_STRING, 12, L"Two"));
  // ArmMenuChoice picks an item by its text for the next TrackPopupMenu only. With TPM_RETURNCMD
  // the chosen id is returned, or 0 when nothing is armed or the text is not in the menu.
  keelstone::win32::ArmMenuChoice("Two");
  EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, owner, nullptr), 12);
  EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, owner, nullptr), 0);  // nothing armed: dismissed
  keelstone::win32::ArmMenuChoice("Three");
  EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, owner, nullptr), 0);  // not in the menu
  keelstone::win32::ArmMenuChoice("One");
  // Without TPM_RETURNCMD the call returns nonzero and queues the choice to the owner as
  // WM_COMMAND, with the id in wParam, ahead of the quit posted next.
  EXPECT_TRUE(TrackPopupMenu(menu, 0, 0, 0, 0, owner, nullptr));
  PostQuitMessage(0);
  MSG msg{};
  ASSERT_TRUE(GetMessageW(&msg, nullptr, 0, 0));  // the choice arrives as WM_COMMAND before the quit
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_COMMAND));
  EXPECT_EQ(msg.wParam, 11u);
  // The second GetMessageW gets WM_QUIT and returns false.
  EXPECT_FALSE(GetMessageW(&msg, nullptr, 0, 0));
  // Every TrackPopupMenu call is recorded, dismissed ones included, as the list of its item texts.
  EXPECT_EQ(keelstone::win32::MenusShown().size(), 4u);
  EXPECT_EQ(keelstone::win32::MenusShown()[0], (std::vector<std::string>{"One", "Two"}));
  EXPECT_TRUE(DestroyMenu(menu));
  // A destroyed menu can no longer be shown.
  EXPECT_FALSE(TrackPopupMenu(menu, 0, 0, 0, 0, owner, nullptr));
  EXPECT_TRUE(DestroyIcon(icon));
  EXPECT_TRUE(DestroyWindow(owner));
  EXPECT_FALSE(IsWindow(owner));
}

}  // namespace
