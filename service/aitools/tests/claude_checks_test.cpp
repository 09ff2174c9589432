// test-label: service
#include "service/aitools/claude_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/aitools/mcp_servers.h"
#include "service/aitools/tests/check_summaries.h"
#include "tests/support/temp_dir.h"

namespace keelstone::aitools {
namespace {

// An empty text gives a null document, standing for a missing file.
ConfigDocument Doc(const std::string& text) { return test::Doc(text, ConfigFormat::json); }

// Reads a fixture from the source tree's fixtures/claude directory.
ConfigDocument Fixture(const std::string& name) {
  return Doc(keelstone::test::ReadFile(std::string(OSTRIK_SOURCE_DIR) + "/service/aitools/tests/fixtures/claude/" + name));
}

using test::Errors;
using test::Findings;
using test::Servers;

TEST(aitools_ClaudeChecks, ClassifyShellRule) {
  // Indices 0 to 9 follow the order sh, bash, zsh, python, python3, node, ruby, perl, curl, wget.
  // A match needs exactly "Bash(name *)" or "Bash(name:*)" with a known lower-case name. A missing
  // star, a star joined to the name, an unknown or capitalised name, extra arguments and the bare
  // or star forms all give no index.
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"Bash(sh *)", 0},          {"Bash(bash:*)", 1},     {"Bash(zsh *)", 2},      {"Bash(python:*)", 3},
      {"Bash(python3 *)", 4},     {"Bash(node:*)", 5},     {"Bash(ruby *)", 6},     {"Bash(perl:*)", 7},
      {"Bash(curl *)", 8},        {"Bash(wget:*)", 9},     {"Bash(python3)", {}},   {"Bash(python3*)", {}},
      {"Bash(deno:*)", {}},       {"Bash(Python:*)", {}},  {"bash(sh *)", {}},      {"Bash( *)", {}},
      {"Bash(:*)", {}},           {"Bash", {}},            {"Bash(*)", {}},         {"Bash(sh -c *)", {}},
  };
  for (const auto& [rule, index] : cases) EXPECT_EQ(ClassifyShellRule(rule), index) << rule;
}

struct ManagedCase {
  const char* label;
  std::string policy;               // the registry policy document; empty: none
  std::vector<std::string> files;   // managed-settings.json, then the drop-ins
  std::optional<std::string> default_mode;
  std::optional<std::string> disable_bypass;
  std::vector<std::string> allow;
  std::optional<bool> skip_prompt;
};

