// The install-update verb: the outcome and driver-version rules as tables, and the built ostrikctl
// as a real process in a fresh machine prefix, as runner and as launcher, against a pipe server
// that answers get-update-info and records the report, test-signed installers made by
// make-installers, and Linux programs registered in the prefix to stand for the installer and for
// schtasks.exe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <windows.h>

#include "compat/win32/machine_prefix.h"
#include "ctl/install_update.h"
#include "ctl/tests/recording_pipe_server.h"
#include "service/host/installer_file_checks.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using keelstone::ctl::DriverBelowMinimum;
using keelstone::ctl::EvaluateInstallOutcome;

// Traced by row: an installer code other than 0 or 3010 gives msi_ plus the code as unsigned (-1
// gives msi_4294967295). Next comes the app check, where an app that differs from latest fails,
// and an empty app fails even when latest is empty. The driver minimum is checked after that. Only
// a 3010 that passes all three reaches reboot_required_service_locked, which keeps exit code 0
// although ok is false.
TEST(InstallOutcome, RulesApplyInTheirOrder) {
  struct Row {
    int installer;
    const char* app;
    const char* latest;
    const char* driver;
    const char* min_driver;
    bool ok;
    const char* reason;
    int exit_code;
  };
  const Row rows[] = {
      {0, "1.0.48", "1.0.48", "2.2.0", "2.2.0", true, "", 0},
      {0, "1.0.48", "1.0.48", "", "", true, "", 0},
      {1603, "1.0.48", "1.0.48", "2.2.0", "", false, "msi_1603", 34},
      {-1, "", "", "", "", false, "msi_4294967295", 34},
      {1, "1.0.48", "1.0.48", "", "", false, "msi_1", 34},
      {3010, "1.0.47", "1.0.48", "", "", false, "app_version_mismatch", 34},
      {0, "", "", "", "", false, "app_version_mismatch", 34},
      {0, "1.0.48", "1.0.48", "2.1.9", "2.2.0", false, "driver_below_min", 34},
      {0, "1.0.48", "1.0.48", "", "2.2.0", false, "driver_below_min", 34},
      {3010, "1.0.48", "1.0.48", "2.1.9", "2.2.0", false, "driver_below_min", 34},
      {3010, "1.0.48", "1.0.48", "2.2.0", "2.2.0", false, "reboot_required_service_locked", 0},
  };
  for (const Row& row : rows) {
    const auto outcome = EvaluateInstallOutcome(row.installer, row.app, row.latest, row.driver, row.min_driver);
    EXPECT_EQ(outcome.ok, row.ok) << row.installer << " " << row.reason;
    EXPECT_EQ(outcome.reason, row.reason) << row.installer;
    EXPECT_EQ(outcome.exit_code, row.exit_code) << row.reason;
  }
}

