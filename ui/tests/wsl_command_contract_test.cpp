// The WSL commands as the page meets them: ostrik-ui-invoke runs each through the program's own
// command table, against the test wsl.exe, its registrations and mirror files in a machine
// prefix; a test that holds a pass of the engine runs a test distribution.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "compat/win32/sqlite_paths.h"
#include "ui/json/json.h"
#include "ui/tests/wsl_test_env.h"
#include "ui/wsl_events/sync_engine.h"

namespace keelstone::ui::sync_engine {
namespace {

using namespace std::chrono_literals;
using test::ExpectOutcome;
using test::RunCapture;
using test::ShellQuote;
using test::WslMachine;

std::string Guid(char lead, int n) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "{%c0000000-0000-0000-0000-%012d}", lead, n);
  return buffer;
}

class WslContract : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = std::make_unique<WslMachine>();
    keelstone::win32::UseWindowsPathsForSqlite();
    setenv("LOCALAPPDATA", "C:\\Users\\tester\\AppData\\Local", 1);
    // No distribution runs unless a test starts one: the running listing is empty.
    std::filesystem::create_directories(machine_->Path() + "/wsl");
    machine_->prefix().File("wsl/listing-running", "");
    machine_->prefix().File("wsl/listing-running.exit", "0");
  }
  void TearDown() override {
    unsetenv("OSTRIK_WIN32_FAIL");
    unsetenv("OSTRIK_FAKE_WSL_ON_RUN");
    unsetenv("LOCALAPPDATA");
    machine_.reset();
  }
  // The tool's whole output for one command; `payload` empty sends a bytes payload.
  std::string Run(const std::string& name, const std::string& payload, const std::string& flags = "") {
    const std::string args = payload.empty() ? " --bytes" : " " + ShellQuote(payload);
    return RunCapture(std::string(OSTRIK_UI_INVOKE) + " " + name + args + flags + " 2>&1");
  }
  // The command's answer: its resolve or reject line.
  static std::string Answer(const std::string& output) {
    size_t at = output.rfind("\nresolve ");
    if (at == std::string::npos) at = output.rfind("\nreject ");
    at = at == std::string::npos ? 0 : at + 1;
    if (output.compare(at, 8, "resolve ") != 0 && output.compare(at, 7, "reject ") != 0) return "no answer: " + output;
    std::string line = output.substr(at, output.find('\n', at) - at);
    return line;
  }
  std::string Invoke(const std::string& name, const std::string& payload, const std::string& flags = "") {
    return Answer(Run(name, payload, flags));
  }
  // A mirror of `events` events of generation G, last synced at `last`.
  void Mirror(const std::string& guid, int events, int64_t last) {
    auto store = open_store(guid);
    ASSERT_TRUE(store.ok()) << store.error;
    ASSERT_EQ(store.value->mark_current_generation("G"), "");
    std::vector<MirroredEvent> rows;
    for (int i = 1; i <= events; ++i) {
      char ts[32];
      std::snprintf(ts, sizeof ts, "2024-05-01T%02d:%02d:%02dZ", i / 3600, i / 60 % 60, i % 60);
      rows.push_back({"G", i, ts, "{\"id\":" + std::to_string(i) + "}"});
    }
    ASSERT_EQ(store.value->append_page("G", rows, events, last), "");
  }
  std::string Flag(const std::string& name) { return machine_->Path() + "/" + name; }
  bool AwaitFile(const std::string& path) {
    for (int i = 0; i < 1200; ++i) {
      if (std::filesystem::exists(path)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // A hook that stops the launcher until the test creates the file "go".
  std::string Hold() {
    return "touch " + ShellQuote(Flag("held")) + "; while [ ! -f " + ShellQuote(Flag("go")) +
           " ]; do sleep 0.05; done";
  }

  std::unique_ptr<WslMachine> machine_;
};

TEST_F(WslContract, SyncNowAnswersOnlyForARegisteredDistribution) {
  const std::string ubuntu = Guid('a', 1), utility = Guid('a', 2), gone = Guid('a', 3);
  machine_->Add("Ubuntu", "--guid '" + ubuntu + "'");
  machine_->Add("docker-desktop", "--guid '" + utility + "'");
  machine_->Add("Gone", "--guid '" + gone + "'");
  machine_->Tool("remove '" + gone + "'");  // unregistered since the page last looked
  std::string upper = ubuntu;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string prefix = "reject \"invalid args `guid` for command `wsl_sync_now`: ";
  struct Case {
    std::string payload;  // empty: a bytes payload
    std::string fail;     // OSTRIK_WIN32_FAIL of the tool
    std::string answer;
  };
  const Case cases[] = {
      {"{\"guid\":" + json::Quote(utility) + "}", "", "reject \"unknown distro\""},
      {"{\"guid\":" + json::Quote(gone) + "}", "", "reject \"unknown distro\""},
      {"{\"guid\":" + json::Quote(upper) + "}", "", "reject \"unknown distro\""},
      {"{\"guid\":\"\"}", "", "reject \"unknown distro\""},
      {"{}", "", prefix + "command wsl_sync_now missing required key guid\""},
      {"{\"guid\":7}", "", prefix + "invalid type: integer `7`, expected a string\""},
      {"", "", prefix + "command wsl_sync_now expected a value for key guid but the IPC call used a bytes payload\""},
      {"{\"guid\":" + json::Quote(ubuntu) + "}", "RegOpenKeyExW=5",
       "reject \"RegOpenKeyExW(Lxss) failed: WIN32_ERROR(5)\""},
      {"{\"guid\":" + json::Quote(ubuntu) + "}", "", "resolve {\"kind\":\"started\"}"},
  };
  for (const Case& c : cases) {
    if (c.fail.empty()) {
      unsetenv("OSTRIK_WIN32_FAIL");
    } else {
      setenv("OSTRIK_WIN32_FAIL", c.fail.c_str(), 1);
    }
    EXPECT_EQ(Invoke("wsl_sync_now", c.payload), c.answer) << c.payload << " " << c.fail;
  }
}

// A sync of the distribution is running (the engine's pass, held in the launcher): the page's
// request answers already_syncing and starts no second sync.
TEST_F(WslContract, SyncNowDuringTheEnginesPassIsAlreadySyncing) {
  const std::string reason = WslMachine::DistroSupport();
  if (!reason.empty()) GTEST_SKIP() << reason;
  const std::string guid = Guid('b', 1);
  machine_->Add("Held", "--guid '" + guid + "'");  // no agent: the probe finds none
  std::filesystem::remove(machine_->Path() + "/wsl/listing-running");
  std::filesystem::remove(machine_->Path() + "/wsl/listing-running.exit");
  int status = 0;
  machine_->Wsl("-d Held -u root -e true", &status);
  ASSERT_EQ(status, 0);
  const std::string probe = R"(["-d","Held","-u","root","-e","/bin/sh","-c",)";
  const std::string listing = R"(["-l","-q","--running"])";
  // The launcher's calls from line `from` on. A pass of the engine lists the running
  // distributions and then probes; a sync the command started would probe without a listing
  // before it. (A probe held past its 8 s limit ends, and the next pass probes again.)
  auto lines_from = [&](size_t from) {
    std::istringstream in(machine_->ArgvLog());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(from, lines.size())), lines.end());
  };
  setenv("OSTRIK_FAKE_WSL_ON_RUN", Hold().c_str(), 1);
  // The command comes T ms after the engine started; a slow machine gets a longer T when the
  // engine had not reached the distribution yet.
  std::string answer;
  for (int delay_ms : {3000, 15000, 45000}) {
    std::filesystem::remove(Flag("held"));
    std::filesystem::remove(Flag("go"));
    const size_t before = lines_from(0).size();
    auto running = std::async(std::launch::async, [&] {
      return Run("wsl_sync_now", "{\"guid\":" + json::Quote(guid) + "}",
                 " --with-sync-engine --delay-ms " + std::to_string(delay_ms) + " --keep-ms 2000");
    });
    const bool held = AwaitFile(Flag("held"));
    const std::string output = running.get();
    answer = Answer(output);
    const std::vector<std::string> calls = lines_from(before);
    std::ofstream(Flag("go")).close();
    ASSERT_TRUE(held) << output;
    if (answer == "resolve {\"kind\":\"already_syncing\"}") {
      for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].rfind(probe, 0) != 0) continue;
        EXPECT_TRUE(i > 0 && calls[i - 1] == listing) << "a probe of no pass: " << machine_->ArgvLog();
      }
      break;
    }
  }
  EXPECT_EQ(answer, "resolve {\"kind\":\"already_syncing\"}");
}

