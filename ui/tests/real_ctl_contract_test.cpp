// test-label: ui e2e serial
// The state-changing and rule-library commands as the page receives them, run through the real
// command table (ostrik-ui-invoke) with the real control tool at the installer's location,
// elevated through the stand-in prompt, against ostriksvc --console on the same machine: stopped,
// running without drivers, and running with the three real drivers in a kernel host. The tool's
// stand-in serves only the exit codes the real tool cannot give. After every run the transient
// folder holds no policy file.
#include <gtest/gtest.h>

#include <windows.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ui/json/json.h"
#include "ui/tests/ui_test_env.h"

namespace keelstone::ui {
namespace {

namespace fs = std::filesystem;
using keelstone::win32::test::ChildProcess;
using namespace keelstone::ui::test;

constexpr char kLocalAppData[] = "C:\\Users\\tester\\AppData\\Local";
constexpr char kToolPath[] = "C:\\Program Files\\Ostrik\\ostrikctl.exe";
constexpr char kToolFolder[] = "C:\\Program Files\\Ostrik";
constexpr char kId[] = "0123456789abcdef";

std::vector<std::string> FileLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Failed(int code) { return "resolve {\"kind\":\"failed\",\"exit_code\":" + std::to_string(code) + "}"; }
std::string Rejected(int code) { return "resolve {\"kind\":\"rejected\",\"exit_code\":" + std::to_string(code) + "}"; }
const std::string kApplied = "resolve {\"kind\":\"applied\"}";
const std::string kCancelled = "resolve {\"kind\":\"cancelled\"}";
std::string Elevation(const std::string& message) {
  return "reject {\"kind\":\"elevation\",\"message\":" + json::Quote(message) + "}";
}

class RealCtl : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = prefix_.Path();
    fs::create_directories(root_ / "c/Users/tester/AppData/Local/Ostrik");
    fs::create_directories(root_ / "c/Program Files/Ostrik");
    UseTool(OSTRIKCTL);
    // As the installer records it.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brantlow\\Ostrik", 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::wstring location = L"C:\\Program Files\\Ostrik";
    ASSERT_EQ(RegSetValueExW(key, L"InstallLocation", 0, REG_SZ, reinterpret_cast<const BYTE*>(location.c_str()),
                             static_cast<DWORD>((location.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  void TearDown() override {
    StopService();
    if (host_) {
      host_->Signal(SIGTERM);
      if (host_->Wait(20000) == -1) {
        host_->Signal(SIGKILL);
        host_->Wait(20000);
      }
    }
  }

  void UseTool(const std::string& program) {
    const fs::path place = root_ / "c/Program Files/Ostrik/ostrikctl.exe";
    fs::remove(place);
    fs::copy_file(program, place);
  }

  // Runs one command through the dispatcher as the page would: "resolve JSON" or "reject JSON".
  // The tool's own output, which shares the stream, is left out.
  std::string Invoke(const std::string& name, const std::string& args) {
    ChildProcess tool({OSTRIK_UI_INVOKE, name, args},
                      {"OSTRIK_WIN_ROOT=" + prefix_.Path(), std::string("LOCALAPPDATA=") + kLocalAppData});
    tool.WaitForLine("\x01", 120000);  // reads to the end of the output
    const int code = tool.Wait(120000);
    std::istringstream out(tool.Output());
    std::string reply;
    for (std::string line; std::getline(out, line);) {
      if (line.rfind("resolve ", 0) == 0 || line.rfind("reject ", 0) == 0) reply = line;
    }
    EXPECT_EQ(code, reply.rfind("resolve ", 0) == 0 ? 0 : 1) << name << " " << args << ": " << tool.Output();
    return reply;
  }

  // The prompt's answer: "" lets the tool run.
  void Answer(const std::string& answer) {
    fs::create_directories(root_ / "uac");
    if (answer.empty()) {
      fs::remove(root_ / "uac/answer");
    } else {
      std::ofstream(root_ / "uac/answer") << answer;
    }
  }
  std::vector<std::string> TakePrompts() {
    auto lines = FileLines(root_ / "uac/prompts.log");
    fs::remove(root_ / "uac/prompts.log");
    return lines;
  }
  std::vector<std::string> PolicyFiles() {
    std::vector<std::string> names;
    const fs::path folder = root_ / "c/Users/tester/AppData/Local/Ostrik/transient";
    if (!fs::exists(folder)) return names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
  }

  // The three real drivers, loaded into a kernel host of this machine before the service starts.
  void StartDrivers() {
    host_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{OSTRIK_KERNEL_HOST, "--root", prefix_.Path(), "--driver",
                                 std::string("ostrikex=") + OSTRIK_EXEC_DRIVER, "--driver",
                                 std::string("ostrikfs=") + OSTRIK_FS_DRIVER, "--driver",
                                 std::string("ostriknet=") + OSTRIK_NET_DRIVER},
        std::vector<std::string>{});
    ASSERT_EQ(host_->WaitForLine("ready ", 60000).rfind("ready ", 0), 0u) << host_->Output();
  }
  // ostriksvc --console on this machine, waited for until its local-policy verbs are wired; the
  // solo edition lets this device change its own settings, the fleet edition leaves them to the
  // organisation.
  void StartService(const std::string& edition) {
    fs::create_directories(root_ / "c/ProgramData/Ostrik");
    std::ofstream(root_ / "c/ProgramData/Ostrik/config.json") << "{\"edition\":\"" << edition << "\"}";
    service_ = std::make_unique<ChildProcess>(std::vector<std::string>{OSTRIKSVC, "--console"}, prefix_.Env());
    ASSERT_TRUE(service_->started());
    for (int i = 0; i < 1200; ++i) {
      if (Invoke("ctl_get_local_policy", "{}").rfind("resolve {", 0) == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the service never answered get-local-policy";
  }
  void StopService() {
    if (!service_) return;
    service_->Signal(SIGINT);
    if (service_->Wait(30000) == -1) {
      service_->Signal(SIGKILL);
      service_->Wait(30000);
    }
    service_.reset();
  }
  // The stored policy's version, from the page's own read command.
  int64_t StoredVersion() {
    const std::string reply = Invoke("ctl_get_local_policy", "{}");
    rapidjson::Document doc;
    std::string reason;
    if (reply.rfind("resolve ", 0) != 0 || !json::Parse(reply.substr(8), &doc, &reason) || !doc.IsObject() ||
        !doc.HasMember("version") || !doc["version"].IsInt64()) {
      ADD_FAILURE() << reply;
      return -100;
    }
    return doc["version"].GetInt64();
  }

  struct Row {
    std::string command, args;
    std::string answer;  // the prompt's answer
    std::string expect;
    std::string params;  // the prompt's parameters; "" when no prompt may show
  };
  // Runs the rows one by one: the reply, the prompt's parameters and folder, and an empty
  // transient folder afterwards.
  void RunRows(const std::vector<Row>& rows, const std::string& label) {
    for (const Row& row : rows) {
      const std::string what = label + ": " + row.command + " " + row.args + " (answer '" + row.answer + "')";
      Answer(row.answer);
      TakePrompts();
      EXPECT_EQ(Invoke(row.command, row.args), row.expect) << what;
      const auto prompts = TakePrompts();
      if (row.params.empty()) {
        EXPECT_TRUE(prompts.empty()) << what;
      } else if (row.params == "*") {
        EXPECT_EQ(prompts.size(), 1u) << what;
      } else {
        EXPECT_EQ(prompts, std::vector<std::string>{std::string(kToolPath) + "\t" + row.params + "\t" + kToolFolder})
            << what;
      }
      EXPECT_TRUE(PolicyFiles().empty()) << what;
    }
    Answer("");
  }

  Prefix prefix_;
  fs::path root_;
  std::unique_ptr<ChildProcess> host_;
  std::unique_ptr<ChildProcess> service_;
};

// Every command of the family with the service stopped: the tool cannot reach the pipe (3), the
// installer runner cannot ask the service (31), and what the tool refuses before the pipe keeps
// its own code; a declined prompt is "cancelled" for each; argument refusals start nothing.
TEST_F(RealCtl, ServiceStopped) {
  const std::string id = kId;
  std::vector<Row> rows = {
      {"ctl_set_event_retention", "{\"days\":30}", "", Failed(3), "set-event-retention --days 30"},
      {"ctl_set_event_retention", "{\"days\":365}", "", Failed(3), "set-event-retention --days 365"},
      {"ctl_set_break_glass", "{\"enable\":true,\"minutes\":15}", "", Failed(3), "break-glass --minutes 15"},
      {"ctl_set_break_glass", "{\"enable\":true,\"minutes\":null}", "", Failed(3), "break-glass"},
      {"ctl_set_break_glass", "{\"enable\":false,\"minutes\":241}", "", Failed(3), "disable-break-glass"},
      {"ctl_set_break_glass_settings", "{\"defaultMinutes\":5,\"maxMinutes\":5}", "", Failed(3),
       "set-break-glass-settings --default 5 --max 5"},
      {"ctl_set_allow_unprotected_wsl", "{\"allow\":true}", "", Failed(3), "allow-unprotected-wsl"},
      {"ctl_set_allow_unprotected_wsl", "{\"allow\":false}", "", Failed(3), "block-unprotected-wsl"},
      {"ctl_set_update_settings", "{\"updateCheck\":true,\"usagePing\":false}", "", Failed(3),
       "set-update-settings --update-check on --usage-ping off"},
      {"ctl_delete_event_history", "{}", "", Failed(3), "delete-event-history"},
      {"ctl_install_update", "{}", "", Failed(31), "install-update"},
      {"ctl_rule_library_fetch", "{\"requestId\":\"" + id + "\"}", "", Failed(3), "rule-library-fetch --request " + id},
      {"ctl_rule_library_add", "{\"group\":\"" + std::string(64, 'a') + "\",\"requestId\":\"" + id + "\"}", "", Failed(3),
       "rule-library-add --group " + std::string(64, 'a') + " --request " + id},
      {"ctl_rule_library_remove", "{\"group\":\"dev-tools\",\"includeEdited\":false,\"requestId\":\"" + id + "\"}", "",
       Failed(3), "rule-library-remove --group dev-tools --request " + id},
      {"ctl_rule_library_remove", "{\"group\":\"dev-tools\",\"includeEdited\":true,\"requestId\":\"" + id + "\"}", "",
       Failed(3), "rule-library-remove --group dev-tools --request " + id + " --include-edited"},
      {"ctl_rule_library_set_mode", "{\"mode\":\"ignore\",\"requestId\":\"" + id + "\"}", "", Failed(3),
       "rule-library-set-mode --mode ignore --request " + id},
      // The policy save: the tool verifies the file, then finds no pipe.
      {"ctl_set_local_policy", "{\"policy\":{\"version\":0},\"expectedVersion\":0}", "", Rejected(3), "*"},
      // Refused by the tool before the pipe: not an object (8), a version outside 0..2^31-1 (2).
      {"ctl_set_local_policy", "{\"policy\":[1,2],\"expectedVersion\":0}", "", Rejected(8), "*"},
      {"ctl_set_local_policy", "{\"policy\":{},\"expectedVersion\":-1}", "", Rejected(2), "*"},
      {"ctl_set_local_policy", "{\"policy\":{},\"expectedVersion\":2147483648}", "", Rejected(2), "*"},
      // Refused here: nothing starts.
      {"ctl_set_break_glass", "{\"enable\":true,\"minutes\":0}", "",
       Elevation("elevated spawn error: break-glass minutes out of range: 0"), ""},
      {"ctl_set_break_glass", "{\"enable\":true,\"minutes\":300}", "",
       Elevation("elevated spawn error: break-glass minutes out of range: 300"), ""},
      {"ctl_set_event_retention", "{\"days\":0}", "", Elevation("elevated spawn error: retention days out of range: 0"), ""},
      {"ctl_set_event_retention", "{\"days\":366}", "", Elevation("elevated spawn error: retention days out of range: 366"), ""},
      {"ctl_rule_library_fetch", "{\"requestId\":\"0123456789ABCDEF\"}", "",
       Elevation("elevated spawn error: rule library: invalid request id"), ""},
      {"ctl_rule_library_fetch", "{\"requestId\":\"" + id.substr(1) + "\"}", "",
       Elevation("elevated spawn error: rule library: invalid request id"), ""},
      {"ctl_rule_library_fetch", "{\"requestId\":\"" + id + "0\"}", "",
       Elevation("elevated spawn error: rule library: invalid request id"), ""},
      {"ctl_rule_library_add", "{\"group\":\"" + std::string(65, 'a') + "\",\"requestId\":\"" + id + "\"}", "",
       Elevation("elevated spawn error: rule library: invalid group"), ""},
      {"ctl_rule_library_add", "{\"group\":\"\",\"requestId\":\"" + id + "\"}", "",
       Elevation("elevated spawn error: rule library: invalid group"), ""},
      {"ctl_rule_library_add", "{\"group\":\"dev_tools\",\"requestId\":\"" + id + "\"}", "",
       Elevation("elevated spawn error: rule library: invalid group"), ""},
      {"ctl_rule_library_set_mode", "{\"mode\":\"add-on\",\"requestId\":\"" + id + "\"}", "",
       Elevation("elevated spawn error: rule library: invalid mode"), ""},
  };
  // The same commands declined at the prompt: an outcome, not an error.
  const std::vector<std::pair<std::string, std::string>> declined = {
      {"ctl_set_event_retention", "{\"days\":30}"},
      {"ctl_set_break_glass", "{\"enable\":true}"},
      {"ctl_set_break_glass_settings", "{\"defaultMinutes\":1,\"maxMinutes\":240}"},
      {"ctl_set_allow_unprotected_wsl", "{\"allow\":true}"},
      {"ctl_set_update_settings", "{\"updateCheck\":false,\"usagePing\":true}"},
      {"ctl_delete_event_history", "{}"},
      {"ctl_install_update", "{}"},
      {"ctl_rule_library_fetch", "{\"requestId\":\"" + id + "\"}"},
      {"ctl_rule_library_add", "{\"group\":\"g\",\"requestId\":\"" + id + "\"}"},
      {"ctl_rule_library_remove", "{\"group\":\"g\",\"includeEdited\":true,\"requestId\":\"" + id + "\"}"},
      {"ctl_rule_library_set_mode", "{\"mode\":\"add_on\",\"requestId\":\"" + id + "\"}"},
      {"ctl_set_local_policy", "{\"policy\":{\"version\":0},\"expectedVersion\":0}"},
  };
  for (const auto& [command, args] : declined) rows.push_back({command, args, "no", kCancelled, "*"});
  RunRows(rows, "stopped");
  // Arguments of the wrong type or range are the dispatcher's refusal: nothing starts.
  for (const auto& [command, args] :
       std::vector<std::pair<std::string, std::string>>{{"ctl_set_event_retention", "{\"days\":-1}"},
                                                        {"ctl_set_event_retention", "{\"days\":30.5}"},
                                                        {"ctl_set_break_glass", "{\"enable\":true,\"minutes\":65536}"},
                                                        {"ctl_set_local_policy", "{\"policy\":{},\"expectedVersion\":1.5}"},
                                                        {"ctl_set_local_policy", "{\"policy\":{}}"}}) {
    EXPECT_EQ(Invoke(command, args).rfind("reject \"", 0), 0u) << command << " " << args;
    EXPECT_TRUE(TakePrompts().empty()) << command << " " << args;
  }
}

// The running service with the real drivers: a save with the stored version applies and is read
// back; the same version again is stale (12); the settings commands apply and the status shows
// them, and a rule-library job is accepted.
TEST_F(RealCtl, ServiceRunningWithDrivers) {
  if (geteuid() != 0) GTEST_SKIP() << "the service runs as LocalSystem";
  StartDrivers();
  StartService("solo");
  const int64_t version = StoredVersion();
  const std::string v = std::to_string(version);
  const std::string policy =
      "{\"version\":" + v +
      ",\"file_rules\":[{\"id\":\"f1\",\"path\":\"C:\\\\Users\\\\*\\\\.aws\\\\*\",\"action\":\"deny\",\"operation\":\"read\"}]}";
  RunRows({{"ctl_set_local_policy", "{\"policy\":" + policy + ",\"expectedVersion\":" + v + "}", "", kApplied, "*"}},
          "running");
  EXPECT_EQ(StoredVersion(), version + 1);
  EXPECT_NE(Invoke("ctl_get_local_policy", "{}").find("\"id\":\"f1\""), std::string::npos);
  const std::string id = kId;
  RunRows(
      {
          // Stale: the version the first save started from.
          {"ctl_set_local_policy", "{\"policy\":" + policy + ",\"expectedVersion\":" + v + "}", "", Rejected(12), "*"},
          // Declined while the service runs: nothing is stored.
          {"ctl_set_local_policy", "{\"policy\":{},\"expectedVersion\":" + std::to_string(version + 1) + "}", "no",
           kCancelled, "*"},
          {"ctl_set_event_retention", "{\"days\":30}", "", kApplied, "set-event-retention --days 30"},
          {"ctl_set_break_glass_settings", "{\"defaultMinutes\":10,\"maxMinutes\":120}", "", kApplied,
           "set-break-glass-settings --default 10 --max 120"},
          {"ctl_set_break_glass", "{\"enable\":true,\"minutes\":5}", "", kApplied, "break-glass --minutes 5"},
      },
      "running");
  EXPECT_EQ(StoredVersion(), version + 1);
  const std::string status = Invoke("ctl_status", "{}");
  EXPECT_NE(status.find("\"break_glass_default_minutes\":10"), std::string::npos) << status;
  EXPECT_NE(status.find("\"break_glass_max_minutes\":120"), std::string::npos) << status;
  RunRows(
      {
          {"ctl_set_break_glass", "{\"enable\":false}", "", kApplied, "disable-break-glass"},
          {"ctl_set_allow_unprotected_wsl", "{\"allow\":false}", "", kApplied, "block-unprotected-wsl"},
          {"ctl_set_update_settings", "{\"updateCheck\":true,\"usagePing\":true}", "", kApplied,
           "set-update-settings --update-check on --usage-ping on"},
          {"ctl_delete_event_history", "{}", "", kApplied, "delete-event-history"},
          {"ctl_rule_library_set_mode", "{\"mode\":\"add_off\",\"requestId\":\"" + id + "\"}", "", kApplied,
           "rule-library-set-mode --mode add_off --request " + id},
          // The service refuses a policy with an invalid rule plane; the tool's code 12.
          {"ctl_set_local_policy",
           "{\"policy\":{\"version\":" + std::to_string(version + 1) + ",\"file_rules\":\"x\"},\"expectedVersion\":" +
               std::to_string(version + 1) + "}",
           "", Rejected(12), "*"},
      },
      "running");
  EXPECT_EQ(StoredVersion(), version + 1);
}

// A fleet service without drivers: it stores the policy but its push fails, and the tool's 13 is
// "applied_partial" for a save, never "rejected"; the settings and the rule library are the
// organisation's, refused in the body (12).
TEST_F(RealCtl, FleetServiceWithoutDrivers) {
  if (geteuid() != 0) GTEST_SKIP() << "the service runs as LocalSystem";
  StartService("fleet");
  const int64_t version = StoredVersion();
  const std::string id = kId;
  RunRows({{"ctl_set_local_policy", "{\"policy\":{\"version\":" + std::to_string(version) + "},\"expectedVersion\":" +
                                        std::to_string(version) + "}",
            "", "resolve {\"kind\":\"applied_partial\"}", "*"},
           {"ctl_set_event_retention", "{\"days\":30}", "", Failed(12), "set-event-retention --days 30"},
           {"ctl_rule_library_fetch", "{\"requestId\":\"" + id + "\"}", "", Failed(12), "rule-library-fetch --request " + id}},
          "fleet");
  EXPECT_EQ(StoredVersion(), version + 1);
}

// What only the tool's stand-in can give: 13 for an elevated command other than a save is
// "failed", 259 after the wait is no outcome, and the full 32-bit range passes through.
TEST_F(RealCtl, CodesOnlyTheStandInGives) {
  UseTool(OSTRIK_FAKE_CTL);
  auto exit_with = [&](const std::string& code) { std::ofstream(root_ / "fake-ctl.exit") << code; };
  const std::string still = "elevated spawn error: child still active after wait returned";
  struct Case {
    std::string code, command, args, expect;
  };
  const std::vector<Case> cases = {
      {"13", "ctl_set_event_retention", "{\"days\":30}", Failed(13)},
      {"13", "ctl_set_local_policy", "{\"policy\":{},\"expectedVersion\":0}", "resolve {\"kind\":\"applied_partial\"}"},
      {"259", "ctl_rule_library_fetch", std::string("{\"requestId\":\"") + kId + "\"}", Elevation(still)},
      {"259", "ctl_set_local_policy", "{\"policy\":{},\"expectedVersion\":0}", Elevation(still)},
      {"4294967295", "ctl_install_update", "{}", "resolve {\"kind\":\"failed\",\"exit_code\":4294967295}"},
      {"4294967295", "ctl_set_local_policy", "{\"policy\":{},\"expectedVersion\":0}",
       "resolve {\"kind\":\"rejected\",\"exit_code\":4294967295}"},
      {"34", "ctl_install_update", "{}", Failed(34)},
  };
  for (const Case& c : cases) {
    exit_with(c.code);
    EXPECT_EQ(Invoke(c.command, c.args), c.expect) << c.code << " " << c.command;
    EXPECT_TRUE(PolicyFiles().empty()) << c.code << " " << c.command;
  }
}

// The control-call errors as the page receives them: the service's body unchanged whatever its
// type, members in ascending order, and no service at all.
TEST_F(RealCtl, ControlCallErrorsAsThePageReceivesThem) {
  EXPECT_EQ(Invoke("ctl_status", "{}"), "reject {\"kind\":\"pipe_not_found\"}");
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"null", "null"}, {"[1,\"a\"]", "[1,\"a\"]"}, {"\"text\"", "\"text\""}, {"7", "7"},
      {"{\"z\":1,\"a\":{\"y\":2,\"b\":3}}", "{\"a\":{\"b\":3,\"y\":2},\"z\":1}"}, {"false", "false"}};
  std::vector<std::string> replies;
  for (size_t i = 0; i < bodies.size(); ++i) {
    replies.push_back("file:" + prefix_.File("reply" + std::to_string(i),
                                             "{\"status\":5,\"body\":" + bodies[i].first + "}"));
  }
  PipeServer server(prefix_, replies);
  ASSERT_TRUE(server.Ready());
  for (const auto& [sent, seen] : bodies) {
    EXPECT_EQ(Invoke("ctl_status", "{}"), "reject {\"body\":" + seen + ",\"kind\":\"server\",\"status\":5}") << sent;
  }
}

}  // namespace
}  // namespace keelstone::ui
