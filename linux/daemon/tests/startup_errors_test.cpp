// test-label: daemon
// The daemon's command line and configuration errors, each run as a real ostrikd process.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "linux/daemon/daemon_lock.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

// Tests that set OSTRIKD_TEST_LOCK_PATH run the separate ostrikd-test binary; every other test
// runs the plain daemon.
const std::string kDaemon = std::string(OSTRIK_BINARY_DIR) + "/linux/daemon/ostrikd";
const std::string kTestDaemon = std::string(OSTRIK_BINARY_DIR) + "/linux/daemon/ostrikd-test";

// Builds the expected help text around the exact program path passed as argv[0], so it only
// matches when the test runs kDaemon by that same string. The error cases append it after their
// own first line.
std::string Usage(const std::string& program) {
  return "Usage: " + program +
         " --config <path> [--install-token <tok>] [--offline]\n"
         "\n"
         "Options:\n"
         "  --config PATH              Configuration file (required)\n"
         "  --install-token TOKEN      One-shot enrollment token (first run only).\n"
         "                             May also be supplied via KEELSTONE_INSTALL_TOKEN env.\n"
         "  --bootstrap-token TOKEN    Deprecated alias for --install-token.\n"
         "  --offline                  Run with no backend connection. Skips enrollment\n"
         "                             and sync; ctl/SQLite/enforcement still work. Useful\n"
         "                             for dev smoke without a server. Equivalent to\n"
         "                             setting offline_mode=1 in the config file.\n"
         "  --help, -h                 Show this help\n";
}

// Each variable is mapped to nullopt so that a value in the test runner's own environment cannot
// change an outcome. For example, a KEELSTONE_INSTALL_TOKEN set in the shell could otherwise stand
// in for --install-token.
const test::ChildProcess::Environment kCleanEnv = {
    {"KEELSTONE_INSTALL_TOKEN", std::nullopt},
    {"KEELSTONE_BOOTSTRAP_TOKEN", std::nullopt},
    {"NOTIFY_SOCKET", std::nullopt},
    {"WATCHDOG_USEC", std::nullopt},
};

// Help output goes entirely to stderr with exit status 0 and an empty stdout. Both spellings must
// produce the identical text.
TEST(StartupErrors, HelpTextByteForByte) {
  for (const char* flag : {"--help", "-h"}) {
    const test::ProcessResult r = test::RunProcess({kDaemon, flag}, kCleanEnv);
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, "") << flag;
    EXPECT_EQ(r.err, Usage(kDaemon)) << flag;
  }
}

TEST(StartupErrors, CommandLineAndConfigurationTable) {
  test::TempDir dir;
  const std::string missing = dir / "missing.conf";
  const std::string comments = dir / "comments.conf";
  // Holds only comment lines, a line with no '=', and a line whose key is empty. None of these
  // counts as a key=value pair, which is why the "no recognizable key=value lines" error is
  // expected.
  test::WriteFile(comments, "# nothing here\n   # nor here\nno equals sign\n=value without key\n");
  const std::string bad_edition = dir / "edition.conf";
  // offline_mode=1 keeps the file valid apart from the edition, so "Team" is the only reason
  // start-up fails.
  test::WriteFile(bad_edition, "edition=Team\noffline_mode=1\n");
  const std::string solo_online = dir / "solo.conf";
  // The matching case also passes --offline and still fails: an explicit offline_mode=0 for solo
  // is not overridden by the flag.
  test::WriteFile(solo_online, "edition=solo\noffline_mode=0\n");
  const std::string no_server = dir / "online.conf";
  // Neither offline_mode nor server_url is set, so start-up takes the online path and stops at the
  // server_url check.
  test::WriteFile(no_server, "db_path=" + (dir / "ostrik.db") + "\n");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string expected_err;
  } cases[] = {
      {"unknown option", {"--verbose"}, "Unknown option: --verbose\n" + Usage(kDaemon)},
      {"--config last", {"--offline", "--config"}, "Unknown option: --config\n" + Usage(kDaemon)},
      {"--install-token last", {"--config", comments, "--install-token"},
       "Unknown option: --install-token\n" + Usage(kDaemon)},
      {"no --config", {"--offline"}, "Error: --config is required\n" + Usage(kDaemon)},
      {"comment-only file", {"--config", comments},
       "Error: could not open or parse config file: " + comments + "\nError: could not parse config file: " +
           comments +
           "\n  File exists but contains no recognizable key=value lines.\n"
           "  Check syntax (one key=value per line; # for comments).\n"},
      {"bad edition", {"--config", bad_edition},
       "Error: unknown edition value: Team (expected: fleet, solo)\n"},
      {"solo with offline_mode=0, even with --offline", {"--config", solo_online, "--offline"},
       "Error: edition=solo requires offline_mode=true; explicit offline_mode=0 is a configuration error.\n"},
      {"online without server_url", {"--config", no_server},
       "Error: server_url is required in config\n"
       "Hint: pass --offline (or set offline_mode=1 in config) to run\n"
       "      without a backend for dev smoke.\n"},
  };
  // Each case runs as the daemon path followed by the case's arguments. It must exit with status 1
  // and the exact stderr text; stdout is not checked here.
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kDaemon};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const test::ProcessResult r = test::RunProcess(argv, kCleanEnv);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.expected_err) << c.name;
  }
}

