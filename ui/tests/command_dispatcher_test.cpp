// test-label: ui
// The dispatcher over the whole command table: names, argument extraction, where bodies run and
// the one reply of every invocation.
#include "ui/command_dispatcher.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

#include "ui/command_table.h"
#include "ui/json/json.h"
#include "ui/tests/ui_test_env.h"

namespace keelstone::ui {
namespace {

using namespace keelstone::ui::test;

// A payload that every argument of the row accepts.
std::string MinimalPayload(const CommandRow& row) {
  // Builds one member per argument, e.g. args days (kU16) and name (kString) give
  // {"days":1,"name":"x"}. A comma goes in only once "{" has been followed by a member, so an
  // argument-less row yields "{}".
  std::string out = "{";
  for (const ArgSpec& a : row.args) {
    if (out.size() > 1) out += ",";
    out += json::Quote(a.key) + ":";
    switch (a.type) {
      case ArgType::kString: out += "\"x\""; break;
      case ArgType::kBool: out += "true"; break;
      case ArgType::kU16:
      case ArgType::kI64: out += "1"; break;
      case ArgType::kAny: out += "null"; break;
      case ArgType::kStringArray: out += "[]"; break;
      default: out += "null"; break;  // optional: absent
    }
  }
  return out + "}";
}

class Dispatcher : public ::testing::Test {
 protected:
  // Invokes `name` with a payload text (or a byte payload when null) and waits for its reply.
  std::string Invoke(const std::string& name, const char* payload, size_t* replies = nullptr) {
    // A fresh responder per call keeps replies of different invocations apart and lets Count see
    // every reply this invocation sent.
    auto responder = std::make_shared<KeepingResponder>();
    std::shared_ptr<rapidjson::Document> doc;
    if (payload != nullptr) {
      doc = std::make_shared<rapidjson::Document>();
      std::string reason;
      EXPECT_TRUE(json::Parse(payload, doc.get(), &reason)) << reason;
    }
    // invoke_handler returns false for a name it does not dispatch. That case is reported as "not
    // handled", which NamesMatchExactly relies on.
    if (!invoke_handler(app_, Invocation{name, doc, "main", responder})) return "not handled";
    std::string reply = responder->Wait();
    // Without this pause, a duplicate reply sent just after the first would be missed by Count,
    // and the one-reply checks would pass wrongly.
    std::this_thread::sleep_for(5ms);  // room for a wrong second reply
    if (replies != nullptr) *replies = responder->Count();
    return reply;
  }

