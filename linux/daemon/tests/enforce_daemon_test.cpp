// test-label: daemon
// The enforce socket of a running ostrikd with the organisation's rules from its cached policy:
// answers to a real client process in each working mode and during break-glass, the events of
// non-allow answers, whose executable decides, who may connect, and the rule texts the daemon
// reports after a document it refused.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/sentrion_config.h"
#include "linux/daemon/tests/verb_client.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

using namespace std::chrono_literals;

const std::string kAsk = std::string(OSTRIK_BINARY_DIR) + "/linux/daemon/enforce-ask";

class EnforceDaemon : public testing::Test {
 protected:
  // The daemon's cached organisation policy, as a daemon that synced before would have left it.
  void Seed(const std::string& process_acl, const std::string& file_acl, const std::string& agent_settings) {
    std::filesystem::create_directories(dir_.Path() / "state");
    SentrionConfig store;
    ASSERT_EQ(store.Init(daemon_.DbPath()), 0);
    ASSERT_EQ(store.SaveCachedPolicy(process_acl.c_str(), file_acl.c_str(), agent_settings.c_str(), nullptr, 2), 0);
    store.Close();
  }
  void Start() {
    test::VerbDaemon::Options options;
    options.extra_conf = "enforce_socket_path=" + EnforcePath() + "\n";
    ASSERT_TRUE(daemon_.Start(options));
    ASSERT_TRUE(daemon_.Process().WaitForStderr("Enforce server started on " + EnforcePath() + "\n", 10s))
        << daemon_.Process().Stderr();
  }
  std::string EnforcePath() const { return dir_ / "run/enforce.sock"; }

  // One question from a client process of its own; what it printed.
  std::string Ask(int op, int access, const std::string& exe, const std::string& target,
                  const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    for (const std::string& arg :
         {kAsk, EnforcePath(), std::to_string(op), std::to_string(access), exe, target}) {
      argv.push_back(arg);
    }
    return test::RunProcess(argv, {}, 20s).out;
  }

  // The events of the enforce socket (other rows, such as break-glass audits, left out), once
  // at least `expected` of them are stored or after five seconds.
  std::vector<std::string> EnforceRows(size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      std::vector<std::string> rows;
      for (const std::string& row : test::EventRows(daemon_.DbPath())) {
        if (row.rfind("process_", 0) == 0 || row.rfind("file_", 0) == 0) rows.push_back(row);
      }
      if (rows.size() >= expected || std::chrono::steady_clock::now() >= deadline) return rows;
      std::this_thread::sleep_for(20ms);
    }
  }

  static std::string ProcessRules() {
    // The asking program may run only ls; a rule for bash would refuse ls.
    return R"({"rules":[{"id":70000,"parent":{"path":")" + kAsk +
           R"("},"allowed_children":[{"path":"/usr/bin/ls"}]},)"
           R"({"id":5,"parent":{"path":"/usr/bin/bash"},"allowed_children":[]}]})";
  }

  test::TempDir dir_;
  test::VerbDaemon daemon_{dir_};
};

