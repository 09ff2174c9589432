// test-label: win32 tsan
#include <gtest/gtest.h>
#include <signal.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "compat/win32/service_control_manager.h"
#include "compat/win32/tests/child_process.h"

namespace {

using keelstone::win32::ServiceHost;

// Path of the sample service program under the build directory; each child-process test below
// launches it.
const std::string kProgram = std::string(OSTRIK_BINARY_DIR) + "/compat/win32/win32_sample_service";
// Millisecond limit shared by every wait below, so a hung child fails the test instead of blocking
// it.
constexpr int kWait = 10000;

// Started as an ordinary child and not through a ServiceHost, the program's dispatcher call fails,
// it prints the error shown and it exits with status 1.
TEST(ServiceControl, ProgramStartedFromAConsoleIsNotAService) {
  keelstone::win32::test::ChildProcess program({kProgram}, {});
  EXPECT_EQ(program.WaitForLine("StartServiceCtrlDispatcherW", kWait),
            "StartServiceCtrlDispatcherW failed err=1063");
  EXPECT_EQ(program.Wait(kWait), 1);
}

TEST(ServiceControl, ManagerRunsTheProgramDeliversControlsAndRecordsEveryStatus) {
  // The 300 ms start delay gives the stop attempt below a window in which the service still
  // reports SERVICE_START_PENDING.
  auto host = ServiceHost::Launch(kProgram, {"--start-delay-ms", "300"}, L"samplesvc");
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(host->WaitForState(SERVICE_START_PENDING, kWait));
  // While it starts the service accepts no stop.
  EXPECT_EQ(host->Control(SERVICE_CONTROL_STOP), static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
  ASSERT_TRUE(host->WaitForState(SERVICE_RUNNING, kWait));
  // Interrogate succeeds and makes the service send its status again, which becomes the third row
  // of expected below.
  EXPECT_EQ(host->Control(SERVICE_CONTROL_INTERROGATE), static_cast<DWORD>(NO_ERROR));
  // A control code the service does not handle returns ERROR_CALL_NOT_IMPLEMENTED, and PAUSE,
  // which is not among the accepted controls, returns ERROR_INVALID_SERVICE_CONTROL. The five-row
  // count checked below shows that neither one adds a status report.
  EXPECT_EQ(host->Control(0x80), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  EXPECT_EQ(host->Control(SERVICE_CONTROL_PAUSE), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
  EXPECT_EQ(host->Control(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  ASSERT_TRUE(host->WaitForState(SERVICE_STOPPED, kWait));
  // The program's exit code is read only after STOPPED has been reported. Once the program has
  // exited, any control gets ERROR_SERVICE_NOT_ACTIVE.
  EXPECT_EQ(host->WaitForExit(kWait), 0);
  EXPECT_EQ(host->Control(SERVICE_CONTROL_INTERROGATE), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));

  // Each row holds the fields of one SetServiceStatus report, in the order they were sent. A
  // refused control would add a row and fail the size check.
  struct Expected {
    DWORD state, accepted, checkpoint, hint;
  } expected[] = {
      {SERVICE_START_PENDING, 0, 1, 30000},
      {SERVICE_RUNNING, 0x101, 0, 0},
      {SERVICE_RUNNING, 0x101, 0, 0},  // the interrogate's re-send
      {SERVICE_STOP_PENDING, 0, 1, 150000},
      {SERVICE_STOPPED, 0, 0, 0},
  };
  auto statuses = host->Statuses();
  ASSERT_EQ(statuses.size(), std::size(expected));
  // Every report must also carry SERVICE_WIN32_OWN_PROCESS and a zero exit code. The index
  // streamed after each check names the failing row.
  for (size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i].dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(statuses[i].dwCurrentState, expected[i].state) << i;
    EXPECT_EQ(statuses[i].dwControlsAccepted, expected[i].accepted) << i;
    EXPECT_EQ(statuses[i].dwCheckPoint, expected[i].checkpoint) << i;
    EXPECT_EQ(statuses[i].dwWaitHint, expected[i].hint) << i;
    EXPECT_EQ(statuses[i].dwWin32ExitCode, 0u) << i;
  }
}

// An in-process service: its main function and handler live in the test.
HANDLE g_stop = nullptr;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
// Every control the handler receives, in arrival order. Its address is also the handler context,
// so TestHandler can check that the context comes back unchanged.
std::vector<DWORD> g_controls;

// Records each control and checks the context. Only PRESHUTDOWN sets g_stop, which releases
// TestServiceMain. Every control is answered with NO_ERROR.
DWORD WINAPI TestHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
  g_controls.push_back(control);
  EXPECT_EQ(context, &g_controls);
  if (control == SERVICE_CONTROL_PRESHUTDOWN) SetEvent(g_stop);
  return NO_ERROR;
}

// Expects the service name as its only argument and reports RUNNING, accepting stop and
// preshutdown. It then blocks on g_stop and reports STOPPED with exit code 7, so the test can see
// that code in the last status. The test must create g_stop before the host runs this function.
void WINAPI TestServiceMain(DWORD argc, LPWSTR* argv) {
  EXPECT_EQ(argc, 1u);
  EXPECT_STREQ(argv[0], L"OstrikTest");
  g_status_handle = RegisterServiceCtrlHandlerExW(L"ostriktest", TestHandler, &g_controls);
  // Without a handle no status can be reported, so the function returns at once. The later
  // dispatcher test shows that such a return leaves the dispatcher waiting.
  if (g_status_handle == nullptr) return;
  SERVICE_STATUS status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING,
                           SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN, 0, 0, 0, 0};
  SetServiceStatus(g_status_handle, &status);
  WaitForSingleObject(g_stop, INFINITE);
  status.dwCurrentState = SERVICE_STOPPED;
  status.dwControlsAccepted = 0;
  status.dwWin32ExitCode = 7;
  SetServiceStatus(g_status_handle, &status);
}

// Dispatcher entry for the in-process host: returns 0 when StartServiceCtrlDispatcherW succeeds,
// otherwise its last error as the exit code.
int TestProgramMain() {
  wchar_t name[] = L"OstrikTest";
  SERVICE_TABLE_ENTRYW table[] = {{name, TestServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : static_cast<int>(GetLastError());
}

TEST(ServiceControl, InProcessServiceGetsPreshutdownOnTheDispatcherThread) {
  // Manual-reset and initially unset; it must exist before the host starts the service main, which
  // waits on it.
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // g_controls is global, so it is cleared to hold only this test's controls for the final
  // comparison.
  g_controls.clear();
  auto host = ServiceHost::RunInProcess(TestProgramMain, L"ostriktest");
  ASSERT_TRUE(host->WaitForState(SERVICE_RUNNING, kWait));
  EXPECT_EQ(host->Control(SERVICE_CONTROL_PRESHUTDOWN), static_cast<DWORD>(NO_ERROR));
  ASSERT_TRUE(host->WaitForState(SERVICE_STOPPED, kWait));
  EXPECT_EQ(host->WaitForExit(kWait), 0);
  // The 7 comes from TestServiceMain's STOPPED report, while WaitForExit gives TestProgramMain's
  // return value of 0.
  EXPECT_EQ(host->Statuses().back().dwWin32ExitCode, 7u);
  EXPECT_EQ(g_controls, std::vector<DWORD>{SERVICE_CONTROL_PRESHUTDOWN});
  CloseHandle(g_stop);
}

// Steps a main function takes after its STOPPED report finish before the dispatcher returns, so
// they never run beside the program's exit (on Windows the process ends around them).
std::atomic<bool> g_last_steps_done{false};
// Reports STOPPED at once, then sleeps 300 ms before setting the flag. A dispatcher that returned
// on the STOPPED report alone would therefore still see the flag false.
void WINAPI LingeringServiceMain(DWORD, LPWSTR*) {
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(L"ostriktest", TestHandler, &g_controls);
  if (handle == nullptr) return;
  SERVICE_STATUS status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  SetServiceStatus(handle, &status);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  g_last_steps_done = true;
}

TEST(ServiceControl, DispatcherReturnsAfterTheMainFunctionsLastSteps) {
  // The flag is global, so it is reset in case an earlier run left it set.
  g_last_steps_done = false;
  auto host = ServiceHost::RunInProcess(
      [] {
        wchar_t name[] = L"OstrikTest";
        SERVICE_TABLE_ENTRYW table[] = {{name, LingeringServiceMain}, {nullptr, nullptr}};
        const int rc = StartServiceCtrlDispatcherW(table) ? 0 : static_cast<int>(GetLastError());
        // Checked inside the program main right after the dispatcher returns, so it proves the
        // order and not merely that the flag was set at some point.
        EXPECT_TRUE(g_last_steps_done.load());
        return rc;
      },
      L"ostriktest");
  ASSERT_TRUE(host->WaitForState(SERVICE_STOPPED, kWait));
  EXPECT_EQ(host->WaitForExit(kWait), 0);
  EXPECT_TRUE(g_last_steps_done.load());
}

TEST(ServiceControl, DispatcherWaitsForTheStoppedReportNotForTheMainFunction) {
  // A main function that returns without reporting SERVICE_STOPPED (handler registration failed,
  // or the stop path forgot its last report) leaves the dispatcher waiting: the program does not
  // end, which the manager sees as a time-out.
  struct Case {
    const char* flag;
    // How many reports the run must leave: none when no handler is registered, and three when the
    // service is stopped but never reports STOPPED.
    size_t statuses;
  } cases[] = {{"--no-handler", 0}, {"--no-stop-report", 3}};
  for (const auto& c : cases) {
    auto host = ServiceHost::Launch(kProgram, {c.flag}, L"samplesvc");
    ASSERT_NE(host, nullptr);
    if (c.statuses > 0) {
      ASSERT_TRUE(host->WaitForState(SERVICE_RUNNING, kWait));
      EXPECT_EQ(host->Control(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
    }
    // Polls up to 1000 times at 10 ms each, about ten seconds, for the service main to end.
    for (int i = 0; i < 1000 && !host->ServiceEnded(); ++i) Sleep(10);
    EXPECT_TRUE(host->ServiceEnded()) << c.flag;
    // -1 means the program is still running 300 ms after the main ended: the dispatcher is still
    // waiting for a STOPPED report.
    EXPECT_EQ(host->WaitForExit(300), -1) << c.flag;
    EXPECT_EQ(host->Statuses().size(), c.statuses) << c.flag;
  }
}

TEST(ServiceControl, ConsoleSignalsBecomeControlEvents) {
#ifdef OSTRIK_TSAN
  // ThreadSanitizer defers asynchronous signals to its own delivery points, and a signal sent to
  // the child now and then never reaches the handler there; the normal and ASan runs cover this.
  GTEST_SKIP() << "signal delivery to a child is not reliable under ThreadSanitizer";
#endif
  // Each signal paired with the line the console handler prints. SIGTERM and SIGHUP share event 2.
  struct Case {
    int sig;
    const char* line;
  } cases[] = {{SIGINT, "console stop event=0"}, {SIGQUIT, "console stop event=1"},
               {SIGTERM, "console stop event=2"}, {SIGHUP, "console stop event=2"}};
  for (const auto& c : cases) {
    // A fresh child for each case, because each signal ends the program.
    keelstone::win32::test::ChildProcess program({kProgram, "--console"}, {});
    // Waiting for the ready line keeps the signal from being sent before the program reports that
    // it runs.
    ASSERT_EQ(program.WaitForLine("console running", kWait), "console running");
    program.Signal(c.sig);
    EXPECT_EQ(program.WaitForLine("console stop", kWait), c.line);
    EXPECT_EQ(program.Wait(kWait), 0);
  }
}

TEST(ServiceManagerClient, ScriptedServicesAnswerStartsAndQueries) {
  // The first list gives the results of successive StartServiceW calls, and the second the states
  // returned by successive QueryServiceStatus calls.
  auto bfe = std::make_shared<keelstone::win32::ScriptedService>(
      std::vector<DWORD>{EPT_S_NOT_REGISTERED, ERROR_CIRCULAR_DEPENDENCY, ERROR_SUCCESS,
                         ERROR_SERVICE_ALREADY_RUNNING},
      std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING});
  // Registered as "BFE", yet the open of "bfe" below succeeds, so name lookup ignores case.
  keelstone::win32::RegisterStandInService(L"BFE", bfe);
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr);
  // An unregistered name fails with ERROR_SERVICE_DOES_NOT_EXIST, and the empty name with
  // ERROR_INVALID_NAME.
  EXPECT_EQ(OpenServiceW(manager, L"ostrikfs", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_EQ(OpenServiceW(manager, L"", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));

  // Opened without SERVICE_START, so StartServiceW is refused with ERROR_ACCESS_DENIED.
  // start_calls is 4 at the end, so the refusal never reached the scripted service.
  SC_HANDLE query_only = OpenServiceW(manager, L"bfe", SERVICE_QUERY_STATUS);
  ASSERT_NE(query_only, nullptr);
  EXPECT_FALSE(StartServiceW(query_only, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  SC_HANDLE service = OpenServiceW(manager, L"BFE", SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP);
  ASSERT_NE(service, nullptr);
  DWORD errors[4];
  // One StartServiceW call per scripted result, storing GetLastError on failure and 0 on success.
  for (auto& e : errors) e = StartServiceW(service, 0, nullptr) ? 0 : GetLastError();
  EXPECT_EQ(errors[0], static_cast<DWORD>(EPT_S_NOT_REGISTERED));
  EXPECT_EQ(errors[1], static_cast<DWORD>(ERROR_CIRCULAR_DEPENDENCY));
  EXPECT_EQ(errors[2], 0u);
  EXPECT_EQ(errors[3], static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
  SERVICE_STATUS status;
  // The two queries walk the scripted state list in order.
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  // After a STOP control the next query reports STOPPED instead of a scripted state.
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(bfe->start_calls(), 4);

  // Each injected failure makes the named call fail with the given error. The handles opened
  // earlier still close afterwards.
  keelstone::win32::InjectFailure("QueryServiceStatus", ERROR_ACCESS_DENIED);
  EXPECT_FALSE(QueryServiceStatus(service, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  keelstone::win32::InjectFailure("OpenSCManagerW", ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT), nullptr);
  EXPECT_TRUE(CloseServiceHandle(query_only));
  EXPECT_TRUE(CloseServiceHandle(service));
  EXPECT_TRUE(CloseServiceHandle(manager));
  // A second close of the same handle fails.
  EXPECT_FALSE(CloseServiceHandle(manager));
  // Removes the registration so later tests do not find the BFE entry.
  keelstone::win32::ClearStandInServices();
}

}  // namespace
