// test-label: ui
// The rule-library and noise-analysis commands through the dispatcher against the scripted pipe
// server: the request bytes, the local refusals that open no connection, bodies passed on.
#include <gtest/gtest.h>

#include "ui/command_dispatcher.h"
#include "ui/json/json.h"
#include "ui/tests/ui_test_env.h"

namespace keelstone::ui {
namespace {

using namespace keelstone::ui::test;

class RuleLibraryCommands : public ::testing::Test {
 protected:
  std::string Invoke(const std::string& name, const std::string& payload) {
    auto responder = std::make_shared<KeepingResponder>();
    auto doc = std::make_shared<rapidjson::Document>();
    std::string reason;
    EXPECT_TRUE(json::Parse(payload, doc.get(), &reason)) << reason;
    if (!invoke_handler(app_, Invocation{name, doc, "main", responder})) return "not handled";
    return responder->Wait();
  }

  Prefix prefix_;
  Runtime rt_;
  CapturingShell shell_;
  AppHandle app_{shell_, rt_};
};

TEST_F(RuleLibraryCommands, RequestsAndRefusals) {
  const std::string body = "{\"ok\":false,\"error\":\"managed_by_org\",\"detail\":\"x\"}";
  const std::string reply = "{\"status\":0,\"body\":" + body + "}";
  const std::string sorted = "{\"detail\":\"x\",\"error\":\"managed_by_org\",\"ok\":false}";
  struct Case {
    const char* command;
    std::string payload;
    std::string request;  // "" when nothing may be sent
    std::string expect;
  };
  const std::string id = "0123456789abcdef";
  const std::string bad_id = "reject {\"kind\":\"elevation\",\"message\":\"rule library: invalid request id\"}";
  const std::string bad_group = "reject {\"kind\":\"elevation\",\"message\":\"rule library: invalid group\"}";
  const std::vector<Case> cases = {
      {"ctl_rule_library_get", "{\"requestId\":\"" + id + "\"}",
       "{\"body\":{\"request_id\":\"" + id + "\"},\"cmd\":\"rule-library-get\"}", "resolve " + sorted},
      {"ctl_rule_library_get", "{}", "{\"cmd\":\"rule-library-get\"}", "resolve " + sorted},
      {"ctl_rule_library_get", "{\"requestId\":null}", "{\"cmd\":\"rule-library-get\"}", "resolve " + sorted},
      {"ctl_rule_library_get", "{\"requestId\":\"0123456789ABCDEF\"}", "", bad_id},
      {"ctl_rule_library_get", "{\"requestId\":\"0123456789abcde\"}", "", bad_id},
      {"ctl_rule_library_get", "{\"requestId\":\"0123456789abcdef0\"}", "", bad_id},
      {"ctl_rule_library_get", "{\"requestId\":\"0123456789abcdeg\"}", "", bad_id},
      {"ctl_rule_library_get", "{\"requestId\":\"\"}", "", bad_id},
      {"ctl_rule_library_get", "{\"requestId\":5}", "",
       "reject \"invalid args `requestId` for command `ctl_rule_library_get`: invalid type: integer `5`, expected a string\""},
      {"ctl_rule_library_reset_preview", "{\"group\":\"dev-tools-9\"}",
       "{\"body\":{\"group\":\"dev-tools-9\"},\"cmd\":\"rule-library-reset-preview\"}", "resolve " + sorted},
      {"ctl_rule_library_reset_preview", "{\"group\":\"" + std::string(64, 'z') + "\"}",
       "{\"body\":{\"group\":\"" + std::string(64, 'z') + "\"},\"cmd\":\"rule-library-reset-preview\"}", "resolve " + sorted},
      {"ctl_rule_library_reset_preview", "{\"group\":\"" + std::string(65, 'z') + "\"}", "", bad_group},
      {"ctl_rule_library_reset_preview", "{\"group\":\"\"}", "", bad_group},
      {"ctl_rule_library_reset_preview", "{\"group\":\"Dev\"}", "", bad_group},
      {"ctl_rule_library_reset_preview", "{\"group\":\"dev_tools\"}", "", bad_group},
      {"ctl_rule_library_reset_preview", "{\"group\":\"dev tools\"}", "", bad_group},
      {"ctl_rule_library_reset_preview", "{\"group\":\"d\\u00e9v\"}", "", bad_group},
      {"ctl_rule_library_reset_preview", "{}", "",
       "reject \"invalid args `group` for command `ctl_rule_library_reset_preview`: command "
       "ctl_rule_library_reset_preview missing required key group\""},
      {"ctl_analyze_noise", "{\"domain\":\"file\"}", "{\"cmd\":\"analyze-noise\",\"domain\":\"file\"}", "resolve " + sorted},
      {"ctl_analyze_noise", "{\"domain\":\"\"}", "{\"cmd\":\"analyze-noise\",\"domain\":\"\"}", "resolve " + sorted},
      {"ctl_analyze_noise", "{\"domain\":\"net\\\"work\"}", "{\"cmd\":\"analyze-noise\",\"domain\":\"net\\\"work\"}",
       "resolve " + sorted},
      {"ctl_analyze_noise", "{}", "{\"cmd\":\"analyze-noise\"}", "resolve " + sorted},
      {"ctl_rule_library_ack_notice", "{}", "{\"cmd\":\"rule-library-ack-notice\"}", "resolve " + sorted},
  };
  std::vector<std::string> replies;
  size_t sent = 0;
  for (const Case& c : cases) {
    if (!c.request.empty()) replies.push_back("file:" + prefix_.File("reply-" + std::to_string(sent++), reply));
  }
  PipeServer server(prefix_, replies);
  ASSERT_TRUE(server.Ready());
  std::vector<std::string> want;
  for (const Case& c : cases) {
    EXPECT_EQ(Invoke(c.command, c.payload), c.expect) << c.command << " " << c.payload;
    if (!c.request.empty()) want.push_back(c.request);
    // A refusal opens no connection: the server has seen exactly the requests so far.
    ASSERT_TRUE(server.WaitForRequests(want.size()));
    EXPECT_EQ(server.Requests(), want) << c.command << " " << c.payload;
  }
}

TEST_F(RuleLibraryCommands, ServiceErrorsAreRejections) {
  PipeServer server(prefix_, {"file:" + prefix_.File("busy", "{\"status\":120,\"body\":{\"error\":\"analyze-noise handler "
                                                                "not wired yet (orchestrator boot still in progress)\"}}")});
  ASSERT_TRUE(server.Ready());
  EXPECT_EQ(Invoke("ctl_analyze_noise", "{\"domain\":\"file\"}"),
            "reject {\"body\":{\"error\":\"analyze-noise handler not wired yet (orchestrator boot still in progress)\"},"
            "\"kind\":\"server\",\"status\":120}");
}

}  // namespace
}  // namespace keelstone::ui
