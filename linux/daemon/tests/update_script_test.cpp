// test-label: daemon
// Direct runs of the embedded update helper against real dpkg installing into a temporary root,
// through the script's environment seam: dpkg tools wrapped with --root, a systemctl stand-in
// whose "daemon" writes the health stamp on start, short time-outs.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "linux/daemon/installer_launcher_linux.h"
#include "linux/daemon/tests/test_signer.h"
#include "linux/daemon/updater_linux.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::RunProcess;
using test::TestSigner;

// Builds a real package with the project's build-deb.sh, using as both binaries a script that
// echoes payload, so each version installs different content. It returns the path the package is
// expected at. A failed build is only an EXPECT, so that path may be missing and later installs
// then fail. Example: out=/t and version 1.1.0 give /t/v1.1.0/ostrik-agent_1.1.0_amd64.deb.
std::string BuildDeb(const std::string& out, const std::string& version, const std::string& payload) {
  const std::string fake = out + "/ostrikd-" + version;
  test::WriteFile(fake, "#!/bin/sh\necho " + payload + "\n");
  chmod(fake.c_str(), 0755);
  const auto r = RunProcess({std::string(OSTRIK_SOURCE_DIR) + "/packaging/build-deb.sh", "--version", version, "--out",
                             out + "/v" + version, "--ostrikd", fake, "--ctl", fake});
  EXPECT_EQ(r.status, 0) << r.err;
  return out + "/v" + version + "/ostrik-agent_" + version + "_amd64.deb";
}

// Writes text and marks it 0755; used for every wrapper placed in bin_.
void Executable(const std::string& path, const std::string& text) {
  test::WriteFile(path, text);
  chmod(path.c_str(), 0755);
}

class UpdateScript : public ::testing::Test {
 protected:
  // Both packages are built once per suite into a shared temp folder. Each test copies them rather
  // than moving them, so they stay available.
  static void SetUpTestSuite() {
    debs_ = new test::TempDir();
    old_deb_ = BuildDeb(debs_->Path().string(), "1.0.0", "old");
    new_deb_ = BuildDeb(debs_->Path().string(), "1.1.0", "new");
  }
  static void TearDownTestSuite() {
    delete debs_;
    debs_ = nullptr;
  }

