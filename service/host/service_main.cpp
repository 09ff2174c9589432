// ostriksvc: the Windows service's process entry. Reads the command line, starts Winsock, and
// runs the service inline in a console (--console) or hands the process to the service control
// manager as "ostrik". Either way one Orchestrator runs until the stop event is signalled; the
// control handlers only translate controls and console signals into that event.
#include <windows.h>
#include <winsock2.h>

#include <cstdio>
#include <memory>
#include <string>

#include "service/host/orchestrator.h"
#include "service/host/program_data.h"
#include "service/host/service_status_reporter.h"

namespace {

using keelstone::windows::Orchestrator;
using keelstone::windows::ServiceStatusReporter;

const wchar_t kServiceName[] = L"ostrik";

SERVICE_STATUS_HANDLE g_status_handle = nullptr;
// A manual-reset event shared by both modes: the handlers set it and Orchestrator::Run waits on
// it. It is null whenever no run is in progress, and the handlers check for that.
HANDLE g_stop_event = nullptr;
// Static owners: whatever they still hold at process exit is destroyed then.
std::unique_ptr<ServiceStatusReporter> g_reporter;
std::unique_ptr<Orchestrator> g_orchestrator;

const char kUsage[] =
    "Usage: ostriksvc.exe [--console]\n\n"
    "  (no args)    Run as a Windows service (started by SCM).\n"
    "  --console    Run inline in the current console for\n"
    "               dev iteration. Ctrl+C to stop.\n";

// Runs on the dispatcher thread. Stop and pre-shutdown both report STOP_PENDING with a 150000 ms
// wait hint before signalling, so the manager keeps waiting while the orchestrator shuts down. Any
// other control, apart from INTERROGATE, gets ERROR_CALL_NOT_IMPLEMENTED.
DWORD WINAPI ServiceControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PRESHUTDOWN:
      if (g_reporter) g_reporter->SetState(SERVICE_STOP_PENDING, 0, 150000);
      if (g_stop_event != nullptr) SetEvent(g_stop_event);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      if (g_reporter) g_reporter->Resend();
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Returning TRUE for Ctrl+C, Ctrl+Break and close marks the signal as handled, so the default
// handler does not end the process at once; other signals pass on with FALSE.
BOOL WINAPI ConsoleCtrlHandler(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
    if (g_stop_event != nullptr) SetEvent(g_stop_event);
    return TRUE;
  }
  return FALSE;
}

// Called by the dispatcher on its own thread; it runs the orchestrator inline and returns only
// after the service has stopped. START_PENDING goes out with a 30000 ms hint before any other
// work.
void WINAPI service_main(DWORD, LPWSTR*) {
  g_status_handle = RegisterServiceCtrlHandlerExW(kServiceName, ServiceControlHandler, nullptr);
  if (g_status_handle == nullptr) return;
  g_reporter = std::make_unique<ServiceStatusReporter>(g_status_handle);
  g_reporter->SetState(SERVICE_START_PENDING, 0, 30000);
  g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_stop_event == nullptr) {
    g_reporter->SetState(SERVICE_STOPPED, GetLastError(), 0);
    return;
  }
  std::wstring folder = keelstone::windows::ResolveDefaultProgramDataDir();
  if (folder.empty()) {
    std::fprintf(stderr, "service_main: ResolveDefaultProgramDataDir failed\n");
    g_reporter->SetState(SERVICE_STOPPED, 3, 0);
    CloseHandle(g_stop_event);
    g_stop_event = nullptr;
  } else {
    g_orchestrator = std::make_unique<Orchestrator>(std::move(folder), g_reporter.get());
    const int rc = g_orchestrator->Run(g_stop_event);
    // The orchestrator is torn down before STOPPED is reported, so its shutdown has finished by
    // the time the manager is told the service stopped.
    g_orchestrator.reset();
    CloseHandle(g_stop_event);
    g_stop_event = nullptr;
    // A non-zero Run result becomes the Win32 exit code by negation: -1 is reported as 1.
    g_reporter->SetState(SERVICE_STOPPED, rc != 0 ? static_cast<DWORD>(-rc) : 0, 0);
  }
  g_reporter.reset();
}

int RunAsService() {
  wchar_t name[] = L"ostrik";
  SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  // StartServiceCtrlDispatcherW blocks until the service has stopped. It returns false at once
  // when the process was not started by the service control manager.
  if (StartServiceCtrlDispatcherW(table)) return 0;
  const DWORD error = GetLastError();
  if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    std::fprintf(stderr,
                 "ostriksvc: StartServiceCtrlDispatcher says not-running-as-service. Use `ostriksvc.exe --console` "
                 "to iterate locally without SCM.\n");
  } else {
    std::fprintf(stderr, "ostriksvc: StartServiceCtrlDispatcher failed (err=%lu)\n", static_cast<unsigned long>(error));
  }
  return 1;
}

int RunConsoleMode() {
  std::fprintf(stderr, "ostriksvc: console mode (Ctrl+C to stop)\n");
  g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_stop_event == nullptr) {
    std::fprintf(stderr, "ostriksvc: CreateEventW failed (err=%lu)\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE);
  std::wstring folder = keelstone::windows::ResolveDefaultProgramDataDir();
  if (folder.empty()) {
    CloseHandle(g_stop_event);
    g_stop_event = nullptr;
    return 1;
  }
  int rc;
  {
    // Scoped so the orchestrator is destroyed before the function returns. The stop event is
    // cleared before it is closed, so a late console signal finds null rather than a closed
    // handle.
    Orchestrator orchestrator(std::move(folder), nullptr);
    rc = orchestrator.Run(g_stop_event);
    HANDLE stop = g_stop_event;
    g_stop_event = nullptr;
    CloseHandle(stop);
  }
  // Any non-zero result exits with 1, whereas service mode reports the negated code.
  return rc != 0 ? 1 : 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  bool console = false;
  // Unknown arguments are ignored; help prints and returns before Winsock is started.
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    if (arg == L"--console" || arg == L"-c") {
      console = true;
    } else if (arg == L"--help" || arg == L"-h" || arg == L"/?") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  WSADATA wsa;
  const int wsa_rc = WSAStartup(MAKEWORD(2, 2), &wsa);
  // A Winsock failure is reported but does not stop the service; cleanup below runs only after a
  // successful start, which keeps WSAStartup and WSACleanup paired.
  if (wsa_rc != 0) {
    std::fprintf(stderr, "ostriksvc: WSAStartup failed rc=%d -- hostname resolution will fail\n", wsa_rc);
  }
  const int rc = console ? RunConsoleMode() : RunAsService();
  if (wsa_rc == 0) WSACleanup();
  return rc;
}
