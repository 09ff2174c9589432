// test-label: service
#include "service/aitools/codex_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/aitools/tests/check_summaries.h"
#include "tests/support/temp_dir.h"

namespace keelstone::aitools {
namespace {

// Parses a test text as TOML through the shared test helper; every Codex document in this file
// goes through it.
ConfigDocument Toml(const std::string& text) { return test::Doc(text, ConfigFormat::toml); }

// Reads a file from the Codex fixture directory under the source tree named by OSTRIK_SOURCE_DIR
// and parses it as TOML.
ConfigDocument Fixture(const std::string& name) {
  return Toml(keelstone::test::ReadFile(std::string(OSTRIK_SOURCE_DIR) + "/service/aitools/tests/fixtures/codex/" + name));
}

using test::Errors;
using test::Findings;

// One row of a table test: the TOML text of each layer, and the finding summaries, in order, that
// the scan must produce as formatted by test::Findings.
struct AccountCase {
  const char* label;
  std::string machine, user, profile, project, requirements;  // TOML texts; empty: absent
  std::vector<std::string> expected;
};

// Runs one account pass for a row: account "alice", at most one profile named "p" and one trusted
// project "/p", and tool version "0.40.0". The managed config is left unset.
ScanResult ScanAccount(const AccountCase& c) {
  CodexMachineDocuments machine;
  machine.machine_config = Toml(c.machine);
  machine.requirements = Toml(c.requirements);
  CodexAccountInput input;
  input.account = "alice";
  input.user_config = Toml(c.user);
  // An empty text adds no profile entry at all, so the row has no profile scope to report on; the
  // same holds for the project on the next line.
  if (!c.profile.empty()) input.profiles.emplace_back("p", Toml(c.profile));
  if (!c.project.empty()) input.trusted_projects.emplace_back("/p", Toml(c.project));
  ScanResult result;
  // The default stop check asks for no stop, which is why every row must end complete.
  ScanCodexAccount(machine, input, "0.40.0", result, ScanStopCheck{});
  return result;
}

// Checks each row's findings in order, then the fields every finding must carry, then that the
// pass finished complete.
void RunTable(const std::vector<AccountCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScanResult result = ScanAccount(c);
    EXPECT_EQ(Findings(result), c.expected);
    for (const Finding& f : result.findings) {
      EXPECT_EQ(f.tool, Tool::codex);
      EXPECT_EQ(f.tool_version, "0.40.0");
      // Profile findings carry the profile name "p" in the project field, project findings carry
      // the key "/p", and user findings carry an empty string.
      EXPECT_EQ(f.project, f.origin == Origin::profile ? "p" : f.origin == Origin::project ? "/p" : "");
    }
    EXPECT_TRUE(result.complete);
  }
}

// The rows fix how sandbox and approval settings combine. Full access with approval "never" gives
// the no-approval check. A requirements list that leaves out "never" lowers it to the full-access
// check, and one that leaves out the sandbox mode silences both. Requirements of the wrong type
// set no limit.
TEST(aitools_CodexChecks, SandboxAndApprovalBlame) {
  const std::string danger = "sandbox_mode = \"danger-full-access\"\n";
  const std::string never = "approval_policy = \"never\"\n";
  // Selects the ":danger-full-access" permission profile. It counts only while no layer sets
  // sandbox_mode, and once the requirements hold an allowed_permission_profiles table, that table
  // must map the profile to true for a finding.
  const std::string permissions = "default_permissions = \":danger-full-access\"\n";
  // The project and profile rows show when an upper scope gets a finding of its own. A project
  // that sets approval_policy is reported even with "on-request", while a profile is reported only
  // when its setting changes the check, as "never" does. A value of the wrong type is ignored, and
  // blame stays with the sandbox's layer.
  RunTable({
      {"no sandbox, never asks", "", danger + never, "", "", "", {"codex_no_approval_full_access@user!"}},
      {"never forbidden by the requirements", "", danger + never, "", "",
       "allowed_approval_policies = [\"on-request\"]", {"codex_full_access@user"}},
      {"full access forbidden by the requirements", "", danger + never, "", "",
       "allowed_sandbox_modes = [\"read-only\", \"workspace-write\"]", {}},
      {"a requirement of another type sets no limit", "", danger + never, "", "",
       "allowed_sandbox_modes = \"read-only\"\nallowed_approval_policies = {}", {"codex_no_approval_full_access@user!"}},
      {"default permissions", "", permissions, "", "", "", {"codex_full_access@user"}},
      {"permission profile mapped to false", "", permissions, "", "",
       "[allowed_permission_profiles]\n\":danger-full-access\" = false", {}},
      {"permission profile missing", "", permissions, "", "", "[allowed_permission_profiles]\nworkspace = true", {}},
      {"permission profile allowed", "", permissions, "", "",
       "[allowed_permission_profiles]\n\":danger-full-access\" = true", {"codex_full_access@user"}},
      {"any sandbox_mode outranks default_permissions", "sandbox_mode = \"workspace-write\"", permissions, "", "", "",
       {}},
      {"the user's mode comes before the machine's", danger, "sandbox_mode = \"read-only\"", "", "", "", {}},
      {"machine sandbox, user approval: the user is blamed", danger, never, "", "", "",
       {"codex_no_approval_full_access@user!"}},
      {"project approval other than never blames the project", "", danger, "", "approval_policy = \"on-request\"", "",
       {"codex_full_access@user", "codex_full_access@project"}},
      {"project approval never", "", danger, "", never, "",
       {"codex_full_access@user", "codex_no_approval_full_access@project!"}},
      {"a project sandbox of its own", "", danger, "", "sandbox_mode = \"read-only\"", "", {"codex_full_access@user"}},
      {"approval of the wrong type blames the sandbox", "", danger, "", "approval_policy = 1", "",
       {"codex_full_access@user"}},
      {"profile with the base's check adds nothing", "", danger, "approval_policy = \"on-request\"", "", "",
       {"codex_full_access@user"}},
      {"profile with a check of its own", "", danger, never, "", "",
       {"codex_full_access@user", "codex_no_approval_full_access@profile!"}},
  });
}

// The rows fix how one MCP server is merged over the user, profile and project layers. A finding
// needs a non-empty transport in some layer and an "approve" mode, either by default or per tool.
// It is reported on the scope whose merge makes it apply, such as a project that turns a disabled
// server back on.
TEST(aitools_CodexChecks, McpAutoApproveOverLayers) {
  // A server with a command transport and no approval setting; the two variants add either a
  // server-wide default mode or one per-tool mode.
  const std::string server = "[mcp_servers.s]\ncommand = \"npx\"\n";
  const std::string approve_all = server + "default_tools_approval_mode = \"approve\"\n";
  const std::string approve_tool = server + "[mcp_servers.s.tools.t]\napproval_mode = \"approve\"\n";
  RunTable({
      {"default approval on an effective server", "", approve_all, "", "", "", {"codex_mcp_auto_approve@user"}},
      {"default approval other than approve", "", server + "default_tools_approval_mode = \"prompt\"", "", "", "", {}},
      {"command here, url there", "", approve_all, "", "[mcp_servers.s]\nurl = \"https://x\"", "",
       {"codex_mcp_auto_approve@user"}},
      {"disabled by the first layer that says", "", approve_all, "", "[mcp_servers.s]\nenabled = false", "",
       {"codex_mcp_auto_approve@user"}},
      {"enabling layer of higher rank is blamed", "", approve_all + "enabled = false", "",
       "[mcp_servers.s]\nenabled = true", "", {"codex_mcp_auto_approve@project"}},
      {"empty command", "", "[mcp_servers.s]\ncommand = \"\"\ndefault_tools_approval_mode = \"approve\"", "", "", "",
       {}},
      {"tool approval overridden above by another mode", "", approve_tool, "",
       "[mcp_servers.s.tools.t]\napproval_mode = \"prompt\"", "", {"codex_mcp_auto_approve@user"}},
      {"tool without a mode above does not override", "", approve_tool, "",
       "[mcp_servers.s.tools.t]\ndescription = \"x\"", "", {"codex_mcp_auto_approve@user"}},
      {"a tool mode other than approve", "", server + "[mcp_servers.s.tools.t]\napproval_mode = \"ask\"",
       "", "", "", {}},
      {"several servers: one finding, the highest rank", "",
       approve_all + "[mcp_servers.b]\ncommand = \"x\"\n", "", "[mcp_servers.b.tools.t]\napproval_mode = \"approve\"",
       "", {"codex_mcp_auto_approve@user", "codex_mcp_auto_approve@project"}},
      {"profile finding on the profile scope though the project is blamed", "", server + "enabled = false",
       "[mcp_servers.s]\nenabled = true", "[mcp_servers.s.tools.t]\napproval_mode = \"approve\"", "",
       {"codex_mcp_auto_approve@profile"}},
  });
}

// Fan-out rows vary the machine text, the user text, the first profile and the first project; the
// second profile and the second project are fixed in the loop below.
struct FanOutCase {
  const char* label;
  std::string machine, user, profile1, project1;
  std::vector<std::string> expected;
};

// An invalid MCP entry is reported once for each scope that merges its layer. A user or machine
// entry reaches the user scope, both profiles and both projects. A project entry reaches both
// profiles and its own project. A profile entry reaches only that profile. Errors read as
// code@origin:project.
TEST(aitools_CodexChecks, InvalidEntryFanOut) {
  // A server whose command is empty makes the entry invalid, while a server with no transport at
  // all is skipped instead.
  const std::string bad = "[mcp_servers.bad]\ncommand = \"\"\n";
  const std::vector<FanOutCase> cases = {
      {"none", "", "", "", "", {}},
      {"no transport is skipped, not invalid", "", "[mcp_servers.s]\nenabled = true", "", "", {}},
      {"user", "", bad, "", "",
       {"invalid_entry@user:", "invalid_entry@profile:p1", "invalid_entry@profile:p2", "invalid_entry@project:/a",
        "invalid_entry@project:/b"}},
      {"machine config taints the account", bad, "", "", "",
       {"invalid_entry@user:", "invalid_entry@profile:p1", "invalid_entry@profile:p2", "invalid_entry@project:/a",
        "invalid_entry@project:/b"}},
      {"project", "", "", "", bad, {"invalid_entry@profile:p1", "invalid_entry@profile:p2", "invalid_entry@project:/a"}},
      {"profile", "", "", bad, "", {"invalid_entry@profile:p1"}},
      {"table of the wrong type", "", "mcp_servers = 1", "", "",
       {"invalid_entry@user:", "invalid_entry@profile:p1", "invalid_entry@profile:p2", "invalid_entry@project:/a",
        "invalid_entry@project:/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CodexMachineDocuments machine;
    machine.machine_config = Toml(c.machine);
    CodexAccountInput input;
    input.account = "alice";
    input.user_config = Toml(c.user);
    // Profile "p2" has a null document, yet it still receives the errors of the layers under it.
    input.profiles = {{"p1", Toml(c.profile1)}, {"p2", nullptr}};
    // Project "/b" has no MCP table, so only errors from the user and machine layers reach it.
    input.trusted_projects = {{"/a", Toml(c.project1)}, {"/b", Toml("x = 1")}};
    ScanResult result;
    ScanCodexAccount(machine, input, "", result, ScanStopCheck{});
    EXPECT_EQ(Errors(result), c.expected);
    // Neither an invalid server nor one without a transport is listed as a server.
    EXPECT_TRUE(result.servers.empty());
  }
}

// Builds count servers that set only enabled = true and so have no transport.
std::string ServersWithoutTransport(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "[mcp_servers.s" + std::to_string(i) + "]\nenabled = true\n";
  return text;
}

// Builds one server with a command and count tools, each with approval mode "approve".
std::string Tools(int count) {
  std::string text = "[mcp_servers.s]\ncommand = \"x\"\n";
  for (int i = 0; i < count; ++i) text += "[mcp_servers.s.tools.t" + std::to_string(i) + "]\napproval_mode = \"approve\"\n";
  return text;
}

// A layer's MCP summary holds up to 2000 servers without a transport and up to 2000 tools; one
// more sets truncated. A truncated layer leaves an account or machine pass incomplete, while 2000
// tools still give a complete pass.
TEST(aitools_CodexChecks, SummaryBudget) {
  const EntryScope scope = MakeEntryScope(Tool::codex, "alice", Origin::user, "");
  EXPECT_FALSE(MakeCodexLayer(Toml(ServersWithoutTransport(2000)), scope, kCodexRankUser).mcp->truncated);
  EXPECT_TRUE(MakeCodexLayer(Toml(ServersWithoutTransport(2001)), scope, kCodexRankUser).mcp->truncated);
  EXPECT_FALSE(MakeCodexLayer(Toml(Tools(2000)), scope, kCodexRankUser).mcp->truncated);
  EXPECT_TRUE(MakeCodexLayer(Toml(Tools(2001)), scope, kCodexRankUser).mcp->truncated);

  for (const auto& [text, complete] : {std::pair{Tools(2000), true}, {Tools(2001), false},
                                       {ServersWithoutTransport(2001), false}}) {
    CodexAccountInput input;
    input.account = "alice";
    input.user_config = Toml(text);
    ScanResult result;
    // An empty machine set, so only the user config can truncate the pass.
    ScanCodexAccount({}, input, "", result, ScanStopCheck{});
    EXPECT_EQ(result.complete, complete);
  }
  CodexMachineDocuments machine;
  machine.machine_config = Toml(Tools(2001));
  ScanResult result;
  ScanCodexMachine(machine, "", result, ScanStopCheck{});
  EXPECT_FALSE(result.complete);
}

// The boolean argument narrows the fixture's two project keys to one. A projects value of the
// wrong type, a trust_level of the wrong type and a null document each give an empty list. Key
// order is checked, since the vectors are compared whole.
TEST(aitools_CodexChecks, TrustedProjects) {
  const ConfigDocument config = Fixture("home/config.toml");
  EXPECT_EQ(CodexTrustedProjects(config, true), std::vector<std::string>{"/home/alice/app"});
  EXPECT_EQ(CodexTrustedProjects(config, false), (std::vector<std::string>{"/home/alice/app", "/home/alice/scratch"}));
  EXPECT_TRUE(CodexTrustedProjects(Toml("projects = 1"), false).empty());
  EXPECT_TRUE(CodexTrustedProjects(Toml("[projects.\"/x\"]\ntrust_level = 1"), true).empty());
  EXPECT_TRUE(CodexTrustedProjects(nullptr, false).empty());
}

// The machine pass and one account with a profile and a trusted project, from the fixture files.
TEST(aitools_CodexChecks, MachineAndAccountScene) {
  CodexMachineDocuments machine;
  machine.machine_config = Fixture("machine/config.toml");
  machine.requirements = Fixture("machine/requirements.toml");
  CodexAccountInput input;
  input.account = "alice";
  input.user_config = Fixture("home/config.toml");
  input.profiles = {{"review", Fixture("home/review.config.toml")}};
  // Every key the user config yields with the flag set gets the same project fixture.
  for (const std::string& key : CodexTrustedProjects(input.user_config, true)) {
    input.trusted_projects.emplace_back(key, Fixture("app/config.toml"));
  }
  ScanResult result;
  // Both passes write into one result, machine pass first.
  ScanCodexMachine(machine, "0.40.0", result, ScanStopCheck{});
  ScanCodexAccount(machine, input, "0.40.0", result, ScanStopCheck{});

  EXPECT_EQ(Findings(result), (std::vector<std::string>{
                                  "codex_full_access@user",          // "never" is not allowed
                                  "codex_mcp_auto_approve@profile",  // the profile approves every tool
                                  "codex_full_access@project",       // the project's approval policy
                                  "codex_mcp_auto_approve@project",  // the project approves one tool
                              }));
  ASSERT_EQ(result.servers.size(), 2u);
  EXPECT_EQ(result.servers[0].name, "corp");
  EXPECT_EQ(result.servers[0].origin, Origin::managed);
  EXPECT_EQ(result.servers[0].transport, Transport::http);
  EXPECT_EQ(result.servers[1].name, "files");
  EXPECT_EQ(result.servers[1].origin, Origin::user);
  // Both the profile scope and the project scope report an invalid entry.
  EXPECT_EQ(Errors(result),
            (std::vector<std::string>{"invalid_entry@profile:review", "invalid_entry@project:/home/alice/app"}));
  EXPECT_TRUE(result.complete);
}

// The managed layer's "never", combined with the machine config's full-access sandbox, is blamed
// on the managed layer. Its server with an empty url is an invalid entry with an empty project
// part.
TEST(aitools_CodexChecks, MachinePassFindingsAndStop) {
  CodexMachineDocuments machine;
  machine.managed_config = Toml("approval_policy = \"never\"\n[mcp_servers.bad]\nurl = \"\"");
  machine.machine_config = Toml("sandbox_mode = \"danger-full-access\"\napproval_policy = \"on-request\"");
  {
    ScanResult result;
    ScanCodexMachine(machine, "", result, ScanStopCheck{});
    EXPECT_EQ(Findings(result), std::vector<std::string>{"codex_no_approval_full_access@managed!"});
    EXPECT_EQ(Errors(result), std::vector<std::string>{"invalid_entry@managed:"});
  }
  {
    ScanResult result;
    // A stop check that always fires ends both passes before any finding or error and leaves the
    // result incomplete.
    ScanCodexMachine(machine, "", result, ScanStopCheck{[] { return true; }});
    CodexAccountInput input;
    // The account reuses the machine config as its user config, so it would produce findings if
    // the stop did not end the pass first.
    input.user_config = machine.machine_config;
    ScanCodexAccount(machine, input, "", result, ScanStopCheck{[] { return true; }});
    EXPECT_TRUE(result.findings.empty() && result.errors.empty());
    EXPECT_FALSE(result.complete);
  }
}

}  // namespace
}  // namespace keelstone::aitools
