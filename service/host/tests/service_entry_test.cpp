// test-label: service serial
// ostriksvc as the service control manager and a console see it: the command line, the status
// sequence of a run, the failure rows, and a console stop that arrives while the service starts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <string>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/service_control_manager.h"
#include "compat/win32/sqlite_paths.h"
#include "compat/win32/tests/child_process.h"
#include "tests/support/temp_dir.h"

// The in-process tests call this entry point directly, so the dispatcher, its stderr and any
// injected failures all stay inside the test process.
int wmain(int argc, wchar_t** argv);  // service_main.cpp, built into this test

namespace {

using keelstone::win32::ServiceHost;
using keelstone::win32::test::ChildProcess;

// Built service binary under the build tree; child-process tests run it, while in-process tests
// reach the same code through wmain.
const std::string kService = std::string(OSTRIK_BINARY_DIR) + "/service/ostriksvc";
// One limit shared by every wait in this file, for output lines, state changes and exits alike.
constexpr int kWait = 20000;
// Compared to the whole captured output byte for byte, so any change to the program's usage text
// has to be made here too.
const char kUsage[] =
    "Usage: ostriksvc.exe [--console]\n\n"
    "  (no args)    Run as a Windows service (started by SCM).\n"
    "  --console    Run inline in the current console for\n"
    "               dev iteration. Ctrl+C to stop.\n";

class ServiceEntry : public ::testing::Test {
 protected:
  // Points the store and the machine prefix at the temp directory, and hands the same root to
  // child processes through OSTRIK_WIN_ROOT, so in-process and child runs look in the same place.
  void SetUp() override {
    keelstone::win32::UseWindowsPathsForSqlite();
    keelstone::win32::SetMachineRootForTesting(root_.Path().string());
    env_ = {"OSTRIK_WIN_ROOT=" + root_.Path().string()};
  }
  // Injected failures are cleared here so a count left over by one test cannot fail calls in the
  // next.
  void TearDown() override {
    keelstone::win32::ClearInjectedFailures();
    keelstone::win32::SetMachineRootForTesting("");
  }
  // The ProgramData\Ostrik folder as it sits inside the temp root; an empty name gives the folder
  // itself.
  std::string Folder(const std::string& name = "") {
    return root_.Path().string() + "/c/ProgramData/Ostrik" + (name.empty() ? "" : "/" + name);
  }
  // lstat counts a link as present even when its target does not exist.
  bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  // The service program with its standard error joined to the captured output.
  std::unique_ptr<ChildProcess> Program(const std::vector<std::string>& args) {
    // The shell turns "$0" into the binary and "$@" into the arguments, and exec replaces the
    // shell, so Signal reaches the service itself rather than a wrapping shell.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", kService};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv, env_);
  }

  keelstone::test::TempDir root_;
  std::vector<std::string> env_;
};

// Each list holds a help flag in a different position, including after --console and after an
// unknown word, so help wins wherever it appears.
TEST_F(ServiceEntry, HelpAnywherePrintsTheUsageAndTouchesNothing) {
  const std::vector<std::vector<std::string>> lines = {
      {"--help"}, {"-h"}, {"/?"}, {"--console", "--help"}, {"x", "/?", "--console"}};
  for (const auto& args : lines) {
    std::vector<std::string> argv = {kService};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess program(argv, env_);
    // Waits for the third usage line before checking exit and output, so the output is complete
    // when it is compared.
    program.WaitForLine("               dev iteration", kWait);
    EXPECT_EQ(program.Wait(kWait), 0);
    EXPECT_EQ(program.Output(), kUsage) << args[0];
    // No "c" directory under the root means the help path created no folder, store or log.
    EXPECT_FALSE(Exists(root_.Path().string() + "/c")) << args[0];
  }
}

// The console flag is matched case-sensitively: "--CONSOLE" behaves like no arguments and goes to
// the dispatcher, which refuses when the program is started from a terminal.
TEST_F(ServiceEntry, WithoutArgumentsFromATerminalItHintsAtConsoleMode) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--CONSOLE"}}) {
    auto program = Program(args);
    EXPECT_EQ(program->WaitForLine("ostriksvc:", kWait),
              "ostriksvc: StartServiceCtrlDispatcher says not-running-as-service. Use `ostriksvc.exe --console` to "
              "iterate locally without SCM.");
    EXPECT_EQ(program->Wait(kWait), 1);
    EXPECT_FALSE(Exists(Folder()));
  }
}