// Versions are compared part by part as numbers, so 2.10.0 beats 2.9.9. An empty installed version
// is below any given minimum, and an empty minimum is never exceeded. Either side with other than
// three numeric parts, or a minimum part above 2147483647, gives not below.
TEST(InstallOutcome, DriverVersionTest) {
  struct Row {
    const char* installed;
    const char* minimum;
    bool below;
  };
  const Row rows[] = {
      {"2.1.9", "2.2.0", true},
      {"2.2.0", "2.2.0", false},
      {"2.10.0", "2.9.9", false},
      {"1.99.99", "2.0.0", true},
      {"", "2.2.0", true},
      {"", "", false},
      {"1.0.0", "", false},
      {"1.0.0", "2.2.0.1", false},
      {"1.0.0", "2.x.0", false},
      {"1.0.0.5", "2.2.0", false},
      {"1.0", "2.2.0", false},
      {"1.0.0", "2147483648.0.0", false},
      {"2.2.0", "2147483647.0.0", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(DriverBelowMinimum(row.installed, row.minimum), row.below) << row.installed << " vs " << row.minimum;
  }
}

// The ok report carries no reason member; a failed report adds the reason. The two runner paths
// are checked only against the pattern of 16 lowercase hex digits, not against each other.
TEST(InstallOutcome, ReportRequestAndRunnerName) {
  EXPECT_EQ(keelstone::ctl::InstallResultRequest(true, ""),
            "{\"cmd\":\"set-update-install-result\",\"body\":{\"ok\":true}}");
  EXPECT_EQ(keelstone::ctl::InstallResultRequest(false, "msi_1603"),
            "{\"cmd\":\"set-update-install-result\",\"body\":{\"ok\":false,\"reason\":\"msi_1603\"}}");
  const std::wstring a = keelstone::ctl::RunnerCopyPath(L"C:\\ProgramData\\Ostrik\\runner");
  const std::wstring b = keelstone::ctl::RunnerCopyPath(L"C:\\ProgramData\\Ostrik\\runner");
  const std::wregex pattern(L"C:\\\\ProgramData\\\\Ostrik\\\\runner\\\\ostrik-update-runner-[0-9a-f]{16}\\.exe");
  EXPECT_TRUE(std::regex_match(a, pattern));
  EXPECT_TRUE(std::regex_match(b, pattern));
}

// This is the time limit for each ostrikctl run.
constexpr auto kLimit = std::chrono::seconds(60);
// These upgrade codes reach the tool through its environment and are written into the
// installed-products table by the installer script, so the tool can find the installed versions.
const char kAppCode[] = "{A1B2C3D4-0000-4000-8000-000000000001}";
const char kDriverCode[] = "{A1B2C3D4-0000-4000-8000-000000000002}";
// This Windows path sits inside the prefix at c/ProgramData/Ostrik/updates, where PlaceInstaller
// copies the fixture.
const char kInstaller[] = "C:\\ProgramData\\Ostrik\\updates\\ostrik-setup-1.0.48.exe";
// The recording server gives this reply to every request other than get-update-info, including the
// install-result report.
const std::string kOk = "{\"status\":0,\"body\":{\"ok\":true}}";

// This builds the exact report request expected for a reason, where an empty reason stands for a
// successful install.
std::string Report(const std::string& reason) { return keelstone::ctl::InstallResultRequest(reason.empty(), reason); }

class InstallUpdate : public ::testing::Test {
 protected:
  // The test-signed installers, made once for all tests.
  static void SetUpTestSuite() {
    // The fixtures outlive each test, so they are held through a static pointer that
    // TearDownTestSuite deletes.
    fixtures_ = new keelstone::test::TempDir();
    // make-installers writes the .exe fixtures, root.pem and a .sha256 file for each installer
    // into the fixture folder, and is given 120 seconds to do so.
    const auto made = keelstone::test::RunProcess(
        {std::string(OSTRIK_SOURCE_DIR) + "/service/host/tests/tools/make-installers", fixtures_->Path().string()}, {},
        std::chrono::seconds(120));
    ASSERT_EQ(made.status, 0) << made.err;
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }

  void SetUp() override {
    // Every test in this fixture is skipped unless it runs as root.
    if (geteuid() != 0) GTEST_SKIP() << "the update runner is an elevated program";
    chmod(dir_.Path().c_str(), 0755);
    // From here on, Windows paths resolve under this temporary folder until TearDown sets the root
    // back to "".
    keelstone::win32::SetMachineRootForTesting(dir_.Path().string());
    for (const char* folder : {"ProgramData/Ostrik/updates", "Windows/System32", "Program Files/Ostrik"}) {
      ASSERT_TRUE(keelstone::win32::MakeDirectories(Native(folder)));
    }
    // The prefix's trust/roots.pem receives make-installers' root.pem, which is the root that the
    // signature checks are measured against.
    ASSERT_TRUE(keelstone::win32::MakeDirectories(dir_.Path().string() + "/trust"));
    std::filesystem::copy_file(fixtures_->Path() / "root.pem", dir_.Path() / "trust/roots.pem");
    // machine/programs maps Windows program paths to Linux programs, and Register appends its
    // lines there.
    ASSERT_TRUE(keelstone::win32::MakeDirectories(dir_.Path().string() + "/machine"));
    // msi/installed.tsv is written by the installer script and holds the versions that the tool
    // reads back after the install.
    ASSERT_TRUE(keelstone::win32::MakeDirectories(dir_.Path().string() + "/msi"));
    // schtasks.exe in the system folder, and a decoy of that name wherever the runner may sit.
    keelstone::test::WriteFile(Native("Windows/System32/schtasks.exe"), "MZ system");
    // The real system schtasks.exe is a placeholder file whose registered program appends its
    // arguments to schtasks.log, so tests can see whether the logon task was started.
    Register("C:\\Windows\\System32\\schtasks.exe", Script("schtasks", "echo \"$@\" >> " + Log("schtasks")));
  }
  void TearDown() override { keelstone::win32::SetMachineRootForTesting(""); }

  // The name is relative to the prefix's c folder, and an empty name gives that folder itself.
  std::string Native(const std::string& name) const { return (dir_.Path() / "c" / name).string(); }
  std::string Log(const std::string& name) const { return (dir_.Path() / (name + ".log")).string(); }
  // A missing log reads as "", so a test can assert that a program never ran.
  std::string ReadLog(const std::string& name) const {
    return std::filesystem::exists(Log(name)) ? keelstone::test::ReadFile(Log(name)) : std::string();
  }
  // A shell script outside the machine; its Linux path.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = (dir_.Path() / (name + ".sh")).string();
    keelstone::test::WriteFile(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return path;
  }
  void Register(const std::string& windows_path, const std::string& program) {
    // Each call adds a tab-separated line and never replaces an earlier one.
    std::ofstream(dir_.Path() / "machine/programs", std::ios::app) << windows_path << "\t" << program << "\n";
  }
  // The installer file (one of make-installers' outputs) and the program that runs for it: it
  // records its arguments, leaves the given versions installed and ends with `code`.
  void PlaceInstaller(const std::string& fixture, int code, const std::string& app_version = "1.0.48",
                      const std::string& driver_version = "2.2.0") {
    // The file is overwritten because table loops place different fixtures under the same
    // installer name.
    std::filesystem::copy_file(fixtures_->Path() / fixture,
                               Native("ProgramData/Ostrik/updates/ostrik-setup-1.0.48.exe"),
                               std::filesystem::copy_options::overwrite_existing);
    const std::string table = (dir_.Path() / "msi/installed.tsv").string();
    // The script logs its arguments and writes one code, product and version row each for the app
    // and the driver. A shell exit keeps only the low 8 bits (1603 & 0xFF = 67, 3010 & 0xFF =
    // 194), so the full code also goes to processes/exit-<pid>.
    Register(kInstaller,
             Script("installer", "echo \"$@\" >> " + Log("installer") + "\nprintf '" + kAppCode +
                                     "\\t{00000000-0000-4000-8000-00000000000A}\\t" + app_version + "\\n" +
                                     kDriverCode + "\\t{00000000-0000-4000-8000-00000000000B}\\t" + driver_version +
                                     "\\n' > " + table + "\nmkdir -p \"$OSTRIK_WIN_ROOT/processes\"\necho " + std::to_string(code) +
                                     " > \"$OSTRIK_WIN_ROOT/processes/exit-$$\"\nexit " + std::to_string(code & 0xFF)));
  }
  std::string Sha256Of(const std::string& fixture) const {
    // Only the first 64 characters are kept, which is the hex digest, so anything after it in the
    // file is dropped.
    return keelstone::test::ReadFile((fixtures_->Path() / (fixture + ".sha256")).string()).substr(0, 64);
  }
  // This builds a get-update-info reply with state ready or another state, a path, a hash, the
  // latest version and an optional driver minimum.
  static std::string Info(const std::string& state, const std::string& path, const std::string& sha256,
                          const std::string& latest = "1.0.48", const std::string& min_driver = "") {
    std::string escaped;
    // Backslashes are doubled for JSON, so C:\ProgramData becomes C:\\ProgramData; no other
    // character is escaped.
    for (char c : path) {
      if (c == '\\') escaped += '\\';
      escaped += c;
    }
    return "{\"status\":0,\"body\":{\"check_enabled\":true,\"state\":\"" + state + "\",\"msi_path\":\"" + escaped +
           "\",\"msi_sha256\":\"" + sha256 + "\",\"latest_version\":\"" + latest + "\",\"min_driver_msi_version\":\"" +
           min_driver + "\",\"restart_expected\":false}}";
  }

  // The status stays -1 unless RunProcess reports one, and requests stays empty when no server
  // ran.
  struct Run {
    int status = -1;
    std::vector<std::string> requests;
  };
  // The tool with `args`, against a server that answers get-update-info with `info` (nothing: no
  // server at all).
  Run Tool(const std::string& program, const std::vector<std::string>& args, const std::optional<std::string>& info,
           const std::string& armed = "") {
    std::optional<keelstone::test::RecordingPipeServer> server;
    if (info) {
      server.emplace([info](const std::string& request) -> std::optional<std::string> {
        if (request == "{\"cmd\":\"get-update-info\"}") return *info;
        return kOk;
      });
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    keelstone::test::ChildProcess::Environment env{{"OSTRIK_WIN_ROOT", dir_.Path().string()},
                                                   {"OSTRIK_TEST_PUBLISHER_CN", "  ostrik test PUBLISHER "},
                                                   {"OSTRIK_TEST_APP_UPGRADE_CODE", kAppCode},
                                                   {"OSTRIK_TEST_DRIVER_UPGRADE_CODE", kDriverCode}};
    if (!armed.empty()) env["OSTRIK_WIN32_FAIL"] = armed;
    const auto result = keelstone::test::RunProcess(argv, env, kLimit);
    Run run;
    run.status = result.status;
    // Every install-update run here is expected to print nothing on either stream; it reports only
    // through its exit code and its requests.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    if (server) {
      // The server is stopped before its requests are read, so every request from the finished run
      // is included.
      server->Stop();
      run.requests = server->Requests();
    }
    return run;
  }
  // The runner is the build-tree ostrikctl started with --runner, so it skips the launcher's copy
  // step.
  Run Runner(const std::optional<std::string>& info) {
    return Tool(OSTRIKCTL_PATH, {"install-update", "--runner"}, info);
  }
  // ostrikctl installed in the machine, as the launcher runs from there.
  std::string InstalledTool() {
    const std::string path = Native("Program Files/Ostrik/ostrikctl.exe");
    std::filesystem::copy_file(OSTRIKCTL_PATH, path, std::filesystem::copy_options::overwrite_existing);
    chmod(path.c_str(), 0755);
    return path;
  }

  // The Session Manager's PendingFileRenameOperations as stored, NULs included.
  static std::wstring PendingRenames() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_QUERY_VALUE,
                      &key) != ERROR_SUCCESS) {
      return std::wstring();
    }
    // The buffer holds 4096 WCHARs. A larger value makes the query fail, and the function then
    // returns "".
    std::vector<WCHAR> data(4096, L'\0');
    DWORD size = static_cast<DWORD>(data.size() * sizeof(WCHAR));
    DWORD type = 0;
    const LSTATUS rc = RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type,
                                        reinterpret_cast<BYTE*>(data.data()), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_MULTI_SZ) return std::wstring();
    // The size comes back in bytes and is halved to characters, so the string keeps every NUL that
    // was stored.
    return std::wstring(data.data(), size / sizeof(WCHAR));
  }

  static keelstone::test::TempDir* fixtures_;
  keelstone::test::TempDir dir_;
};