  void SetUp() override {
    // GTEST_SKIP inside SetUp also skips the test body.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: dpkg installs into the temporary root as root only";
    // dpkg needs info/, updates/ and an existing status file to use root_ as a database; an empty
    // status means nothing is installed yet.
    fs::create_directories(root_ + "/var/lib/dpkg/info");
    fs::create_directories(root_ + "/var/lib/dpkg/updates");
    test::WriteFile(root_ + "/var/lib/dpkg/status", "");
    fs::create_directories(bin_);
    fs::create_directories(ctl_);
    fs::create_directories(pending_);
    const std::string dpkg_root = "--root=" + root_;
    // The wrapper logs every call. Only for -i, it fakes a held frontend lock while ctl/dpkg_busy
    // exists (exit 2). It also fakes a single slow install: it deletes ctl/slow_install, touches
    // ctl/installing and sleeps 3 s.
    Executable(bin_ + "/dpkg",
               "#!/bin/bash\n"
               "echo \"$*\" >> " + ctl_ + "/dpkg.log\n"
               "if [[ \" $* \" == *' -i '* ]]; then\n"
               "  if [[ -f " + ctl_ + "/dpkg_busy ]]; then\n"
               "    echo 'dpkg: error: dpkg frontend lock was locked by another process: could not get lock'; exit 2\n"
               "  fi\n"
               "  if [[ -f " + ctl_ + "/slow_install ]]; then rm -f " + ctl_ + "/slow_install; touch " + ctl_ +
                   "/installing; sleep 3; fi\n"
               "fi\n"
               "exec /usr/bin/dpkg " + dpkg_root + " --force-script-chrootless --force-depends \"$@\"\n");
    // Query, divert, statoverride and repack get the same --root redirection, without logging.
    Executable(bin_ + "/dpkg-query", "#!/bin/bash\nexec /usr/bin/dpkg-query " + dpkg_root + " \"$@\"\n");
    Executable(bin_ + "/dpkg-divert", "#!/bin/bash\nexec /usr/bin/dpkg-divert " + dpkg_root + " \"$@\"\n");
    Executable(bin_ + "/dpkg-statoverride", "#!/bin/bash\nexec /usr/bin/dpkg-statoverride " + dpkg_root + " \"$@\"\n");
    Executable(bin_ + "/dpkg-repack", "#!/bin/bash\nexec /usr/bin/dpkg-repack " + dpkg_root + " \"$@\"\n");
    // The unit: start writes a health stamp with the installed artifact id, as a healthy daemon
    // does, unless that id is listed in ctl/unhealthy_ids; ctl/start_refusals holds how many
    // starts are refused by the start-rate limit; ctl/stop_hangs keeps it active.
    Executable(bin_ + "/systemctl",
               "#!/bin/bash\n"
               "ctl=" + ctl_ + "\nstate=" + state_ + "\n"
               "echo \"$*\" >> $ctl/systemctl.log\n"
               "case $1 in\n"
               "  is-active) cat $ctl/unit_state 2>/dev/null || echo inactive; [[ $(cat $ctl/unit_state 2>/dev/null) == active ]] ;;\n"
               "  stop) [[ -f $ctl/stop_hangs ]] || echo inactive > $ctl/unit_state ;;\n"
               "  start)\n"
               "    n=$(cat $ctl/start_refusals 2>/dev/null || echo 0)\n"
               "    if (( n > 0 )); then echo $((n-1)) > $ctl/start_refusals;\n"
               "      echo 'Job for ostrikd.service failed. Start request repeated too quickly.' >&2; exit 1; fi\n"
               "    echo active > $ctl/unit_state\n"
               "    id=$(cat $state/installed_artifact.txt 2>/dev/null || echo 0)\n"
               "    if ! grep -qx \"$id\" $ctl/unhealthy_ids 2>/dev/null; then\n"
               "      echo \"$id:$(date +%s%N)\" > $state/daemon-healthy.stamp.tmp && mv $state/daemon-healthy.stamp.tmp $state/daemon-healthy.stamp\n"
               "    fi ;;\n"
               "  status) echo \"ostrikd.service - $(cat $ctl/unit_state 2>/dev/null)\" ;;\n"
               "esac\nexit 0\n");
    // The unit starts out active, as if the old daemon were running.
    test::WriteFile(ctl_ + "/unit_state", "active\n");

    // Installs through the real dpkg via Dpkg(), not the wrapper, so the wrapper's dpkg.log does
    // not record this setup install.
    ASSERT_EQ(Dpkg({"-i", old_deb_}), 0);
    // Artifact 10 with a stamp naming 10 describes the running old daemon; Argv asks the helper
    // for target artifact 11.
    test::WriteFile(state_ + "/installed_artifact.txt", "10\n");
    test::WriteFile(state_ + "/daemon-healthy.stamp", "10:1000\n");

    // What the daemon leaves in the pending folder.
    new_pending_ = pending_ + "/new.deb";
    prev_pending_ = pending_ + "/prev.deb";
    fs::copy_file(new_deb_, new_pending_);
    fs::copy_file(old_deb_, prev_pending_);
    // Only the previous package gets a signature, made with the release key; the "another key"
    // case overwrites it.
    ASSERT_TRUE(signer_.Sign(prev_pending_, prev_pending_ + ".asc"));
    // A fresh keyring per test is needed because a successful run is expected to delete it.
    fs::copy_file(TestSigner::KeyringFile(), keyring_);
  }

