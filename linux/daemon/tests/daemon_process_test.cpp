// test-label: daemon
// ostrikd as a real process: readiness and watchdog notices arrive on the test's own datagram
// socket through NOTIFY_SOCKET, signals end it cleanly, and the enforcement backend's state
// decides whether start-up succeeds. The daemon's test build carries a scriptable backend.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The test build of the daemon, which carries the scriptable backend.
const std::string kTestDaemon = std::string(OSTRIK_BINARY_DIR) + "/linux/daemon/ostrikd-test";

// The listening end of systemd's notification protocol.
class NotifySocket {
 public:
  // ok_ is false if socket or bind fails. A path longer than sun_path is cut short.
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Unlinks the path so a later run can bind the same name again.
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool ok() const { return ok_; }

  // The arrival time is what the watchdog test measures intervals with.
  struct Message {
    std::string text;
    Clock::time_point at;
  };

  // Every datagram that arrives until `deadline`.
  std::vector<Message> CollectUntil(Clock::time_point deadline) {
    std::vector<Message> messages;
    for (;;) {
      // Milliseconds left until the deadline. Poll timeouts and errors loop back here, and
      // datagrams longer than 512 bytes are cut short.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return messages;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[512];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) messages.push_back({std::string(buffer, static_cast<size_t>(n)), Clock::now()});
    }
  }

  // The first datagram holding `text`, waiting at most `timeout`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout, std::vector<Message>* seen = nullptr) {
    // Stops at the first match; datagrams after it stay queued for later calls. A remainder under
    // one millisecond is raised to 1, so poll never gets 0 and spins.
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (poll(&p, 1, static_cast<int>(left < 1 ? 1 : left)) <= 0) continue;
      char buffer[512];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      const std::string message(buffer, static_cast<size_t>(n));
      if (seen != nullptr) seen->push_back({message, Clock::now()});
      if (message.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

class DaemonProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Offline mode with the store, socket and state folder all inside the temporary folder, so
    // runs share nothing.
    conf_ = dir_ / "ostrikd.conf";
    test::WriteFile(conf_, "offline_mode=1\ndb_path=" + (dir_ / "state/ostrik.db") + "\nsocket_path=" +
                               (dir_ / "state/ostrik.sock") + "\nstate_dir=" + (dir_ / "state") + "\n");
    std::filesystem::create_directories(dir_.Path() / "state");
  }

  // The lock path is per test so two daemons clash only when a test gives them the same one. Tests
  // override OSTRIKD_FAKE_STATE, 1 for setup-blocked and 2 for hard-failed, and set WATCHDOG_USEC
  // when they want a watchdog.
  test::ChildProcess::Environment Env(const std::string& notify_path) const {
    return {
        {"NOTIFY_SOCKET", notify_path},
        {"WATCHDOG_USEC", std::nullopt},
        {"OSTRIKD_TEST_LOCK_PATH", dir_ / "run/ostrikd.lock"},
        {"OSTRIKD_FAKE_STATE", "0"},
        {"KEELSTONE_INSTALL_TOKEN", std::nullopt},
    };
  }

  test::TempDir dir_;
  std::string conf_;
};

TEST_F(DaemonProcess, ReadyOnceThenSigtermGivesCleanExit) {
  NotifySocket notify(dir_ / "notify.sock");
  ASSERT_TRUE(notify.ok());
  test::ChildProcess daemon({kTestDaemon, "--config", conf_}, Env(dir_ / "notify.sock"));
  // Twenty seconds leaves room for a slow start-up.
  ASSERT_TRUE(notify.WaitFor("READY=1", 20s)) << daemon.Stderr();
  EXPECT_TRUE(daemon.WaitForStderr("Enforcement backend started\n", 5s)) << daemon.Stderr();
  // The control socket is up, and the store and failure state sit beside each other.
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() / "state/ostrik.sock"));
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() / "state/ostrik.db"));
  // Nothing more is announced: READY=1 goes out once.
  const auto later = notify.CollectUntil(Clock::now() + 1500ms);
  for (const auto& m : later) EXPECT_EQ(m.text.find("READY=1"), std::string::npos);

  daemon.Signal(SIGTERM);
  const std::optional<int> status = daemon.Wait(10s);
  ASSERT_TRUE(status.has_value()) << daemon.Stderr();
  EXPECT_EQ(*status, 0) << daemon.Stderr();
  const std::string& err = daemon.Stderr();
  const size_t stopped = err.find("Sentrion daemon stopped\n");
  const size_t exited = err.find("Ostrik daemon exited cleanly\n");
  ASSERT_NE(stopped, std::string::npos) << err;
  ASSERT_NE(exited, std::string::npos) << err;
  // The daemon's stop message must come before the clean-exit message.
  EXPECT_LT(stopped, exited);
  // The control socket file is gone after a clean exit.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "state/ostrik.sock"));
}

