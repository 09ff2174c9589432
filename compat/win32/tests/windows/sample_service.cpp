// A service program written as plain Win32 code, shaped like the product's service entry: it runs
// under the service control manager (or inline with --console), reports its states with
// checkpoints and wait hints, stops on STOP and PRESHUTDOWN, re-sends its status on INTERROGATE
// and refuses other controls with ERROR_CALL_NOT_IMPLEMENTED.
//
// Usage: sample_service [--console] [--start-delay-ms N] [--no-stop-report | --no-handler]
//   --no-stop-report  the main function returns after a stop without reporting SERVICE_STOPPED
//   --no-handler      the main function returns at once, as when handler registration failed
#include <windows.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace {

const wchar_t kName[] = L"samplesvc";
SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status = {};
std::mutex g_mu;
HANDLE g_stop = nullptr;
DWORD g_start_delay_ms = 0;
bool g_no_stop_report = false;
bool g_no_handler = false;

void SetState(DWORD state, DWORD exit_code, DWORD wait_hint) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  g_status.dwWin32ExitCode = exit_code;
  g_status.dwWaitHint = wait_hint;
  if (state == SERVICE_RUNNING) {
    g_status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN;
    g_status.dwCheckPoint = 0;
  } else {
    g_status.dwControlsAccepted = 0;
    g_status.dwCheckPoint = state == SERVICE_STOPPED ? 0 : g_status.dwCheckPoint + 1;
  }
  if (g_handle != nullptr) SetServiceStatus(g_handle, &g_status);
}

void Resend() {
  SERVICE_STATUS copy;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    copy = g_status;
  }
  if (g_handle != nullptr) SetServiceStatus(g_handle, &copy);
}

DWORD WINAPI Handler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PRESHUTDOWN:
      SetState(SERVICE_STOP_PENDING, 0, 150000);
      if (g_stop != nullptr) SetEvent(g_stop);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      Resend();
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  if (g_no_handler) return;
  g_handle = RegisterServiceCtrlHandlerExW(kName, Handler, nullptr);
  if (g_handle == nullptr) return;
  SetState(SERVICE_START_PENDING, 0, 30000);
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_stop == nullptr) {
    SetState(SERVICE_STOPPED, GetLastError(), 0);
    return;
  }
  Sleep(g_start_delay_ms);
  SetState(SERVICE_RUNNING, 0, 0);
  WaitForSingleObject(g_stop, INFINITE);
  CloseHandle(g_stop);
  g_stop = nullptr;
  if (g_no_stop_report) return;
  SetState(SERVICE_STOPPED, 0, 0);
}

BOOL WINAPI ConsoleHandler(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
    std::printf("console stop event=%lu\n", static_cast<unsigned long>(type));
    std::fflush(stdout);
    if (g_stop != nullptr) SetEvent(g_stop);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  bool console = false;
  for (int i = 1; i < argc; ++i) {
    std::wstring arg = argv[i];
    if (arg == L"--console") console = true;
    if (arg == L"--no-stop-report") g_no_stop_report = true;
    if (arg == L"--no-handler") g_no_handler = true;
    if (arg == L"--start-delay-ms" && i + 1 < argc) g_start_delay_ms = static_cast<DWORD>(std::stoul(argv[++i]));
  }
  if (console) {
    g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (g_stop == nullptr) return 1;
    SetConsoleCtrlHandler(ConsoleHandler, TRUE);
    std::printf("console running\n");
    std::fflush(stdout);
    WaitForSingleObject(g_stop, INFINITE);
    CloseHandle(g_stop);
    return 0;
  }
  wchar_t name[] = L"samplesvc";
  SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    std::printf("StartServiceCtrlDispatcherW failed err=%lu\n", static_cast<unsigned long>(GetLastError()));
    std::fflush(stdout);
    return 1;
  }
  return 0;
}