  // Runs the real dpkg against root_ with the same forcing flags the wrapper adds, and returns
  // only its exit status.
  int Dpkg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/dpkg", "--root=" + root_, "--force-script-chrootless",
                                     "--force-depends"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv).status;
  }

  // The output has the form "<status> <version>", for example "installed 1.0.0", or "config-files
  // 1.0.0" after a remove.
  std::string InstalledVersion() {
    return RunProcess({"/usr/bin/dpkg-query", "--root=" + root_, "-W", "-f=${db:Status-Status} ${Version}",
                       "ostrik-agent"})
        .out;
  }

  // A failed hash is recorded as a test failure, and whatever digest then holds is returned.
  static std::string Sha(const std::string& path) {
    std::string digest, error;
    EXPECT_TRUE(sha256_of_file(path, digest, error));
    return digest;
  }

  // Each tool variable points at a wrapper in bin_. The 3–4 s time-outs keep the failure paths
  // quick.
  ChildProcess::Environment Env() {
    ChildProcess::Environment env = {
        {"PATH", "/usr/bin:/bin"},
        {"STATE_ROOT", state_},
        {"LOG", log_},
        {"DPKG", bin_ + "/dpkg"},
        {"DPKG_QUERY", bin_ + "/dpkg-query"},
        {"DPKG_DIVERT", bin_ + "/dpkg-divert"},
        {"DPKG_STATOVERRIDE", bin_ + "/dpkg-statoverride"},
        {"DPKG_REPACK", bin_ + "/dpkg-repack"},
        {"SYSTEMCTL", bin_ + "/systemctl"},
        {"STOP_TIMEOUT", "3"},
        {"HEALTH_TIMEOUT", "4"},
        {"DPKG_LOCK_WAIT_SECS", "3"},
    };
    // extra_env_ overrides or adds entries, for example DPKG_DIVERT pointed at a file that does
    // not exist.
    for (const auto& [k, v] : extra_env_) env[k] = v;
    return env;
  }

  std::vector<std::string> Argv() {
    // The embedded helper text is passed whole to bash -c. The next argument becomes $0 and the
    // following ones become $1 onward.
    const std::string script(reinterpret_cast<const char*>(kUpdateScriptLinux), kUpdateScriptLinuxSize);
    // Positional order is: new package, previous package, unit, new sha, previous sha,
    // fingerprint, keyring, target artifact id (argv[11]). An empty prev_arg_ also sends an empty
    // previous sha. A non-empty new_sha_ replaces the computed digest.
    return {"/bin/bash", "-c", script, "keelstone-update-helper-linux", new_pending_, prev_arg_, "ostrikd.service",
            new_sha_.empty() ? Sha(new_pending_) : new_sha_, prev_arg_.empty() ? "" : Sha(prev_pending_),
            TestSigner::ReleaseFingerprint(), keyring_, "11"};
  }

  int Run() {
    // The whole helper run is bounded at 120 s.
    const auto r = RunProcess(Argv(), Env(), std::chrono::seconds(120));
    return r.status;
  }

  rapidjson::Document Result() {
    rapidjson::Document doc;
    // Callers check IsObject before reading fields, because a missing or unparsable file does not
    // yield an object.
    doc.Parse(test::ReadFile(state_ + "/last_update_result.json").c_str());
    return doc;
  }

  std::string Reason() {
    auto doc = Result();
    // Returns "<no result>" unless the result parses to an object whose reason is a string.
    return doc.IsObject() && doc["reason"].IsString() ? doc["reason"].GetString() : "<no result>";
  }

  std::string Log() { return test::ReadFile(log_); }

  // Shared by every test in the suite and filled once in SetUpTestSuite.
  static test::TempDir* debs_;
  static std::string old_deb_;
  static std::string new_deb_;

  test::TempDir dir_;
  // Declared after dir_ because members initialize in declaration order, and the signer copies its
  // homes into dir_.
  TestSigner signer_{dir_.Path().string()};
  std::string root_ = dir_ / "root";
  std::string state_ = root_ + "/var/lib/ostrik";
  std::string pending_ = state_ + "/pending";
  std::string bin_ = dir_ / "bin";
  std::string ctl_ = dir_ / "ctl";
  std::string log_ = dir_ / "log/ostrik-update.log";
  std::string keyring_ = dir_ / "ks-kbx.test.kbx";
  std::string new_pending_;
  std::string prev_pending_;
  // The default previous package; tests clear it or point it elsewhere to change what the helper
  // is given.
  std::string prev_arg_ = pending_ + "/prev.deb";
  // When empty, Argv computes the real sha of the new package.
  std::string new_sha_;
  std::map<std::string, std::string> extra_env_;
};

test::TempDir* UpdateScript::debs_ = nullptr;
std::string UpdateScript::old_deb_;
std::string UpdateScript::new_deb_;