keelstone::test::TempDir* InstallUpdate::fixtures_ = nullptr;

// This is the exact first request the runner sends.
const std::string kAsk = "{\"cmd\":\"get-update-info\"}";

// Without a server the runner ends with 31. A reply that is not status 0 with an object body also
// gives 31 and no report. A ready-envelope whose state is not ready, or whose path is empty, gives
// 32 after a not_ready report.
TEST_F(InstallUpdate, AReplyThatIsNoReadyEnvelopeEndsEarly) {
  EXPECT_EQ(Runner(std::nullopt).status, 31);  // no service
  struct Row {
    const char* name;
    std::string reply;
    int status;
    std::vector<std::string> requests;
  };
  const std::vector<Row> rows = {
      {"body not an object", "{\"status\":0,\"body\":[]}", 31, {kAsk}},
      {"refused", "{\"status\":5,\"body\":{\"error\":\"elevation required\"}}", 31, {kAsk}},
      {"negative status", "{\"status\":-1,\"body\":{}}", 31, {kAsk}},
      {"not JSON", "<html>", 31, {kAsk}},
      {"deeply nested", std::string(100000, '['), 31, {kAsk}},
      {"downloading", Info("downloading", kInstaller, Sha256Of("good.exe")), 32, {kAsk, Report("not_ready")}},
      {"no updater", "{\"status\":0,\"body\":{\"state\":\"not_applicable\"}}", 32, {kAsk, Report("not_ready")}},
      {"ready without a path", Info("ready", "", Sha256Of("good.exe")), 32, {kAsk, Report("not_ready")}},
  };
  for (const Row& row : rows) {
    const Run run = Runner(row.reply);
    EXPECT_EQ(run.status, row.status) << row.name;
    EXPECT_EQ(run.requests, row.requests) << row.name;
  }
  // No row reaches the installer.
  EXPECT_EQ(ReadLog("installer"), "");
}