TEST_F(EnforceDaemon, WorkingModeOneRefusesAndRecordsOnceAfterTheReply) {
  const std::string file_rules =
      R"({"default_action":"log","rules":[{"id":31,"process":{"path":")" + kAsk +
      R"("},"allowed_paths":[{"path":"/tmp/ok*","access":"rw"}],"denied_paths":[{"path":"/etc/shadow*","access":"r"}]}]})";
  Seed(ProcessRules(), file_rules, R"({"working_mode":1})");
  std::filesystem::create_directories(dir_.Path() / "run");
  Start();

  const struct {
    int op;
    int access;
    std::string exe;
    std::string target;
    std::string answer;
  } cases[] = {
      {1, 0, kAsk, "/usr/bin/id", "decision=1 matched=1 rule_id=4464\n"},
      {1, 0, kAsk, "/usr/bin/ls", "decision=0 matched=1 rule_id=4464\n"},
      // The client's own executable decides, not the path it sends.
      {1, 0, "/usr/bin/bash", "/usr/bin/ls", "decision=0 matched=1 rule_id=4464\n"},
      {2, 3, kAsk, "/etc/shadow", "decision=1 matched=1 rule_id=31\n"},  // read-write hits the read deny
      {2, 3, kAsk, "/tmp/ok-file", "decision=0 matched=1 rule_id=31\n"},
      {2, 0, kAsk, "/var/other", "decision=2 matched=1 rule_id=31\n"},  // the rule set's default: log
  };
  for (const auto& c : cases) EXPECT_EQ(Ask(c.op, c.access, c.exe, c.target), c.answer) << c.target;

  const std::vector<std::string> rows = EnforceRows(3);
  EXPECT_EQ(rows, (std::vector<std::string>{"process_denied|org_deny|denied|/usr/bin/id|0",
                                            "file_denied|org_deny|denied|/etc/shadow|0",
                                            "file_logged|org_default|logged|/var/other|0"}));
  const test::ProcessResult last = daemon_.Ctl({"get-events", "--limit", "1", "--event-type", "process_denied"});
  EXPECT_EQ(last.status, 0);
  EXPECT_NE(last.out.find(R"("event_type":"process_denied")"), std::string::npos) << last.out;
  EXPECT_NE(last.out.find(R"("source":"org_deny")"), std::string::npos) << last.out;
  EXPECT_NE(last.out.find(R"("parent_path":")" + kAsk + "\""), std::string::npos) << last.out;
  EXPECT_NE(last.out.find(R"("rule_id":4464)"), std::string::npos) << last.out;

  // The socket is root's alone: with every folder on the way open to all, its own mode keeps
  // other users out.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to ask as another user";
  std::filesystem::permissions(dir_.Path(), std::filesystem::perms(0755));
  std::filesystem::permissions(dir_.Path() / "run", std::filesystem::perms(0755));
  EXPECT_EQ(Ask(1, 0, kAsk, "/usr/bin/id", {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"}),
            "connect: Permission denied\n");
}

TEST_F(EnforceDaemon, WorkingModeZeroOnlyLogs) {
  Seed(ProcessRules(), "", R"({"working_mode":0})");
  std::filesystem::create_directories(dir_.Path() / "run");
  Start();
  EXPECT_EQ(Ask(1, 0, kAsk, "/usr/bin/id"), "decision=2 matched=1 rule_id=4464\n");
  EXPECT_EQ(EnforceRows(1), (std::vector<std::string>{"process_logged|org_default|logged|/usr/bin/id|0"}));
  // No file rules: every open is allowed and unmatched.
  EXPECT_EQ(Ask(2, 1, kAsk, "/etc/shadow"), "decision=0 matched=0 rule_id=0\n");
}

TEST_F(EnforceDaemon, BreakGlassTurnsARefusalIntoALog) {
  Seed(ProcessRules(), "", R"({"working_mode":1})");
  std::filesystem::create_directories(dir_.Path() / "run");
  Start();
  EXPECT_EQ(Ask(1, 0, kAsk, "/usr/bin/id"), "decision=1 matched=1 rule_id=4464\n");
  const std::string opened =
      daemon_.Ask(R"({"cmd":"set_break_glass","enable":true,"justification":"incident","ttl_seconds":600})");
  ASSERT_NE(opened.find(R"("ok":true)"), std::string::npos) << opened;
  EXPECT_EQ(Ask(1, 0, kAsk, "/usr/bin/id"), "decision=2 matched=1 rule_id=4464\n");
  EXPECT_EQ(EnforceRows(2), (std::vector<std::string>{"process_denied|org_deny|denied|/usr/bin/id|0",
                                                      "process_logged|org_default|logged|/usr/bin/id|0"}));
}

TEST_F(EnforceDaemon, ARefusedDocumentIsNeitherReportedNorUsed) {
  // The process document is refused at start; the file document is taken, less one rule.
  const std::string file_rules =
      R"({"rules":[{"id":8,"process":{"path":"*"},"denied_paths":[{"path":"/etc/*","access":"w"}]},)"
      R"({"id":9,"process":{"path":"*"},"allowed_paths":[{"path":"/x","access":"r,write"}]}]})";
  Seed(R"({"rules":[{"id":1,"parent":{"path":""},"allowed_children":[]}]})", file_rules, R"({"working_mode":1})");
  std::filesystem::create_directories(dir_.Path() / "run");
  Start();
  EXPECT_NE(daemon_.Process().Stderr().find("Error: process_acl: rule 1 invalid parent path pattern, rejecting\n"
                                            "Warning: failed to load process_acl policy\n"),
            std::string::npos)
      << daemon_.Process().Stderr();
  const test::ProcessResult org = daemon_.Ctl({"get-org-policy"});
  EXPECT_EQ(org.out, R"({"agent_settings":{"working_mode":1},"file_acl":)" + file_rules + "}\n");
  EXPECT_EQ(Ask(1, 0, kAsk, "/usr/bin/id"), "decision=0 matched=0 rule_id=0\n");
  EXPECT_EQ(Ask(2, 2, kAsk, "/etc/hosts"), "decision=1 matched=1 rule_id=8\n");
  // The entry with a word this agent does not know was dropped, and the status says so.
  const std::string status = daemon_.Ask(R"({"cmd":"status"})");
  EXPECT_NE(status.find(R"("policy_load_dropped_entries":1,"policy_load_dropped_rules":1,)"), std::string::npos)
      << status;
}

TEST_F(EnforceDaemon, WithoutTheSettingThereIsNoSocket) {
  ASSERT_TRUE(daemon_.Start());
  EXPECT_EQ(daemon_.Process().Stderr().find("Enforce server"), std::string::npos);
  EXPECT_EQ(Ask(1, 0, kAsk, "/usr/bin/id"), "connect: No such file or directory\n");
}

}  // namespace
}  // namespace keelstone
