// test-label: service
#include "service/aitools/scan_result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keelstone::aitools {
namespace {

Finding MakeFinding(const std::string& check, Severity severity, const std::string& version = "",
                    const std::string& user = "bob", Tool tool = Tool::claude_code) {
  Finding f;
  static_cast<EntryScope&>(f) = MakeEntryScope(tool, user, Origin::user, "");
  f.check = check;
  f.severity = severity;
  f.tool_version = version;
  return f;
}

TEST(aitools_ScanResult, NamesAndFallbacks) {
  EXPECT_STREQ(ToolName(Tool::cursor), "cursor");
  EXPECT_STREQ(ToolName(static_cast<Tool>(7)), "claude_code");
  EXPECT_STREQ(OriginName(Origin::profile), "profile");
  EXPECT_STREQ(OriginName(static_cast<Origin>(-1)), "user");
  EXPECT_STREQ(SeverityName(static_cast<Severity>(2)), "medium");
  EXPECT_STREQ(ErrorCodeName(ErrorCode::budget), "budget");
  EXPECT_STREQ(ErrorCodeName(static_cast<ErrorCode>(8)), "unreadable");
  EXPECT_STREQ(TransportName(static_cast<Transport>(9)), "unknown");
  EXPECT_STREQ(SourceKindName(SourceKind::container), "container");
  EXPECT_STREQ(SourceKindName(static_cast<SourceKind>(6)), "unknown");
}

TEST(aitools_ScanResult, PrintableUtf8) {
  const struct {
    std::string text;
    size_t max;
    bool printable;
  } cases[] = {
      {"", 0, true},
      {"abc", 3, true},
      {"abcd", 3, false},
      {"tab\there", 64, false},
      {"del\x7f", 64, false},
      {"\xC2\x85", 64, false},              // C1 control
      {"\xC2\xA0", 64, true},               // no-break space
      {"\xC0\xAF", 64, false},              // overlong
      {"\xE0\x80\xAF", 64, false},          // overlong
      {"\xED\xA0\x80", 64, false},          // surrogate
      {"\xF0\x9F\x98\x80", 64, true},       // U+1F600
      {"\xF4\x90\x80\x80", 64, false},      // beyond U+10FFFF
      {"\xE2\x82", 64, false},              // truncated
      {std::string("a\0b", 3), 64, false},  // NUL
      {"\xFF", 64, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrintableUtf8(c.text, c.max), c.printable) << c.text;
}

TEST(aitools_ScanResult, ScopeValidityAndOrder) {
  EXPECT_TRUE(MakeManagedEntryScope(Tool::codex).IsValid());
  EXPECT_FALSE(MakeEntryScope(Tool::codex, "bob", Origin::managed, "").IsValid());
  EXPECT_FALSE(MakeEntryScope(Tool::codex, "bob", Origin::project, "").IsValid());
  EXPECT_FALSE(MakeEntryScope(Tool::codex, "bob", Origin::user, "p").IsValid());
  EXPECT_TRUE(MakeEntryScope(Tool::codex, "bob", Origin::profile, "fast").IsValid());
  EXPECT_FALSE(MakeEntryScope(Tool::codex, std::string(65, 'b'), Origin::user, "").IsValid());
  EXPECT_FALSE(MakeEntryScope(Tool::codex, "bob", Origin::local, std::string(1025, 'p')).IsValid());
  // Names, not numbers, order the tools and origins: cursor (2) before codex (1) is false,
  // "codex" < "cursor"; origin "local" (2) before "managed" (0).
  EXPECT_LT(CompareEntryScope(MakeEntryScope(Tool::codex, "", Origin::user, ""),
                              MakeEntryScope(Tool::cursor, "", Origin::user, "")),
            0);
  EXPECT_LT(CompareEntryScope(MakeEntryScope(Tool::codex, "", Origin::local, "p"),
                              MakeEntryScope(Tool::codex, "", Origin::managed, "")),
            0);
  // Bytes compare unsigned, and a prefix goes first.
  EXPECT_LT(CompareEntryScope(MakeEntryScope(Tool::codex, "a", Origin::user, ""),
                              MakeEntryScope(Tool::codex, "\xC3\xA9", Origin::user, "")),
            0);
  EXPECT_LT(CompareEntryScope(MakeEntryScope(Tool::codex, "ab", Origin::user, ""),
                              MakeEntryScope(Tool::codex, "abc", Origin::user, "")),
            0);
  EXPECT_TRUE(SameEntryScope(MakeManagedEntryScope(Tool::cursor), MakeManagedEntryScope(Tool::cursor)));
}

TEST(aitools_ScanResult, ChecksBelongToTheirTool) {
  EXPECT_TRUE(CheckMatchesTool("codex_full_access", Tool::codex));
  EXPECT_FALSE(CheckMatchesTool("codex_full_access", Tool::claude_code));
  EXPECT_FALSE(CheckMatchesTool("cursor_cli_unrestricted", Tool::codex));
  EXPECT_TRUE(CheckMatchesTool("mcp_literal_secret", Tool::cursor));
  EXPECT_TRUE(CheckMatchesTool("", Tool::codex));
  EXPECT_TRUE(CheckMatchesTool("something_else", Tool::codex));
}

TEST(aitools_ScanResult, CollectionDeduplicatesAndCaps) {
  ScanResult result;
  EXPECT_TRUE(result.AddFinding(MakeFinding("claude_allow_any_shell", Severity::high, "1.0")));
  EXPECT_TRUE(result.AddFinding(MakeFinding("claude_allow_any_shell", Severity::high, "2.0")));
  EXPECT_EQ(result.findings.size(), 1u);
  EXPECT_EQ(result.findings[0].tool_version, "1.0");
  EXPECT_TRUE(result.AddFinding(MakeFinding("claude_allow_any_shell", Severity::medium)));
  EXPECT_EQ(result.findings.size(), 2u);
  for (size_t i = result.findings.size(); i < kCollectLimit; ++i) {
    EXPECT_TRUE(result.AddFinding(MakeFinding("check_" + std::to_string(i), Severity::medium)));
  }
  EXPECT_TRUE(result.complete);
  EXPECT_FALSE(result.AddFinding(MakeFinding("one_more", Severity::medium)));
  EXPECT_FALSE(result.complete);
  EXPECT_TRUE(result.AddFinding(MakeFinding("claude_allow_any_shell", Severity::high, "3.0")));
  EXPECT_EQ(result.findings.size(), kCollectLimit);

  ScanResult errors;
  ScanError error;
  static_cast<EntryScope&>(error) = MakeManagedEntryScope(Tool::codex);
  error.code = ErrorCode::too_large;
  EXPECT_TRUE(errors.AddError(ScanError(error)));
  EXPECT_TRUE(errors.AddError(ScanError(error)));
  EXPECT_EQ(errors.errors.size(), 1u);
  for (int code = 0; errors.errors.size() < kCollectLimit; ++code) {
    ScanError other = error;
    other.user = "u" + std::to_string(code);
    other.origin = Origin::user;
    EXPECT_TRUE(errors.AddError(std::move(other)));
  }
  ScanError extra = error;
  extra.code = ErrorCode::budget;
  EXPECT_FALSE(errors.AddError(std::move(extra)));
  EXPECT_FALSE(errors.complete);

  ScanResult servers;
  for (size_t i = 0; i < kCollectLimit; ++i) EXPECT_TRUE(servers.AddServer(McpServer{}));
  EXPECT_TRUE(servers.complete);
  EXPECT_FALSE(servers.AddServer(McpServer{}));
  EXPECT_FALSE(servers.complete);
}

TEST(aitools_ScanResult, StopCheckClearsComplete) {
  ScanResult result;
  EXPECT_FALSE(ScanStopCheck{}.ShouldStop(result));
  EXPECT_FALSE(ScanStopCheck{[] { return false; }}.ShouldStop(result));
  EXPECT_TRUE(result.complete);
  EXPECT_TRUE(ScanStopCheck{[] { return true; }}.ShouldStop(result));
  EXPECT_FALSE(result.complete);
}

TEST(aitools_ScanResult, NormalizeKeepsTheHighestSeverityAndCaps) {
  ScanResult result;
  result.findings.push_back(MakeFinding("claude_bypass_permissions", Severity::medium, "m"));
  result.findings.push_back(MakeFinding("claude_bypass_permissions", Severity::high, "h"));
  result.Normalize({});
  ASSERT_EQ(result.findings.size(), 1u);
  EXPECT_EQ(result.findings[0].severity, Severity::high);
  EXPECT_EQ(result.findings[0].tool_version, "h");
  EXPECT_TRUE(result.complete);

  ScanResult many;
  for (int i = 599; i >= 0; --i) {
    char user[8];
    std::snprintf(user, sizeof(user), "u%03d", i);
    many.findings.push_back(MakeFinding("claude_bypass_permissions", Severity::high, "", user));
  }
  many.Normalize({});
  ASSERT_EQ(many.findings.size(), kReportFindingLimit);
  EXPECT_EQ(many.findings.front().user, "u000");
  EXPECT_EQ(many.findings.back().user, "u499");
  EXPECT_FALSE(many.complete);
}

TEST(aitools_ScanResult, NormalizeDropsInvalidEntriesAndBlanksLongTexts) {
  ScanResult result;
  result.findings.push_back(MakeFinding("codex_full_access", Severity::high));  // claude_code tool
  Finding long_version = MakeFinding("claude_bypass_accepted", Severity::high, std::string(33, '1'));
  result.findings.push_back(long_version);
  ScanError managed_with_user;
  static_cast<EntryScope&>(managed_with_user) = MakeEntryScope(Tool::codex, "bob", Origin::managed, "");
  result.errors.push_back(managed_with_user);
  result.Normalize({});
  ASSERT_EQ(result.findings.size(), 1u);
  EXPECT_EQ(result.findings[0].check, "claude_bypass_accepted");
  EXPECT_EQ(result.findings[0].tool_version, "");
  EXPECT_TRUE(result.errors.empty());
  EXPECT_FALSE(result.complete);

  ScanResult blanked;
  blanked.findings.push_back(long_version);
  McpServer server;
  static_cast<EntryScope&>(server) = MakeEntryScope(Tool::cursor, "bob", Origin::user, "");
  server.name = "files";
  server.source_kind = SourceKind::binary;
  server.source = std::string(257, 'x');
  blanked.servers.push_back(server);
  blanked.Normalize({});
  EXPECT_EQ(blanked.findings[0].tool_version, "");
  EXPECT_EQ(blanked.servers[0].source, "");
  EXPECT_EQ(blanked.servers[0].source_kind, SourceKind::unknown);
  EXPECT_TRUE(blanked.complete);
}

TEST(aitools_ScanResult, SecretNamesAreNumberedAroundCleanNames) {
  ScanResult result;
  const auto add = [&](const std::string& name) {
    McpServer server;
    static_cast<EntryScope&>(server) = MakeEntryScope(Tool::cursor, "bob", Origin::user, "");
    server.name = name;
    result.servers.push_back(server);
  };
  add("ghp_abcdefghijklmnopqrstuvwxyz0123456789");
  add("[redacted-1]");
  add("https://user:pw@example.com");
  add("plain");
  result.Normalize(ToolVersions{"1", "2", "3"});
  std::vector<std::string> names;
  for (const McpServer& s : result.servers) names.push_back(s.name + (s.literal_secret ? "*" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"[redacted-1]", "[redacted-2]*", "[redacted-3]*", "plain"}));
  // One finding per scope and check: the two secret servers share it.
  ASSERT_EQ(result.findings.size(), 1u);
  EXPECT_EQ(result.findings[0].check, "mcp_literal_secret");
  EXPECT_EQ(result.findings[0].tool_version, "3");
}

}  // namespace
}  // namespace keelstone::aitools