// The checks run in this order: hash, version, signature, publisher CN. For example, good.exe with
// a correct hash but latest 1.0.49 fails on the version. Each row ends in 33 with its reason
// reported.
TEST_F(InstallUpdate, TheRunnerChecksTheInstallerItselfInOrder) {
  struct Row {
    const char* fixture;
    std::string sha256;
    std::string latest;
    const char* reason;
  };
  const std::vector<Row> rows = {
      {"good.exe", Sha256Of("unsigned.exe"), "1.0.48", "reverify_sha256"},
      {"good.exe", "", "1.0.48", "reverify_sha256"},
      {"good.exe", "ABC", "1.0.48", "reverify_sha256"},
      {"good.exe", Sha256Of("good.exe"), "1.0.49", "reverify_version"},
      {"good.exe", Sha256Of("good.exe"), "", "reverify_version"},
      {"fourpart.exe", Sha256Of("fourpart.exe"), "1.0.48", "reverify_version"},
      {"unsigned.exe", Sha256Of("unsigned.exe"), "1.0.48", "reverify_authenticode"},
      {"untrusted.exe", Sha256Of("untrusted.exe"), "1.0.48", "reverify_authenticode"},
      {"tampered.exe", Sha256Of("tampered.exe"), "1.0.48", "reverify_authenticode"},
      {"othercn.exe", Sha256Of("othercn.exe"), "1.0.48", "reverify_cn"},
  };
  // An uppercase copy of the right digest is still rejected, so the hash comparison is exact.
  std::string upper = Sha256Of("good.exe");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<Row> all = rows;
  all.push_back({"good.exe", upper, "1.0.48", "reverify_sha256"});
  for (const Row& row : all) {
    PlaceInstaller(row.fixture, 0);
    const Run run = Runner(Info("ready", kInstaller, row.sha256, row.latest));
    EXPECT_EQ(run.status, 33) << row.fixture << " " << row.reason;
    EXPECT_EQ(run.requests, (std::vector<std::string>{kAsk, Report(row.reason)})) << row.fixture;
  }
  // A failed check runs neither the installer nor schtasks.
  EXPECT_EQ(ReadLog("installer"), "");
  EXPECT_EQ(ReadLog("schtasks"), "");
}

