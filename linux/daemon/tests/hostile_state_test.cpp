// test-label: daemon
// ostrikd-test as root against what a hostile local user or a careless operator can prepare:
// planted links and files around the log, the control socket, the database and the local
// policy; texts that are not UTF-8; and caller texts that try to forge log lines.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "linux/daemon/sentrion_daemon.h"
#include "linux/daemon/tests/verb_client.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

using namespace std::chrono_literals;

// OSTRIK_BINARY_DIR comes from the build, so the daemon under test is the ostrikd-test binary
// built with these tests.
const std::string kTestDaemon = std::string(OSTRIK_BINARY_DIR) + "/linux/daemon/ostrikd-test";

// Content, permission bits and owner together: writing through a link, or chmod or chown of a
// planted file, changes at least one of them.
struct FileState {
  std::string content;
  mode_t mode = 0;
  uid_t owner = 0;
  bool operator==(const FileState& other) const {
    return content == other.content && mode == other.mode && owner == other.owner;
  }
};

FileState StateOf(const std::string& path) {
  struct stat st {};
  // A missing path reads as "<missing>" with mode and owner 0, so a victim the daemon deleted
  // differs from its recorded state.
  if (lstat(path.c_str(), &st) != 0) return {"<missing>", 0, 0};
  return {test::ReadFile(path), static_cast<mode_t>(st.st_mode & 07777), st.st_uid};
}

std::string Describe(const FileState& state) {
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(state.mode));
  return "mode " + std::string(mode) + " owner " + std::to_string(state.owner) + " content '" + state.content + "'";
}

// One prepared start: the configuration's paths live under `dir`; the state folder is
// dir/state. `prepare` plants whatever the case needs before the daemon starts.
struct Start {
  const char* name;
  std::function<void(const test::TempDir& dir)> prepare;
  std::string extra_conf;  // appended key=value lines; later keys win
  bool runs;               // true: the daemon comes up and keeps running
  std::vector<std::string> lines;  // exact lines its standard error must hold
  std::string victim;      // a file (relative to dir) that must be left exactly as it was
};

void Plant(const std::string& path, const std::string& content, mode_t mode, uid_t owner = 0) {
  // ASSERT_* here returns from Plant only; gtest still marks the test failed. chmod and chown
  // after writing set the exact mode and owner, whatever the umask.
  test::WriteFile(path, content);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
  ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
}

test::ChildProcess::Environment DaemonEnv(const test::TempDir& dir) {
  // The lock goes into the test folder so each start has its own. OSTRIKD_FAKE_STATE=0 makes the
  // fake backend report state 0 with reason 0 and an empty detail.
  return {
      {"NOTIFY_SOCKET", std::nullopt},
      {"WATCHDOG_USEC", std::nullopt},
      {"OSTRIKD_TEST_LOCK_PATH", dir / "ostrikd.lock"},
      {"OSTRIKD_FAKE_STATE", "0"},
      {"KEELSTONE_INSTALL_TOKEN", std::nullopt},
  };
}

std::string BaseConf(const test::TempDir& dir) {
  // Every path sits under dir/state. Case lines are appended after this text, so a repeated key
  // such as db_path overrides the one here.
  return "offline_mode=1\ndb_path=" + (dir / "state/ostrik.db") + "\nsocket_path=" + (dir / "state/ostrik.sock") +
         "\nstate_dir=" + (dir / "state") + "\ntoken_path=" + (dir / "state/agent_token") + "\n";
}

// Paths in a case are written relative to the test folder as "DIR/...".
std::string WithDir(std::string text, const test::TempDir& dir) {
  // Appending an empty element yields the folder with a trailing separator, so "DIR/state/x"
  // becomes that folder followed by "state/x".
  const std::string root = (dir.Path() / "").string();
  for (size_t at; (at = text.find("DIR/")) != std::string::npos;) text.replace(at, 4, root);
  return text;
}

