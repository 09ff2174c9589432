#pragma once

// What the desktop program's Linux shells register with the stand-in: their windows, so that
// window messages (SendMessageW) and subclasses (SetWindowSubclass) reach them as on Windows; and
// the prefix log where the user-interface calls that have no Linux effect are recorded.
// For the Windows shell, which makes its windows with CreateWindowExW, the stand-in also keeps the
// screen's one monitor, the notification-area icons, the menus and the icons' pixels, and tests
// stand for the user here: they arm the menu item the user picks and read what was shown.

#include <windows.h>
#include <commctrl.h>

#include <functional>
#include <string>
#include <vector>

namespace keelstone::win32 {

// The window's own procedure, the last of its chain.
using WindowProcedure = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// A new window handle whose messages end in `procedure`; Unregister drops it and its subclasses.
HWND RegisterShellWindow(WindowProcedure procedure);
void UnregisterShellWindow(HWND hwnd);

// <prefix>/logs/ui-shell.log: one JSON object a line, e.g.
// {"call":"MessageBoxW","caption":"...","text":"...","type":16,"answer":1} and
// {"call":"ShellExecuteW","verb":"open","file":"https://...","parameters":"","show":1}.
std::string UiShellLogPath();

// The screen: one monitor at the virtual screen's origin, or none. By default 1920 x 1080 at
// 96 dots per inch with a 48-pixel task bar at the bottom.
struct Display {
  LONG width = 1920;
  LONG height = 1080;
  UINT dpi = 96;
  LONG taskbar = 48;
};
void SetDisplay(const Display* display);  // null: no monitor

// The notification-area icons of this process, in the order they were added.
struct NotifyIcon {
  HWND hwnd = nullptr;
  UINT id = 0;
  UINT callback_message = 0;
  std::string tip;
  HICON icon = nullptr;
};
std::vector<NotifyIcon> NotifyIcons();

// An icon's colour image as CreateIcon took it (BGRA rows); false for an unknown handle.
bool IconPixels(HICON icon, std::vector<BYTE>* bgra, int* width, int* height);

// The next menu that is tracked picks the item with this label (UTF-8); a label that is not in
// the menu, or no armed choice, dismisses it.
void ArmMenuChoice(const std::string& label);
// The labels of every menu tracked so far, oldest first.
std::vector<std::vector<std::string>> MenusShown();

}  // namespace keelstone::win32
