// test-label: service
#include "service/aitools/account_projects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/aitools/scan_budget.h"
#include "service/aitools/win_file_access.h"

namespace keelstone::aitools {
namespace {

constexpr char kHome[] = "C:\\Users\\alice";

// Builds a present file holding a parsed document, and fails the test if the text does not parse.
ReadResult Parsed(const std::string& text, ConfigFormat format) {
  ReadResult read;
  read.present = true;
  ParsedConfig parsed = ParseConfigText(text, format);
  EXPECT_TRUE(parsed.document) << text;
  read.document = parsed.document;
  return read;
}

// A present file whose read failed with the given code.
ReadResult Failed(ErrorCode code) {
  ReadResult read;
  read.present = true;
  read.error = code;
  return read;
}

// Doubles each backslash so a Windows path can sit inside a JSON string: "D:\x" becomes "D:\\x".
std::string JsonKey(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

class aitools_AccountProjects : public ::testing::Test {
 protected:
  std::vector<ProjectDir> Collect() { return CollectAccountProjects(access_, home_, kHome, result_); }
  void ClaudeState(const std::string& projects) {
    home_.claude_state = Parsed("{\"projects\": {" + projects + "}}", ConfigFormat::json);
  }
  void CodexConfig(const std::string& text) { home_.codex_user_config = Parsed(text, ConfigFormat::toml); }

  ScanBudget budget_{nullptr, nullptr};
  WinFileAccess access_{budget_, {}, 10000};
  HomeFiles home_;
  ScanResult result_;
  Account account_{"alice", 1, kHome};
};

TEST_F(aitools_AccountProjects, AliasesDifferingInCaseAreOneProject) {
  // The two keys differ only in letter case and must become one project. 'C' (0x43) sorts before
  // 'c' (0x63), so the upper-case key becomes the path.
  ClaudeState(R"("c:\\Work\\App": {"hasTrustDialogAccepted": false},
                 "C:\\work\\app": {"hasTrustDialogAccepted": true})");
  const std::vector<ProjectDir> projects = Collect();
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].path, "C:\\work\\app");  // the first in byte order
  EXPECT_EQ(projects[0].aliases, (std::vector<std::string>{"C:\\work\\app", "c:\\Work\\App"}));
  EXPECT_FALSE(projects[0].claude_invalid);
  EXPECT_TRUE(result_.complete);

  // Trust holds through either alias: the project's own settings are then in force.
  auto project_findings = [&](const HomeFiles& home, const ProjectDir& dir) {
    std::vector<ProjectFiles> files(1);
    files[0].dir = dir;
    // "Bash(python3 *)" is an interpreter rule, so a trusted project yields one project-origin
    // finding.
    files[0].claude_project_settings = Parsed(R"j({"permissions": {"allow": ["Bash(python3 *)"]}})j", ConfigFormat::json);
    ScanResult result;
    ScanAccountTools(account_, Machine(), home, files, ToolVersions(), ScanStopCheck(), result);
    size_t count = 0;
    for (const Finding& f : result.findings) count += f.origin == Origin::project ? 1 : 0;
    return count;
  };
  EXPECT_EQ(project_findings(home_, projects[0]), 1u);
  HomeFiles distrusted;
  // Here trust is the string "true", not a boolean, so neither alias is trusted and the project's
  // settings give no finding.
  distrusted.claude_state = Parsed(R"({"projects": {"c:\\Work\\App": {"hasTrustDialogAccepted": false},
                                                  "C:\\work\\app": {"hasTrustDialogAccepted": "true"}}})",
                                   ConfigFormat::json);
  EXPECT_EQ(project_findings(distrusted, projects[0]), 0u);
}