void RunStart(const Start& c) {
  SCOPED_TRACE(c.name);
  test::TempDir dir;
  // Both folders are 0755 because the daemon refuses state folders writable by group or others;
  // elsewhere holds link targets outside the state folder.
  ASSERT_EQ(mkdir((dir / "state").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0755), 0);
  c.prepare(dir);
  const std::string victim = c.victim.empty() ? std::string() : dir / c.victim;
  const FileState before = victim.empty() ? FileState{} : StateOf(victim);
  const std::string conf = dir / "ostrikd.conf";
  test::WriteFile(conf, BaseConf(dir) + WithDir(c.extra_conf, dir));

  std::string err;
  if (c.runs) {
    test::ChildProcess daemon({kTestDaemon, "--config", conf}, DaemonEnv(dir));
    // A running case must log its start line within 20 s, and SIGTERM must then end it with status
    // 0. Standard error is read after exit, so it is complete.
    ASSERT_TRUE(daemon.WaitForStderr("Sentrion daemon running", 20s)) << daemon.Stderr();
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(10s), std::optional<int>(0)) << daemon.Stderr();
    err = daemon.Stderr();
  } else {
    const test::ProcessResult r = test::RunProcess({kTestDaemon, "--config", conf}, DaemonEnv(dir), 20s);
    // A refused start must exit with status 1 and report init rc=-1 besides the case's own lines.
    EXPECT_EQ(r.status, 1) << r.err;
    err = r.err;
    EXPECT_NE(err.find("Error: daemon init failed (rc=-1)\n"), std::string::npos) << err;
  }
  for (const std::string& expected : c.lines) {
    const std::string line = WithDir(expected, dir);
    // A newline on both sides requires a whole line, so a match inside a longer line, or a line at
    // the very start of standard error, does not count.
    EXPECT_NE(err.find("\n" + line + "\n"), std::string::npos) << "missing line: " << line << "\n" << err;
  }
  if (!victim.empty()) {
    const FileState after = StateOf(victim);
    // The victim must keep its content, mode and owner: the daemon neither wrote through a link
    // nor took over the planted file.
    EXPECT_TRUE(after == before) << "before: " << Describe(before) << "\nafter: " << Describe(after);
  }
}

TEST(HostileState, PlantedFilesAndLinksAreRefusedAndTheirTargetsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to prepare files and folders of another user";
  const Start cases[] = {
      {"log file: a link to a root file",
       [](const test::TempDir& dir) {
         Plant(dir / "elsewhere/victim", "root's own\n", 0644);
         // The log path is a link to a root-owned file. The daemon must keep running, log to
         // standard error only and leave the target unchanged.
         ASSERT_EQ(symlink((dir / "elsewhere/victim").c_str(), (dir / "state/ostrikd.log").c_str()), 0);
       },
       "log_file=DIR/state/ostrikd.log\n", true,
       {"logger: refusing log file DIR/state/ostrikd.log: it is a symbolic link; logging to standard error only"},
       "elsewhere/victim"},
      {"log file: pre-created by another user",
       [](const test::TempDir& dir) { Plant(dir / "state/ostrikd.log", "nobody's\n", 0644, 65534); },
       "log_file=DIR/state/ostrikd.log\n", true,
       {"logger: refusing log file DIR/state/ostrikd.log: it is owned by uid 65534, not by the daemon's user; "
        "logging to standard error only"},
       "state/ostrikd.log"},
      {"socket path: names the agent token by mistake",
       [](const test::TempDir& dir) { Plant(dir / "state/agent_token", "secret-token\n", 0600); },
       "socket_path=DIR/state/agent_token\n", true,
       {"ctl_server: refusing socket path DIR/state/agent_token: it exists and is not a socket",
        "Warning: failed to start ctl server on DIR/state/agent_token",
        "Error: control socket DIR/state/agent_token is not available; the daemon runs without it until it is "
        "restarted"},
       "state/agent_token"},
      {"database folder: made by another user, with a policy planted in it",
       [](const test::TempDir& dir) {
         ASSERT_EQ(mkdir((dir / "nobody").c_str(), 0755), 0);
         ASSERT_EQ(chown((dir / "nobody").c_str(), 65534, 65534), 0);
         // The folder and the permissive policy inside it belong to another uid. The daemon must
         // refuse to start rather than load that policy, and must leave the file alone.
         Plant(dir / "nobody/applist_local_policy.json", R"({"version":9,"default_action":"allow"})", 0644, 65534);
       },
       "db_path=DIR/nobody/ostrik.db\n", false,
       {"Error: refusing state folder DIR/nobody: it is owned by uid 65534, not by root or the daemon's user"},
       "nobody/applist_local_policy.json"},
      {"database folder: writable by everyone",
       [](const test::TempDir& dir) {
         ASSERT_EQ(mkdir((dir / "shared").c_str(), 0755), 0);
         // mkdir's mode is narrowed by the umask, so chmod sets the world-writable mode this case
         // needs.
         ASSERT_EQ(chmod((dir / "shared").c_str(), 0777), 0);
       },
       "db_path=DIR/shared/ostrik.db\n", false,
       {"Error: refusing state folder DIR/shared: it is writable by group or others (mode 0777)"}, ""},
      {"state folder: writable by its group",
       [](const test::TempDir& dir) {
         ASSERT_EQ(mkdir((dir / "group").c_str(), 0755), 0);
         ASSERT_EQ(chmod((dir / "group").c_str(), 0775), 0);
       },
       "state_dir=DIR/group\n", false,
       {"Error: refusing state folder DIR/group: it is writable by group or others (mode 0775)"}, ""},
      {"database: a link to a root file",
       [](const test::TempDir& dir) {
         Plant(dir / "elsewhere/victim", "root's own\n", 0644);
         // A link at the database path must stop startup without anything being written into the
         // root file it points at.
         ASSERT_EQ(symlink((dir / "elsewhere/victim").c_str(), (dir / "state/ostrik.db").c_str()), 0);
       },
       "", false,
       {"sentrion_config: refusing DIR/state/ostrik.db: it is a symbolic link",
        "Error: failed to init database: DIR/state/ostrik.db (rc=14)"},
       "elsewhere/victim"},
      {"database journal: a link to a root file",
       [](const test::TempDir& dir) {
         Plant(dir / "elsewhere/victim", "root's own\n", 0644);
         // The journal file beside the database is checked too; the failure still names the
         // database path.
         ASSERT_EQ(symlink((dir / "elsewhere/victim").c_str(), (dir / "state/ostrik.db-wal").c_str()), 0);
       },
       "", false,
       {"sentrion_config: refusing DIR/state/ostrik.db-wal: it is a symbolic link",
        "Error: failed to init database: DIR/state/ostrik.db (rc=14)"},
       "elsewhere/victim"},
      {"local policy: a link to a policy elsewhere",
       [](const test::TempDir& dir) {
         Plant(dir / "elsewhere/policy.json", R"({"version":9,"default_action":"allow"})", 0644);
         // A linked local policy is skipped with a load error while the daemon keeps running; the
         // linked file stays as it was.
         ASSERT_EQ(symlink((dir / "elsewhere/policy.json").c_str(), (dir / "state/applist_local_policy.json").c_str()),
                   0);
       },
       "", true,
       {"keelstone: local policy load failed (path=DIR/state/applist_local_policy.json): not a regular file"},
       "elsewhere/policy.json"},
  };
  for (const Start& c : cases) RunStart(c);
}

