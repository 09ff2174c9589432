// The installer update runner. It runs elevated and runs a program it was handed by the service, so
// it trusts nothing it did not check itself: the installer's hash, version, signature and signer
// are checked again here, the copy of this tool that does the work lives in a folder only SYSTEM
// and Administrators may write, and the programs it starts are named by full path.
#include "ctl/install_update.h"

#include <cinttypes>
#include <cstdio>

#include <rapidjson/document.h>

#include "core/json_read.h"
#include "ctl/ctl_exchange.h"
#include "service/host/dotted_version.h"
#include "service/host/installer_file_checks.h"
#include "service/host/program_data.h"
#include "service/host/update_check.h"

namespace keelstone::ctl {
namespace {

constexpr DWORD kOwnPathChars = 261;  // MAX_PATH and one more, to see a longer path as cut
constexpr DWORD kLogonTaskWaitMs = 15000;
const wchar_t kRunnerSubfolder[] = L"runner";
const wchar_t kLogonTask[] = L"OstrikUILogon";

// A member that is a string, or empty.
std::string StringMember(const rapidjson::Value& object, const char* name) {
  const auto it = object.FindMember(name);
  if (it == object.MemberEnd() || !it->value.IsString()) return std::string();
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

// Starts `program` with `command_line`, waits up to `wait_ms` and closes the handles. The exit
// code, or -1 when it could not be started; 259 (still active) when the wait ran out.
int RunAndWait(const wchar_t* program, std::wstring command_line, DWORD flags, DWORD wait_ms) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(program, command_line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup,
                      &process)) {
    return -1;
  }
  int code = -1;
  if (WaitForSingleObject(process.hProcess, wait_ms) != WAIT_FAILED) {
    DWORD exit_code = 0;
    if (GetExitCodeProcess(process.hProcess, &exit_code)) code = static_cast<int>(exit_code);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

// Starts the desktop program again through its logon task. schtasks.exe is named by its full
// path in the system folder: a program of that name next to the runner, or anywhere on the
// search path, is never the one that runs.
void StartLogonTask() {
  wchar_t system[MAX_PATH + 1] = {};
  const UINT length = GetSystemDirectoryW(system, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return;
  const std::wstring schtasks = std::wstring(system, length) + L"\\schtasks.exe";
  const std::wstring command = L"\"" + schtasks + L"\" /Run /TN \"" + kLogonTask + L"\"";
  (void)RunAndWait(schtasks.c_str(), command, CREATE_NO_WINDOW, kLogonTaskWaitMs);
}

}  // namespace

int RunInstallUpdate(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--runner") return RunUpdateRunner();
  }
  return LaunchUpdateRunner();
}

std::wstring EnsureRunnerFolder() {
  const std::wstring base = windows::ResolveDefaultProgramDataDir();
  if (base.empty()) return std::wstring();
  if (windows::EnsureProgramDataDir(base, false) != 0) return std::wstring();
  const std::wstring folder = windows::DataFilePath(base, kRunnerSubfolder);
  if (windows::EnsureProgramDataDir(folder, false) != 0) return std::wstring();
  return folder;
}

std::wstring RunnerCopyPath(const std::wstring& folder) {
  static uint64_t counter = 0;
  const uint64_t number = GetTickCount64() ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^ counter++;
  wchar_t digits[17];
  std::swprintf(digits, 17, L"%016llx", static_cast<unsigned long long>(number));
  return windows::DataFilePath(folder, std::wstring(L"ostrik-update-runner-") + digits + L".exe");
}

int LaunchUpdateRunner() {
  wchar_t self[kOwnPathChars] = {};
  const DWORD length = GetModuleFileNameW(nullptr, self, kOwnPathChars);
  if (length == 0 || length >= kOwnPathChars) return kUpdateLauncherFailed;
  const std::wstring folder = EnsureRunnerFolder();
  if (folder.empty()) return kUpdateLauncherFailed;
  const std::wstring copy = RunnerCopyPath(folder);
  if (!CopyFileW(self, copy.c_str(), FALSE)) return kUpdateLauncherFailed;

  int code = kUpdateLauncherFailed;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  std::wstring command = L"\"" + copy + L"\" install-update --runner";
  if (CreateProcessW(copy.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                     &startup, &process)) {
    DWORD exit_code = 0;
    if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_FAILED &&
        GetExitCodeProcess(process.hProcess, &exit_code)) {
      code = static_cast<int>(exit_code);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  // The copy is in use until the runner ends, and may be still; it goes at the next restart.
  (void)MoveFileExW(copy.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  return code;
}

std::string InstallResultRequest(bool ok, const std::string& reason) {
  // Every reason is letters, digits and underscores: nothing to escape.
  std::string request = "{\"cmd\":\"set-update-install-result\",\"body\":{\"ok\":";
  request += ok ? "true" : "false";
  if (!reason.empty()) request += ",\"reason\":\"" + reason + "\"";
  request += "}}";
  return request;
}

void ReportInstallResult(bool ok, const std::string& reason) {
  std::string ignored;
  (void)CallServicePipe(InstallResultRequest(ok, reason), &ignored);
}

int RunInstaller(const std::wstring& path) {
  return RunAndWait(nullptr, L"\"" + path + L"\" /quiet /norestart", 0, INFINITE);
}

std::string InstalledProductVersion(const std::wstring& upgrade_code) {
  return windows::InstalledPackageVersion(upgrade_code);
}

bool DriverBelowMinimum(const std::string& installed, const std::string& minimum) {
  if (minimum.empty()) return false;
  if (installed.empty()) return true;
  // Texts that are not exactly three decimal parts within a signed 32-bit number pass.
  DottedVersion have;
  DottedVersion need;
  if (!ParseDottedVersion(installed, have) || !ParseDottedVersion(minimum, need)) return false;
  if (have.major != need.major) return have.major < need.major;
  if (have.minor != need.minor) return have.minor < need.minor;
  return have.patch < need.patch;
}

InstallOutcome EvaluateInstallOutcome(int installer_exit_code, const std::string& installed_app_version,
                                      const std::string& latest_version, const std::string& installed_driver_version,
                                      const std::string& min_driver_version) {
  if (installer_exit_code != 0 && installer_exit_code != 3010) {
    return {false, "msi_" + std::to_string(static_cast<uint32_t>(installer_exit_code)), kUpdateInstallFailed};
  }
  if (installed_app_version.empty() || latest_version.empty() || installed_app_version != latest_version) {
    return {false, "app_version_mismatch", kUpdateInstallFailed};
  }
  if (DriverBelowMinimum(installed_driver_version, min_driver_version)) {
    return {false, "driver_below_min", kUpdateInstallFailed};
  }
  if (installer_exit_code == 3010) return {false, "reboot_required_service_locked", kUpdateOk};
  return {true, std::string(), kUpdateOk};
}

int RunUpdateRunner() {
  std::string reply;
  if (!CallServicePipe("{\"cmd\":\"get-update-info\"}", &reply)) return kUpdateServiceUnreachable;
  // Strict and iterative: a deeply nested reply cannot exhaust the stack of an elevated process.
  rapidjson::Document doc;
  if (!ParseJsonStrict(doc, reply.data(), reply.size()) || !doc.IsObject()) return kUpdateServiceUnreachable;
  const auto status = doc.FindMember("status");
  const auto body_member = doc.FindMember("body");
  if (status == doc.MemberEnd() || !status->value.IsUint() || status->value.GetUint() != 0 ||
      body_member == doc.MemberEnd() || !body_member->value.IsObject()) {
    return kUpdateServiceUnreachable;
  }
  const rapidjson::Value& body = body_member->value;
  const std::string state = StringMember(body, "state");
  const std::string msi_path = StringMember(body, "msi_path");
  const std::string msi_sha256 = StringMember(body, "msi_sha256");
  const std::string latest_version = StringMember(body, "latest_version");
  const std::string min_driver_version = StringMember(body, "min_driver_msi_version");

  if (state != "ready" || msi_path.empty()) {
    ReportInstallResult(false, "not_ready");
    return kUpdateNotReady;
  }
  const std::wstring installer = windows::Utf8ToWideStrict(msi_path).value_or(std::wstring());

  const char* refused = nullptr;
  const std::string actual_sha256 = windows::FileSha256Hex(installer);
  const std::string file_version = windows::FileProductVersion(installer);
  if (actual_sha256.empty() || msi_sha256.empty() || actual_sha256 != msi_sha256) {
    refused = "reverify_sha256";
  } else if (file_version.empty() || latest_version.empty() || file_version != latest_version) {
    refused = "reverify_version";
  } else if (!windows::AuthenticodeVerifies(installer)) {
    refused = "reverify_authenticode";
  } else if (!windows::SignerCommonNameMatches(installer, windows::ExpectedPublisherCn())) {
    refused = "reverify_cn";
  }
  if (refused != nullptr) {
    ReportInstallResult(false, refused);
    return kUpdateReverifyFailed;
  }

  const int installer_exit = RunInstaller(installer);
  const std::string app_version = InstalledProductVersion(windows::Utf8ToWide(windows::AppUpgradeCode()));
  const std::string driver_version = InstalledProductVersion(windows::Utf8ToWide(windows::DriverUpgradeCode()));
  const InstallOutcome outcome =
      EvaluateInstallOutcome(installer_exit, app_version, latest_version, driver_version, min_driver_version);
  ReportInstallResult(outcome.ok, outcome.reason);
  if (outcome.exit_code == kUpdateOk) StartLogonTask();
  return outcome.exit_code;
}

}  // namespace keelstone::ctl