TEST_F(ServiceEntry, ConsoleRunCreatesTheStoreAndLogAndStopsOnCtrlC) {
  auto program = Program({"--console"});
  ASSERT_EQ(program->WaitForLine("ostriksvc: console mode", kWait), "ostriksvc: console mode (Ctrl+C to stop)");
  // A missing config.json is only reported; the start goes on.
  ASSERT_NE(program->WaitForLine("orchestrator: config.json missing", kWait), "") << program->Output();
  // Start has ended once the disk log exists (it is opened after the configuration).
  for (int i = 0; i < 2000 && !Exists(Folder("ostrik.log")); ++i) usleep(5000);
  ASSERT_TRUE(Exists(Folder("ostrik.log")));
  // SIGINT plays the part of Ctrl+C.
  program->Signal(SIGINT);
  EXPECT_EQ(program->Wait(kWait), 0) << program->Output();
  EXPECT_TRUE(Exists(Folder("ostrik.db")));
}

TEST_F(ServiceEntry, ConsoleStopDuringStartIsHonouredAfterStart) {
  // config.json is a FIFO: Start waits in the configuration read until the test writes it.
  ASSERT_TRUE(keelstone::win32::MakeDirectories(Folder()));
  // Opening a FIFO for reading blocks until a writer opens it, which holds Start inside the
  // configuration read.
  ASSERT_EQ(mkfifo(Folder("config.json").c_str(), 0600), 0);
  auto program = Program({"--console"});
  // This line appears before Start reaches the blocked read, so the stop below arrives mid-start.
  ASSERT_NE(program->WaitForLine("orchestrator: local_policy.json not loaded", kWait), "") << program->Output();
  program->Signal(SIGINT);
  // Gives the signal time to be handled before checking that it did not end the run.
  usleep(100000);
  // Wait(0) answers -1 while the process is still running.
  EXPECT_EQ(program->Wait(0), -1);  // still starting
  // The service is already reading the FIFO, so this open for writing returns at once; "{}" is
  // enough for Start to finish.
  int fifo = open(Folder("config.json").c_str(), O_WRONLY);
  ASSERT_GE(fifo, 0);
  ASSERT_EQ(write(fifo, "{}", 2), 2);
  close(fifo);
  EXPECT_EQ(program->Wait(kWait), 0) << program->Output();
  EXPECT_TRUE(Exists(Folder("ostrik.log")));  // Start completed before the stop
}