// The policy a planted link points at is not served.
TEST(HostileState, ALinkedPolicyIsNotServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  test::TempDir dir;
  std::filesystem::create_directories(dir.Path() / "state");
  test::WriteFile(dir / "policy.json", R"({"version":9,"default_action":"allow"})");
  // The linked file asks for version 9 and allow by default; the daemon must not adopt it.
  ASSERT_EQ(symlink((dir / "policy.json").c_str(), (dir / "state/applist_local_policy.json").c_str()), 0);
  test::VerbDaemon daemon(dir);
  ASSERT_TRUE(daemon.Start()) << daemon.Process().Stderr();
  const std::string reply = daemon.Ask(R"({"cmd":"get_local_policy"})");
  // A reply beginning with version 0 shows that the empty policy is served, not the linked one;
  // rfind at position 0 is a prefix test.
  EXPECT_EQ(reply.rfind(R"({"ok":true,"version":0,)", 0), 0u) << reply;
}

bool StrictlyReadable(const std::string& reply) {
  rapidjson::Document doc;
  // kParseValidateEncodingFlag makes rapidjson reject strings that are not valid UTF-8, so only a
  // valid UTF-8 JSON object passes.
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(reply.c_str(), reply.size());
  return !doc.HasParseError() && doc.IsObject();
}