  // Members are built in declaration order, so prefix_, rt_ and shell_ exist before app_ binds
  // shell_ and rt_. Without a PipeServer under prefix_, every pipe command meets no pipe and
  // rejects pipe_not_found.
  Prefix prefix_;  // no service: pipe commands meet no pipe
  Runtime rt_;
  CapturingShell shell_;
  AppHandle app_{shell_, rt_};
};

TEST_F(Dispatcher, EveryCommandAnswersOnceUnderItsName) {
  // This check, together with the set-size check at the end, shows that the table has
  // kCommandCount rows with no duplicate name.
  ASSERT_EQ(AllCommands().size(), kCommandCount);
  std::set<std::string_view> names;
  for (const CommandRow& row : AllCommands()) {
    names.insert(row.name);
    size_t replies = 0;
    const std::string payload = MinimalPayload(row);
    const std::string reply = Invoke(std::string(row.name), payload.c_str(), &replies);
    EXPECT_EQ(replies, 1u) << row.name;
    // Rows are sorted by name prefix and where they run: ctl_ rows on a task go over the pipe, and
    // ctl_ rows on the pool go through elevation.
    const bool pipe = row.name.starts_with("ctl_") && row.runs == Runs::kTask;
    // The elevated rows find no install location on this machine.
    const bool elevated = row.name.starts_with("ctl_") && row.runs == Runs::kPool;
    // The WSL bodies run on a machine without wsl.exe and without registrations.
    const std::map<std::string_view, std::string> wsl = {
        {"wsl_inventory", "reject \"wsl -l -v: spawn failed: ..."},
        {"wsl_restart_shutdown", "reject \"wsl --shutdown failed: spawn failed: ..."},
        {"wsl_get_posture", "reject \"distro not found or unnameable\""},
        {"wsl_get_local_policy", "reject \"distro not found or unnameable\""},
        {"wsl_set_local_policy", "reject \"policy_json is not valid JSON: ..."},
        {"wsl_sync_now", "reject \"unknown distro\""},
        {"install_wsl_agent", "resolve {\"kind\":\"Error\",\"message\":\"installer payload missing \u2014 reinstall Ostrik\"}"},
        {"wsl_sync_status", "resolve []"},  // no engine registered: no statuses
        {"get_wsl_events", "reject \"LOCALAPPDATA not set\""},
    };
    // The window, link, tray and exit rows are wired; this shell has no windows and no tray.
    static const std::map<std::string_view, std::string> kWired = {
        {"open_main_window", "reject \"main window not found\""},
        {"open_settings_window", "reject \"unknown settings section: x\""},
        {"open_external_url", "reject \"unknown link key: x\""},
        {"open_release_notes", "reject \"release-notes url not allowed: x\""},
        {"quit_app", "resolve null"},
        {"set_tray_icon", "reject \"tray icon not found\""},
        {"tray_is_visible", "resolve {\"visible\":false,\"seq\":0,\"was_red\":false}"},
    };
    // start_event_tail lacks the ctl_ prefix but still reaches the pipe, so it shares the
    // pipe_not_found reply.
    if (pipe || row.name == "start_event_tail") {
      EXPECT_EQ(reply, "reject {\"kind\":\"pipe_not_found\"}") << row.name;
    } else if (elevated) {
      EXPECT_EQ(reply,
                "reject {\"kind\":\"elevation\",\"message\":\"cannot resolve ostrikctl install location: "
                "HKLM\\\\SOFTWARE\\\\Brantlow\\\\Ostrik\\\\InstallLocation is absent or empty\"}")
          << row.name;
    } else if (auto it = wsl.find(row.name); it != wsl.end()) {
      // The wsl expectations ending in "..." are checked by ExpectOutcome as prefixes, since the
      // rest of a spawn error depends on the machine.
      ExpectOutcome(reply, it->second, std::string(row.name));
    } else if (auto wired = kWired.find(row.name); wired != kWired.end()) {
      EXPECT_EQ(reply, wired->second) << row.name;
    } else {
      // Any row not in the groups above must reply with its own name followed by ": not available
      // in this build".
      EXPECT_EQ(reply, "reject \"" + std::string(row.name) + ": not available in this build\"") << row.name;
    }
  }
  EXPECT_EQ(names.size(), kCommandCount);
}

TEST_F(Dispatcher, NamesMatchExactly) {
  // Each name differs from a real command by case, one added or removed byte, or surrounding
  // spaces. The empty string is included too, so matching must be exact byte for byte.
  for (const char* name : {"ctl_Status", "ctl_status ", " ctl_status", "ctl_stat", "quit_ap", "ctl_statusx",
                           "ctl_rule_library_reset_preview_", "", "CTL_STATUS"}) {
    EXPECT_EQ(FindCommand(name), nullptr) << name;
    EXPECT_EQ(Invoke(name, "{}"), "not handled") << name;
  }
  // A positive control: without it, a FindCommand that found nothing at all would pass the loop
  // above.
  EXPECT_NE(FindCommand("quit_app"), nullptr);                        // 8 bytes
  EXPECT_NE(FindCommand("ctl_rule_library_reset_preview"), nullptr);  // 30 bytes
}

TEST_F(Dispatcher, ArgumentsAreTakenOrRefusedWithTheReadersReason) {
  // Arguments that were taken reach the elevated bodies, which find no tool on this machine.
  static constexpr char kUnresolved[] = "reject {\"kind\":\"elevation\",\"message\":\"cannot resolve ostrikctl install location: HKLM\\\\SOFTWARE\\\\Brantlow\\\\Ostrik\\\\InstallLocation is absent or empty\"}";
  // Accepted values are seen in the reply kUnresolved: the elevated body ran and found no install
  // location.
  struct Case {
    const char* name;
    const char* payload;  // null: a byte payload
    const char* reply;
  };
  // Boundaries traced here: u16 takes 65535 but refuses 70000 and -1. i64 takes
  // -9223372036854775808 (-2^63) but refuses 2^63. u32 refuses 2^32 = 4294967296, and i32 refuses
  // 2^31 = 2147483648. Floats such as 3.5 and 1.0 are refused where integers are expected. A null
  // payload stands for a bytes payload, which only argument-less commands accept.
  const Case cases[] = {
      // Required arguments: missing, null, wrong type, out of range.
      {"ctl_set_event_retention", "{}",
       "reject \"invalid args `days` for command `ctl_set_event_retention`: command ctl_set_event_retention missing required key days\""},
      {"ctl_set_event_retention", "{\"days\":null}",
       "reject \"invalid args `days` for command `ctl_set_event_retention`: invalid type: null, expected u16\""},
      {"ctl_set_event_retention", "{\"days\":70000}",
       "reject \"invalid args `days` for command `ctl_set_event_retention`: invalid value: integer `70000`, expected u16\""},
      {"ctl_set_event_retention", "{\"days\":-1}",
       "reject \"invalid args `days` for command `ctl_set_event_retention`: invalid value: integer `-1`, expected u16\""},
      {"ctl_set_event_retention", "{\"days\":3.5}",
       "reject \"invalid args `days` for command `ctl_set_event_retention`: invalid type: floating point `3.5`, expected u16\""},
      {"ctl_set_event_retention", "{\"days\":65535}", kUnresolved},
      {"ctl_set_event_retention", nullptr,
       "reject \"invalid args `days` for command `ctl_set_event_retention`: command ctl_set_event_retention expected a value for key days but the IPC call used a bytes payload\""},
      {"wsl_get_posture", "{}",
       "reject \"invalid args `guid` for command `wsl_get_posture`: command wsl_get_posture missing required key guid\""},
      {"wsl_get_posture", "{\"guid\":5}",
       "reject \"invalid args `guid` for command `wsl_get_posture`: invalid type: integer `5`, expected a string\""},
      {"wsl_set_local_policy", "{\"guid\":\"g\",\"policyJson\":{},\"expectedVersion\":1}",
       "reject \"invalid args `policyJson` for command `wsl_set_local_policy`: invalid type: map, expected a string\""},
      {"wsl_set_local_policy", "{\"guid\":\"g\",\"policyJson\":\"{}\",\"expectedVersion\":1.0}",
       "reject \"invalid args `expectedVersion` for command `wsl_set_local_policy`: invalid type: floating point `1.0`, expected i64\""},
      {"wsl_set_local_policy", "{\"guid\":\"g\",\"policyJson\":\"{}\",\"expectedVersion\":9223372036854775808}",
       "reject \"invalid args `expectedVersion` for command `wsl_set_local_policy`: invalid value: integer `9223372036854775808`, expected i64\""},
      {"ctl_set_break_glass", "{\"enable\":true,\"minutes\":\"30\"}",
       "reject \"invalid args `minutes` for command `ctl_set_break_glass`: invalid type: string \\\"30\\\", expected u16\""},
      {"ctl_set_break_glass", "{\"enable\":1}",
       "reject \"invalid args `enable` for command `ctl_set_break_glass`: invalid type: integer `1`, expected a boolean\""},
      {"ctl_set_break_glass", "{\"enable\":false,\"minutes\":null}", kUnresolved},
      {"ctl_set_local_policy", "{\"policy\":null,\"expectedVersion\":-9223372036854775808}",
       kUnresolved},
      {"ctl_set_local_policy", "{\"expectedVersion\":1}",
       "reject \"invalid args `policy` for command `ctl_set_local_policy`: command ctl_set_local_policy missing required key policy\""},
      {"paths_exist", "{\"paths\":[\"a\",1]}",
       "reject \"invalid args `paths` for command `paths_exist`: invalid type: integer `1`, expected a string\""},
      {"get_wsl_events", "{\"limitPerDistro\":4294967296}",
       "reject \"invalid args `limitPerDistro` for command `get_wsl_events`: invalid value: integer `4294967296`, expected u32\""},
      {"open_settings_window", "{\"section\":false}",
       "reject \"invalid args `section` for command `open_settings_window`: invalid type: boolean `false`, expected a string\""},
      // ctl_get_events: the first bad filter is the one reported; nothing is sent.
      {"ctl_get_events", "{\"limit\":\"5\",\"offset\":2.5}",
       "reject \"invalid args `limit` for command `ctl_get_events`: invalid type: string \\\"5\\\", expected i32\""},
      {"ctl_get_events", "{\"limit\":2147483648}",
       "reject \"invalid args `limit` for command `ctl_get_events`: invalid value: integer `2147483648`, expected i32\""},
      {"ctl_get_events", "{\"offset\":2.5}",
       "reject \"invalid args `offset` for command `ctl_get_events`: invalid type: floating point `2.5`, expected i32\""},
      {"ctl_get_events", "{\"significant\":\"yes\"}",
       "reject \"invalid args `significant` for command `ctl_get_events`: invalid type: string \\\"yes\\\", expected a boolean\""},
      // Commands without arguments ignore the payload, bytes included.
      {"ctl_status", nullptr, "reject {\"kind\":\"pipe_not_found\"}"},
      {"ctl_status", "{\"section\":\"x\"}", "reject {\"kind\":\"pipe_not_found\"}"},
      {"ctl_get_events", "{\"limit\":null}", "reject {\"kind\":\"pipe_not_found\"}"},
  };
  // Beside the reply text, each case must produce exactly one reply, so a refusal must not also
  // run the body.
  for (const Case& c : cases) {
    size_t replies = 0;
    EXPECT_EQ(Invoke(c.name, c.payload, &replies), c.reply) << c.name << " " << (c.payload ? c.payload : "bytes");
    EXPECT_EQ(replies, 1u);
  }
}

// Each case swaps in a pool body that throws. The text of the resulting reply is specific to each
// command, and the elevated ctl_ row wraps it in an elevation-kind error.
TEST_F(Dispatcher, AFailedPoolJoinGivesItsCommandsText) {
  struct Case {
    const char* name;
    const char* payload;
    const char* reply;
  };
  const Case cases[] = {
      {"wsl_get_posture", "{\"guid\":\"g\"}", "reject \"wsl_get_posture task panicked: boom\""},
      {"wsl_inventory", "{}", "reject \"wsl inventory task panicked: boom\""},
      {"wsl_restart_shutdown", "{}", "reject \"wsl --shutdown task panicked: boom\""},
      {"install_wsl_agent", "{\"distro\":\"d\"}", "reject \"install task panicked: boom\""},
      {"wsl_sync_now", "{\"guid\":\"g\"}", "reject \"lxss enumeration task panicked: boom\""},
      {"ctl_set_event_retention", "{\"days\":7}",
       "reject {\"kind\":\"elevation\",\"message\":\"elevation task panicked: boom\"}"},
  };
  for (const Case& c : cases) {
    SetPoolBody(c.name, [](const Args&) -> Reply { throw std::runtime_error("boom"); });
    size_t replies = 0;
    EXPECT_EQ(Invoke(c.name, c.payload, &replies), c.reply) << c.name;
    EXPECT_EQ(replies, 1u);
    // Clearing the override restores the table's own body, so a throwing body cannot leak into
    // later cases or tests.
    SetPoolBody(c.name, nullptr);
  }
  // A body that answers reaches the page with its value; the program keeps running.
  SetPoolBody("wsl_get_posture", [](const Args& a) { return Reply::Value(json::Quote(a.String("guid"))); });
  EXPECT_EQ(Invoke("wsl_get_posture", "{\"guid\":\"{ABC}\"}"), "resolve \"{ABC}\"");
  SetPoolBody("wsl_get_posture", nullptr);
}

TEST_F(Dispatcher, QueriesSendOnlyTheirMembers) {
  // The single scripted reply answers all four calls below. Its body keys come back sorted,
  // {"b":[],"a":null} becoming {"a":null,"b":[]}.
  const std::string ok = "file:" + prefix_.File("ok", "{\"status\":0,\"body\":{\"b\":[],\"a\":null}}");
  PipeServer server(prefix_, {ok});
  ASSERT_TRUE(server.Ready());
  EXPECT_EQ(Invoke("ctl_get_merged_policy", "{\"limit\":5,\"cmd\":\"x\"}"), "resolve {\"a\":null,\"b\":[]}");
  EXPECT_EQ(Invoke("ctl_rule_library_ack_notice", "{}"), "resolve {\"a\":null,\"b\":[]}");
  EXPECT_EQ(Invoke("ctl_get_events", "{}"), "resolve {\"a\":null,\"b\":[]}");
  EXPECT_EQ(Invoke("ctl_get_events",
                   "{\"limit\":5000,\"offset\":-3,\"eventType\":null,\"action\":\"denied\",\"sinceTimestamp\":\"t\","
                   "\"significant\":false,\"beforeId\":-9223372036854775808}"),
            "resolve {\"a\":null,\"b\":[]}");
  // Only declared arguments are sent: limit and cmd given to get-merged-policy are dropped.
  // camelCase keys become snake_case (sinceTimestamp→since_timestamp, beforeId→before_id), the
  // null eventType is left out, and the request's keys appear in sorted order.
  EXPECT_EQ(server.Requests(),
            (std::vector<std::string>{
                "{\"cmd\":\"get-merged-policy\"}", "{\"cmd\":\"rule-library-ack-notice\"}", "{\"cmd\":\"get-events\"}",
                "{\"action\":\"denied\",\"before_id\":-9223372036854775808,\"cmd\":\"get-events\",\"limit\":5000,"
                "\"offset\":-3,\"significant\":false,\"since_timestamp\":\"t\"}"}));
}

TEST_F(Dispatcher, ServerRefusalsAndErrorBodies) {
  PipeServer server(prefix_, {"file:" + prefix_.File("busy", "{\"status\":120,\"body\":{\"error\":\"get-local-policy handler not wired yet\"}}"),
                              "file:" + prefix_.File("inner", "{\"status\":0,\"body\":{\"error\":\"query_failed\",\"events\":[]}}")});
  ASSERT_TRUE(server.Ready());
  // A nonzero status becomes a server-kind rejection that carries both the status and the body.
  EXPECT_EQ(Invoke("ctl_get_local_policy", "{}"),
            "reject {\"body\":{\"error\":\"get-local-policy handler not wired yet\"},\"kind\":\"server\",\"status\":120}");
  // With status 0, the body resolves as is, even when it holds an error member.
  EXPECT_EQ(Invoke("ctl_get_events", "{}"), "resolve {\"error\":\"query_failed\",\"events\":[]}");
}

TEST_F(Dispatcher, TwoStatusCallsAtOnceUseTwoConnections) {
  PipeServer server(prefix_, {"file:" + prefix_.File("ok", "{\"status\":0,\"body\":{\"service\":\"running\"}}")});
  ASSERT_TRUE(server.Ready());
  auto a = std::make_shared<KeepingResponder>();
  auto b = std::make_shared<KeepingResponder>();
  auto payload = std::make_shared<rapidjson::Document>(rapidjson::kObjectType);
  // Both invocations are issued before either is awaited, so they are in flight together, and the
  // server records two separate requests.
  ASSERT_TRUE(invoke_handler(app_, Invocation{"ctl_status", payload, "main", a}));
  ASSERT_TRUE(invoke_handler(app_, Invocation{"ctl_status", payload, "main", b}));
  EXPECT_EQ(a->Wait(), "resolve {\"service\":\"running\"}");
  EXPECT_EQ(b->Wait(), "resolve {\"service\":\"running\"}");
  EXPECT_EQ(server.Requests().size(), 2u);
}

}  // namespace
}  // namespace keelstone::ui