TEST_F(WslContract, GetWslEventsLimitPerDistro) {
  const std::string guid = Guid('c', 1);
  machine_->Add("Keep", "--guid '" + guid + "'");
  Mirror(guid, 600, 77);
  const std::string prefix = "reject \"invalid args `limitPerDistro` for command `get_wsl_events`: ";
  struct Case {
    std::string payload;
    int events;  // -1: refused
    std::string refusal;
  };
  const Case cases[] = {
      {"{}", 500, ""},
      {"{\"limitPerDistro\":null}", 500, ""},
      {"{\"limitPerDistro\":0}", 0, ""},
      {"{\"limitPerDistro\":7}", 7, ""},
      {"{\"limitPerDistro\":4294967295}", 600, ""},
      {"{\"limitPerDistro\":-1}", -1, prefix + "invalid value: integer `-1`, expected u32\""},
      {"{\"limitPerDistro\":1.5}", -1, prefix + "invalid type: floating point `1.5`, expected u32\""},
      {"{\"limitPerDistro\":4294967296}", -1, prefix + "invalid value: integer `4294967296`, expected u32\""},
      {"{\"limitPerDistro\":\"5\"}", -1, prefix + "invalid type: string \\\"5\\\", expected u32\""},
      {"", -1, prefix + "command get_wsl_events expected a value for key limitPerDistro but the IPC call used a bytes payload\""},
  };
  for (const Case& c : cases) {
    const std::string answer = Invoke("get_wsl_events", c.payload);
    if (c.events < 0) {
      EXPECT_EQ(answer, c.refusal) << c.payload;
      continue;
    }
    ASSERT_EQ(answer.rfind("resolve ", 0), 0u) << c.payload << ": " << answer;
    rapidjson::Document doc;
    std::string why;
    ASSERT_TRUE(json::Parse(answer.substr(8), &doc, &why)) << why;
    ASSERT_TRUE(doc.IsArray() && doc.Size() == 1u) << answer.substr(0, 300);
    EXPECT_EQ(std::string(doc[0]["name"].GetString()), "Keep");
    EXPECT_EQ(doc[0]["events"].Size(), static_cast<unsigned>(c.events)) << c.payload;
    if (c.events > 0) {
      EXPECT_EQ(doc[0]["events"][0]["id"].GetInt64(), 600) << c.payload;
    }
  }
}

