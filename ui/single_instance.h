#pragma once

// One desktop program per logon session: the first start owns a named mutex and a show event;
// a later start signals the event (the first instance then raises its main window) and exits.

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "ui/app_handle.h"

namespace keelstone::ui::main {

inline constexpr wchar_t kInstanceMutexName[] = L"Local\\Brantlow.Ostrik.UI";
inline constexpr wchar_t kShowEventName[] = L"Local\\Brantlow.Ostrik.UI.Show";

// True when any argument after the program's name is "--tray", ASCII case-insensitively.
bool is_tray_mode(const std::vector<std::string>& args);

// The show event of the first instance, or nothing (the guard could not be set up). A later
// instance ends the process here with exit code 0.
std::optional<HANDLE> acquire_single_instance(bool tray_mode);
// The show event opened for signalling, or the system error code.
HANDLE open_show_event(DWORD* error);
// Starts the detached thread "ostrik-show-wait" that raises the main window on each signal.
void start_show_event_waiter(HANDLE show_event, const AppHandle& app);

}  // namespace keelstone::ui::main