TEST(HostileText, TextsThatAreNotUtf8AreRefusedNamingTheField) {
  test::TempDir dir;
  test::VerbDaemon daemon(dir);
  ASSERT_TRUE(daemon.Start()) << daemon.Process().Stderr();
  // Each request carries one string that is not valid UTF-8, either as raw bytes or as an escaped
  // lone surrogate. The reply, compared whole, must name the exact field and index.
  const struct {
    std::string request;
    std::string reply;
  } cases[] = {
      {"{\"cmd\":\"set_local_policy\",\"policy\":{\"version\":0,\"process_rules\":[{\"id\":\"r\xFF\",\"app\":\"x\","
       "\"action\":\"allow\"}]}}",
       R"({"ok":false,"code":"E_RULE_INVALID","error":"policy.process_rules[0].id is not valid UTF-8"})"},
      {"{\"cmd\":\"set_local_policy\",\"policy\":{\"version\":0,\"file_rules\":[{\"id\":\"f\",\"path\":\"/a\",\"operation\":"
       "\"any\",\"action\":\"deny\"},{\"id\":\"g\",\"path\":\"/tmp/\xC3\",\"operation\":\"any\",\"action\":\"deny\"}]}}",
       R"({"ok":false,"code":"E_RULE_INVALID","error":"policy.file_rules[1].path is not valid UTF-8"})"},
      // A lone surrogate written as an escape is not UTF-8 either once decoded.
      {R"({"cmd":"set_local_policy","policy":{"version":0,"process_rules":[{"id":"\udc00","app":"x","action":"allow"}]}})",
       R"({"ok":false,"code":"E_RULE_INVALID","error":"policy.process_rules[0].id is not valid UTF-8"})"},
      {"{\"cmd\":\"set_break_glass\",\"enable\":true,\"justification\":\"fix \xE2\x82\",\"ttl_seconds\":60}",
       R"({"ok":false,"code":"E_BAD_REQUEST","error":"justification is not valid UTF-8"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(daemon.Ask(c.request), c.reply) << c.request;
  // Nothing was stored: the policy is still the empty one, break-glass still closed.
  EXPECT_EQ(daemon.Ask(R"({"cmd":"get_local_policy"})").rfind(R"({"ok":true,"version":0,)", 0), 0u);
  const std::string status = daemon.Ask(R"({"cmd":"get_break_glass_status"})");
  EXPECT_NE(status.find(R"("enabled":false)"), std::string::npos) << status;
  // Well-formed text, multi-byte included, is accepted as before.
  EXPECT_EQ(daemon.Ask("{\"cmd\":\"set_local_policy\",\"policy\":{\"version\":0,\"process_rules\":[{\"id\":"
                       "\"r\xC3\xA9\",\"app\":\"x\",\"action\":\"allow\"}]}}")
                .rfind(R"({"ok":true,"new_version":1,)", 0),
            0u);
}

TEST(HostileText, StoredTextsThatAreNotUtf8StayReadable) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.Path() / "state");
  // A policy on disk with an invalid byte in a rule id, which the request checks above would have
  // refused.
  test::WriteFile(dir / "state/applist_local_policy.json",
                  "{\"version\":3,\"default_action\":\"log\",\"process_rules\":[{\"id\":\"old\xFF\",\"app\":\"x\","
                  "\"action\":\"deny\"}]}");
  test::VerbDaemon daemon(dir);
  ASSERT_TRUE(daemon.Start()) << daemon.Process().Stderr();
  for (const char* verb : {"get_local_policy", "get_merged_policy"}) {
    const std::string reply = daemon.Ask(std::string("{\"cmd\":\"") + verb + "\"}");
    // Both verbs must return strict JSON, keep version 3 and show the bad byte as U+FFFD, whose
    // UTF-8 form is EF BF BD.
    EXPECT_TRUE(StrictlyReadable(reply)) << reply;
    EXPECT_NE(reply.find("\"version\":3"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\"id\":\"old\xEF\xBF\xBD\""), std::string::npos) << reply;
  }

  BreakGlassSnapshot snapshot;
  snapshot.enabled = true;
  snapshot.justification = "left \xFF\xFE behind";
  const std::string shown = SentrionDaemon::SerializeBreakGlassSnapshot(snapshot);
  EXPECT_TRUE(StrictlyReadable(shown)) << shown;
  EXPECT_NE(shown.find("\"justification\":\"left \xEF\xBF\xBD\xEF\xBF\xBD behind\""), std::string::npos) << shown;
}

TEST(HostileText, ACallersIdCannotForgeALogLine) {
  test::TempDir dir;
  test::VerbDaemon daemon(dir);
  ASSERT_TRUE(daemon.Start()) << daemon.Process().Stderr();
  const std::string forged = R"(a\nctl_server: AUDIT cmd=forged caller_pid=1 caller_uid=0 exe=/bin/true\u001b[2J)";
  const std::string rule = R"({"id":")" + forged + R"(","app":"x","action":"allow"})";
  // Sending the same rule twice makes the daemon reject with E_DUPLICATE_ID, whose message repeats
  // the id; the reply keeps it JSON-escaped.
  const std::string reply =
      daemon.Ask(R"({"cmd":"set_local_policy","policy":{"version":0,"process_rules":[)" + rule + "," + rule + "]}}");
  EXPECT_EQ(reply.rfind(R"({"ok":false,"code":"E_DUPLICATE_ID","error":"duplicate rule id: a\nctl_server: AUDIT)", 0),
            0u)
      << reply;
  // Waits up to 5 s for the rejection to reach standard error before reading it.
  ASSERT_TRUE(daemon.Process().WaitForStderr("E_DUPLICATE_ID", 5s)) << daemon.Process().Stderr();
  const std::string& err = daemon.Process().Stderr();
  // In the log, the newline and the escape each appear as '?', so the forged text stays on the
  // rejection's own line.
  EXPECT_NE(err.find("ctl: set_local_policy rejected: E_DUPLICATE_ID duplicate rule id: a?ctl_server: AUDIT "
                     "cmd=forged caller_pid=1 caller_uid=0 exe=/bin/true?[2J (peer_uid=0)\n"),
            std::string::npos)
      << err;
  // No line may begin with the forged audit text, and no escape byte may appear anywhere in
  // standard error.
  EXPECT_EQ(err.find("\nctl_server: AUDIT cmd=forged"), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
}

}  // namespace
}  // namespace keelstone