TEST_F(WslContract, SetLocalPolicyTakesWholeSigned64BitVersionsOnly) {
  const std::string prefix = "reject \"invalid args `expectedVersion` for command `wsl_set_local_policy`: ";
  // A GUID no registration carries: accepted arguments reach the body, which finds no distribution.
  const std::string unknown = "reject \"distro not found or unnameable\"";
  struct Case {
    std::string version;
    std::string answer;
  };
  const Case cases[] = {
      {"7", unknown},
      {"7.0", prefix + "invalid type: floating point `7.0`, expected i64\""},
      {"-9223372036854775808", unknown},
      {"9223372036854775807", unknown},
      {"9223372036854775808", prefix + "invalid value: integer `9223372036854775808`, expected i64\""},
      {"\"7\"", prefix + "invalid type: string \\\"7\\\", expected i64\""},
  };
  for (const Case& c : cases) {
    const std::string payload = "{\"guid\":" + json::Quote(Guid('d', 1)) + ",\"policyJson\":\"{}\",\"expectedVersion\":" +
                                c.version + "}";
    EXPECT_EQ(Invoke("wsl_set_local_policy", payload), c.answer) << c.version;
  }
}

// Nothing known: []. With the engine's first pass done: every status, by guid bytes (upper-case
// letters before lower-case ones), whatever the names.
TEST_F(WslContract, SyncStatusIsEmptyThenSortedByGuidBytes) {
  EXPECT_EQ(Invoke("wsl_sync_status", "{}"), "resolve []");
  const std::string alpha = Guid('b', 1), beta = Guid('B', 2), gamma = Guid('a', 3);
  machine_->Add("Alpha", "--guid '" + alpha + "'");
  machine_->Add("Beta", "--guid '" + beta + "'");
  machine_->Add("Gamma", "--guid '" + gamma + "'");
  Mirror(alpha, 1, 11);
  Mirror(beta, 1, 22);
  Mirror(gamma, 1, 33);
  auto stopped = [](const std::string& guid, const std::string& name, int last) {
    return "{\"guid\":\"" + guid + "\",\"name\":\"" + name + "\",\"state\":\"stopped\",\"lastSynced\":" +
           std::to_string(last) + ",\"error\":null,\"skew\":false}";
  };
  const std::string want =
      "resolve [" + stopped(beta, "Beta", 22) + "," + stopped(gamma, "Gamma", 33) + "," + stopped(alpha, "Alpha", 11) + "]";
  std::string answer;
  for (int delay_ms : {2000, 10000, 30000}) {
    answer = Invoke("wsl_sync_status", "{}", " --with-sync-engine --delay-ms " + std::to_string(delay_ms));
    if (answer == want) break;
  }
  EXPECT_EQ(answer, want);
}

// The command answers once wsl.exe --shutdown has ended, not before; a failed run is the
// command's failure.
TEST_F(WslContract, RestartShutdownAnswersAfterTheRunEnds) {
  setenv("OSTRIK_FAKE_WSL_ON_SHUTDOWN", Hold().c_str(), 1);
  auto running = std::async(std::launch::async, [&] { return Run("wsl_restart_shutdown", "{}"); });
  ASSERT_TRUE(AwaitFile(Flag("held")));
  EXPECT_EQ(running.wait_for(500ms), std::future_status::timeout);
  std::ofstream(Flag("go")).close();
  EXPECT_EQ(Answer(running.get()), "resolve null");

  setenv("OSTRIK_FAKE_WSL_ON_SHUTDOWN", "exit 3", 1);
  ExpectOutcome(Invoke("wsl_restart_shutdown", "{}"), "reject \"wsl --shutdown failed: exit Some(...", "failed run");
  unsetenv("OSTRIK_FAKE_WSL_ON_SHUTDOWN");
  EXPECT_EQ(Invoke("wsl_restart_shutdown", "{}"), "resolve null");
}

}  // namespace
}  // namespace keelstone::ui::sync_engine