// Each row runs the installer once with /quiet /norestart. Only the 3010 row, which passes every
// version check, starts the OstrikUILogon task.
TEST_F(InstallUpdate, TheInstallerAndTheInstalledVersionsDecide) {
  struct Row {
    const char* name;
    int code;
    const char* app;
    const char* driver;
    const char* min_driver;
    int status;
    const char* reason;
    bool logon_task;
  };
  const Row rows[] = {
      {"installer failed", 1603, "1.0.48", "2.2.0", "", 34, "msi_1603", false},
      {"old application left", 0, "1.0.47", "2.2.0", "", 34, "app_version_mismatch", false},
      {"driver below the minimum", 0, "1.0.48", "2.1.9", "2.2.0", 34, "driver_below_min", false},
      {"restart asked for", 3010, "1.0.48", "2.2.0", "2.2.0", 0, "reboot_required_service_locked", true},
  };
  for (const Row& row : rows) {
    // The logs are cleared for each row, since every row compares the full log text.
    std::filesystem::remove(Log("installer"));
    std::filesystem::remove(Log("schtasks"));
    PlaceInstaller("good.exe", row.code, row.app, row.driver);
    const Run run = Runner(Info("ready", kInstaller, Sha256Of("good.exe"), "1.0.48", row.min_driver));
    EXPECT_EQ(run.status, row.status) << row.name;
    EXPECT_EQ(run.requests, (std::vector<std::string>{kAsk, Report(row.reason)})) << row.name;
    EXPECT_EQ(ReadLog("installer"), "/quiet /norestart\n") << row.name;
    EXPECT_EQ(ReadLog("schtasks"), row.logon_task ? "/Run /TN OstrikUILogon\n" : "") << row.name;
  }
}

