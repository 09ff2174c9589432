/*
 * Lets the program exit when the Windows session ends. install_session_end_hook stores one copy of
 * the AppHandle and subclasses the main, settings and tray windows. The subclass procedure answers
 * WM_QUERYENDSESSION with TRUE and, on a WM_ENDSESSION that confirms the end, starts a detached
 * thread that asks the shell to exit, at most once per process.
 */
#include "ui/logoff_hook.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace keelstone::ui::main {
namespace {

// Guards the stored handle between installation and the window procedures.
std::mutex slot_mu;
std::unique_ptr<AppHandle>& app_slot() {
  static std::unique_ptr<AppHandle> slot;
  return slot;
}
// Makes the first confirmed WM_ENDSESSION, in any window, the only one that requests the exit.
std::atomic<bool> exit_requested{false};

}  // namespace

void install_session_end_hook(const AppHandle& app) {
  {
    std::lock_guard<std::mutex> lock(slot_mu);
    // Only the first call stores a handle; later calls keep it.
    if (!app_slot()) app_slot() = std::make_unique<AppHandle>(app);
  }
  // Windows that are missing or have no native handle are skipped; each subclass uses id 1.
  for (const char* label : {"main", "settings", "tray"}) {
    ShellWindow* window = app.GetShell().Window(label);
    if (window == nullptr) continue;
    HWND hwnd = static_cast<HWND>(window->NativeHandle());
    if (hwnd == nullptr) continue;
    SetWindowSubclass(hwnd, session_end_subclass_proc, 1, 0);
  }
}

LRESULT CALLBACK session_end_subclass_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                                           DWORD_PTR) {
  // Answered here without the next procedure, so the end is never vetoed.
  if (message == WM_QUERYENDSESSION) return TRUE;
  // A WM_ENDSESSION with FALSE means the end was cancelled, and nothing is done.
  if (message == WM_ENDSESSION && wparam != FALSE) {
    std::unique_ptr<AppHandle> app;
    {
      std::lock_guard<std::mutex> lock(slot_mu);
      // A copy is taken under the lock and used after it is released.
      if (app_slot()) app = std::make_unique<AppHandle>(*app_slot());
    }
    if (app && !exit_requested.exchange(true)) {
      // Never from inside the window procedure: the exit request runs on a thread of its own.
      try {
        // The thread owns its own copy of the handle; detaching lets the window procedure return
        // without waiting.
        std::thread([copy = *app] { copy.GetShell().Exit(0); }).detach();
      } catch (const std::system_error&) {
        std::fprintf(stderr, "failed to spawn thread\n");
        // If the thread cannot start, the process aborts.
        std::abort();
      }
    }
  }
  // Every message, WM_ENDSESSION included, still reaches the next procedure.
  return DefSubclassProc(hwnd, message, wparam, lparam);
}

}  // namespace keelstone::ui::main
