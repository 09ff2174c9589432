// test-label: daemon
// The update helper's launch: a probe script in the helper's place reports what it was given
// (arguments, environment, descriptors, signal state, session).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "linux/daemon/installer_launcher_linux.h"
#include "linux/daemon/tests/test_signer.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

using test::TestSigner;

std::string WaitForFile(const std::string& path) {
  for (int i = 0; i < 400; ++i) {
    if (std::filesystem::exists(path + ".done")) return test::ReadFile(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return "";
}

std::string Line(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "<none>";
}

std::set<std::string> KeyringCopies(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* e = readdir(dir)) {
      if (std::string(e->d_name).rfind("ks-kbx.", 0) == 0) names.insert(e->d_name);
    }
    closedir(dir);
  }
  return names;
}

TEST(InstallerLauncher, TheHelperGetsItsArguments) {
  test::TempDir dir;
  const std::string out = dir / "probe.txt";
  const std::string probe =
      "{ echo \"zero=$0\"; i=1; for a in \"$@\"; do echo \"arg$i=$a\"; i=$((i+1)); done; echo \"argc=$#\";\n"
      "  echo \"keyring=$(cmp -s \"$7\" '" + TestSigner::KeyringFile() + "' && echo same)\";\n"
      "} > '" + out + "' 2>&1; touch '" + out + ".done'\n";
  const LaunchInstallerResult r = LaunchInstallerHelperLinuxWith(
      "/bin/bash", probe, "/p/new.deb", "", "ostrikd.service", "newsha", "", -3);
  ASSERT_TRUE(r.launched) << r.error;
  const std::string report = WaitForFile(out);
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(Line(report, "zero"), "keelstone-update-helper-linux");
  EXPECT_EQ(Line(report, "argc"), "8");
  EXPECT_EQ(Line(report, "arg1"), "/p/new.deb");
  EXPECT_EQ(Line(report, "arg2"), "");
  EXPECT_EQ(Line(report, "arg3"), "ostrikd.service");
  EXPECT_EQ(Line(report, "arg4"), "newsha");
  EXPECT_EQ(Line(report, "arg5"), "");
  EXPECT_EQ(Line(report, "arg6"), TestSigner::ReleaseFingerprint());
  const std::string keyring = Line(report, "arg7");
  EXPECT_EQ(keyring.rfind("/tmp/ks-kbx.", 0), 0u);
  EXPECT_EQ(keyring.substr(keyring.size() - 4), ".kbx");
  EXPECT_EQ(Line(report, "arg8"), "-3");
  EXPECT_EQ(Line(report, "keyring"), "same");
  (void)unlink(keyring.c_str());
  int status = 0;
  (void)waitpid(r.pid, &status, 0);
}

// The helper's process as the kernel sees it, read while it waits: a probe that replaces itself
// with sleep keeps what it was started with.
TEST(InstallerLauncher, TheHelperInheritsNoDescriptorsSignalsOrSession) {
  // What a daemon may hold when it launches: a descriptor without close-on-exec, SIGPIPE ignored,
  // signals blocked in the launching thread.
  const int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  test::TempDir dir;
  const std::string keyring_note = dir / "keyring";
  const LaunchInstallerResult r = LaunchInstallerHelperLinuxWith(
      "/bin/bash", "echo \"$7\" > '" + keyring_note + "'; exec /bin/sleep 30", "/p/new.deb", "", "ostrikd.service",
      "newsha", "", 1);

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  close(stray);
  ASSERT_TRUE(r.launched) << r.error;

  const std::string proc = "/proc/" + std::to_string(r.pid);
  std::string status;
  for (int i = 0; i < 400; ++i) {
    status = test::ReadFile(proc + "/status");
    if (status.find("Name:\tsleep") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_NE(status.find("Name:\tsleep"), std::string::npos) << status;
  // The kernel names the new program a moment before it closes the shell's close-on-exec
  // descriptors, so wait for them to go; one the launcher let through stays.
  std::set<int> fds;
  for (int i = 0; i < 400; ++i) {
    fds.clear();
    for (const auto& e : std::filesystem::directory_iterator(proc + "/fd")) {
      fds.insert(std::stoi(e.path().filename()));
    }
    if (fds == std::set<int>{0, 1, 2}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fds, (std::set<int>{0, 1, 2}));
  // bash adds PWD and SHLVL of its own; everything else came from the launcher.
  std::set<std::string> environment;
  std::istringstream environ_text(test::ReadFile(proc + "/environ"));
  for (std::string entry; std::getline(environ_text, entry, '\0');) {
    if (entry.rfind("PWD=", 0) != 0 && entry.rfind("SHLVL=", 0) != 0) environment.insert(entry);
  }
  EXPECT_EQ(environment, (std::set<std::string>{"PATH=/usr/bin:/bin"}));
  auto field = [&](const std::string& key) {
    const size_t at = status.find(key + ":\t");
    return at == std::string::npos ? std::string() : status.substr(at + key.size() + 2, 16);
  };
  EXPECT_EQ(field("SigBlk"), "0000000000000000");
  EXPECT_EQ(std::stoull(field("SigIgn"), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
  std::istringstream stat(test::ReadFile(proc + "/stat").substr(test::ReadFile(proc + "/stat").rfind(") ") + 2));
  std::string state, ppid, pgrp, sid;
  stat >> state >> ppid >> pgrp >> sid;
  EXPECT_EQ(sid, std::to_string(r.pid));

  kill(r.pid, SIGKILL);
  int wait_status = 0;
  (void)waitpid(r.pid, &wait_status, 0);
  // The probe does not delete its keyring copy as the helper does.
  std::string keyring = test::ReadFile(keyring_note);
  if (!keyring.empty() && keyring.back() == '\n') keyring.pop_back();
  EXPECT_EQ(keyring.rfind("/tmp/ks-kbx.", 0), 0u);
  (void)unlink(keyring.c_str());
}

TEST(InstallerLauncher, RefusalsLeaveNoKeyringBehind) {
  const auto before = KeyringCopies("/tmp");
  LaunchInstallerResult r =
      LaunchInstallerHelperLinuxWith("/nonexistent/bash", "exit 0", "/p/new.deb", "", "ostrikd.service", "s", "", 1);
  EXPECT_FALSE(r.launched);
  EXPECT_EQ(r.error, "posix_spawn: No such file or directory");
  r = LaunchInstallerHelperLinux("/p/new.deb", "", "", "s", "", 1);
  EXPECT_FALSE(r.launched);
  EXPECT_EQ(r.error, "empty new_deb_path or unit_name");
  // Parallel tests make copies of their own for a moment; a leaked one stays.
  bool clean = false;
  for (int i = 0; i < 200 && !clean; ++i) {
    clean = true;
    for (const auto& name : KeyringCopies("/tmp")) clean = clean && before.count(name) != 0;
    if (!clean) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(clean);
}

TEST(InstallerLauncher, TheEmbeddedScriptIsTheHelper) {
  const std::string script(reinterpret_cast<const char*>(kUpdateScriptLinux), kUpdateScriptLinuxSize);
  EXPECT_EQ(script, test::ReadFile(std::string(OSTRIK_SOURCE_DIR) + "/linux/daemon/update_script_linux.sh"));
}

}  // namespace
}  // namespace keelstone
