// The inventory, the posture and the local policy against test distributions that run the built
// daemon and control tool: the commands' JSON as the page receives it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ui/json/json.h"
#include "ui/tests/wsl_test_env.h"
#include "ui/wsl/wsl.h"
#include "ui/wsl_policy.h"

namespace keelstone::ui {
namespace {

using namespace std::chrono_literals;
using test::RunCapture;
using test::ShellQuote;
using test::WslMachine;

// The number becomes the zero-padded 12-digit last group, e.g. 7 gives
// {00000000-0000-0000-0000-000000000007}. Distinct numbers give distinct identifiers.
std::string Guid(int n) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "{00000000-0000-0000-0000-%012d}", n);
  return buffer;
}

class WslAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = WslMachine::DistroSupport();
    // Skips the whole fixture when test distributions cannot run here.
    if (!reason.empty()) GTEST_SKIP() << reason;
    machine_ = std::make_unique<WslMachine>();
  }
  void TearDown() override {
    // Resets the run hook and time scale so one test's settings never reach the next.
    unsetenv("OSTRIK_FAKE_WSL_ON_RUN");
    wsl::ScaleTimeLimitsForTesting(1.0);
    machine_.reset();
  }
  // Starts the distribution (any command does).
  void Start(const std::string& name) {
    int status = 0;
    machine_->Wsl("-d " + ShellQuote(name) + " -u root -e true", &status);
    ASSERT_EQ(status, 0) << name;
  }
  // Waits until the daemon in `name` answers its control tool.
  void AwaitDaemon(const std::string& name) {
    // Up to 600 tries 50 ms apart, about 30 s, of `ostrikctl status` inside the distribution.
    for (int i = 0; i < 600; ++i) {
      int status = -1;
      machine_->Wsl("-d " + ShellQuote(name) + " -u root -e /usr/bin/ostrikctl status >/dev/null 2>&1", &status);
      if (status == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the daemon in " << name << " never answered";
  }
  std::string Invoke(const std::string& name, const std::string& payload = "{}") {
    // The invoke tool prints one line, "resolve <json>" or "reject <json>", as the page would see
    // the command's outcome.
    return RunCapture(std::string(OSTRIK_UI_INVOKE) + " " + name + " " + ShellQuote(payload));
  }

  std::unique_ptr<WslMachine> machine_;
};

TEST_F(WslAgent, InventoryEndToEnd) {
  // Legacy is WSL1, Idle is never started and Bare has no agent. Agent's daemon runs; Halted has
  // the agent installed but not started at boot. docker-desktop is started yet missing from
  // `want`.
  machine_->Add("Legacy", "--guid '" + Guid(1) + "' --version 1");
  machine_->Add("Idle", "--guid '" + Guid(2) + "'");
  machine_->Add("Bare", "--guid '" + Guid(3) + "'");
  machine_->Add("Agent", "--guid '" + Guid(4) + "' --default");
  machine_->InstallAgent(Guid(4));
  machine_->Add("Halted", "--guid '" + Guid(5) + "'");
  machine_->InstallAgent(Guid(5), /*boot=*/false);
  machine_->Add("docker-desktop", "--guid '" + Guid(6) + "'");
  for (const char* name : {"Bare", "Agent", "Halted", "docker-desktop"}) Start(name);
  AwaitDaemon("Agent");

  const std::string want =
      "resolve ["
      "{\"name\":\"Legacy\",\"version\":1,\"running\":false,\"state\":\"unsupported\",\"reason\":\"WSL1 \u2014 no BPF_LSM kernel\"},"
      "{\"name\":\"Idle\",\"version\":2,\"running\":false,\"state\":\"stopped\",\"reason\":\"not running\"},"
      "{\"name\":\"Bare\",\"version\":2,\"running\":true,\"state\":\"unprotected\",\"reason\":\"Ostrik agent not installed\"},"
      "{\"name\":\"Agent\",\"version\":2,\"running\":true,\"state\":\"unprotected\",\"reason\":"
      "\"Ostrik installed but inactive: bpf_lsm_inactive: lockdown,capability,landlock,yama\"},"
      "{\"name\":\"Halted\",\"version\":2,\"running\":true,\"state\":\"unprotected\",\"reason\":"
      "\"Ostrik status check failed: exit Some(1)\"}"
      "]\n";
  EXPECT_EQ(Invoke("wsl_inventory"), want);
  // The inventory never starts a stopped distribution.
  EXPECT_EQ(machine_->Wsl("-l -q --running").find(std::string("I\0d\0l\0e", 7)), std::string::npos);

  // A failing running listing leaves the state column to decide.
  machine_->prefix().File("wsl/listing-running", "");
  // An empty running listing that exits -1 leaves the result unchanged.
  machine_->prefix().File("wsl/listing-running.exit", "-1");
  EXPECT_EQ(Invoke("wsl_inventory"), want);
  // A running listing that names a distribution makes it running whatever its state column says.
  std::string only_idle;
  // Builds a UTF-16LE listing by appending a NUL after each byte of "Idle\r\n".
  for (char c : std::string("Idle\r\n")) only_idle += std::string{c, '\0'};
  machine_->prefix().File("wsl/listing-running", only_idle);
  machine_->prefix().File("wsl/listing-running.exit", "0");
  const std::string idle_only = Invoke("wsl_inventory");
  EXPECT_NE(idle_only.find("{\"name\":\"Idle\",\"version\":2,\"running\":true,\"state\":\"unprotected\",\"reason\":"
                           "\"Ostrik agent not installed\"}"),
            std::string::npos)
      << idle_only;
  // Agent is absent from the running listing, so it now counts as stopped.
  EXPECT_NE(idle_only.find("{\"name\":\"Agent\",\"version\":2,\"running\":false,\"state\":\"stopped\""),
            std::string::npos)
      << idle_only;

  // Only the verbose listing can fail the whole call.
  machine_->prefix().File("wsl/listing-v", "");
  // A verbose listing that fails rejects the whole call with its exit status.
  machine_->prefix().File("wsl/listing-v.exit", "-1");
  EXPECT_EQ(Invoke("wsl_inventory"), "reject \"wsl -l -v: exit Some(-1)\"\n");
}

TEST_F(WslAgent, PostureAndLocalPolicy) {
  const std::string guid = Guid(7);
  machine_->Add("Agent", "--guid '" + guid + "' --default");
  machine_->InstallAgent(guid);
  Start("Agent");
  AwaitDaemon("Agent");

  auto posture = wsl_policy::get_posture(guid);
  ASSERT_TRUE(posture.ok) << posture.error;
  EXPECT_EQ(posture.value, R"({"configured_posture":"observing","effective_posture":"observing","break_glass":false})");
  auto policy = wsl_policy::get_local_policy(guid);
  ASSERT_TRUE(policy.ok) << policy.error;
  EXPECT_EQ(policy.value.rfind("{\"ok\":true,", 0), 0u) << policy.value;
  EXPECT_NE(policy.value.find(",\"version\":0}"), std::string::npos) << policy.value;

  // One write: the policy text, the version the caller expects to replace, and the invoke tool's
  // output line.
  struct Write {
    const char* policy;
    int64_t expected;
    std::string result;
  };
  // In order: the write expecting 0 applies version 1. The next write, still expecting 0,
  // conflicts with current version 1. An empty object resolves as a schema rejection, while an
  // array is a reject of the call itself.
  const Write writes[] = {
      {R"({"version":1})", 0,
       R"(resolve {"kind":"applied","version":1,"rejectedPatterns":[],"rejectedRuleIds":{"file_rules":[],"process_rules":[]}})"},
      {R"({"version":2})", 0, R"(resolve {"kind":"version_conflict","currentVersion":1})"},
      {"{}", 1, R"(resolve {"kind":"rejected","code":"E_RULE_INVALID","error":"policy body failed AppList schema parse"})"},
      {"[]", 1, R"(reject "policy_json must be a JSON object")"},
  };
  for (const Write& w : writes) {
    // The policy goes as a JSON string, not as an object.
    const std::string payload = "{\"guid\":" + json::Quote(guid) + ",\"policyJson\":" + json::Quote(w.policy) +
                                ",\"expectedVersion\":" + std::to_string(w.expected) + "}";
    EXPECT_EQ(Invoke("wsl_set_local_policy", payload), w.result + "\n") << w.policy;
  }
  policy = wsl_policy::get_local_policy(guid);
  EXPECT_NE(policy.value.find(",\"version\":1}"), std::string::npos) << policy.value;

  // A rename while the command runs: the result cannot be trusted.
  const std::string tool = std::string(OSTRIK_WSL_DISTRO);
  // The hook renames the distribution while the command runs, so the write's outcome is reported
  // as uncertain.
  setenv("OSTRIK_FAKE_WSL_ON_RUN", (ShellQuote(tool) + " rename " + ShellQuote(guid) + " Renamed").c_str(), 1);
  auto renamed_write = wsl_policy::set_local_policy(guid, R"({"version":2})", 1);
  EXPECT_EQ(renamed_write.error,
            "distro registration changed during the policy write; the write may have landed in the renamed or "
            "unregistered distro -- re-check its policy before retrying");
  // Renaming back during a posture read also fails.
  setenv("OSTRIK_FAKE_WSL_ON_RUN", (ShellQuote(tool) + " rename " + ShellQuote(guid) + " Agent").c_str(), 1);
  EXPECT_EQ(wsl_policy::get_posture(guid).error, "distro registration changed during the request");
  // With the hook gone and the name restored, the read succeeds again.
  unsetenv("OSTRIK_FAKE_WSL_ON_RUN");
  EXPECT_TRUE(wsl_policy::get_posture(guid).ok);

  // An identifier that no registration carries starts nothing.
  const std::string before = machine_->ArgvLog();
  EXPECT_EQ(Invoke("wsl_get_posture", "{\"guid\":" + json::Quote(Guid(8)) + "}"),
            "reject \"distro not found or unnameable\"\n");
  EXPECT_EQ(machine_->ArgvLog(), before);

  // The daemon stopped: the control tool's own message.
  int status = 0;
  // Kills the daemon, then waits up to 200 x 50 ms for the control tool's own error to appear.
  machine_->Wsl("-d Agent -u root -e /bin/sh -c 'kill $(pidof ostrikd)'", &status);
  for (int i = 0; i < 200; ++i) {
    auto stopped = wsl_policy::get_local_policy(guid);
    if (!stopped.ok && stopped.error.rfind("keelstone-ctl: ", 0) == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  auto stopped = wsl_policy::get_posture(guid);
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.error.rfind("keelstone-ctl: connect failed", 0), 0u) << stopped.error;
}

}  // namespace
}  // namespace keelstone::ui

