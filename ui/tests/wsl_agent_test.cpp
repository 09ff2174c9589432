// The inventory, the posture and the local policy against test distributions that run the built
// daemon and control tool: the commands' JSON as the page receives it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ui/json/json.h"
#include "ui/tests/wsl_test_env.h"
#include "ui/wsl_policy.h"

namespace keelstone::ui {
namespace {

using namespace std::chrono_literals;
using test::RunCapture;
using test::ShellQuote;
using test::WslMachine;

std::string Guid(int n) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "{00000000-0000-0000-0000-%012d}", n);
  return buffer;
}

class WslAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = WslMachine::DistroSupport();
    if (!reason.empty()) GTEST_SKIP() << reason;
    machine_ = std::make_unique<WslMachine>();
  }
  void TearDown() override {
    unsetenv("OSTRIK_FAKE_WSL_ON_RUN");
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
    for (int i = 0; i < 600; ++i) {
      int status = -1;
      machine_->Wsl("-d " + ShellQuote(name) + " -u root -e /usr/bin/ostrikctl status >/dev/null 2>&1", &status);
      if (status == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the daemon in " << name << " never answered";
  }
  std::string Invoke(const std::string& name, const std::string& payload = "{}") {
    return RunCapture(std::string(OSTRIK_UI_INVOKE) + " " + name + " " + ShellQuote(payload));
  }

  std::unique_ptr<WslMachine> machine_;
};

TEST_F(WslAgent, InventoryEndToEnd) {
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
  machine_->prefix().File("wsl/listing-running.exit", "-1");
  EXPECT_EQ(Invoke("wsl_inventory"), want);
  // A running listing that names a distribution makes it running whatever its state column says.
  std::string only_idle;
  for (char c : std::string("Idle\r\n")) only_idle += std::string{c, '\0'};
  machine_->prefix().File("wsl/listing-running", only_idle);
  machine_->prefix().File("wsl/listing-running.exit", "0");
  const std::string idle_only = Invoke("wsl_inventory");
  EXPECT_NE(idle_only.find("{\"name\":\"Idle\",\"version\":2,\"running\":true,\"state\":\"unprotected\",\"reason\":"
                           "\"Ostrik agent not installed\"}"),
            std::string::npos)
      << idle_only;
  EXPECT_NE(idle_only.find("{\"name\":\"Agent\",\"version\":2,\"running\":false,\"state\":\"stopped\""),
            std::string::npos)
      << idle_only;

  // Only the verbose listing can fail the whole call.
  machine_->prefix().File("wsl/listing-v", "");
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

  struct Write {
    const char* policy;
    int64_t expected;
    std::string result;
  };
  const Write writes[] = {
      {R"({"version":1})", 0,
       R"(resolve {"kind":"applied","version":1,"rejectedPatterns":[],"rejectedRuleIds":{"file_rules":[],"process_rules":[]}})"},
      {R"({"version":2})", 0, R"(resolve {"kind":"version_conflict","currentVersion":1})"},
      {"{}", 1, R"(resolve {"kind":"rejected","code":"E_RULE_INVALID","error":"policy body failed AppList schema parse"})"},
      {"[]", 1, R"(reject "policy_json must be a JSON object")"},
  };
  for (const Write& w : writes) {
    const std::string payload = "{\"guid\":" + json::Quote(guid) + ",\"policyJson\":" + json::Quote(w.policy) +
                                ",\"expectedVersion\":" + std::to_string(w.expected) + "}";
    EXPECT_EQ(Invoke("wsl_set_local_policy", payload), w.result + "\n") << w.policy;
  }
  policy = wsl_policy::get_local_policy(guid);
  EXPECT_NE(policy.value.find(",\"version\":1}"), std::string::npos) << policy.value;

  // A rename while the command runs: the result cannot be trusted.
  const std::string tool = std::string(OSTRIK_WSL_DISTRO);
  setenv("OSTRIK_FAKE_WSL_ON_RUN", (ShellQuote(tool) + " rename " + ShellQuote(guid) + " Renamed").c_str(), 1);
  auto renamed_write = wsl_policy::set_local_policy(guid, R"({"version":2})", 1);
  EXPECT_EQ(renamed_write.error,
            "distro registration changed during the policy write; the write may have landed in the renamed or "
            "unregistered distro -- re-check its policy before retrying");
  setenv("OSTRIK_FAKE_WSL_ON_RUN", (ShellQuote(tool) + " rename " + ShellQuote(guid) + " Agent").c_str(), 1);
  EXPECT_EQ(wsl_policy::get_posture(guid).error, "distro registration changed during the request");
  unsetenv("OSTRIK_FAKE_WSL_ON_RUN");
  EXPECT_TRUE(wsl_policy::get_posture(guid).ok);

  // An identifier that no registration carries starts nothing.
  const std::string before = machine_->ArgvLog();
  EXPECT_EQ(Invoke("wsl_get_posture", "{\"guid\":" + json::Quote(Guid(8)) + "}"),
            "reject \"distro not found or unnameable\"\n");
  EXPECT_EQ(machine_->ArgvLog(), before);

  // The daemon stopped: the control tool's own message.
  int status = 0;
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
