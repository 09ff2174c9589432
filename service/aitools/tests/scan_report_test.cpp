// test-label: service
#include "service/aitools/scan_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/host/program_data.h"

namespace keelstone::aitools {
namespace {

const ReportHeader kHeader{"11111111-2222-3333-4444-555555555555", 7};

constexpr char kHead[] = R"({"instance_id":"11111111-2222-3333-4444-555555555555","scan_seq":7,"rules_version":1,)";
constexpr char kEmptyLists[] = R"("errors":[],"findings":[],"servers":[]})";

McpServer Server(const std::string& name, const std::string& source, bool literal = false) {
  McpServer server;
  static_cast<EntryScope&>(server) = MakeEntryScope(Tool::cursor, "bob", Origin::project, "C:\\work\\app");
  server.name = name;
  server.transport = Transport::stdio;
  server.source_kind = SourceKind::npm;
  server.source = source;
  server.enabled = true;
  server.literal_secret = literal;
  return server;
}

Finding MakeFinding(const std::string& user, const std::string& check = "claude_bypass_permissions") {
  Finding finding;
  static_cast<EntryScope&>(finding) = MakeEntryScope(Tool::claude_code, user, Origin::user, "");
  finding.check = check;
  finding.severity = Severity::high;
  finding.tool_version = "2.0.1";
  return finding;
}

ScanError MakeError(const std::string& user, ErrorCode code = ErrorCode::parse_error) {
  ScanError error;
  static_cast<EntryScope&>(error) = MakeEntryScope(Tool::codex, user, Origin::user, "");
  error.code = code;
  return error;
}

TEST(aitools_ScanReport, EmptyAndDisabledBodies) {
  ScanResult empty;
  EXPECT_EQ(SerializeAiToolsReport(empty, kHeader, false),
            std::string(kHead) +
                R"("complete":true,"disabled":false,"managed":{"claude_code":false,"codex":false,"cursor":false},)" +
                kEmptyLists);
  ScanResult full;
  full.complete = false;
  full.managed_codex = true;
  full.findings.push_back(MakeFinding("bob"));
  full.errors.push_back(MakeError("bob"));
  EXPECT_EQ(SerializeAiToolsReport(full, kHeader, true),
            std::string(kHead) +
                R"("complete":true,"disabled":true,"managed":{"claude_code":false,"codex":false,"cursor":false},)" +
                kEmptyLists);
  // A disabled report is never trimmed.
  TrimAiToolsReport(full, kHeader, true, 10);
  EXPECT_EQ(full.findings.size(), 1u);
}

TEST(aitools_ScanReport, MergedServerWithALiteralSecret) {
  ScanResult result;
  result.servers.push_back(Server("github", "@modelcontextprotocol/server-github"));
  result.servers.push_back(Server("github", "other", true));
  result.servers.push_back(Server("db", "https://admin:hunter2@db.example.com/"));
  result.Normalize(ToolVersions{"1.0", "0.9", "1.7.2"});
  EXPECT_EQ(SerializeAiToolsReport(result, kHeader, false),
            std::string(kHead) +
                R"("complete":true,"disabled":false,"managed":{"claude_code":false,"codex":false,"cursor":false},)"
                R"("errors":[],"findings":[{"tool":"cursor","user":"bob","origin":"project","project":"C:\\work\\app",)"
                R"("check":"mcp_literal_secret","severity":"medium","tool_version":"1.7.2"}],)"
                R"("servers":[{"tool":"cursor","user":"bob","origin":"project","project":"C:\\work\\app",)"
                R"("name":"db","transport":"stdio","source_kind":"unknown","source":"","enabled":true,)"
                R"("literal_secret":true},)"
                R"({"tool":"cursor","user":"bob","origin":"project","project":"C:\\work\\app",)"
                R"("name":"github","transport":"stdio","source_kind":"npm",)"
                R"("source":"@modelcontextprotocol/server-github","enabled":true,"literal_secret":true}]})");
}

TEST(aitools_ScanReport, EntriesInOrderWithEscapesAndFallbackNames) {
  ScanResult result;
  result.managed_cursor = true;
  ScanError error = MakeError("");
  error.origin = Origin::managed;
  error.code = static_cast<ErrorCode>(42);
  result.errors.push_back(error);
  Finding finding = MakeFinding("\xC3\xA9ve \"q\"");
  finding.tool = Tool::codex;
  finding.check = "codex_full_access";
  finding.severity = static_cast<Severity>(9);
  result.findings.push_back(finding);
  // Text passes as UTF-8; quotes and backslashes are escaped; unknown numbers take fallback names.
  EXPECT_EQ(SerializeAiToolsReport(result, ReportHeader{"id", -1}, false),
            R"({"instance_id":"id","scan_seq":-1,"rules_version":1,"complete":true,"disabled":false,)"
            R"("managed":{"claude_code":false,"codex":false,"cursor":true},)"
            R"("errors":[{"tool":"codex","user":"","origin":"managed","project":"","code":"unreadable"}],)"
            "\"findings\":[{\"tool\":\"codex\",\"user\":\"\xC3\xA9ve \\\"q\\\"\",\"origin\":\"user\",\"project\":\"\","
            R"("check":"codex_full_access","severity":"medium","tool_version":"2.0.1"}],"servers":[]})");
}

TEST(aitools_ScanReport, OriginsSortByTheirNames) {
  ScanResult result;
  for (const Origin origin : {Origin::user, Origin::project, Origin::profile, Origin::managed, Origin::local}) {
    ScanError error;
    const bool with_project = origin == Origin::local || origin == Origin::project || origin == Origin::profile;
    static_cast<EntryScope&>(error) =
        MakeEntryScope(Tool::codex, origin == Origin::managed ? "" : "bob", origin, with_project ? "p" : "");
    result.errors.push_back(error);
  }
  result.Normalize({});
  std::vector<std::string> origins;
  for (const ScanError& e : result.errors) origins.push_back(OriginName(e.origin));
  EXPECT_EQ(origins, (std::vector<std::string>{"managed", "local", "profile", "project", "user"}));
}

TEST(aitools_ScanReport, TrimDropsErrorsFirstThenTheLongerList) {
  ScanResult result;
  for (int i = 0; i < 10; ++i) result.errors.push_back(MakeError("user" + std::to_string(i)));
  for (int i = 0; i < 6; ++i) result.findings.push_back(MakeFinding("user" + std::to_string(i)));
  for (int i = 0; i < 4; ++i) result.servers.push_back(Server("s" + std::to_string(i), "pkg"));

  // Measured totals equal the real body of an incomplete result.
  ScanResult incomplete = result;
  incomplete.complete = false;
  const size_t full = MeasureAiToolsReport(result, kHeader);
  EXPECT_EQ(full, SerializeAiToolsReport(incomplete, kHeader, false).size());

  // Fits: nothing changes.
  ScanResult fits = result;
  TrimAiToolsReport(fits, kHeader, false, full);
  EXPECT_TRUE(fits.complete);
  EXPECT_EQ(fits.errors.size(), 10u);

  // 100 bytes over: errors go from the end, the other lists stay.
  ScanResult over = result;
  TrimAiToolsReport(over, kHeader, false, full - 100);
  EXPECT_FALSE(over.complete);
  EXPECT_LT(over.errors.size(), 10u);
  EXPECT_GT(over.errors.size(), 0u);
  EXPECT_EQ(over.errors.front().user, "user0");
  EXPECT_EQ(over.findings.size(), 6u);
  EXPECT_EQ(over.servers.size(), 4u);
  const size_t body = SerializeAiToolsReport(over, kHeader, false).size();
  EXPECT_LE(body, full - 100);
  EXPECT_EQ(body, MeasureAiToolsReport(over, kHeader));

  // Without errors to spare: findings while they outnumber the servers, then servers on ties.
  ScanResult lists = result;
  lists.errors.clear();
  const size_t lists_full = MeasureAiToolsReport(lists, kHeader);
  ScanResult findings_first = lists;
  TrimAiToolsReport(findings_first, kHeader, false, lists_full - 1);
  EXPECT_EQ(findings_first.findings.size(), 5u);
  EXPECT_EQ(findings_first.servers.size(), 4u);
  ScanResult deep = lists;
  const size_t finding_size = SerializeAiToolsReport(lists, kHeader, false).size() -
                              SerializeAiToolsReport([&] {
                                ScanResult r = lists;
                                r.findings.pop_back();
                                return r;
                              }(),
                                                     kHeader, false)
                                  .size();
  TrimAiToolsReport(deep, kHeader, false, lists_full - 2 * finding_size - 1);
  EXPECT_EQ(deep.findings.size(), 4u);
  EXPECT_EQ(deep.servers.size(), 3u);
  EXPECT_EQ(SerializeAiToolsReport(deep, kHeader, false).size(), MeasureAiToolsReport(deep, kHeader));

  // Nothing fits: everything goes and the result is incomplete.
  ScanResult nothing = result;
  TrimAiToolsReport(nothing, kHeader, false, 10);
  EXPECT_TRUE(nothing.errors.empty() && nothing.findings.empty() && nothing.servers.empty());
  EXPECT_FALSE(nothing.complete);
}

TEST(aitools_ScanReport, FingerprintIgnoresTheHeader) {
  ScanResult result;
  result.findings.push_back(MakeFinding("bob"));
  const std::string body = SerializeAiToolsReport(result, kHeader, false);
  const std::string members = "{" + body.substr(std::string(kHead).size() - std::string(R"("rules_version":1,)").size());
  EXPECT_EQ(AiToolsReportFingerprint(result, false), windows::Sha256Hex(members));
  EXPECT_EQ(AiToolsReportFingerprint(result, false).size(), 64u);
  const std::string again = SerializeAiToolsReport(result, ReportHeader{kHeader.instance_id, 8}, false);
  EXPECT_NE(again, body);
  EXPECT_EQ(AiToolsReportFingerprint(result, false), AiToolsReportFingerprint(result, false));
  EXPECT_NE(AiToolsReportFingerprint(result, true), AiToolsReportFingerprint(result, false));
  ScanResult changed = result;
  changed.findings[0].tool_version = "2.0.2";
  EXPECT_NE(AiToolsReportFingerprint(changed, false), AiToolsReportFingerprint(result, false));
}

}  // namespace
}  // namespace keelstone::aitools