TEST(aitools_ClaudeChecks, ManagedLayerCandidatesAndMerge) {
  // A policy holding only managedSourcesBehavior or the WSL switch has no content, so the files
  // alone apply. A policy with content replaces the files unless its behaviour is exactly the text
  // "merge". Under merge, the policy's default mode and prompt flag stay, file allow rules are
  // appended after the policy's, and only an exact "disable" is taken from the files. Wrong types
  // read as absent, the number 3 in an allow list is dropped, and a repeated member counts only in
  // its last occurrence.
  const std::vector<ManagedCase> cases = {
      {"nothing", "", {}, {}, {}, {}, {}},
      {"behaviour-only policy: the files alone", R"j({"managedSourcesBehavior": "merge"})j",
       {R"j({"permissions": {"defaultMode": "plan", "allow": ["F"]}})j"}, "plan", {}, {"F"}, {}},
      {"policy with content decides: merge off", R"j({"permissions": {"allow": ["P"]}})j",
       {R"j({"managedSourcesBehavior": "merge", "permissions": {"defaultMode": "plan", "allow": ["F"]}})j"},
       {}, {}, {"P"}, {}},
      {"merge: first default mode and flag stay, rules and disable fold in",
       R"j({"managedSourcesBehavior": "merge", "permissions": {"defaultMode": "default", "allow": ["P"]},
           "skipDangerousModePermissionPrompt": false})j",
       {R"j({"permissions": {"defaultMode": "bypassPermissions", "allow": ["F"], "disableBypassPermissionsMode": "disable"},
           "skipDangerousModePermissionPrompt": true})j"},
       "default", "disable", {"P", "F"}, false},
      {"merge folds only the text disable", R"j({"managedSourcesBehavior": "merge", "permissions": {"allow": ["P"]}})j",
       {R"j({"permissions": {"disableBypassPermissionsMode": "Disable"}})j"}, {}, {}, {"P"}, {}},
      {"merge is case-sensitive", R"j({"managedSourcesBehavior": "Merge", "permissions": {"allow": ["P"]}})j",
       {R"j({"permissions": {"allow": ["F"]}})j"}, {}, {}, {"P"}, {}},
      {"a non-text behaviour is a key without merge", R"j({"managedSourcesBehavior": 1})j",
       {R"j({"permissions": {"allow": ["F"]}})j"}, {}, {}, {"F"}, {}},
      {"policy of null members and wsl switch is no content",
       R"j({"wslInheritsWindowsSettings": true, "permissions": null})j", {R"j({"permissions": {"allow": ["F"]}})j"}, {}, {},
       {"F"}, {}},
      {"files: later single values win, lists accumulate", "",
       {R"j({"permissions": {"defaultMode": "a", "allow": ["1"]}})j", R"j({"permissions": {"defaultMode": "b", "allow": ["2", 3]}})j"},
       "b", {}, {"1", "2"}, {}},
      {"wrong types read as absent", "", {R"j({"permissions": {"defaultMode": 1, "allow": "Bash"}, "skipDangerousModePermissionPrompt": "true"})j"},
       {}, {}, {}, {}},
      {"repeated member: the last counts", "", {R"j({"permissions": {"defaultMode": "a"}, "permissions": {"defaultMode": "b"}})j"},
       "b", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Machine machine;
    machine.claude_policy = Doc(c.policy);
    for (const std::string& text : c.files) machine.claude_managed_files.push_back(Doc(text));
    const ClaudeLayer managed = BuildClaudeManagedLayer(machine);
    EXPECT_EQ(managed.default_mode, c.default_mode);
    EXPECT_EQ(managed.disable_bypass_permissions_mode, c.disable_bypass);
    EXPECT_EQ(managed.allow, c.allow);
    EXPECT_EQ(managed.skip_dangerous_mode_permission_prompt, c.skip_prompt);
    // Whatever the inputs, the merged layer carries the managed scope.
    EXPECT_TRUE(SameEntryScope(managed.scope, MakeManagedEntryScope(Tool::claude_code)));
  }
}

struct CheckCase {
  const char* label;
  // For managed, an empty text gives a layer over a null document; for the other three, it passes
  // a null layer pointer.
  std::string managed, local, project, user;  // empty: the layer is absent (managed: empty)
  bool trusted;
  std::vector<std::string> expected;
};