TEST_F(DaemonProcess, WatchdogEveryHalfOfWatchdogUsec) {
  NotifySocket notify(dir_ / "notify.sock");
  ASSERT_TRUE(notify.ok());
  test::ChildProcess::Environment env = Env(dir_ / "notify.sock");
  // 2,000,000 µs halved gives the 1,000,000 µs interval the log line below must show.
  env["WATCHDOG_USEC"] = "2000000";  // pings about every second
  const auto started = Clock::now();
  test::ChildProcess daemon({kTestDaemon, "--config", conf_}, env);
  // Five and a half seconds from before the spawn allows three to six pings at about one a second.
  const auto messages = notify.CollectUntil(started + 5500ms);
  std::vector<Clock::time_point> pings;
  int ready = 0;
  for (const auto& m : messages) {
    if (m.text == "WATCHDOG=1") pings.push_back(m.at);
    if (m.text == "READY=1") ++ready;
  }
  EXPECT_EQ(ready, 1);
  ASSERT_GE(pings.size(), 3u) << daemon.Stderr();
  EXPECT_LE(pings.size(), 6u);
  // The first comes one interval after the thread starts, then one per interval; the thread
  // looks every half second, so a ping may be up to that late.
  EXPECT_GE(pings.front() - started, 900ms);
  for (size_t i = 1; i < pings.size(); ++i) {
    const auto gap = pings[i] - pings[i - 1];
    EXPECT_GE(gap, 900ms) << "ping " << i;
    // The upper bound allows an interval plus the thread's half-second check and some scheduling
    // delay.
    EXPECT_LE(gap, 2500ms) << "ping " << i;
  }
  EXPECT_NE(daemon.Stderr().find("sd_notify: WATCHDOG thread started (interval=1000000 us)\n"), std::string::npos);
  // SIGINT must end the daemon as cleanly as SIGTERM.
  daemon.Signal(SIGINT);
  EXPECT_EQ(daemon.Wait(10s), std::optional<int>(0));
}

TEST_F(DaemonProcess, ZeroWatchdogUsecStartsNoThread) {
  NotifySocket notify(dir_ / "notify.sock");
  ASSERT_TRUE(notify.ok());
  test::ChildProcess::Environment env = Env(dir_ / "notify.sock");
  env["WATCHDOG_USEC"] = "0";
  test::ChildProcess daemon({kTestDaemon, "--config", conf_}, env);
  ASSERT_TRUE(notify.WaitFor("READY=1", 20s));
  // With zero the word WATCHDOG never appears on stderr, not even a start line.
  EXPECT_EQ(daemon.Stderr().find("WATCHDOG"), std::string::npos) << daemon.Stderr();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(10s), std::optional<int>(0));
}

TEST_F(DaemonProcess, HardFailedBackendFailsStartup) {
  NotifySocket notify(dir_ / "notify.sock");
  ASSERT_TRUE(notify.ok());
  test::ChildProcess::Environment env = Env(dir_ / "notify.sock");
  // State 2 makes the backend fail hard, and start-up exits with 1.
  env["OSTRIKD_FAKE_STATE"] = "2";
  test::ChildProcess daemon({kTestDaemon, "--config", conf_}, env);
  const std::optional<int> status = daemon.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const std::string& err = daemon.Stderr();
  EXPECT_NE(err.find("Warning: backend failed to reach enforcing (enforcement_unavailable) — failing Init\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Error: daemon init failed (rc=-1)\n"), std::string::npos) << err;
  // Not even READY=1 is sent when start-up fails.
  EXPECT_TRUE(notify.CollectUntil(Clock::now() + 200ms).empty());
}

TEST_F(DaemonProcess, StartFailureIsAHardFailureToo) {
  test::ChildProcess::Environment env = Env(dir_ / "notify.sock");
  // No notify socket is bound; exit status and stderr decide.
  env["OSTRIKD_FAKE_START_RC"] = "-5";
  const test::ProcessResult r = test::RunProcess({kTestDaemon, "--config", conf_}, env, 20s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("enforcement: Start (es_subscribe) failed (rc=-5)\n"), std::string::npos) << r.err;
}

TEST_F(DaemonProcess, SetupBlockedBackendKeepsTheProcessUp) {
  NotifySocket notify(dir_ / "notify.sock");
  ASSERT_TRUE(notify.ok());
  test::ChildProcess::Environment env = Env(dir_ / "notify.sock");
  // State 1 with a failing client creation blocks setup but leaves the control plane serving.
  env["OSTRIKD_FAKE_STATE"] = "1";
  env["OSTRIKD_FAKE_CREATE_CLIENT_RC"] = "-1";
  test::ChildProcess daemon({kTestDaemon, "--config", conf_}, env);
  ASSERT_TRUE(notify.WaitFor("READY=1", 20s)) << daemon.Stderr();
  EXPECT_NE(daemon.Stderr().find("Enforcement SETUP_BLOCKED (enforcement_unavailable) — control plane stays up; Run "
                                 "loop will retry. detail=fake_backend\n"),
            std::string::npos)
      << daemon.Stderr();
  // No exit within two seconds means the process is still up.
  EXPECT_FALSE(daemon.Wait(2s).has_value()) << "the daemon should keep running";
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(10s), std::optional<int>(0));
}

