#pragma once

// The install-update verb: applies an update the service has downloaded and verified. The invoked
// tool (the launcher) copies itself into a protected folder and runs the copy (the runner), which
// asks the service for the installer, checks the file again by itself, runs it silently, checks
// the installed versions, reports the outcome to the service and restarts the desktop program
// through its logon task. Nothing is printed: the exit code (0, or 30 to 34) and the report are
// the results.

#include <windows.h>

#include <string>
#include <vector>

namespace keelstone::ctl {

enum InstallUpdateExit : int {
  kUpdateOk = 0,
  kUpdateLauncherFailed = 30,
  kUpdateServiceUnreachable = 31,
  kUpdateNotReady = 32,
  kUpdateReverifyFailed = 33,
  kUpdateInstallFailed = 34,
};

// What an installer run came to: `reason` is empty when ok; `exit_code` is 0 or 34.
struct InstallOutcome {
  bool ok = false;
  std::string reason;
  int exit_code = 0;
};

// The arguments that follow the verb: "--runner" among them runs the runner in this process,
// else the launcher.
int RunInstallUpdate(const std::vector<std::string>& args);
int LaunchUpdateRunner();
int RunUpdateRunner();

// Tells the service the outcome with set-update-install-result; the reply is not read further.
void ReportInstallResult(bool ok, const std::string& reason);
// The report's request text: no white space; "reason" only when not empty.
std::string InstallResultRequest(bool ok, const std::string& reason);

// Runs the installer with "/quiet /norestart" and waits for it: its exit code, or -1 when it
// cannot be started.
int RunInstaller(const std::wstring& path);
// The per-machine version of the product related to `upgrade_code`, or empty.
std::string InstalledProductVersion(const std::wstring& upgrade_code);

// The installed versions judged against the release: installer code, then the application's
// version, then the driver package's minimum, then a restart the installer asked for.
InstallOutcome EvaluateInstallOutcome(int installer_exit_code, const std::string& installed_app_version,
                                      const std::string& latest_version, const std::string& installed_driver_version,
                                      const std::string& min_driver_version);
// The driver-version test: true when the installed driver package is known to be older than the
// minimum (an empty minimum never is; an empty installed version always is; texts that are not
// three dot-separated decimal parts never are).
bool DriverBelowMinimum(const std::string& installed, const std::string& minimum);

// Where the launcher copies itself: "runner" in the program-data folder, created locked to
// SYSTEM and Administrators, so that no unelevated process can replace the copy or put a library
// beside it. Empty when the folder cannot be resolved, created or locked, or is a reparse point.
std::wstring EnsureRunnerFolder();
// "ostrik-update-runner-" and 16 lowercase hex digits and ".exe" in `folder`; the number mixes
// the tick count, the process id and a per-process counter.
std::wstring RunnerCopyPath(const std::wstring& folder);

}  // namespace keelstone::ctl