TEST(StartupErrors, MissingFileNamesThePathAndTheMinimumKeys) {
  test::TempDir dir;
  const std::string missing = dir / "absent.conf";
  const test::ProcessResult r = test::RunProcess({kDaemon, "--config", missing}, kCleanEnv);
  EXPECT_EQ(r.status, 1);
  const std::string head = "Error: could not open or parse config file: " + missing +
                           "\nError: config file does not exist: " + missing + "\n";
  // ASSERT stops the test here if the two fixed lines differ, so the key checks below only run on
  // the right message.
  ASSERT_EQ(r.err.substr(0, head.size()), head);
  // The rest of the message may be worded freely; it only has to mention each of these minimum
  // keys and the service name somewhere.
  for (const char* key : {"edition=fleet", "server_url", "install_token", "db_path=/var/lib/ostrik/ostrik.db",
                          "ostrikd.service"}) {
    EXPECT_NE(r.err.find(key), std::string::npos) << key;
  }
}

TEST(StartupErrors, LockHeldByAnotherProcessExitsOne) {
  test::TempDir dir;
  const std::string conf = dir / "ostrikd.conf";
  // offline_mode=1 keeps the server_url check from ending start-up before the lock is tried.
  test::WriteFile(conf, "offline_mode=1\ndb_path=" + (dir / "ostrik.db") + "\nsocket_path=\n");
  // The run/ostrik folders do not exist yet; acquire_daemon_lock creates them, as the DaemonLock
  // test shows.
  const std::string lock = dir / "run/ostrik/ostrikd.lock";
  // The test process itself holds the lock, so the child must find it taken at the same path.
  const int fd = acquire_daemon_lock(lock);
  ASSERT_GE(fd, 0);
  test::ChildProcess::Environment env = kCleanEnv;
  env["OSTRIKD_TEST_LOCK_PATH"] = lock;
  const test::ProcessResult r = test::RunProcess({kTestDaemon, "--config", conf}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ostrikd: another instance holds " + lock + "; exiting\n"), std::string::npos) << r.err;
  // READY=1 must never appear, because start-up ends before readiness could be reported.
  EXPECT_EQ(r.err.find("READY=1"), std::string::npos);
  // The descriptor stays open until after the child has exited, which keeps the lock held for the
  // whole run.
  close(fd);
}

TEST(StartupErrors, UnwritableDatabaseExitsOneWithTheDatabaseLine) {
  test::TempDir dir;
  // A regular file where the database's folder should be: nobody, root included, can create it.
  test::WriteFile(dir / "blocker", "");
  const std::string db = dir / "blocker/ostrik.db";
  const std::string conf = dir / "ostrikd.conf";
  test::WriteFile(conf, "offline_mode=1\ndb_path=" + db + "\nsocket_path=\n");
  test::ChildProcess::Environment env = kCleanEnv;
  env["OSTRIKD_TEST_LOCK_PATH"] = dir / "ostrikd.lock";
  const test::ProcessResult r = test::RunProcess({kTestDaemon, "--config", conf}, env);
  EXPECT_EQ(r.status, 1);
  // The return code from the database layer varies, so only the text up to "(rc=" is matched.
  EXPECT_NE(r.err.find("Error: failed to init database: " + db + " (rc="), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: daemon init failed (rc=-1)\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("READY=1"), std::string::npos);
}

TEST(StartupErrors, OnlineWithoutTokenOrInstallTokenExitsOne) {
  test::TempDir dir;
  const std::string conf = dir / "ostrikd.conf";
  // The server is never contacted: the missing token ends start-up first.
  test::WriteFile(conf, "server_url=https://127.0.0.1:9\ndb_path=" + (dir / "ostrik.db") + "\ntoken_path=" +
                            (dir / "agent_token") + "\nsocket_path=\n");
  test::ChildProcess::Environment env = kCleanEnv;
  env["OSTRIKD_TEST_LOCK_PATH"] = dir / "ostrikd.lock";
  const test::ProcessResult r = test::RunProcess({kTestDaemon, "--config", conf}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: agent token missing and no --install-token provided\n"), std::string::npos) << r.err;
  // A missing token ends init with rc=-3, while the database failure above gives rc=-1.
  EXPECT_NE(r.err.find("Error: daemon init failed (rc=-3)\n"), std::string::npos) << r.err;
}

TEST(DaemonLock, SecondHolderIsRefusedAndFoldersAreCreated) {
  test::TempDir dir;
  const std::string lock = dir / "a/b/ostrikd.lock";
  const int first = acquire_daemon_lock(lock);
  ASSERT_GE(first, 0);
  // A second acquisition is refused even from the same process while the first descriptor is still
  // open.
  EXPECT_EQ(acquire_daemon_lock(lock), -1);
  // An empty path is refused with -1 instead of being turned into some default location.
  EXPECT_EQ(acquire_daemon_lock(""), -1);
  close(first);
  // Released with its descriptor: the next holder gets it.
  const int again = acquire_daemon_lock(lock);
  EXPECT_GE(again, 0);
  close(again);
}

}  // namespace
}  // namespace keelstone