TEST_F(DaemonProcess, SighupRescansTheConfigurationAndKeepsRunning) {
  NotifySocket notify(dir_ / "notify.sock");
  ASSERT_TRUE(notify.ok());
  test::ChildProcess daemon({kTestDaemon, "--config", conf_}, Env(dir_ / "notify.sock"));
  ASSERT_TRUE(notify.WaitFor("READY=1", 20s)) << daemon.Stderr();
  ASSERT_TRUE(daemon.WaitForStderr("Sentrion daemon running", 5s));
  // A second socket_path line is appended. The log shows the later line is read as the new value.
  test::WriteFile(conf_, test::ReadFile(conf_) + "socket_path=" + (dir_ / "moved.sock") + "\n");
  daemon.Signal(SIGHUP);
  ASSERT_TRUE(daemon.WaitForStderr("sighup: config reload scan complete", 10s)) << daemon.Stderr();
  EXPECT_NE(daemon.Stderr().find("sighup: socket_path changed " + (dir_ / "state/ostrik.sock") + " -> " +
                                 (dir_ / "moved.sock") + " — RESTART REQUIRED for this to take effect\n"),
            std::string::npos)
      << daemon.Stderr();
  // The old socket stays in use until a restart.
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() / "state/ostrik.sock"));
  EXPECT_TRUE(daemon.Running());
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(10s), std::optional<int>(0));
}

TEST_F(DaemonProcess, SecondInstanceExitsWithTheLockMessage) {
  NotifySocket notify(dir_ / "notify.sock");
  ASSERT_TRUE(notify.ok());
  test::ChildProcess first({kTestDaemon, "--config", conf_}, Env(dir_ / "notify.sock"));
  ASSERT_TRUE(notify.WaitFor("READY=1", 20s)) << first.Stderr();
  // Same config and lock path: the second start must exit with 1 while the first keeps running.
  const test::ProcessResult second = test::RunProcess({kTestDaemon, "--config", conf_}, Env(dir_ / "notify.sock"));
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("ostrikd: another instance holds " + (dir_ / "run/ostrikd.lock") + "; exiting\n"),
            std::string::npos)
      << second.err;
  EXPECT_TRUE(first.Running());
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(10s), std::optional<int>(0));
}

// The shipped binary with the development configuration, as `make run` starts it. Its lock path is
// fixed, so it runs in a private mount namespace with its own /run/ostrik.
TEST(ShippedDaemon, DevelopmentConfigurationRunsWithoutEnforcement) {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "needs root and unshare(1) for a private /run/ostrik";
  }
  test::TempDir dir;
  std::filesystem::create_directories(dir.Path() / "dev/state");
  const std::string daemon = std::string(OSTRIK_BINARY_DIR) + "/linux/daemon/ostrikd";
  const std::string conf = std::string(OSTRIK_SOURCE_DIR) + "/dev/ostrikd.conf";
  // A tmpfs over /run/ostrik inside the namespace keeps the fixed lock path off the host. Changing
  // into the temporary folder puts the relative dev/state paths there. exec makes the daemon
  // receive the signal directly.
  const std::string script = "mkdir -p /run/ostrik && mount -t tmpfs ostrik-test /run/ostrik && cd '" +
                             dir.Path().string() + "' && exec '" + daemon + "' --config '" + conf + "' --offline";
  NotifySocket notify(dir / "notify.sock");
  ASSERT_TRUE(notify.ok());
  test::ChildProcess child({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script},
                           {{"NOTIFY_SOCKET", dir / "notify.sock"}, {"WATCHDOG_USEC", std::nullopt}});
  // Without READY=1, a stderr naming unshare or mount means this host has no private mount
  // namespace, so the test is skipped; anything else fails it.
  if (!notify.WaitFor("READY=1", 20s)) {
    if (child.Stderr().find("unshare") != std::string::npos || child.Stderr().find("mount") != std::string::npos) {
      GTEST_SKIP() << "no private mount namespace here: " << child.Stderr();
    }
    FAIL() << child.Stderr();
  }
  // The development configuration names the eBPF objects relative to the checkout, so from this
  // folder they are missing; a build without them, or a kernel without the BPF LSM, blocks setup.
  const bool init_failed = child.WaitForStderr("Warning: backend init failed (rc=-1), enforcement disabled\n", 5s);
  // Either init failure or a blocked setup is accepted, since both leave the daemon running
  // without enforcement.
  EXPECT_TRUE(init_failed ||
              child.Stderr().find("Enforcement SETUP_BLOCKED (enforcement_unavailable)") != std::string::npos)
      << child.Stderr();
  EXPECT_TRUE(std::filesystem::exists(dir.Path() / "dev/state/ostrik.db"));
  EXPECT_TRUE(std::filesystem::exists(dir.Path() / "dev/state/ostrik.sock"));
  // Still running after 1.5 seconds, then SIGINT must give a clean exit.
  EXPECT_FALSE(child.Wait(1500ms).has_value()) << "the daemon should keep running";
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(10s), std::optional<int>(0)) << child.Stderr();
  EXPECT_NE(child.Stderr().find("Ostrik daemon exited cleanly\n"), std::string::npos);
}

}  // namespace
}  // namespace keelstone