TEST_F(UpdateScript, UpgradeCommitsOnTheNewDaemonsStamp) {
  ASSERT_EQ(Run(), 0) << Log();
  EXPECT_EQ(InstalledVersion(), "installed 1.1.0");
  auto result = Result();
  ASSERT_TRUE(result.IsObject()) << Log();
  EXPECT_STREQ(result["status"].GetString(), "success");
  EXPECT_STREQ(result["reason"].GetString(), "");
  EXPECT_STREQ(result["version"].GetString(), "1.1.0");
  EXPECT_EQ(result["installed_artifact_id"].GetInt(), 11);
  EXPECT_EQ(result["previous_artifact_id"].GetInt(), 10);
  EXPECT_EQ(test::ReadFile(state_ + "/installed_artifact.txt"), "11\n");
  EXPECT_FALSE(fs::exists(state_ + "/update.lock.d"));
  EXPECT_FALSE(fs::exists(state_ + "/rollback"));
  EXPECT_FALSE(fs::exists(keyring_));
  EXPECT_FALSE(fs::exists(new_pending_));
  EXPECT_FALSE(fs::exists(prev_pending_));
  struct stat st {};
  ASSERT_EQ(stat((state_ + "/last_update_result.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(Log().find("[STEP 9] upgrade to 1.1.0 committed (artifact_id=11)"), std::string::npos);
}

TEST_F(UpdateScript, BootstrapSnapshotWithDpkgRepack) {
  // With no previous package given, this test checks only that 1.1.0 ends up installed.
  prev_arg_ = "";
  ASSERT_EQ(Run(), 0) << Log();
  EXPECT_EQ(InstalledVersion(), "installed 1.1.0");
}

TEST_F(UpdateScript, ReinstallingTheInstalledArtifactCommits) {
  // A stamp left from before that already names the target no longer passes for the new daemon,
  // and no longer blocks the update: only a stamp written after the start counts.
  test::WriteFile(state_ + "/daemon-healthy.stamp", "11:1000\n");
  test::WriteFile(state_ + "/installed_artifact.txt", "11\n");
  ASSERT_EQ(Run(), 0) << Log();
  EXPECT_STREQ(Result()["status"].GetString(), "success");
}

// Each case arranges one condition that the helper must refuse before it touches the unit. Every
// case expects exit 1, a reason starting with the case's text, status rolled_back, an unchanged
// installed version, no systemctl call, no lock left behind and the keyring removed.
TEST_F(UpdateScript, PreflightRefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string reason_begins;
  };
  const Case cases[] = {
      {"operator hold",
       [&] {
         RunProcess({"/bin/sh", "-c", "echo 'ostrik-agent hold' | /usr/bin/dpkg --root=" + root_ + " --set-selections"});
       },
       "held_by_operator: selection=hold"},
      {"statoverride",
       [&] {
         RunProcess({"/usr/bin/dpkg-statoverride", "--root=" + root_, "--add", "root", "root", "0755",
                     "/usr/lib/ostrik"});
       },
       "local_overrides_present: statoverride=1"},
      {"dpkg-divert missing", [&] { extra_env_["DPKG_DIVERT"] = dir_ / "missing/dpkg-divert"; },
       "local_overrides_present: diversions=unknown"},
      {"package removed, its configuration kept", [&] { ASSERT_EQ(Dpkg({"--remove", "ostrik-agent"}), 0); },
       "package_state_unsafe: dpkg status=config-files"},
      {"previous package missing", [&] { prev_arg_ = pending_ + "/\"gone\\.deb"; },
       "snapshot_unavailable: previous .deb missing: " + pending_ + "/\"gone\\.deb"},
      {"previous package signed by another key",
       [&] { ASSERT_TRUE(signer_.Sign(prev_pending_, prev_pending_ + ".asc", TestSigner::Key::Other)); },
       "signature_bad: fingerprint " + TestSigner::OtherFingerprint() + " != expected"},
      {"no dpkg-repack for the bootstrap",
       [&] {
         prev_arg_ = "";
         extra_env_["DPKG_REPACK"] = dir_ / "missing/dpkg-repack";
       },
       "snapshot_unavailable: no previous artifact and dpkg-repack missing"},
  };
  // The first case uses the fixture's own SetUp. Every later case removes the root, wrappers,
  // controls, log and keyring and reruns SetUp, because earlier cases change dpkg state and the
  // environment.
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) {
      // A fresh root per case.
      fs::remove_all(root_);
      fs::remove_all(bin_);
      fs::remove_all(ctl_);
      fs::remove_all(dir_ / "log");
      fs::remove(keyring_);
      extra_env_.clear();
      prev_arg_ = pending_ + "/prev.deb";
      SetUp();
    }
    first = false;
    // Removed so that its presence after the run proves this case called systemctl.
    fs::remove(ctl_ + "/systemctl.log");
    c.arrange();
    // Read after arrange, since a case such as the remove changes the installed state itself.
    const std::string before = InstalledVersion();
    EXPECT_EQ(Run(), 1) << Log();
    // rfind(prefix, 0) == 0 is a starts-with test, so the reason may carry more detail after the
    // prefix.
    EXPECT_EQ(Reason().rfind(c.reason_begins, 0), 0u) << Reason();
    EXPECT_STREQ(Result()["status"].GetString(), "rolled_back");
    EXPECT_EQ(InstalledVersion(), before);
    EXPECT_FALSE(fs::exists(ctl_ + "/systemctl.log")) << "the unit was touched";
    EXPECT_FALSE(fs::exists(state_ + "/update.lock.d"));
    EXPECT_FALSE(fs::exists(keyring_));
  }
}

