/*
 * Keeps one desktop instance per logon session and lets a later start raise the first one's
 * window. acquire_single_instance creates the named mutex. If the mutex already existed, a start
 * without --tray signals the show event through open_show_event, and either kind of start then
 * ends the process with code 0. Otherwise it creates the show event and returns it.
 * start_show_event_waiter then runs a detached thread that waits on that event and, on each
 * signal, queues show_main_window onto the shell's main thread.
 */
#include "ui/single_instance.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ui/ipc/os_error_text.h"
#include "ui/setup_app.h"

#ifndef _WIN32
#include <pthread.h>
#endif

namespace keelstone::ui::main {

using ipc::OsErrorText;

bool is_tray_mode(const std::vector<std::string>& args) {
  // Index 0 is the program's name, so the scan starts at 1. Only 6-byte arguments are compared, so
  // "--trays" fails on size alone.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() != 6) continue;
    static const char kTray[] = "--tray";
    bool same = true;
    for (size_t k = 0; k < 6 && same; ++k) {
      char c = a[k];
      // Only A–Z are folded, so "--TRAY" and "--Tray" match, while other bytes must equal kTray
      // exactly.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == kTray[k];
    }
    if (same) return true;
  }
  return false;
}

HANDLE open_show_event(DWORD* error) {
  HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, kShowEventName);
  if (h == nullptr) *error = GetLastError();
  return h;
}

std::optional<HANDLE> acquire_single_instance(bool tray_mode) {
  // The handle stays open for the life of the process: it is what marks the instance running.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, kInstanceMutexName);
  // The last error is read at once because CreateMutexW returns a valid handle even when the mutex
  // already exists; only this code tells the two cases apart.
  const DWORD created_error = GetLastError();
  if (mutex == nullptr) {
    std::fprintf(stderr, "single-instance: CreateMutexW failed (%s); running anyway\n",
                 OsErrorText(created_error).c_str());
    return std::nullopt;
  }
  if (created_error == ERROR_ALREADY_EXISTS) {
    // A --tray start that finds an instance already running exits without raising its window.
    if (!tray_mode) {
      DWORD error = 0;
      HANDLE show = open_show_event(&error);
      if (show != nullptr) {
        SetEvent(show);
        CloseHandle(show);
      } else {
        std::fprintf(stderr, "single-instance: OpenEventW failed (%s)\n", OsErrorText(error).c_str());
      }
    }
    std::fflush(stderr);
    std::exit(0);
  }
  // bManualReset is FALSE, so the event resets itself after it releases one wait: each SetEvent
  // from a later start wakes the waiter once.
  HANDLE show = CreateEventW(nullptr, FALSE, FALSE, kShowEventName);
  if (show == nullptr) {
    std::fprintf(stderr, "single-instance: CreateEventW failed (%s); later starts can't raise this window\n",
                 OsErrorText(GetLastError()).c_str());
    return std::nullopt;
  }
  return show;
}

namespace {

void show_event_waiter(AppHandle app, HANDLE show_event) {
  for (;;) {
    // The loop ends only when a wait fails. The thread is detached and the event handle is never
    // closed.
    const DWORD result = WaitForSingleObject(show_event, INFINITE);
    if (result != WAIT_OBJECT_0) {
      std::fprintf(stderr, "single-instance: wait on show event failed (%lu); stopping\n",
                   static_cast<unsigned long>(result));
      return;
    }
    // The lambda captures its own copy of the handle, so it does not depend on the waiter's frame.
    // RunOnMainThread's result is discarded.
    const AppHandle copy = app;
    (void)app.GetShell().RunOnMainThread([copy] { show_main_window(copy); });
  }
}

}  // namespace

void start_show_event_waiter(HANDLE show_event, const AppHandle& app) {
  try {
    std::thread waiter(show_event_waiter, app, show_event);
#ifndef _WIN32
    pthread_setname_np(waiter.native_handle(), "ostrik-show-wait");
#endif
    waiter.detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "single-instance: could not start the show-event waiter (%s)\n", e.what());
  }
}

}  // namespace keelstone::ui::main
