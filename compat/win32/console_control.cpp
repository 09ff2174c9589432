// Console control events from Unix signals: SIGINT is Ctrl+C, SIGQUIT Ctrl+Break, SIGHUP and
// SIGTERM the console closing. A dedicated thread runs the handlers, most recently added first,
// until one answers TRUE; when none does, the signal's default action ends the process, as the
// default console handler does.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include <windows.h>

namespace {

std::mutex mu;
std::vector<PHANDLER_ROUTINE>& Handlers() {
  static auto* handlers = new std::vector<PHANDLER_ROUTINE>();
  return *handlers;
}
bool ignore_ctrl_c = false;
int signal_pipe[2] = {-1, -1};

void OnSignal(int sig) {
  unsigned char byte = static_cast<unsigned char>(sig);
  ssize_t r = write(signal_pipe[1], &byte, 1);
  (void)r;
}

DWORD EventForSignal(int sig) {
  switch (sig) {
    case SIGINT:
      return CTRL_C_EVENT;
    case SIGQUIT:
      return CTRL_BREAK_EVENT;
    default:
      return CTRL_CLOSE_EVENT;
  }
}

void Dispatch() {
  for (;;) {
    unsigned char byte;
    ssize_t r = read(signal_pipe[0], &byte, 1);
    if (r <= 0) continue;
    const int sig = byte;
    const DWORD event = EventForSignal(sig);
    std::vector<PHANDLER_ROUTINE> handlers;
    bool ignored;
    {
      std::lock_guard<std::mutex> lock(mu);
      handlers = Handlers();
      ignored = ignore_ctrl_c && event == CTRL_C_EVENT;
    }
    if (ignored) continue;
    bool handled = false;
    for (auto it = handlers.rbegin(); it != handlers.rend() && !handled; ++it) {
      handled = (*it)(event) != FALSE;
    }
    if (!handled) {
      signal(sig, SIG_DFL);
      raise(sig);
    }
  }
}

void InstallOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe2(signal_pipe, O_CLOEXEC) != 0) return;
    std::thread(Dispatch).detach();
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaction(sig, &action, nullptr);
  });
}

}  // namespace

extern "C" BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add) {
  std::lock_guard<std::mutex> lock(mu);
  if (HandlerRoutine == nullptr) {
    ignore_ctrl_c = Add != FALSE;
    return TRUE;
  }
  auto& handlers = Handlers();
  if (Add) {
    handlers.push_back(HandlerRoutine);
    InstallOnce();
    return TRUE;
  }
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
    if (*it == HandlerRoutine) {
      handlers.erase(std::next(it).base());
      return TRUE;
    }
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}