TEST(aitools_ClaudeChecks, Evaluate) {
  const std::string bypass = R"j({"permissions": {"defaultMode": "bypassPermissions"}})j";
  const std::string skip = R"j({"skipDangerousModePermissionPrompt": true})j";
  const std::string allow_bash = R"j({"permissions": {"allow": ["Bash"]}})j";
  const std::string all_mcp = R"j({"enableAllProjectMcpServers": true})j";
  // A managed disable counts only with the exact text "disable"; "disabled" leaves the user's
  // bypass finding. A managed default mode overrides a user bypass. Bypass in local or project
  // settings yields nothing, and a skip flag counts in local settings but not project settings.
  // Blanket deny or ask rules, even from an untrusted project, remove the allow findings.
  // Untrusted local allows still count while untrusted project allows do not.
  // enableAllProjectMcpServers is read from trusted layers, falling through to the user layer.
  const std::vector<CheckCase> cases = {
      {"user bypass", "", "", "", bypass, false, {"claude_bypass_permissions@user!"}},
      {"managed disable wins over everything",
       R"j({"permissions": {"defaultMode": "bypassPermissions", "disableBypassPermissionsMode": "disable"}})j", skip, "",
       bypass, true, {}},
      {"managed disable is exact", R"j({"permissions": {"disableBypassPermissionsMode": "disabled"}})j", "", "", bypass,
       false, {"claude_bypass_permissions@user!"}},
      {"a managed default mode decides", R"j({"permissions": {"defaultMode": "default"}})j", "", "", bypass, false, {}},
      {"managed bypass", bypass, "", "", "", false, {"claude_bypass_permissions@managed!"}},
      {"local or project bypass alone", "", bypass, bypass, "{}", true, {}},
      {"skip prompt in project settings only", "", "", skip, "", true, {}},
      {"skip prompt in local settings", "", skip, "", "", false, {"claude_bypass_accepted@local"}},
      {"a present false decides before the user", "", R"j({"skipDangerousModePermissionPrompt": false})j", "", skip, true,
       {}},
      {"allow Bash, deny Bash(*) elsewhere", "", "", R"j({"permissions": {"deny": ["Bash(*)"]}})j", allow_bash, false, {}},
      {"blanket ask", R"j({"permissions": {"ask": ["Bash"]}})j", "", "", allow_bash, false, {}},
      {"two interpreters, one finding",
       "", "", "", R"j({"permissions": {"allow": ["Bash(python:*)", "Bash(node *)"]}})j", false,
       {"claude_allow_interpreter@user"}},
      {"python denied, node still allowed", R"j({"permissions": {"deny": ["Bash(python *)"]}})j", "", "",
       R"j({"permissions": {"allow": ["Bash(python:*)", "Bash(node *)"]}})j", false, {"claude_allow_interpreter@user"}},
      {"every allowed interpreter restricted", R"j({"permissions": {"ask": ["Bash(node:*)"]}})j", "", "",
       R"j({"permissions": {"allow": ["Bash(node *)"]}})j", false, {}},
      {"untrusted project deny still restricts", "", "", R"j({"permissions": {"deny": ["Bash(node:*)"]}})j",
       R"j({"permissions": {"allow": ["Bash(node *)"]}})j", false, {}},
      {"no star, or an unknown interpreter", "", "", "", R"j({"permissions": {"allow": ["Bash(python3)", "Bash(deno:*)"]}})j",
       false, {}},
      {"both shell findings of one layer",
       "", "", "", R"j({"permissions": {"allow": ["Bash(*)", "Bash(sh *)", "Bash", "Bash(zsh *)"]}})j", false,
       {"claude_allow_any_shell@user!", "claude_allow_interpreter@user"}},
      {"untrusted project allow", "", "", allow_bash, "", false, {}},
      {"untrusted local allow", "", allow_bash, "", "", false, {"claude_allow_any_shell@local!"}},
      {"trusted project allow", "", "", allow_bash, "", true, {"claude_allow_any_shell@project!"}},
      {"all project servers: untrusted layers not eligible", "", all_mcp, all_mcp,
       R"j({"enableAllProjectMcpServers": false})j", false, {}},
      {"all project servers: untrusted falls to the user", "", all_mcp, "", all_mcp, false,
       {"claude_all_project_mcp@user"}},
      {"all project servers: trusted project", "", "", all_mcp, "", true, {"claude_all_project_mcp@project"}},
      {"all project servers: managed false decides", R"j({"enableAllProjectMcpServers": false})j", all_mcp, "", all_mcp,
       true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ClaudeLayer managed = MakeClaudeLayer(MakeManagedEntryScope(Tool::claude_code), Doc(c.managed));
    const ClaudeLayer local = MakeClaudeLayer(MakeEntryScope(Tool::claude_code, "u", Origin::local, "/p"), Doc(c.local));
    const ClaudeLayer project =
        MakeClaudeLayer(MakeEntryScope(Tool::claude_code, "u", Origin::project, "/p"), Doc(c.project));
    const ClaudeLayer user = MakeClaudeLayer(MakeEntryScope(Tool::claude_code, "u", Origin::user, ""), Doc(c.user));
    ScanResult result;
    EvaluateClaudeChecks(managed, c.local.empty() ? nullptr : &local, c.project.empty() ? nullptr : &project,
                         c.user.empty() ? nullptr : &user, c.trusted, "2.0.1", result);
    EXPECT_EQ(Findings(result), c.expected);
    // Every finding is stamped with the tool version passed in.
    for (const Finding& f : result.findings) EXPECT_EQ(f.tool_version, "2.0.1");
  }
}

TEST(aitools_ClaudeChecks, ProjectDisabledServersIntersectAliases) {
  // Entry a has a duplicate and unsorted names, b has a non-text element, c has a text instead of
  // a list, and d has no member.
  ConfigDocument state = Doc(R"j({"a": {"disabledMcpjsonServers": ["B", "A", "A"]}, "b": {"disabledMcpjsonServers": ["B", 7]},
                                  "c": {"disabledMcpjsonServers": "B"}, "d": {}})j");
  const rapidjson::Value* a = FindMember(*state, "a");
  const rapidjson::Value* b = FindMember(*state, "b");
  const rapidjson::Value* c = FindMember(*state, "c");
  const rapidjson::Value* d = FindMember(*state, "d");
  using List = std::vector<std::string>;
  EXPECT_EQ(ProjectDisabledMcpServers({}), List{});
  // The result is sorted and free of duplicates.
  EXPECT_EQ(ProjectDisabledMcpServers({a}), (List{"A", "B"}));
  // Only names disabled under every alias remain; the number 7 in b is ignored.
  EXPECT_EQ(ProjectDisabledMcpServers({a, b}), List{"B"});
  EXPECT_EQ(ProjectDisabledMcpServers({a, nullptr}), List{});  // an alias without an entry
  EXPECT_EQ(ProjectDisabledMcpServers({a, c}), List{});        // not a list
  // An alias with no list empties the intersection, whatever its position.
  EXPECT_EQ(ProjectDisabledMcpServers({d, a}), List{});
}