TEST_F(UpdateScript, ShaMismatchAfterTheStopRelaunchesTheOldDaemon) {
  // A well-formed 64-hex sha that cannot match the package. The expected systemctl log shows the
  // unit stopped and then restarted without any install.
  new_sha_ = std::string(64, '0');
  EXPECT_EQ(Run(), 1) << Log();
  EXPECT_EQ(Reason().rfind("sha_mismatch: new .deb sha ", 0), 0u) << Reason();
  EXPECT_EQ(InstalledVersion(), "installed 1.0.0");
  const std::string calls = test::ReadFile(ctl_ + "/systemctl.log");
  EXPECT_NE(calls.find("stop --no-block ostrikd.service"), std::string::npos) << calls;
  // The two expected calls must be consecutive log lines: reset-failed directly followed by start.
  EXPECT_NE(calls.find("reset-failed ostrikd.service\nstart ostrikd.service"), std::string::npos) << calls;
}

TEST_F(UpdateScript, BusyDpkgRelaunchesWithoutReinstalling) {
  // The wrapper now refuses every -i with the lock message. With DPKG_LOCK_WAIT_SECS=3, the
  // expected reason names 3s.
  test::WriteFile(ctl_ + "/dpkg_busy", "");
  EXPECT_EQ(Run(), 1) << Log();
  EXPECT_EQ(Reason(), "dpkg_lock_timeout: dpkg lock held > 3s");
  EXPECT_EQ(InstalledVersion(), "installed 1.0.0");
  // unit_state back at active shows the old daemon was started again.
  EXPECT_EQ(test::ReadFile(ctl_ + "/unit_state"), "active\n");
}

TEST_F(UpdateScript, HealthTimeoutRestoresTheSnapshotAndTheArtifactId) {
  test::WriteFile(ctl_ + "/unhealthy_ids", "11\n");
  EXPECT_EQ(Run(), 1) << Log();
  auto result = Result();
  ASSERT_TRUE(result.IsObject());
  EXPECT_STREQ(result["status"].GetString(), "rolled_back");
  EXPECT_EQ(Reason().rfind("health_timeout: stamp content '", 0), 0u) << Reason();
  // After a rollback the ids are swapped compared with a success: installed 10, previous 11.
  EXPECT_EQ(result["installed_artifact_id"].GetInt(), 10);
  EXPECT_EQ(result["previous_artifact_id"].GetInt(), 11);
  EXPECT_EQ(InstalledVersion(), "installed 1.0.0");
  EXPECT_EQ(test::ReadFile(state_ + "/installed_artifact.txt"), "10\n");
  EXPECT_FALSE(fs::exists(state_ + "/rollback"));
}

TEST_F(UpdateScript, FailedRollbackIsCatastrophicAndKeepsTheSnapshot) {
  // With both ids unhealthy, the rollback's own start never writes a stamp either. The expected
  // result is exit 2, status catastrophic, a null installed id and a kept snapshot.
  test::WriteFile(ctl_ + "/unhealthy_ids", "10\n11\n");
  EXPECT_EQ(Run(), 2) << Log();
  EXPECT_STREQ(Result()["status"].GetString(), "catastrophic");
  EXPECT_NE(Reason().find("(rollback health timeout)"), std::string::npos) << Reason();
  EXPECT_TRUE(Result()["installed_artifact_id"].IsNull());
  EXPECT_TRUE(fs::exists(state_ + "/rollback/snapshot.deb"));
  EXPECT_FALSE(fs::exists(state_ + "/update.lock.d"));
}