TEST_F(InstallUpdate, TheLauncherRunsALockedCopyThatInstallsAndStartsTheLogonTaskByFullPath) {
  // A decoy schtasks.exe beside the runner copy, and an open runner folder someone prepared.
  ASSERT_TRUE(keelstone::win32::MakeDirectories(Native("ProgramData/Ostrik/runner")));
  // The runner folder starts out writable by everyone and holds a decoy schtasks.exe. After the
  // run, the folder must be 0700 and the decoy's log empty, which shows that schtasks is started
  // by its full system path.
  chmod(Native("ProgramData/Ostrik/runner").c_str(), 0777);
  keelstone::test::WriteFile(Native("ProgramData/Ostrik/runner/schtasks.exe"), "MZ decoy");
  Register("C:\\ProgramData\\Ostrik\\runner\\schtasks.exe", Script("decoy", "echo \"$@\" >> " + Log("decoy")));
  PlaceInstaller("good.exe", 0);

  // The installed tool runs without --runner, so it acts as the launcher that copies itself and
  // starts the copy.
  const Run run = Tool(InstalledTool(), {"install-update"}, Info("ready", kInstaller, Sha256Of("good.exe")));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.requests, (std::vector<std::string>{kAsk, Report("")}));
  EXPECT_EQ(ReadLog("installer"), "/quiet /norestart\n");
  EXPECT_EQ(ReadLog("schtasks"), "/Run /TN OstrikUILogon\n");
  EXPECT_EQ(ReadLog("decoy"), "");

  // The folder is locked again, holds the copy under its name pattern, and the copy is listed for
  // deletion at the next restart.
  struct stat st;
  ASSERT_EQ(stat(Native("ProgramData/Ostrik/runner").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(Native("ProgramData/Ostrik").c_str(), &st), 0);
  // ProgramData/Ostrik must end with no group or other permission bits.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  std::vector<std::string> copies;
  for (const auto& entry : std::filesystem::directory_iterator(Native("ProgramData/Ostrik/runner"))) {
    const std::string name = entry.path().filename().string();
    if (name != "schtasks.exe") copies.push_back(name);
  }
  // Apart from the decoy, exactly one runner copy is left in the folder.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(std::regex_match(copies[0], std::regex("ostrik-update-runner-[0-9a-f]{16}\\.exe"))) << copies[0];
  const std::wstring copy =
      L"\\??\\C:\\ProgramData\\Ostrik\\runner\\" + std::wstring(copies[0].begin(), copies[0].end());
  // REG_MULTI_SZ layout here is the source path then a NUL, an empty target then a NUL, and a
  // final terminating NUL, so three NULs follow the path.
  EXPECT_EQ(PendingRenames(), copy + std::wstring(3, L'\0'));
}

// The launcher exits with the runner's own code: 32 for not ready and 31 for an unusable reply.
TEST_F(InstallUpdate, TheLauncherPassesTheRunnersCodeOn) {
  const std::string tool = InstalledTool();
  Run run = Tool(tool, {"install-update"}, Info("downloading", kInstaller, ""));
  EXPECT_EQ(run.status, 32);
  EXPECT_EQ(run.requests, (std::vector<std::string>{kAsk, Report("not_ready")}));
  run = Tool(tool, {"install-update"}, "{\"status\":0,\"body\":null}");
  EXPECT_EQ(run.status, 31);
  EXPECT_EQ(run.requests, (std::vector<std::string>{kAsk}));
  // Two runs, two copies, both listed for deletion: a source and an empty target each.
  const std::wstring pending = PendingRenames();
  EXPECT_EQ(std::count(pending.begin(), pending.end(), L'\0'), 5) << pending.size();
  EXPECT_EQ(std::count(pending.begin(), pending.end(), L'?'), 4);
}

// Code 30 means the launcher could not prepare a runner copy. In each case it sends no request to
// the service.
TEST_F(InstallUpdate, TheLauncherGivesUpWithoutARunner) {
  const std::string info = Info("downloading", kInstaller, "");
  // Outside the machine it has no Windows path of its own.
  Run run = Tool(OSTRIKCTL_PATH, {"install-update"}, info);
  EXPECT_EQ(run.status, 30);
  EXPECT_TRUE(run.requests.empty());
  const std::string tool = InstalledTool();
  // The armed failure of CopyFileW makes the copy step fail inside the installed tool.
  run = Tool(tool, {"install-update"}, info, "CopyFileW=5");
  EXPECT_EQ(run.status, 30);
  EXPECT_TRUE(run.requests.empty());
  // A runner folder that is a link elsewhere is never used.
  std::filesystem::remove_all(Native("ProgramData/Ostrik/runner"));
  ASSERT_TRUE(keelstone::win32::MakeDirectories(Native("Users/Public/elsewhere")));
  ASSERT_EQ(symlink(Native("Users/Public/elsewhere").c_str(), Native("ProgramData/Ostrik/runner").c_str()), 0);
  run = Tool(tool, {"install-update"}, info);
  EXPECT_EQ(run.status, 30);
  EXPECT_TRUE(run.requests.empty());
  // The link's target stays empty, so nothing was copied through the link.
  EXPECT_TRUE(std::filesystem::is_empty(Native("Users/Public/elsewhere")));
}

}  // namespace