TEST(aitools_ClaudeChecks, McpHandOff) {
  const EntryScope scope = MakeEntryScope(Tool::claude_code, "u", Origin::user, "");
  {
    ScanResult result;
    // A null document or one without mcpServers adds nothing and leaves the result complete.
    AddClaudeMcpServers(nullptr, scope, {}, result);
    AddClaudeMcpServers(Doc(R"j({"other": 1})j").get(), scope, {}, result);
    EXPECT_TRUE(result.servers.empty() && result.errors.empty() && result.complete);
  }
  {
    ScanResult result;
    // mcpServers that is an array is one invalid entry at the user scope, with an empty project.
    AddClaudeMcpServers(Doc(R"j({"mcpServers": []})j").get(), scope, {}, result);
    EXPECT_EQ(Errors(result), std::vector<std::string>{"invalid_entry@user:"});
  }
  {
    // 2002 members, the first invalid: the 2000 valid ones examined fit the result, the cut
    // member alone makes it incomplete.
    std::string table = R"j("bad": {"url": "https://x"})j";
    // Members s1 to s2001 follow the invalid first one.
    for (int i = 1; i < 2002; ++i) table += ",\"s" + std::to_string(i) + "\": {\"command\": \"x\"}";
    ScanResult result;
    AddClaudeMcpServers(Doc("{\"mcpServers\": {" + table + "}}").get(), scope, {}, result);
    // s1 to s2000 fit; s2001 is the member that gets cut.
    EXPECT_EQ(result.servers.size(), 2000u);
    EXPECT_EQ(result.servers.back().name, "s2000");
    EXPECT_FALSE(result.complete);
    EXPECT_EQ(Errors(result), std::vector<std::string>{"invalid_entry@user:"});
  }
}

