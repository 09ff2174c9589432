#pragma once

// Ends the program cleanly when the Windows session ends: every web-view window gets a subclass
// that never vetoes the end and requests one exit, from a thread of its own.

#include <windows.h>
#include <commctrl.h>

#include "ui/app_handle.h"

namespace keelstone::ui::main {

void install_session_end_hook(const AppHandle& app);
LRESULT CALLBACK session_end_subclass_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id,
                                           DWORD_PTR ref);

}  // namespace keelstone::ui::main
