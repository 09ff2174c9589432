// The agent install into test distributions with the package this build made, the real apt-get
// and dpkg of the distribution's root, the kernel facts of the test wsl.exe and .wslconfig in the
// prefix's user profile; variants of the package are built here and reach run_installer with
// their own digests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ui/command_table.h"
#include "ui/json/json.h"
#include "ui/tests/wsl_test_env.h"
#include "ui/wsl/text.h"
#include "ui/wsl/wsl.h"
#include "ui/wsl_enroll.h"
#include "ui/wsl_events/sync_engine.h"

namespace keelstone::ui::wsl_enroll {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RunCapture;
using test::ShellQuote;
using test::WslMachine;

// The boot command the installer writes into /etc/wsl.conf when the distribution has no systemd.
// Tests compare whole files against it: alone under a new [boot] section, or joined after a user's
// own command.
constexpr char kDaemonLine[] = "command=ostrikd --config /etc/ostrik/ostrik.conf";

// Reads raw bytes in binary mode, so CR/LF pairs and leading marks compare exactly. A missing file
// only fails the stream, which gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void SetInstallLocation(const std::wstring& text) {
  HKEY key = nullptr;
  // The key is opened in the 64-bit registry view. ASSERT_EQ in a void helper returns from the
  // helper only, so the calling test goes on after a failure here.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brantlow\\Ostrik", 0, nullptr, 0,
                            KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The byte count includes the terminating null: for L"   " it is (3 + 1) * sizeof(WCHAR) = 8
  // bytes.
  ASSERT_EQ(RegSetValueExW(key, L"InstallLocation", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// A Debian package of our own: `control` lines behind Package/Version/Architecture, files by
// path, an optional preinst script. Returns its path.
std::string BuildDeb(const std::string& dir, const std::string& name, const std::string& control,
                     const std::vector<std::pair<std::string, std::string>>& files, const std::string& preinst = "") {
  // The package tree is staged in <dir>/<name>.stage. The caller's control text is appended after
  // the fixed fields, so each of its lines needs its own trailing newline, as in "Depends: x\n".
  const std::string stage = dir + "/" + name + ".stage";
  fs::create_directories(stage + "/DEBIAN");
  std::ofstream(stage + "/DEBIAN/control") << "Package: " << name << "\nVersion: 1.0\nArchitecture: all\n"
                                           << "Maintainer: tests <t@t.invalid>\nDescription: a test package\n"
                                           << control;
  // dpkg-deb rejects maintainer scripts that are not executable, so preinst gets mode 0755. It is
  // only written when a script is given.
  if (!preinst.empty()) {
    std::ofstream(stage + "/DEBIAN/preinst") << preinst;
    fs::permissions(stage + "/DEBIAN/preinst", fs::perms(0755));
  }
  // Paths start with "/" and are appended to the stage folder, so "/etc/ostrik/ostrik.conf" lands
  // in the package at that absolute path.
  for (const auto& [path, bytes] : files) {
    fs::create_directories(fs::path(stage + path).parent_path());
    std::ofstream(stage + path, std::ios::binary) << bytes;
  }
  const std::string deb = dir + "/" + name + ".deb";
  int status = 0;
  // --root-owner-group makes every archived file root-owned whatever user runs the test. Standard
  // error is merged so a failed build shows dpkg-deb's reason. The .deb path is returned even when
  // the build failed.
  const std::string out =
      RunCapture("dpkg-deb --root-owner-group --build " + ShellQuote(stage) + " " + ShellQuote(deb) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  return deb;
}

// sha256sum prints the digest, then the file name. Cutting 64 characters and removing the newline
// leaves the bare hex digest, the form run_installer takes.
std::string Sha256Of(const std::string& path) {
  return RunCapture("sha256sum " + ShellQuote(path) + " | cut -c1-64 | tr -d '\\n'");
}

class WslInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty reason means the host can run test distributions. Otherwise the test is skipped
    // before any machine is built.
    const std::string reason = WslMachine::DistroSupport();
    if (!reason.empty()) GTEST_SKIP() << reason;
    machine_ = std::make_unique<WslMachine>();
    root_ = machine_->Path();
    fs::create_directories(root_ + "/c/Program Files/Ostrik");
    // copy_file fails when the target exists. Each test gets a new machine, so the built package
    // is copied fresh every time.
    fs::copy_file(OSTRIK_AGENT_PACKAGE, Package());
    fs::create_directories(root_ + "/c/Users/tester");
    // The C: paths here name the folders created above under root_ + "/c". The installer reads
    // these variables to find Program Files and the user profile.
    setenv("ProgramFiles", "C:\\Program Files", 1);
    setenv("ProgramW6432", "C:\\Program Files", 1);
    setenv("ProgramFiles(x86)", "C:\\Program Files (x86)", 1);
    setenv("USERPROFILE", "C:\\Users\\tester", 1);
    SetInstallLocation(L"C:\\Program Files\\Ostrik");
    // A loaded machine (sanitized builds, many tests at once) starts distributions slowly: the
    // runs here get ten times the program's limits, in this process and in ostrik-ui-invoke.
    wsl::ScaleTimeLimitsForTesting(kTimeScale);
    // This string is not derived from kTimeScale and must be kept equal to it by hand.
    setenv("OSTRIK_UI_TIME_SCALE", "10", 1);
  }
  void TearDown() override {
    // The scale and the variables are process-wide. They are reset so tests run after this fixture
    // see the program's own limits and no leftover environment.
    wsl::ScaleTimeLimitsForTesting(1.0);
    machine_.reset();
    for (const char* name : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)", "USERPROFILE", "OSTRIK_UI_TIME_SCALE"}) {
      unsetenv(name);
    }
  }
  // Also used to restore the fixture's scale after a test shrinks it to force a deadline.
  static constexpr double kTimeScale = 10.0;

  // The package sits in the install location that SetUp writes to the registry, which is where
  // install_agent reads it from.
  std::string Package() const { return root_ + "/c/Program Files/Ostrik/ostrik-agent.deb"; }
  std::string Profile(const std::string& name) const { return root_ + "/c/Users/tester/" + name; }
  // A registered distribution that can run the built agent (a sanitized build's runtime copied in).
  std::string AddDistro(const std::string& name, const std::string& extra = "") {
    // extra is passed straight to the machine, for example "--default". The sanitizer runtimes are
    // copied so the daemon and control binaries of a sanitized build can start inside the
    // distribution.
    const std::string guid = machine_->Add(name, extra);
    machine_->CopySanitizerRuntimes(guid, OSTRIKD);
    machine_->CopySanitizerRuntimes(guid, KEELSTONE_CTL);
    return guid;
  }
  // A script run as root in the distribution; its standard output.
  std::string In(const std::string& distro, const std::string& script, int* status = nullptr) {
    // Runs as root through /bin/sh -c with standard error merged into the returned text, so
    // expected strings would include any error output. status is optional.
    return machine_->Wsl("-d " + ShellQuote(distro) + " -u root -e /bin/sh -c " + ShellQuote(script) + " 2>&1", status);
  }
  void Start(const std::string& name) {
    int status = 0;
    // Running `true` boots the distribution, so later checks see the kernel chosen after a
    // shutdown.
    machine_->Wsl("-d " + ShellQuote(name) + " -e true", &status);
    ASSERT_EQ(status, 0) << name;
  }
  void AwaitDaemon(const std::string& name) {
    // Polls the control tool up to 1200 times, 50 ms apart: about 60 s of sleeping plus the time
    // of each call.
    for (int i = 0; i < 1200; ++i) {
      int status = -1;
      In(name, "/usr/bin/ostrikctl status >/dev/null 2>&1", &status);
      if (status == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the daemon in " << name << " never answered";
  }
  std::string Invoke(const std::string& name, const std::string& payload = "{}") {
    // Goes through the separate ostrik-ui-invoke binary, whose standard output is "resolve
    // <json>\n" as the tests compare it.
    return RunCapture(std::string(OSTRIK_UI_INVOKE) + " " + name + " " + ShellQuote(payload));
  }
  std::string Staging(const std::string& distro) {
    // Makes a staging folder the way the installer names its own. The check confirms that
    // run_installer will be handed a path that is_safe_staging_path accepts.
    std::string path = In(distro, "mktemp -d /tmp/ostrik.XXXXXXXXXX");
    while (!path.empty() && path.back() == '\n') path.pop_back();
    EXPECT_TRUE(is_safe_staging_path(path)) << path;
    return path;
  }
  // The scripts the launcher ran so far, one per call (its arguments' JSON array).
  std::string Calls() { return machine_->ArgvLog(); }

  std::unique_ptr<WslMachine> machine_;
  std::string root_;
};

TEST_F(WslInstall, InstallRestartAndInstallAgain) {
  AddDistro("Ubuntu", "--default");
  std::ofstream(Profile(".wslconfig")) << "[wsl2]\nmemory=4GB\n";

  // needs_restart is true because the running kernel's LSM list still lacks bpf, as the check a
  // few lines down shows.
  EXPECT_EQ(Invoke("install_wsl_agent", R"({"distro":"Ubuntu"})"),
            "resolve {\"kind\":\"Installed\",\"needs_restart\":true}\n");
  // The kernel line is appended after a blank line with no trailing newline. The backup keeps the
  // exact earlier bytes, and no temporary file is left behind.
  EXPECT_EQ(ReadAll(Profile(".wslconfig")),
            "[wsl2]\nmemory=4GB\n\nkernelCommandLine=lsm=lockdown,capability,landlock,yama,bpf");
  EXPECT_EQ(ReadAll(Profile(".wslconfig.ostrik.bak")), "[wsl2]\nmemory=4GB\n");
  EXPECT_FALSE(fs::exists(Profile(".wslconfig.ostrik-tmp")));
  // The package, the server-less line and, without systemd, the boot command; no staging folder.
  EXPECT_EQ(In("Ubuntu", "dpkg-query -W -f '${Status}' ostrik-agent"), "install ok installed");
  // The pattern is anchored at both ends, so exactly one line reading "offline_mode = 1" was
  // written.
  EXPECT_EQ(In("Ubuntu", "grep -c '^offline_mode = 1$' /etc/ostrik/ostrik.conf"), "1\n");
  EXPECT_EQ(In("Ubuntu", "cat /etc/wsl.conf"), std::string("\n[boot]\n") + kDaemonLine + "\n");
  EXPECT_EQ(In("Ubuntu", "ls -d /tmp/ostrik.* 2>/dev/null; true"), "");
  // The daemon's folders: root's, written by no one else.
  EXPECT_EQ(In("Ubuntu", "stat -c '%U %G' /var/lib/ostrik /etc/ostrik; find /var/lib/ostrik /etc/ostrik -maxdepth 0 "
                         "-perm /022"),
            "root root\nroot root\n");
  // No bpf before the restart, so the daemon cannot be active yet.
  EXPECT_EQ(In("Ubuntu", "cat /sys/kernel/security/lsm"), "lockdown,capability,landlock,yama");

  // After WSL's restart the kernel lists bpf, and the boot command started the daemon.
  EXPECT_EQ(Invoke("wsl_restart_shutdown"), "resolve null\n");
  // The shutdown stopped every distribution; this start boots the new kernel and runs the boot
  // command.
  Start("Ubuntu");
  // The leading space and the trailing newline make the match a whole token at the end of the
  // kernel command line.
  EXPECT_NE(In("Ubuntu", "cat /proc/cmdline").find(" lsm=lockdown,capability,landlock,yama,bpf\n"), std::string::npos);
  EXPECT_EQ(In("Ubuntu", "cat /sys/kernel/security/lsm"), "lockdown,capability,landlock,yama,bpf");
  AwaitDaemon("Ubuntu");
  const std::string inventory = Invoke("wsl_inventory");
  // Only the start of the reason is fixed. The rest of the text is not checked.
  EXPECT_NE(inventory.find("{\"name\":\"Ubuntu\",\"version\":2,\"running\":true,\"state\":\"unprotected\","
                           "\"reason\":\"Ostrik installed but inactive: "),
            std::string::npos)
      << inventory;

  // Again: bpf is on the command line already, and offline_mode is not added twice.
  EXPECT_EQ(Invoke("install_wsl_agent", R"({"distro":"ubuntu"})"),
            "resolve {\"kind\":\"Installed\",\"needs_restart\":false}\n");
  // The lower-case "ubuntu" in the call above reached the same distribution, and offline_mode
  // still appears once.
  EXPECT_EQ(In("Ubuntu", "grep -c offline_mode /etc/ostrik/ostrik.conf"), "1\n");
  EXPECT_EQ(In("Ubuntu", "ls -d /tmp/ostrik.* 2>/dev/null; true"), "");
}

TEST_F(WslInstall, AUsersBootCommandIsKeptLiterally) {
  const std::string guid = AddDistro("Deb");
  // The user's command mixes single and double quotes, a backslash, & and |, to prove it is
  // carried over byte for byte.
  const std::string user = "printf '%s\\n' 'a&b|c\\d' \"q\" > /root/boot-mark";
  machine_->PutFile(guid, "/etc/wsl.conf", "[user]\ndefault=root\n[boot]\ncommand = " + user + "\n# end\n");

  EXPECT_EQ(Invoke("install_wsl_agent", R"({"distro":"Deb"})"), "resolve {\"kind\":\"Installed\",\"needs_restart\":true}\n");
  // Spaces around "=" are dropped, and the user's command and the daemon line are joined in one sh
  // -c. Every single quote of the user text becomes '\'' inside that quoting. The [user] section
  // and the trailing comment line are untouched.
  EXPECT_EQ(In("Deb", "cat /etc/wsl.conf"),
            "[user]\ndefault=root\n[boot]\ncommand=sh -c 'printf '\\''%s\\n'\\'' '\\''a&b|c\\d'\\'' \"q\" > "
            "/root/boot-mark; ostrikd --config /etc/ostrik/ostrik.conf'\n# end\n");
  // No .wslconfig before: a new one, and no backup.
  EXPECT_EQ(ReadAll(Profile(".wslconfig")), "\n[wsl2]\nkernelCommandLine=lsm=lockdown,capability,landlock,yama,bpf\n");
  // The new file begins with a blank line before [wsl2] and ends with a newline.
  EXPECT_FALSE(fs::exists(Profile(".wslconfig.ostrik.bak")));

  EXPECT_EQ(Invoke("wsl_restart_shutdown"), "resolve null\n");
  Start("Deb");
  AwaitDaemon("Deb");
  // printf received '%s\n' and two arguments intact, so the rewritten command ran with the user's
  // quoting unchanged.
  EXPECT_EQ(In("Deb", "cat /root/boot-mark"), "a&b|c\\d\nq\n");
}

TEST_F(WslInstall, ADistributionWithSystemdStartsTheUnit) {
  const std::string guid = AddDistro("Sys");
  // A fake systemctl that logs its arguments. Its presence makes the installer enable the unit
  // instead of editing /etc/wsl.conf.
  machine_->PutFile(guid, "/usr/bin/systemctl", "#!/bin/sh\necho \"$@\" >> /root/systemctl.log\n", 0755);
  // Called directly rather than through ostrik-ui-invoke, so the outcome's JSON has no "resolve"
  // prefix.
  EXPECT_EQ(install_agent("Sys").ToJson(), R"({"kind":"Installed","needs_restart":true})");
  EXPECT_EQ(In("Sys", "cat /root/systemctl.log"), "enable --now ostrikd\n");
  EXPECT_EQ(In("Sys", "test -e /etc/wsl.conf || echo none"), "none\n");
}

TEST_F(WslInstall, WindowsSideRefusalsAndPackageFaults) {
  AddDistro("Deb");
  const std::string payload_missing = R"({"kind":"Error","message":"installer payload missing — reinstall Ostrik"})";
  const std::string outside =
      R"({"kind":"Error","message":"Ostrik is installed outside Program Files; refusing to install the WSL agent from a user-writable location"})";
  // Install locations.
  SetInstallLocation(L"   ");
  // An install location of only spaces counts as no payload at all.
  EXPECT_EQ(install_agent("Deb").ToJson(), payload_missing);
  SetInstallLocation(L"C:\\Users\\tester\\Ostrik");
  // A path under the user profile is refused as user-writable.
  EXPECT_EQ(install_agent("Deb").ToJson(), outside);
  SetInstallLocation(L"C:\\Program Files\\..\\Users\\tester");
  // A ".." that climbs out of Program Files is refused, so a location that only starts with the
  // Program Files text is not enough.
  EXPECT_EQ(install_agent("Deb").ToJson(), outside);
  SetInstallLocation(L"c:\\PROGRAM FILES\\Ostrik\\");
  unsetenv("ProgramFiles");
  unsetenv("ProgramW6432");
  unsetenv("ProgramFiles(x86)");
  // Even a location that matches Program Files up to case and a trailing backslash is refused
  // while no Program Files variable is set.
  EXPECT_EQ(install_agent("Deb").ToJson(), outside);
  // ProgramW6432 alone is restored, and it is enough for the remaining calls to get past the
  // location check to reading the package.
  setenv("ProgramW6432", "C:\\Program Files", 1);
  // The package: missing, a folder, empty.
  fs::remove(Package());
  // rfind with position 0 tests a prefix: the message starts with this text and ends with the
  // system's own error.
  EXPECT_EQ(install_agent("Deb").ToJson().rfind(R"({"kind":"Error","message":"failed to read .deb: )", 0), 0u);
  fs::create_directories(Package());
  EXPECT_EQ(install_agent("Deb").ToJson().rfind(R"({"kind":"Error","message":"failed to read .deb: )", 0), 0u);
  fs::remove(Package());
  std::ofstream(Package()).close();
  // An empty file reads without error but cannot match the expected digest.
  EXPECT_EQ(install_agent("Deb").ToJson(), R"({"kind":"IntegrityFailed"})");
  // Nothing reached the distribution before the package was read.
  EXPECT_EQ(Calls().find("mktemp"), Calls().rfind("mktemp"));
}

TEST_F(WslInstall, AnotherPackageFailsTheIntegrityCheck) {
  AddDistro("Deb");
  keelstone::test::TempDir dir;
  fs::remove(Package());
  // A well-formed package under another name: valid for dpkg, but it is not the built agent.
  fs::copy_file(BuildDeb(dir.Path().string(), "ostrik-other", "", {{"/usr/share/ostrik-other/x", "x"}}), Package());
  const std::string status_before = In("Deb", "sha256sum /var/lib/dpkg/status");
  EXPECT_EQ(install_agent("Deb").ToJson(), R"({"kind":"IntegrityFailed"})");
  // The dpkg status file hashes the same, so nothing was installed or removed.
  EXPECT_EQ(In("Deb", "sha256sum /var/lib/dpkg/status"), status_before);
  EXPECT_EQ(In("Deb", "ls -d /tmp/ostrik.* 2>/dev/null; true"), "");
  // The digest check fails before apt-get is ever called, and the staging folder made for the copy
  // is removed again.
  EXPECT_EQ(Calls().find("apt-get"), std::string::npos);
  EXPECT_NE(Calls().find("rm -rf '/tmp/ostrik."), std::string::npos);
}

TEST_F(WslInstall, KernelsThatCannotRunTheAgent) {
  const std::string no_btf = AddDistro("NoBtf");
  // The test wsl.exe reports a kernel without BTF for one distribution and without BPF LSM for the
  // other. Both get the same message.
  machine_->Tool("kernel '" + no_btf + "' --btf 0");
  const std::string no_lsm = AddDistro("NoLsm");
  machine_->Tool("kernel '" + no_lsm + "' --bpf-lsm 0");
  for (const char* name : {"NoBtf", "NoLsm"}) {
    EXPECT_EQ(install_agent(name).ToJson(),
              R"({"kind":"KernelUnsupported","message":"This distro's kernel can't run Ostrik (no BPF_LSM)."})")
        << name;
  }
  // The kernel is checked before any staging folder is made or the package is copied.
  EXPECT_EQ(Calls().find("mktemp"), std::string::npos);
  EXPECT_EQ(Calls().find("agent.deb"), std::string::npos);
}

TEST_F(WslInstall, PackageInstallationFailures) {
  AddDistro("Deb");
  keelstone::test::TempDir dir;
  auto install = [&](const std::string& deb) {
    // Each variant is passed with its own digest so the integrity check passes and the run reaches
    // apt-get and dpkg.
    std::ifstream in(deb, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return run_installer("Deb", Staging("Deb"), bytes, Sha256Of(deb));
  };
  // An unmet dependency: apt-get exits 100, dpkg --configure -a runs, apt's error is the message.
  WslInstallOutcome unmet = install(BuildDeb(dir.Path().string(), "ostrik-unmet", "Depends: ostrik-missing-dependency\n",
                                             {{"/usr/share/ostrik-unmet/x", "x"}}));
  // An unmet dependency leaves the package unpacked but not configured, which is reported as a
  // partial install.
  EXPECT_EQ(unmet.kind, WslInstallOutcome::Kind::kPartialInstall);
  EXPECT_NE(unmet.message.find("E: "), std::string::npos) << unmet.message;
  // A message equal to its own trimmed form has no leading or trailing whitespace.
  EXPECT_EQ(unmet.message, std::string(wsl::text::TrimWhitespace(unmet.message)));
  EXPECT_NE(Calls().find("dpkg --configure -a"), std::string::npos);

  // 200,000 bytes on standard error: the message is built from the last 64 KiB.
  WslInstallOutcome loud = install(BuildDeb(dir.Path().string(), "ostrik-loud", "", {{"/usr/share/ostrik-loud/x", "x"}},
                                            "#!/bin/sh\nhead -c 200000 /dev/zero | tr '\\0' x >&2\nexit 1\n"));
  // The preinst writes 200,000 'x' to standard error and exits 1, so dpkg fails.
  EXPECT_EQ(loud.kind, WslInstallOutcome::Kind::kPartialInstall);
  // Between about 60,000 bytes and the capture limit: the oldest output was dropped, so the
  // message starts in the middle of the x run and still ends with apt's error line.
  EXPECT_LE(loud.message.size(), kCaptureLimit);
  EXPECT_GT(loud.message.size(), 60'000u);
  EXPECT_EQ(loud.message.rfind("xxxx", 0), 0u);
  EXPECT_NE(loud.message.find("E: Sub-process /usr/bin/dpkg returned an error code (1)"), std::string::npos);

  // Installed, but without /etc/ostrik: the server-less step fails.
  WslInstallOutcome serverless = install(BuildDeb(dir.Path().string(), "ostrik-noetc", "", {{"/usr/share/ostrik-noetc/x", "x"}}));
  // The package installs, but with no /etc/ostrik folder the offline_mode line cannot be written.
  EXPECT_EQ(serverless.ToJson(),
            "{\"kind\":\"PartialInstall\",\"message\":\"Agent package installed, but writing offline_mode=1 to "
            "/etc/ostrik/ostrik.conf failed — the in-distro daemon would crash-loop waiting for enrollment. Add the "
            "line manually, then restart the distro.\"}");

  // A configuration that sets offline_mode already, to any value, gets nothing appended.
  const std::string conf = "# x\n  offline_mode =0\n";
  // An indented "offline_mode =0" counts as already set: the file stays byte for byte as packaged.
  WslInstallOutcome kept = install(BuildDeb(dir.Path().string(), "ostrik-conf", "", {{"/etc/ostrik/ostrik.conf", conf}}));
  EXPECT_EQ(kept.kind, WslInstallOutcome::Kind::kInstalled) << kept.message;
  EXPECT_EQ(In("Deb", "cat /etc/ostrik/ostrik.conf"), conf);
}

TEST_F(WslInstall, CapturedRunsAndTheCopyDeadline) {
  AddDistro("Deb");
  // 200,000 'x' and then "end\n" go to standard error, one line to standard output, and the exit
  // code is 3.
  CapturedRun loud = run_captured(
      wsl::sh_command("Deb", "head -c 200000 /dev/zero | tr '\\0' x >&2; echo end >&2; echo out; exit 3"), 60s);
  EXPECT_TRUE(loud.exited);
  EXPECT_FALSE(loud.timed_out);
  EXPECT_EQ(loud.exit_code, 3);
  EXPECT_EQ(loud.stdout_text, "out\n");
  // Standard error is cut to exactly the limit. Its last six bytes show that the newest output is
  // the part kept.
  EXPECT_EQ(loud.stderr_text.size(), kCaptureLimit);
  EXPECT_EQ(loud.stderr_text.substr(kCaptureLimit - 6), "xxend\n");

  // Long enough for the launcher to start under load; the child would sleep far longer.
  CapturedRun slow = run_captured(wsl::sh_command("Deb", "echo started; exec sleep 600"), 15s);
  // 15 s runs out long before the 600 s sleep ends. Output written before the kill is still
  // captured.
  EXPECT_TRUE(slow.timed_out);
  EXPECT_FALSE(slow.exited);
  EXPECT_EQ(slow.stdout_text, "started\n");

  wsl::Command missing = wsl::sh_command("Deb", "true");
  // Pointing the program at a path that does not exist means no process starts, so nothing exited
  // and the error is the spawn's own.
  missing.program = L"C:\\Windows\\System32\\no-such-program.exe";
  CapturedRun unstarted = run_captured(missing, 5s);
  EXPECT_FALSE(unstarted.exited);
  EXPECT_EQ(unstarted.stderr_text.rfind("spawn failed: ", 0), 0u) << unstarted.stderr_text;

  // A copy that can never finish (nobody reads the pipe it writes into) ends at its deadline.
  In("Deb", "mkdir -p /tmp/ostrik.stuck && mkfifo /tmp/ostrik.stuck/agent.deb");
  // The FIFO blocks the writer because nothing reads it. A scale of 0.05 shortens the copy
  // deadline, and the fixture's scale is restored afterwards rather than 1.0.
  wsl::ScaleTimeLimitsForTesting(0.05);
  // 1 << 20 bytes is 1 MiB, more than the FIFO can hold without a reader, so the copy cannot
  // finish before its deadline.
  EXPECT_EQ(copy_package("Deb", "/tmp/ostrik.stuck", std::string(1 << 20, 'p')),
            "failed to copy agent into distro: timed out");
  wsl::ScaleTimeLimitsForTesting(kTimeScale);
  // A missing target folder fails at once, with the plain message and no "timed out".
  EXPECT_EQ(copy_package("Deb", "/tmp/ostrik.absent", "p"), "failed to copy agent into distro");
}

TEST_F(WslInstall, WslconfigShapesAndFaults) {
  AddDistro("Deb");
  const std::string config = Profile(".wslconfig"), backup = Profile(".wslconfig.ostrik.bak");
  // The bytes contain nulls, so the length of 14 is given explicitly; the string constructor would
  // otherwise stop at the first \0.
  const std::string utf16("\xff\xfe[\0w\0s\0l\0\x32\0]\0\n\0", 14);
  // A file that is not UTF-8, or cannot be read, stays as it is and becomes the install's message.
  std::ofstream(config, std::ios::binary) << utf16;
  EXPECT_EQ(check_kernel_and_wslconfig("Deb"), "read .wslconfig: the file is not UTF-8 text");
  EXPECT_EQ(ReadAll(config), utf16);
  EXPECT_FALSE(fs::exists(backup));
  // restart_decision carries the .wslconfig error inside a PartialInstall message that tells the
  // user what to add by hand.
  EXPECT_EQ(restart_decision("Deb").ToJson(),
            "{\"kind\":\"PartialInstall\",\"message\":\"Agent installed, but couldn't update .wslconfig "
            "automatically (read .wslconfig: the file is not UTF-8 text). Add `bpf` to the [wsl2] kernelCommandLine "
            "lsm= list manually, then restart WSL (see the WSL operator guide).\"}");
  fs::remove(config);
  // A folder in place of the file makes the read fail with the system's own text after the fixed
  // prefix.
  fs::create_directories(config);
  EXPECT_EQ(check_kernel_and_wslconfig("Deb").rfind("read .wslconfig: ", 0), 0u);
  fs::remove(config);

  // A UTF-8 mark stays; the old text is backed up first, and a failed backup changes nothing.
  std::ofstream(config, std::ios::binary) << "\xEF\xBB\xBF[wsl2]\r\nswap=0\r\n";
  // A non-empty folder at the backup path makes the backup fail, and the configuration is left
  // unwritten.
  fs::create_directories(backup + "/occupied");
  EXPECT_EQ(check_kernel_and_wslconfig("Deb").rfind("backup .wslconfig: ", 0), 0u);
  EXPECT_EQ(ReadAll(config), "\xEF\xBB\xBF[wsl2]\r\nswap=0\r\n");
  fs::remove_all(backup);
  // The appended line follows the file's CR/LF line endings, with a blank line before it and no
  // newline after it.
  EXPECT_EQ(check_kernel_and_wslconfig("Deb"), "");
  EXPECT_EQ(ReadAll(config),
            "\xEF\xBB\xBF[wsl2]\r\nswap=0\r\n\r\nkernelCommandLine=lsm=lockdown,capability,landlock,yama,bpf");
  EXPECT_EQ(ReadAll(backup), "\xEF\xBB\xBF[wsl2]\r\nswap=0\r\n");
  // Nothing to change: nothing is written, and the backup stays the one of the last change.
  fs::remove(backup);
  // The kernel line is already present, so this call writes nothing and makes no backup.
  EXPECT_EQ(check_kernel_and_wslconfig("Deb"), "");
  EXPECT_FALSE(fs::exists(backup));

  unsetenv("USERPROFILE");
  // Without USERPROFILE there is no profile in which to find .wslconfig.
  EXPECT_EQ(check_kernel_and_wslconfig("Deb"), "USERPROFILE not set");

  // The LSM lists a kernel may report.
  const std::string odd = AddDistro("Odd");
  machine_->Tool("kernel '" + odd + "' --lsm lockdown,App-Armor");
  // A token with a hyphen and capitals is rejected and quoted in the message.
  EXPECT_EQ(check_kernel_and_wslconfig("Odd"), "invalid LSM token: \"App-Armor\"");
  const std::string none = AddDistro("None");
  // Only a separator and spaces: after splitting there are no tokens at all.
  machine_->Tool("kernel '" + none + "' --lsm ' , '");
  EXPECT_EQ(check_kernel_and_wslconfig("None"), "active LSM list is empty");
}

// ---- The command ----

class WslEnrollCommand : public ::testing::Test {
 protected:
  // The shell manages the sync engine handle so the command handler and this fixture share one
  // agent_support state.
  void SetUp() override {
    machine_ = std::make_unique<WslMachine>();
    handle_ = sync_engine::SyncEngineHandle::create();
    shell_.Manage(handle_);
  }
  void TearDown() override {
    // Clears the replacement body so later tests run the real install command.
    SetPoolBody("install_wsl_agent", nullptr);
    machine_.reset();
  }
  std::string Invoke(const std::string& distro) {
    auto doc = std::make_shared<rapidjson::Document>();
    // The distro name is JSON-quoted into the payload. The reply is whatever text the responder
    // receives, as in "resolve <outcome>".
    doc->Parse(("{\"distro\":" + json::Quote(distro) + "}").c_str());
    auto responder = std::make_shared<test::KeepingResponder>();
    EXPECT_TRUE(invoke_handler(app_, Invocation{"install_wsl_agent", doc, "main", responder}));
    return responder->Wait();
  }
  bool Known(const std::string& guid) {
    // agent_support is read and written only while holding the handle's mutex.
    std::lock_guard<std::mutex> lock(handle_->mutex());
    return handle_->state().agent_support.count(guid) > 0;
  }
  void Seed(const std::string& guid) {
    std::lock_guard<std::mutex> lock(handle_->mutex());
    // Each case starts with an entry marked as having no agent, so a removal can be seen.
    handle_->state().agent_support[guid] = {sync_engine::AgentSupport::kNoAgent, 0};
  }

  std::unique_ptr<WslMachine> machine_;
  test::CapturingShell shell_;
  Runtime rt_;
  AppHandle app_{shell_, rt_};
  std::shared_ptr<sync_engine::SyncEngineHandle> handle_;
};

TEST_F(WslEnrollCommand, AnInstalledAgentIsProbedAgain) {
  const std::string guid = "{00000000-0000-0000-0000-0000000000e1}";
  // The distribution is registered under a fixed GUID, the key agent_support uses.
  machine_->Add("Ubuntu", "--guid '" + guid + "'");
  const struct {
    const char* outcome;
    const char* distro;
    bool forgotten;
  } cases[] = {
      {R"({"kind":"Installed","needs_restart":true})", "Ubuntu", true},
      {R"({"kind":"Installed","needs_restart":false})", "UBUNTU", true},
      {R"({"kind":"PartialInstall","message":"m"})", "Ubuntu", false},
      {R"({"kind":"IntegrityFailed"})", "Ubuntu", false},
      {R"({"kind":"Installed","needs_restart":true})", "Unregistered", false},
  };
  for (const auto& c : cases) {
    // Re-seeded on every pass because a forgotten entry would otherwise stay gone for the next
    // case.
    Seed(guid);
    const std::string outcome = c.outcome;
    // The pool body is replaced with a canned outcome, so no install runs and the handler only
    // reacts to the reply.
    SetPoolBody("install_wsl_agent", [outcome](const Args&) { return Reply::Value(outcome); });
    EXPECT_EQ(Invoke(c.distro), "resolve " + outcome);
    EXPECT_EQ(Known(guid), !c.forgotten) << c.outcome << " " << c.distro;
  }
}

}  // namespace
}  // namespace keelstone::ui::wsl_enroll
