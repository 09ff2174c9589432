// The service program's side of the service control manager: StartServiceCtrlDispatcherW runs
// the service's main function on a thread of its own and delivers the manager's controls to the
// registered handler on the calling thread, as the Windows dispatcher does; SetServiceStatus
// reports to the manager. The dispatcher returns once the service reported SERVICE_STOPPED, not
// when its main function returns: a main function that ends without that report leaves the
// dispatcher (and the program) waiting, as on Windows. After the report it lets the main function
// finish its last steps (up to 30 s) before returning, so that they never run beside the
// program's exit. A program not started by the stand-in manager gets
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, as one started from a console does.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <cstring>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>

#include "compat/win32/fault_injection.h"
#include "compat/win32/service_channel.h"
#include "compat/win32/text.h"

namespace {

// How long the dispatcher lets a main function finish after its SERVICE_STOPPED report.
constexpr int kMainFunctionEndWaitMs = 30000;

using keelstone::win32::ScmFrame;
using keelstone::win32::ScmFrameType;

struct DispatcherState {
  std::mutex mu;
  bool running = false;
  int channel = -1;
  std::wstring service_name;
  LPHANDLER_FUNCTION_EX handler = nullptr;
  LPVOID context = nullptr;
  int stopped_fd = -1;  // readable once SERVICE_STOPPED was reported
  std::mutex send_mu;
};

DispatcherState& State() {
  static auto* state = new DispatcherState();
  return *state;
}

const SERVICE_STATUS_HANDLE kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(0x5E5);

bool Send(const ScmFrame& frame) {
  DispatcherState& s = State();
  std::lock_guard<std::mutex> lock(s.send_mu);
  return keelstone::win32::SendScmFrame(s.channel, frame);
}

}  // namespace

extern "C" BOOL WINAPI StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable) {
  if (keelstone::win32::FailInjected("StartServiceCtrlDispatcherW")) return FALSE;
  if (lpServiceStartTable == nullptr || lpServiceStartTable[0].lpServiceName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int channel = keelstone::win32::ServiceProgramChannel();
  if (channel < 0) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  DispatcherState& s = State();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.running) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return FALSE;
    }
    s.running = true;
    s.channel = channel;
    s.handler = nullptr;
    s.context = nullptr;
  }
  auto finish = [&](BOOL result, DWORD error) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.running = false;
    s.handler = nullptr;
    if (!result) SetLastError(error);
    return result;
  };

  ScmFrame start;
  if (!keelstone::win32::ReceiveScmFrame(channel, &start) || start.type != ScmFrameType::kStart) {
    return finish(FALSE, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  }
  const std::wstring name = keelstone::win32::ToWide(start.payload);
  LPSERVICE_MAIN_FUNCTIONW main_function = nullptr;
  std::wstring table_name;
  for (const SERVICE_TABLE_ENTRYW* e = lpServiceStartTable; e->lpServiceName != nullptr; ++e) {
    if (keelstone::win32::AsciiLower(e->lpServiceName) == keelstone::win32::AsciiLower(name)) {
      main_function = e->lpServiceProc;
      table_name = e->lpServiceName;
      break;
    }
  }
  if (main_function == nullptr) {
    Send(ScmFrame{ScmFrameType::kServiceEnded, 0, 0, {}});
    return finish(FALSE, ERROR_SERVICE_NOT_IN_EXE);
  }
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.service_name = table_name;
  }

  const int stopped = eventfd(0, EFD_CLOEXEC);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopped_fd = stopped;
  }
  // The main function may still run when the dispatcher returns (it reported STOPPED and has a
  // few steps left), so it owns copies of what it uses.
  std::thread service([table_name, main_function, ended, channel] {
    std::wstring arg0 = table_name;
    LPWSTR argv[2] = {arg0.data(), nullptr};
    main_function(1, argv);
    ended->store(true);
    // Only while the dispatcher runs: afterwards the channel may be closed and its number reused.
    std::lock_guard<std::mutex> lock(State().mu);
    if (State().running && State().channel == channel) {
      Send(ScmFrame{ScmFrameType::kServiceEnded, 0, 0, {}});
    }
  });
  // This thread is the dispatcher: controls run the handler here, one at a time.
  bool channel_open = true;
  for (;;) {
    pollfd fds[2] = {{stopped, POLLIN, 0}, {channel, POLLIN, 0}};
    int r = poll(fds, channel_open ? 2 : 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (fds[0].revents) break;
    if (channel_open && fds[1].revents) {
      ScmFrame frame;
      if (!keelstone::win32::ReceiveScmFrame(channel, &frame)) {
        channel_open = false;  // the manager went away; the service still runs to its end
        continue;
      }
      if (frame.type != ScmFrameType::kControl) continue;
      LPHANDLER_FUNCTION_EX handler;
      LPVOID context;
      {
        std::lock_guard<std::mutex> lock(s.mu);
        handler = s.handler;
        context = s.context;
      }
      DWORD result = handler != nullptr ? handler(frame.a, 0, nullptr, context)
                                        : static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
      Send(ScmFrame{ScmFrameType::kControlResult, frame.a, result, {}});
    }
  }
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopped_fd = -1;
  }
  close(stopped);
  // On Windows the process ends around a main function that still runs after its STOPPED report:
  // its remaining steps never run beside the process's teardown. Here the program's exit
  // handlers would run beside them (a library's cleanup racing the thread's own), so the
  // dispatcher lets the main function finish its last steps first, for a bounded time.
  for (int waited_ms = 0; !ended->load() && waited_ms < kMainFunctionEndWaitMs; ++waited_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (ended->load()) {
    service.join();
  } else {
    service.detach();  // a main function that does not end: the process ends around it
  }
  return finish(TRUE, 0);
}

extern "C" SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName,
                                                                      LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                                      LPVOID lpContext) {
  if (keelstone::win32::FailInjected("RegisterServiceCtrlHandlerExW")) return nullptr;
  DispatcherState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.running) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return nullptr;
  }
  if (lpServiceName == nullptr || lpHandlerProc == nullptr ||
      keelstone::win32::AsciiLower(lpServiceName) != keelstone::win32::AsciiLower(s.service_name)) {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  s.handler = lpHandlerProc;
  s.context = lpContext;
  return kStatusHandle;
}

extern "C" BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus,
                                        LPSERVICE_STATUS lpServiceStatus) {
  if (keelstone::win32::FailInjected("SetServiceStatus")) return FALSE;
  bool running;
  {
    std::lock_guard<std::mutex> lock(State().mu);
    running = State().running;
  }
  if (hServiceStatus != kStatusHandle || !running) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lpServiceStatus == nullptr || lpServiceStatus->dwCurrentState < SERVICE_STOPPED ||
      lpServiceStatus->dwCurrentState > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  ScmFrame frame{ScmFrameType::kStatus, 0, 0,
                 std::string(reinterpret_cast<const char*>(lpServiceStatus), sizeof(SERVICE_STATUS))};
  if (!Send(frame)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lpServiceStatus->dwCurrentState == SERVICE_STOPPED) {
    std::lock_guard<std::mutex> lock(State().mu);
    if (State().stopped_fd >= 0) {
      uint64_t one = 1;
      ssize_t w = write(State().stopped_fd, &one, sizeof(one));
      (void)w;
    }
  }
  return TRUE;
}