namespace keelstone::ui {
namespace {

// A control tool that answers what the test scripts: reply number N of /etc/replies, chosen by
// /etc/replies/current, with its standard output, error and exit code.
constexpr const char* kScriptedCtl = R"(#!/bin/sh
n=$(cat /etc/replies/current)
cat >/dev/null
[ -f /etc/replies/$n.big ] && head -c 9000000 /dev/zero
[ -f /etc/replies/$n.out ] && cat /etc/replies/$n.out
[ -f /etc/replies/$n.err ] && cat /etc/replies/$n.err >&2
exit $(cat /etc/replies/$n.code)
)";

// One scripted reply: standard output, standard error and exit code. `big` makes the script first
// write 9,000,000 zero bytes.
struct Scripted {
  std::string out, err;
  int code;
  bool big = false;
};

class WslReplyShapes : public WslAgent {
 protected:
  // Each reply's files are named by its index. `current` starts at 0, and the distribution is
  // started once all replies are in place.
  void Script(const std::vector<Scripted>& replies) {
    guid_ = "{00000000-0000-0000-0000-0000000000AA}";
    machine_->Add("Scripted", "--guid '" + guid_ + "'");
    machine_->PutFile(guid_, "/usr/bin/ostrikctl", kScriptedCtl, 0755);
    for (size_t i = 0; i < replies.size(); ++i) {
      const std::string base = "/etc/replies/" + std::to_string(i);
      machine_->PutFile(guid_, base + ".out", replies[i].out);
      machine_->PutFile(guid_, base + ".err", replies[i].err);
      machine_->PutFile(guid_, base + ".code", std::to_string(replies[i].code));
      if (replies[i].big) machine_->PutFile(guid_, base + ".big", "");
    }
    machine_->PutFile(guid_, "/etc/replies/current", "0");
    Start("Scripted");
  }
  // Points the scripted tool at reply `n` for the next call.
  void Choose(size_t n) {
    int status = 0;
    machine_->Wsl("-d Scripted -u root -e /bin/sh -c 'echo " + std::to_string(n) + " > /etc/replies/current'", &status);
    ASSERT_EQ(status, 0);
  }
  std::string guid_;
};

TEST_F(WslReplyShapes, PostureAndPolicyReadsOfEveryShape) {
  const std::string deep(100'000, '[');
  struct Case {
    Scripted reply;
    bool posture;  // else get-local-policy
    std::string result;  // "ok " + value, or the error text ("..." ends a prefix)
  };
  // A non-object reply gives all-null fields, and extra or odd field values pass through. Text
  // that is not JSON, and 100,000 open brackets, are both invalid JSON. Error JSON on standard
  // error is reported by its error text. A 9 MB reply is too large. A policy read needs ok to be
  // the boolean true, and outer whitespace is dropped.
  const std::vector<Case> cases = {
      {{"[1]", "", 0}, true, R"(ok {"configured_posture":null,"effective_posture":null,"break_glass":null})"},
      {{R"({"configured_posture":"enforcing","effective_posture":{"a":1}})", "", 0}, true,
       R"(ok {"configured_posture":"enforcing","effective_posture":{"a":1},"break_glass":null})"},
      {{"not json", "", 0}, true, "invalid status response JSON: ..."},
      {{deep, "", 0}, true, "invalid status response JSON: ..."},
      {{"", R"({"ok":false,"error":"query_failed"})", 1}, true, "query_failed"},
      {{"", "", 0, true}, true, "response too large"},
      {{R"({"ok":false,"error":"x"})", "", 0}, false, "get-local-policy response missing ok:true"},
      {{R"({"ok":"true"})", "", 0}, false, "get-local-policy response missing ok:true"},
      {{R"( {"ok":true,"version":3} )", "", 0}, false, R"(ok {"ok":true,"version":3})"},
      {{"", "", 1}, false, ""},
  };
  std::vector<Scripted> replies;
  for (const Case& c : cases) replies.push_back(c.reply);
  Script(replies);
  for (size_t i = 0; i < cases.size(); ++i) {
    Choose(i);
    auto got = cases[i].posture ? wsl_policy::get_posture(guid_) : wsl_policy::get_local_policy(guid_);
    const std::string text = got.ok ? "ok " + got.value : got.error;
    test::ExpectOutcome(text, cases[i].result, "reply " + std::to_string(i));
  }
}

TEST_F(WslReplyShapes, WritesOfEveryShape) {
  struct Case {
    Scripted reply;
    std::string result;
  };
  // Each write resolves with a kind. A non-integer current_version falls back to spawn_failed with
  // the error text, while -4 still counts as a conflict. An invalid UTF-8 byte becomes U+FFFD in a
  // message that carries the whole standard error. A string version counts as missing.
  const std::vector<Case> cases = {
      {{"", R"({"ok":false,"code":"E_VERSION_CONFLICT","current_version":1.5,"error":"stale"})", 1},
       R"({"kind":"spawn_failed","message":"stale"})"},
      {{"", R"({"ok":false,"code":"E_VERSION_CONFLICT","current_version":-4})", 1},
       R"({"kind":"version_conflict","currentVersion":-4})"},
      {{"", "{\"ok\":false,\"code\":\"E_X\",\"error\":\"\xFF\"}", 1},
       "{\"kind\":\"spawn_failed\",\"message\":\"{\\\"ok\\\":false,\\\"code\\\":\\\"E_X\\\",\\\"error\\\":\\\"\xEF\xBF\xBD\\\"}\"}"},
      {{R"({"ok":true,"version":2})", "", 0, true}, R"({"kind":"spawn_failed","message":"response too large"})"},
      {{R"({"ok":true,"version":"2"})", "", 0}, R"({"kind":"spawn_failed","message":"set-local-policy response missing version"})"},
  };
  std::vector<Scripted> replies;
  for (const Case& c : cases) replies.push_back(c.reply);
  Script(replies);
  for (size_t i = 0; i < cases.size(); ++i) {
    Choose(i);
    auto got = wsl_policy::set_local_policy(guid_, R"({"version":1})", 0);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.value.serialize(), cases[i].result) << "reply " << i;
  }
}

// The time limits scale down together in a test build: a command held up past them is stopped.
TEST_F(WslReplyShapes, ScaledTimeLimits) {
  Script({{R"({"ok":true,"version":2})", "", 0}});
  // At 0.05 scale, the 5 s sleep the hook adds exceeds the limit: the read times out, and the
  // write resolves as spawn_failed.
  wsl::ScaleTimeLimitsForTesting(0.05);
  setenv("OSTRIK_FAKE_WSL_ON_RUN", "sleep 5", 1);
  EXPECT_EQ(wsl_policy::get_posture(guid_).error, "timed out");
  auto write = wsl_policy::set_local_policy(guid_, R"({"version":1})", 0);
  ASSERT_TRUE(write.ok) << write.error;
  EXPECT_EQ(write.value.serialize(), R"({"kind":"spawn_failed","message":"timed out"})");
  // has_kernel_arg also answers false under the same hook and scale.
  EXPECT_FALSE(wsl::has_kernel_arg("Scripted"));
}

}  // namespace
}  // namespace keelstone::ui