// One machine, one account with a trusted project known under two aliases and an untrusted one,
// from the fixture files.
TEST(aitools_ClaudeChecks, MachineAndAccountScene) {
  Machine machine;
  machine.claude_policy = Fixture("machine/policy.json");
  machine.claude_managed_files = {Fixture("machine/managed-settings.json"),
                                  Fixture("machine/managed-settings.d/10-wsl.json")};
  machine.claude_managed_mcp = Fixture("machine/managed-mcp.json");

  ClaudeAccountInput input;
  input.account = "alice";
  input.user_settings = Fixture("home/settings.json");
  input.state = Fixture("home/claude.json");
  const rapidjson::Value& projects = *FindMember(*input.state, "projects");
  ClaudeProject app;
  app.key = "/home/alice/app";
  app.entries = {FindMember(projects, "/home/alice/app"), FindMember(projects, "/home/alice/App")};
  app.trusted = true;
  app.local_settings = Fixture("app/settings.local.json");
  app.project_settings = Fixture("app/settings.json");
  app.project_mcp = Fixture("app/mcp.json");
  ClaudeProject untrusted;
  untrusted.key = "/home/alice/untrusted";
  untrusted.entries = {FindMember(projects, "/home/alice/untrusted")};
  untrusted.project_settings = Fixture("untrusted/settings.json");
  input.projects = {app, untrusted};

  ToolVersions versions;
  versions.claude_code = "2.0.1";
  ScanResult result;
  // Managed scanning runs before the account scan, which puts the managed servers first.
  ScanClaudeManaged(machine, versions, result, ScanStopCheck{});
  ScanClaudeAccount(machine, input, versions, result, ScanStopCheck{});

  EXPECT_EQ(Findings(result), (std::vector<std::string>{
                                  "claude_bypass_accepted@user",
                                  "claude_allow_interpreter@user",      // node; curl is denied by the managed files
                                  "claude_allow_any_shell@local!",
                                  "claude_allow_interpreter@project",  // python3; python is denied
                                  "claude_all_project_mcp@local",
                              }));
  // beta and blocked carry "-" because the project disables them.
  EXPECT_EQ(Servers(result), (std::vector<std::string>{"corp-docs@managed", "github@user", "local-db@local",
                                                       "alpha@project", "beta@project-", "blocked@project-"}));
  EXPECT_EQ(Errors(result), std::vector<std::string>{"invalid_entry@project:/home/alice/app"});
  // The server from local settings carries the project key of the project it belongs to.
  EXPECT_EQ(result.servers[2].project, "/home/alice/app");
  EXPECT_TRUE(result.complete);
}

TEST(aitools_ClaudeChecks, StopTestEndsThePass) {
  Machine machine;
  machine.claude_managed_files = {Doc(R"j({"permissions": {"defaultMode": "bypassPermissions"}})j")};
  ClaudeAccountInput input;
  input.account = "alice";
  ClaudeProject project;
  project.key = "/p";
  project.project_mcp = Doc(R"j({"mcpServers": {"s": {"command": "x"}}})j");
  input.projects = {project};
  {
    ScanResult result;
    // A stop test that is always true produces no findings and leaves the result incomplete.
    ScanClaudeManaged(machine, {}, result, ScanStopCheck{[] { return true; }});
    ScanClaudeAccount(machine, input, {}, result, ScanStopCheck{[] { return true; }});
    EXPECT_TRUE(result.findings.empty());
    EXPECT_FALSE(result.complete);
  }
  {
    // Stops after the account-level steps: the user evaluation stands, the project is not reached.
    int asked = 0;
    ScanResult result;
    // Each stop check increments asked, and the third check stops the pass.
    ScanClaudeAccount(machine, input, {}, result, ScanStopCheck{[&] { return ++asked > 2; }});
    // The managed bypass shows up as the user evaluation's finding, with managed origin and high
    // severity.
    EXPECT_EQ(Findings(result), std::vector<std::string>{"claude_bypass_permissions@managed!"});
    EXPECT_TRUE(result.servers.empty());
    EXPECT_FALSE(result.complete);
  }
}

}  // namespace
}  // namespace keelstone::aitools