TEST_F(aitools_AccountProjects, EntriesThatFailTheirTestStillListTheProject) {
  // The three entries are the string "true", a non-object and a null. The first two are marked
  // claude_invalid, while the null counts as untrusted but valid.
  ClaudeState(R"("D:\\p\\string-true": {"hasTrustDialogAccepted": "true"},
                 "D:\\p\\not-object": 5,
                 "D:\\p\\fine": {"hasTrustDialogAccepted": null})");
  // In Codex, a numeric trust_level is invalid; "untrusted" is valid but does not grant trust.
  CodexConfig(R"(
[projects.'D:\p\level-one']
trust_level = 1
[projects.'D:\p\untrusted']
trust_level = "untrusted"
[projects.'D:\p\codex-only']
trust_level = "trusted"
)");
  const std::vector<ProjectDir> projects = Collect();
  struct Want {
    const char* key;
    bool claude_invalid;
    bool codex_trusted;
    bool codex_invalid;
    size_t aliases;
  };
  // Rows follow the lower-cased keys in byte order. Projects known only from Codex have no
  // aliases, since aliases come from Claude state entries.
  const Want want[] = {
      {"d:\\p\\codex-only", false, true, false, 0}, {"d:\\p\\fine", false, false, false, 1},
      {"d:\\p\\level-one", false, false, true, 0},  {"d:\\p\\not-object", true, false, false, 1},
      {"d:\\p\\string-true", true, false, false, 1}, {"d:\\p\\untrusted", false, false, false, 0},
  };
  ASSERT_EQ(projects.size(), std::size(want));
  for (size_t i = 0; i < projects.size(); ++i) {
    SCOPED_TRACE(want[i].key);
    EXPECT_EQ(projects[i].key, want[i].key);
    EXPECT_EQ(projects[i].claude_invalid, want[i].claude_invalid);
    EXPECT_EQ(projects[i].codex_trusted, want[i].codex_trusted);
    EXPECT_EQ(projects[i].codex_invalid, want[i].codex_invalid);
    EXPECT_EQ(projects[i].aliases.size(), want[i].aliases);
  }
}

TEST_F(aitools_AccountProjects, InvalidEntriesAreAttributedToTheirScopes) {
  ClaudeState(R"("D:\\p\\a": {"hasTrustDialogAccepted": "true"})");
  CodexConfig("[projects.'D:\\p\\b']\ntrust_level = 1\n");
  // The profile text itself is valid.
  home_.codex_profiles.emplace_back("fast", Parsed("model = \"x\"\n", ConfigFormat::toml));
  std::vector<ProjectFiles> files;
  for (const ProjectDir& dir : Collect()) {
    ProjectFiles f;
    f.dir = dir;
    files.push_back(f);
  }
  ASSERT_EQ(files.size(), 2u);
  AttributeClaudeErrors(account_, Machine(), home_, files, result_);
  AttributeCodexErrors(account_, Machine(), home_, files, result_);
  AttributeCursorErrors(account_, home_, files, result_);
  std::vector<std::string> got;
  for (const ScanError& e : result_.errors) {
    got.push_back(std::string(ToolName(e.tool)) + "/" + OriginName(e.origin) + "/" + e.project + "/" +
                  ErrorCodeName(e.code));
  }
  // The bad Claude entry is charged to both the local and the project scope of its project. The
  // bad Codex entry is charged to the project and also to the profile "fast". Cursor adds nothing
  // here.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "claude_code/local/d:\\p\\a/invalid_entry",
                     "claude_code/project/d:\\p\\a/invalid_entry",
                     "codex/project/d:\\p\\b/invalid_entry",
                     "codex/profile/fast/invalid_entry",
                 }));
}

TEST_F(aitools_AccountProjects, UnusableNamesAreSkippedQuietly) {
  // A path of over a thousand bytes, too long to be listed.
  const std::string long_path = "D:\\" + std::string(1030, 'x');
  // The home itself, in either case and with a trailing backslash, is skipped, as are the relative
  // path and the long path. Only the UNC path and D:\ok remain.
  ClaudeState(R"("C:\\Users\\alice": {}, "c:\\users\\ALICE\\": {}, "relative\\dir": {}, "\\\\server\\share\\p": {},
                 ")" + JsonKey(long_path) + R"(": {}, "D:\\ok": {})");
  const std::vector<ProjectDir> projects = Collect();
  std::vector<std::string> keys;
  for (const ProjectDir& p : projects) keys.push_back(p.key);
  // A UNC path is absolute: it is listed, and its open reports what it is.
  EXPECT_EQ(keys, (std::vector<std::string>{"\\\\server\\share\\p", "d:\\ok"}));
  // Skipped names do not make the result incomplete.
  EXPECT_TRUE(result_.complete);
}

