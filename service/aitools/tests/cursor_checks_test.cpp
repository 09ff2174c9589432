// test-label: service
#include "service/aitools/cursor_checks.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "service/aitools/tests/check_summaries.h"
#include "tests/support/temp_dir.h"

namespace keelstone::aitools {
namespace {

// Parses a test text as JSON that may hold comments and trailing commas, the format of every
// Cursor document here.
ConfigDocument Doc(const std::string& text) { return test::Doc(text, ConfigFormat::json_with_comments); }

// Reads a file from the Cursor fixture directory under the source tree and parses it the same way.
ConfigDocument Fixture(const std::string& name) {
  return Doc(keelstone::test::ReadFile(std::string(OSTRIK_SOURCE_DIR) + "/service/aitools/tests/fixtures/cursor/" + name));
}

using test::Errors;
using test::Findings;
using test::Servers;

// One row: the account's sandbox, permissions and command-line texts, the project's three texts,
// and the expected finding summaries in order.
struct AccountCase {
  const char* label;
  std::string sandbox, permissions, cli;                          // account documents
  std::string project_sandbox, project_permissions, project_cli;  // project documents
  std::vector<std::string> expected;
};

// The rows fix each rule. Sandbox type "insecure_none" counts only at the top level. A network
// default of "allow" is reported per level, but an account default of exactly "deny" silences the
// project's. An allow-list array entry of exactly "*:*" is reported. approvalMode "unrestricted"
// counts only in the account's command-line document. Values of the wrong type raise nothing.
TEST(aitools_CursorChecks, Findings) {
  const std::string allow = R"({"networkPolicy": {"default": "allow"}})";
  const std::vector<AccountCase> cases = {
      {"nothing", "", "", "", "", "", "", {}},
      {"sandbox off", R"({"type": "insecure_none"})", "", "", "", "", "", {"cursor_sandbox_off@user!"}},
      {"type inside networkPolicy", R"({"networkPolicy": {"type": "insecure_none"}})", "", "", "", "", "", {}},
      {"account deny suppresses project allow", R"({"networkPolicy": {"default": "deny"}})", "", "", allow, "", "", {}},
      {"no account default: project allow", "", "", "", allow, "", "", {"cursor_network_open@project"}},
      {"other account default does not suppress", R"({"networkPolicy": {"default": "Deny"}})", "", "", allow, "", "",
       {"cursor_network_open@project"}},
      {"allow at both levels", allow, "", "", allow, "", "", {"cursor_network_open@user", "cursor_network_open@project"}},
      {"wildcard allow with comments", "", "{\n// x\n\"mcpAllowlist\": [\"a:b\", \"*:*\",],\n}", "", "", "", "",
       {"cursor_mcp_allow_all@user!"}},
      {"allow-list as text", "", R"({"mcpAllowlist": "*:*"})", "", "", "", "", {}},
      {"entry with a trailing space", "", R"({"mcpAllowlist": ["*:* "]})", "", "", "", "", {}},
      {"project wildcard", "", "", "", "", R"({"mcpAllowlist": ["*:*"]})", "", {"cursor_mcp_allow_all@project!"}},
      {"cli unrestricted", "", "", R"({"approvalMode": "unrestricted"})", "", "", "", {"cursor_cli_unrestricted@user!"}},
      {"cli in a project is not read", "", "", "", "", "", R"({"approvalMode": "unrestricted"})", {}},
      {"wrong types raise nothing", R"({"type": 1, "networkPolicy": "allow"})", R"({"mcpAllowlist": [1]})",
       R"({"approvalMode": true})", "", "", "", {}},
  };
  // Each row scans one account with a single project at "/home/alice/p".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CursorAccountInput input;
    input.account = "alice";
    input.sandbox = Doc(c.sandbox);
    input.permissions = Doc(c.permissions);
    input.cli_config = Doc(c.cli);
    CursorProject project;
    project.key = "/home/alice/p";
    project.sandbox = Doc(c.project_sandbox);
    project.permissions = Doc(c.project_permissions);
    (void)Doc(c.project_cli);  // a project has no command-line document; its text is parsed only
    input.projects.push_back(project);
    ScanResult result;
    ScanCursorAccount(input, "1.2.3", result, ScanStopCheck{});
    EXPECT_EQ(Findings(result), c.expected);
    for (const Finding& f : result.findings) {
      EXPECT_EQ(f.tool, Tool::cursor);
      EXPECT_EQ(f.tool_version, "1.2.3");
      // Only project findings carry the project key; account findings carry an empty string.
      EXPECT_EQ(f.project, f.origin == Origin::project ? "/home/alice/p" : "");
    }
    EXPECT_TRUE(result.complete);
  }
}

// A server naming both a command and a url is an invalid entry on the account, not a listed
// server. Servers are listed with the account's first, then the project's.
TEST(aitools_CursorChecks, McpServersAndInvalidEntries) {
  CursorAccountInput input;
  input.account = "alice";
  input.mcp = Doc(R"({"mcpServers": {"a": {"command": "npx", "args": ["pkg"]}, "b": {"command": "x", "url": "https://x"}}})");
  CursorProject project;
  project.key = "/p";
  project.mcp = Doc(R"({"mcpServers": {"c": {"url": "https://x"}}})");
  input.projects.push_back(project);
  ScanResult result;
  ScanCursorAccount(input, "", result, ScanStopCheck{});
  ASSERT_EQ(result.servers.size(), 2u);
  EXPECT_EQ(result.servers[0].name, "a");
  EXPECT_EQ(result.servers[0].origin, Origin::user);
  EXPECT_EQ(result.servers[1].origin, Origin::project);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0].code, ErrorCode::invalid_entry);
  EXPECT_EQ(result.errors[0].origin, Origin::user);
}

// An account and one project from the fixture files: settings with comments and trailing commas,
// the account's network "deny" keeping the project's "allow" quiet.
TEST(aitools_CursorChecks, AccountScene) {
  CursorAccountInput input;
  input.account = "alice";
  input.mcp = Fixture("home/mcp.json");
  input.permissions = Fixture("home/permissions.json");
  input.sandbox = Fixture("home/sandbox.json");
  input.cli_config = Fixture("home/cli-config.json");
  CursorProject app;
  app.key = "/home/alice/app";
  app.mcp = Fixture("app/mcp.json");
  app.sandbox = Fixture("app/sandbox.json");
  input.projects = {app};
  ScanResult result;
  ScanCursorAccount(input, "1.7.2", result, ScanStopCheck{});
  // The account's findings come before the project's.
  EXPECT_EQ(Findings(result), (std::vector<std::string>{"cursor_mcp_allow_all@user!", "cursor_cli_unrestricted@user!",
                                                       "cursor_sandbox_off@project!"}));
  EXPECT_EQ(Servers(result), (std::vector<std::string>{"browser@user", "docs@user"}));
  EXPECT_EQ(Errors(result), std::vector<std::string>{"invalid_entry@project:/home/alice/app"});
}

// A stop check that fires at once ends the pass before the sandbox finding is reported and leaves
// the pass incomplete.
TEST(aitools_CursorChecks, StopTestEndsThePassIncomplete) {
  CursorAccountInput input;
  input.account = "alice";
  input.sandbox = Doc(R"({"type": "insecure_none"})");
  ScanResult result;
  ScanCursorAccount(input, "", result, ScanStopCheck{[] { return true; }});
  EXPECT_TRUE(result.findings.empty());
  EXPECT_FALSE(result.complete);
}

// A version is taken only from a single CFBundleShortVersionString key followed, after whitespace,
// by a string element. A second key, a comment or CDATA section, an entity, other text in between,
// an unclosed element or an overlong value each give an empty version.
TEST(aitools_ToolVersions, PropertyListAndCleaning) {
  const std::string key = "<key>CFBundleShortVersionString</key>";
  // The overlong row is "1.2.3" plus 30 zeros, 35 characters in all, more than the 32 that
  // CleanToolVersion keeps below.
  const std::map<std::string, std::string> plists = {
      {key + "\n\t <string>1.2.3</string>", "1.2.3"},
      {key + "<string>1.2.3</string>" + key + "<string>1</string>", ""},
      {"<!-- x -->" + key + "<string>1.2.3</string>", ""},
      {"<![CDATA[" + key + "<string>1.2.3</string>", ""},
      {key + "<string>1.2.3" + std::string(30, '0') + "</string>", ""},
      {key + "<string>1&amp;2</string>", ""},
      {key + " x <string>1</string>", ""},
      {key + "<string>1.2.3", ""},
      {"no key", ""},
  };
  // A std::map visits its rows in key order, and the text is printed when a row fails.
  for (const auto& [text, version] : plists) EXPECT_EQ(VersionFromPropertyList(text), version) << text;
  // Letters, digits and the signs . - + _ pass unchanged. A leading dot, a space or more than 32
  // characters empties the result.
  EXPECT_EQ(CleanToolVersion("2.0.1-beta+Build_7"), "2.0.1-beta+Build_7");
  EXPECT_EQ(CleanToolVersion(".1"), "");
  EXPECT_EQ(CleanToolVersion("1 2"), "");
  EXPECT_EQ(CleanToolVersion(std::string(33, '1')), "");
  EXPECT_EQ(CleanToolVersion(std::string(32, '1')), std::string(32, '1'));
  EXPECT_EQ(CleanToolVersion(""), "");
}

// Empty paths cause no read and give three empty versions. The Claude sources are tried in order:
// "bad version" fails cleaning, so "2.1.0" is taken rather than "9.9.9". Cursor has no source and
// stays empty.
TEST(aitools_ToolVersions, SourcesThroughTheReader) {
  ScanPaths empty;
  int reads = 0;
  const VersionFileReader counting = [&](std::string_view) -> std::optional<std::string> {
    ++reads;
    return std::nullopt;
  };
  ToolVersions none = ReadToolVersions(empty, counting);
  EXPECT_EQ(reads, 0);
  EXPECT_TRUE(none.claude_code.empty() && none.codex.empty() && none.cursor.empty());

  ScanPaths paths;
  paths.claude_version_sources = {"/a/package.json", "/b/package.json", "/c/package.json"};
  paths.codex_version_source = "/x/Info.plist";
  // std::less<> lets find take the string_view path without building a std::string.
  const std::map<std::string, std::string, std::less<>> files = {
      {"/a/package.json", R"({"version": "bad version"})"},
      {"/b/package.json", R"({"version": "2.1.0"})"},
      {"/c/package.json", R"({"version": "9.9.9"})"},
      {"/x/Info.plist", "<key>CFBundleShortVersionString</key><string>0.5</string>"},
  };
  ToolVersions versions = ReadToolVersions(paths, [&](std::string_view path) -> std::optional<std::string> {
    auto it = files.find(path);
    // A path not in the map reads as absent.
    if (it == files.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_EQ(versions.claude_code, "2.1.0");
  EXPECT_EQ(versions.codex, "0.5");
  EXPECT_EQ(versions.cursor, "");
}

}  // namespace
}  // namespace keelstone::aitools