TEST_F(UpdateScript, StartRateLimitIsClearedOnce) {
  test::WriteFile(ctl_ + "/start_refusals", "1\n");
  ASSERT_EQ(Run(), 0) << Log();
  EXPECT_NE(Log().find("[STEP 7] start blocked by burst counter; clearing once"), std::string::npos);
}

TEST_F(UpdateScript, ASignalDuringTheInstallRollsBack) {
  test::WriteFile(ctl_ + "/slow_install", "");
  ChildProcess helper(Argv(), Env());
  // Polls up to 600 × 50 ms = 30 s for the marker the wrapper writes just before its 3 s sleep
  // inside dpkg -i.
  for (int i = 0; i < 600 && !fs::exists(ctl_ + "/installing"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(ctl_ + "/installing")) << Log();
  // SIGTERM arrives while dpkg -i sleeps; rc=143 in the expected reason is 128 + 15.
  helper.Signal(SIGTERM);
  const auto status = helper.Wait(std::chrono::seconds(120));
  // Wait returns no value if the helper has not ended within 120 s.
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(Reason().rfind("helper_crash: exit during STEP 6 dpkg -i (rc=143)", 0), 0u) << Reason() << Log();
  EXPECT_STREQ(Result()["status"].GetString(), "rolled_back");
  EXPECT_EQ(InstalledVersion(), "installed 1.0.0");
  EXPECT_FALSE(fs::exists(state_ + "/update.lock.d"));
}

TEST_F(UpdateScript, LiveLockHolderWinsAndAStaleOneIsTakenOver) {
  fs::create_directories(state_ + "/update.lock.d");
  // This test process is alive: its record holds the lock.
  const std::string stat_line = test::ReadFile("/proc/self/stat");
  // Splitting after the last ") " skips the pid and the command name, which may itself contain
  // spaces or parentheses. The 20th remaining field is starttime, field 22 of /proc/<pid>/stat.
  std::string rest = stat_line.substr(stat_line.rfind(") ") + 2);
  std::istringstream fields(rest);
  std::string field;
  for (int i = 0; i < 20; ++i) fields >> field;
  // The owner record is "<pid> <starttime>". With this live process's values, the helper is
  // expected to exit 99, keep the lock and write no result.
  test::WriteFile(state_ + "/update.lock.d/owner", std::to_string(getpid()) + " " + field + "\n");
  EXPECT_EQ(Run(), 99) << Log();
  EXPECT_FALSE(fs::exists(state_ + "/last_update_result.json"));
  EXPECT_TRUE(fs::exists(state_ + "/update.lock.d/owner"));
  EXPECT_NE(Log().find("lock_held"), std::string::npos);

  // The same pid with another start time is a process that is gone.
  test::WriteFile(state_ + "/update.lock.d/owner", std::to_string(getpid()) + " 1\n");
  // Overwriting makes sure a keyring is present whether or not the refused run removed it.
  fs::copy_file(TestSigner::KeyringFile(), keyring_, fs::copy_options::overwrite_existing);
  EXPECT_EQ(Run(), 0) << Log();
  EXPECT_NE(Log().find("stale lock at " + state_ + "/update.lock.d"), std::string::npos);
  EXPECT_FALSE(fs::exists(state_ + "/update.lock.d"));
}

TEST_F(UpdateScript, MissingArgumentsStopBeforeAnyLog) {
  auto argv = Argv();
  // argv[11] is the target artifact id. Emptying it must stop the helper with a message on stderr
  // before the log file is created.
  argv[11] = "";
  const auto r = RunProcess(argv, Env());
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("target_artifact_id required"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(log_));
}

// Lints the script's source file in the tree, not the embedded copy; any shellcheck finding gives
// a non-zero status and fails the test.
TEST(UpdateScriptText, PassesShellcheck) {
  const auto r = RunProcess({"/usr/bin/shellcheck", "-s", "bash",
                             std::string(OSTRIK_SOURCE_DIR) + "/linux/daemon/update_script_linux.sh"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
}  // namespace keelstone