TEST_F(aitools_AccountProjects, AHundredProjectsAtMost) {
  std::string members;
  for (int i = 0; i < 101; ++i) {
    char name[32];
    // Produces JSON-escaped keys such as D:\\p\\007. The zero padding makes byte order match
    // numeric order.
    std::snprintf(name, sizeof(name), "D:\\\\p\\\\%03d", i);
    if (i != 0) members += ",";
    members += std::string("\"") + name + "\": {}";
  }
  ClaudeState(members);
  const std::vector<ProjectDir> projects = Collect();
  // Of 101 projects, the cap keeps the first in byte order, ending at 099, and marks the result
  // incomplete.
  ASSERT_EQ(projects.size(), kMaxAccountProjects);
  EXPECT_EQ(projects.back().key, "d:\\p\\099");
  EXPECT_FALSE(result_.complete);
}

TEST_F(aitools_AccountProjects, UnreadableFilesAndOddProjectTables) {
  {
    ScanResult result;
    // An unreadable state file lists nothing and marks the result incomplete.
    home_.claude_state = Failed(ErrorCode::unreadable);
    (void)CollectAccountProjects(access_, home_, kHome, result);
    EXPECT_FALSE(result.complete);
  }
  {
    ScanResult result;
    home_ = HomeFiles();
    // A projects member that is an array rather than an object lists nothing and marks the result
    // incomplete.
    home_.claude_state = Parsed(R"({"projects": ["D:\\a"]})", ConfigFormat::json);
    EXPECT_TRUE(CollectAccountProjects(access_, home_, kHome, result).empty());
    EXPECT_FALSE(result.complete);
  }
}

TEST_F(aitools_AccountProjects, UnreadableAccountSettingsReachSevenScopes) {
  home_.claude_user_settings = Failed(ErrorCode::not_owned);
  std::vector<ProjectFiles> files(3);
  const char* keys[] = {"d:\\a", "d:\\b", "d:\\c"};
  for (size_t i = 0; i < 3; ++i) files[i].dir.key = keys[i];
  AttributeClaudeErrors(account_, Machine(), home_, files, result_);
  // Seven errors: one for the user scope, then a local and a project scope for each of the three
  // projects, in project order.
  ASSERT_EQ(result_.errors.size(), 7u);
  EXPECT_EQ(result_.errors[0].origin, Origin::user);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(result_.errors[1 + 2 * i].origin, Origin::local);
    EXPECT_EQ(result_.errors[2 + 2 * i].origin, Origin::project);
    EXPECT_EQ(result_.errors[1 + 2 * i].project, keys[i]);
  }
  for (const ScanError& e : result_.errors) EXPECT_EQ(e.code, ErrorCode::not_owned);
}

TEST_F(aitools_AccountProjects, AddErrorForScopesStopsAtTheFirstRefusal) {
  // Fill the error list; a further list of scopes is not tried past the refusal.
  for (size_t i = 0; result_.errors.size() < kCollectLimit; ++i) {
    result_.AddError(MakeScanError(MakeEntryScope(Tool::cursor, "u" + std::to_string(i), Origin::user, ""),
                                   ErrorCode::unreadable));
  }
  // Resetting complete shows that the false checked below comes from the refused add.
  result_.complete = true;
  const std::vector<EntryScope> scopes{MakeEntryScope(Tool::codex, "x", Origin::user, ""),
                                       MakeEntryScope(Tool::codex, "y", Origin::user, "")};
  AddErrorForScopes(scopes, ErrorCode::budget, result_);
  EXPECT_EQ(result_.errors.size(), kCollectLimit);
  EXPECT_FALSE(result_.complete);
  ScanResult empty;
  // Without an error code, nothing is added.
  AddErrorForScopes(scopes, std::nullopt, empty);
  EXPECT_TRUE(empty.errors.empty());
}

}  // namespace
}  // namespace keelstone::aitools
