#pragma once

// What the desktop program's Linux shells register with the stand-in: their windows, so that
// window messages (SendMessageW) and subclasses (SetWindowSubclass) reach them as on Windows; and
// the prefix log where the user-interface calls that have no Linux effect are recorded.

#include <windows.h>
#include <commctrl.h>

#include <functional>
#include <string>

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

}  // namespace keelstone::win32