TEST_F(ServiceEntry, ManagerSeesTheStatusSequenceOfANormalRun) {
  // ServiceHost stands in for the service control manager and records every status the service
  // reports.
  auto host = ServiceHost::Launch(kService, {}, L"ostrik", env_);
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(host->WaitForState(SERVICE_RUNNING, kWait));
  // Interrogate succeeds and makes the service re-send its current status, which is the second
  // RUNNING row below.
  EXPECT_EQ(host->Control(SERVICE_CONTROL_INTERROGATE), static_cast<DWORD>(NO_ERROR));
  // Two codes from the user-defined control range; the handler answers them as not implemented.
  for (DWORD other : {static_cast<DWORD>(0x80), static_cast<DWORD>(0xFF)}) {
    EXPECT_EQ(host->Control(other), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  }
  // Pause is not among the accepted controls, so it is refused.
  EXPECT_EQ(host->Control(SERVICE_CONTROL_PAUSE), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
  EXPECT_EQ(host->Control(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  ASSERT_TRUE(host->WaitForState(SERVICE_STOPPED, kWait));
  EXPECT_EQ(host->WaitForExit(kWait), 0);

  // Checkpoints rise by one through each start step, RUNNING and STOPPED carry checkpoint and hint
  // 0, and the stop restarts the checkpoint count at 1.
  struct Expected {
    DWORD state, accepted, checkpoint, hint, exit_code;
  } expected[] = {
      {SERVICE_START_PENDING, 0, 1, 30000, 0},  // service entry
      {SERVICE_START_PENDING, 0, 2, 30000, 0},  // folder check
      {SERVICE_START_PENDING, 0, 3, 30000, 0},  // store
      {SERVICE_START_PENDING, 0, 4, 30000, 0},  // device identifier
      {SERVICE_START_PENDING, 0, 5, 30000, 0},  // cached policy
      {SERVICE_START_PENDING, 0, 6, 240000, 0},
      {SERVICE_START_PENDING, 0, 7, 300000, 0},  // driver components
      {SERVICE_RUNNING, 0x101, 0, 0, 0},
      {SERVICE_RUNNING, 0x101, 0, 0, 0},  // the interrogate's re-send
      {SERVICE_STOP_PENDING, 0, 1, 150000, 0},
      {SERVICE_STOPPED, 0, 0, 0, 0},
  };
  auto statuses = host->Statuses();
  // The count must match exactly, so one extra or missing report fails before the rows are
  // compared.
  ASSERT_EQ(statuses.size(), std::size(expected));
  for (size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i].dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(statuses[i].dwCurrentState, expected[i].state) << i;
    EXPECT_EQ(statuses[i].dwControlsAccepted, expected[i].accepted) << i;
    EXPECT_EQ(statuses[i].dwCheckPoint, expected[i].checkpoint) << i;
    EXPECT_EQ(statuses[i].dwWaitHint, expected[i].hint) << i;
    EXPECT_EQ(statuses[i].dwWin32ExitCode, expected[i].exit_code) << i;
  }
  EXPECT_TRUE(Exists(Folder("ostrik.db")));
  EXPECT_TRUE(Exists(Folder("ostrik.log")));
}

// Starts the real entry point with only a program name, as the manager starts it with no
// arguments.
int RunServiceInProcess() {
  wchar_t program[] = L"ostriksvc";
  wchar_t* argv[] = {program, nullptr};
  return wmain(1, argv);
}

// The statuses of one in-process run that stops by itself.
std::vector<SERVICE_STATUS> RunUntilStopped(int* exit_code) {
  // No control is sent, so this returns only for runs that stop by themselves.
  auto host = ServiceHost::RunInProcess(RunServiceInProcess, L"ostrik");
  EXPECT_TRUE(host->WaitForState(SERVICE_STOPPED, kWait));
  *exit_code = host->WaitForExit(kWait);
  return host->Statuses();
}

TEST_F(ServiceEntry, UnresolvedProgramDataStopsWithExitCodeThreeAndNoFile) {
  // With ProgramData unresolved, the service reports one START_PENDING, then STOPPED with exit
  // code 3, and creates nothing.
  keelstone::win32::InjectFailure("SHGetKnownFolderPath", static_cast<DWORD>(E_FAIL));
  // The run is in-process, so its stderr is this process's stderr.
  testing::internal::CaptureStderr();
  int exit_code;
  auto statuses = RunUntilStopped(&exit_code);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("service_main: ResolveDefaultProgramDataDir failed\n"),
            std::string::npos);
  // The failure travels in the STOPPED status; the entry point still returns 0.
  EXPECT_EQ(exit_code, 0);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
  EXPECT_EQ(statuses[1].dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(statuses[1].dwWin32ExitCode, 3u);
  EXPECT_FALSE(Exists(root_.Path().string() + "/c"));
}

TEST_F(ServiceEntry, StopEventThatCannotBeCreatedStopsWithItsError) {
  // The error from the failed CreateEventW is passed through unchanged as the service's exit code.
  keelstone::win32::InjectFailure("CreateEventW", ERROR_NO_SYSTEM_RESOURCES);
  int exit_code;
  auto statuses = RunUntilStopped(&exit_code);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1].dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(statuses[1].dwWin32ExitCode, static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));
  EXPECT_FALSE(Exists(root_.Path().string() + "/c"));
}

TEST_F(ServiceEntry, ConfigurationRejectedByTheEditionRulesNeverRuns) {
  ASSERT_TRUE(keelstone::win32::MakeDirectories(Folder()));
  // A solo edition with offline_mode false is rejected when edition defaults are applied, so the
  // configuration load fails.
  keelstone::test::WriteFile(Folder("config.json"), "{\"edition\":\"solo\",\"offline_mode\":false}");
  testing::internal::CaptureStderr();
  int exit_code;
  auto statuses = RunUntilStopped(&exit_code);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("orchestrator: ApplyEditionDefaults rejected the operator's config: edition=solo"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("orchestrator: LoadServiceConfig failed rc=-1"), std::string::npos) << printed;
  // Every status is checked, because RUNNING must never be reported even for a moment.
  for (const auto& s : statuses) EXPECT_NE(s.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(statuses.back().dwWin32ExitCode, 1u);
  // The disk log is opened only after the configuration, so a rejected configuration leaves no
  // log.
  EXPECT_FALSE(Exists(Folder("ostrik.log")));
}

}  // namespace
