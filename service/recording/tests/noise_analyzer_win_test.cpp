// test-label: service
#include "service/recording/noise_analyzer_win.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "core/sentrion_config.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows {
namespace {

using applist::FileOperation;
using applist::FileRule;
using applist::LocalPolicy;
using applist::RuleAction;

constexpr char kSrcScene[] = "S-1-5-21-100";
constexpr char kBroadScene[] = "S-1-5-21-101";
constexpr char kCredentialScene[] = "S-1-5-21-102";

// The src-folder scene's one suggestion: the folder, its parent and both files.
constexpr char kSrcReply[] =
    R"({"domain":"file","total":600,"suggestions":[{"path":"C:\\Users\\Bob\\Projects\\App\\src","count":600,)"
    R"("pct":100,"parent_path":"C:\\Users\\Bob\\Projects\\App","parent_count":600,"parent_pct":100,)"
    R"("sample_paths":["C:\\Users\\Bob\\Projects\\App\\src\\a.ts","C:\\Users\\Bob\\Projects\\App\\src\\b.ts"]}]})";

FileRule Rule(const std::string& path, FileOperation operation, RuleAction action, bool enabled = true) {
  FileRule rule;
  rule.path = path;
  rule.operation = operation;
  rule.action = action;
  rule.enabled = enabled;
  return rule;
}

LocalPolicy Policy(const std::vector<FileRule>& rules) {
  LocalPolicy policy;
  // A slot marker among the rules is passed over.
  policy.file_rules.emplace_back(LocalPolicy::FileSlot{});
  for (const FileRule& rule : rules) policy.file_rules.emplace_back(rule);
  return policy;
}

EventViewScope Scope(int32_t mode, std::string sid) { return EventViewScope{mode, std::move(sid)}; }

class NoiseAnalyzerWin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(store_.Init(dir_ / "events.db"), 0);
    const std::string script =
        test::ReadFile(std::string(OSTRIK_SOURCE_DIR) + "/service/recording/tests/data/noise_events.sql");
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(store_.DbHandleForTesting(), script.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error != nullptr ? error : "");
  }

  test::TempDir dir_;
  SentrionConfig store_;
};

TEST_F(NoiseAnalyzerWin, GoldenReplies) {
  struct Case {
    const char* name;
    std::string request;
    EventViewScope scope;
    std::optional<LocalPolicy> policy;
    std::string reply;
  };
  const std::string file = R"({"domain":"file"})";
  const std::vector<Case> cases = {
      {"src folder with its parent and samples", file, Scope(1, kSrcScene), std::nullopt, kSrcReply},
      {"the domain from the body object", R"({"body":{"domain":"file"},"domain":"network"})", Scope(1, kSrcScene),
       std::nullopt, kSrcReply},
      {"not JSON is analysed as file", "domain=network", Scope(1, kSrcScene), std::nullopt, kSrcReply},
      {"a non-string domain is analysed as file", R"({"domain":7})", Scope(1, kSrcScene), std::nullopt, kSrcReply},
      {"network", R"({"domain":"network"})", Scope(0, ""), std::nullopt,
       R"({"domain":"network","total":0,"suggestions":[]})"},
      {"network in the body after a byte-order mark", "\xEF\xBB\xBF{\"body\":{\"domain\":\"network\"}}",
       Scope(0, ""), std::nullopt, R"({"domain":"network","total":0,"suggestions":[]})"},
      {"the domain is compared exactly", R"({"domain":"File"})", Scope(1, kSrcScene), std::nullopt,
       R"({"domain":"File","total":0,"suggestions":[]})"},
      {"a caller who may see nothing", file, Scope(2, kSrcScene), std::nullopt,
       R"({"domain":"file","total":0,"suggestions":[]})"},
      {"a one-owner scope without its SID sees nothing", file, Scope(1, ""), std::nullopt,
       R"({"domain":"file","total":0,"suggestions":[]})"},
      {"an owner without events", file, Scope(1, "S-1-5-21-999"), std::nullopt,
       R"({"domain":"file","total":0,"suggestions":[]})"},
      {"broad folders", file, Scope(1, kBroadScene), std::nullopt,
       R"({"domain":"file","total":1960,"suggestions":[{"path":"C:\\Users\\Bob\\Desktop\\Stuff\\Deep","count":310,)"
       R"("pct":15,"sample_paths":["C:\\Users\\Bob\\Desktop\\Stuff\\Deep\\y.txt",)"
       R"("C:\\Users\\Bob\\Desktop\\Stuff\\Deep\\z.txt"]}]})"},
      {"credential guards", file, Scope(1, kCredentialScene), std::nullopt,
       R"({"domain":"file","total":1600,"suggestions":[{"path":"E:\\Work\\team\\proj\\app\\src","count":500,)"
       R"("pct":31,"sample_paths":["E:\\Work\\team\\proj\\app\\src\\main.c"]}]})"},
      {"every owner", file, Scope(0, "ignored"), std::nullopt,
       R"({"domain":"file","total":4160,"suggestions":[{"path":"C:\\Users\\Bob\\Projects\\App\\src","count":600,)"
       R"("pct":14,"parent_path":"C:\\Users\\Bob\\Projects\\App","parent_count":600,"parent_pct":14,)"
       R"("sample_paths":["C:\\Users\\Bob\\Projects\\App\\src\\a.ts","C:\\Users\\Bob\\Projects\\App\\src\\b.ts"]},)"
       R"({"path":"E:\\Work\\team\\proj\\app\\src","count":500,"pct":12,)"
       R"("sample_paths":["E:\\Work\\team\\proj\\app\\src\\main.c"]}]})"},
      {"a **\\.env deny rule covers every folder", file, Scope(1, kSrcScene),
       Policy({Rule("**\\.env", FileOperation::any, RuleAction::deny)}),
       R"({"domain":"file","total":600,"suggestions":[]})"},
      {"a read rule over the project already matches", file, Scope(1, kSrcScene),
       Policy({Rule("C:\\Users\\Bob\\Projects\\App\\**", FileOperation::read, RuleAction::allow)}),
       R"({"domain":"file","total":600,"suggestions":[]})"},
      {"the same rule in another letter case", file, Scope(1, kSrcScene),
       Policy({Rule("c:\\users\\BOB\\projects\\app\\**", FileOperation::any, RuleAction::allow)}),
       R"({"domain":"file","total":600,"suggestions":[]})"},
      {"the same rule on modifications only", file, Scope(1, kSrcScene),
       Policy({Rule("C:\\Users\\Bob\\Projects\\App\\**", FileOperation::modify, RuleAction::allow)}), kSrcReply},
      {"the same rule switched off", file, Scope(1, kSrcScene),
       Policy({Rule("C:\\Users\\Bob\\Projects\\App\\**", FileOperation::read, RuleAction::deny, false)}),
       kSrcReply},
      {"a deny rule beside the folder drops only the parent", file, Scope(1, kSrcScene),
       Policy({Rule("C:\\Users\\Bob\\Projects\\*\\secrets\\**", FileOperation::any, RuleAction::deny)}),
       R"({"domain":"file","total":600,"suggestions":[{"path":"C:\\Users\\Bob\\Projects\\App\\src","count":600,)"
       R"("pct":100,"sample_paths":["C:\\Users\\Bob\\Projects\\App\\src\\a.ts",)"
       R"("C:\\Users\\Bob\\Projects\\App\\src\\b.ts"]}]})"},
  };
  for (const Case& c : cases) {
    const LocalPolicy* policy = c.policy ? &*c.policy : nullptr;
    EXPECT_EQ(AnalyzeNoiseWin(&store_, policy, c.request, c.scope), c.reply) << c.name;
  }
}

TEST_F(NoiseAnalyzerWin, WithoutAStoreOrAfterAStoreErrorTheReplyIsEmpty) {
  EXPECT_EQ(AnalyzeNoiseWin(nullptr, nullptr, R"({"domain":"file"})", Scope(0, "")),
            R"({"domain":"file","total":0,"suggestions":[]})");
  EXPECT_EQ(AnalyzeNoiseWin(nullptr, nullptr, R"({"domain":"network"})", Scope(0, "")),
            R"({"domain":"network","total":0,"suggestions":[]})");
  store_.Close();
  EXPECT_EQ(AnalyzeNoiseWin(&store_, nullptr, R"({"domain":"file"})", Scope(0, "")),
            R"({"domain":"file","total":0,"suggestions":[]})");
}

TEST(NoiseAnalyzerWinRequest, DeepNestingIsParsedWithoutRecursion) {
  std::string request(200000, '[');
  request += std::string(200000, ']');
  EXPECT_EQ(AnalyzeNoiseWin(nullptr, nullptr, request, Scope(0, "")),
            R"({"domain":"file","total":0,"suggestions":[]})");
  std::string object = R"({"body":)";
  for (int i = 0; i < 100000; ++i) object += R"({"a":)";
  EXPECT_EQ(AnalyzeNoiseWin(nullptr, nullptr, object, Scope(0, "")),
            R"({"domain":"file","total":0,"suggestions":[]})");
}

TEST(NoiseAnalyzerWinFile, ThresholdAndFoldedFolders) {
  // Total 150: the threshold stays 200, so a folder of all 150 events is not proposed.
  EXPECT_TRUE(AnalyzeFileNoiseWin({{"C:\\Users\\Bob\\Projects\\App\\src\\a.ts", 150}}, 150, {}, {}).empty());
  // Total 5000: the threshold is 500.
  const NoisePathCounts rows = {{"C:\\Users\\Bob\\Projects\\App\\src\\a.ts", 499},
                                {"C:\\Users\\Bob\\Projects\\Web\\lib\\b.ts", 500},
                                {"D:\\elsewhere.txt", 4001}};
  const auto suggestions = AnalyzeFileNoiseWin(rows, 5000, {}, {});
  ASSERT_EQ(suggestions.size(), 1u);
  EXPECT_EQ(suggestions[0].path, "C:\\Users\\Bob\\Projects\\Web\\lib");
  EXPECT_EQ(suggestions[0].pct, 10);
  // Letter case: the folders count together and show as first written.
  const auto folded = AnalyzeFileNoiseWin({{"C:\\Users\\Bob\\Projects\\App\\Src\\a.ts", 150},
                                           {"c:\\USERS\\bob\\projects\\app\\src\\b.ts", 150}},
                                          300, {}, {});
  ASSERT_EQ(folded.size(), 1u);
  EXPECT_EQ(folded[0].path, "C:\\Users\\Bob\\Projects\\App\\Src");
  EXPECT_EQ(folded[0].count, 300);
  EXPECT_EQ(folded[0].parent_path, "C:\\Users\\Bob\\Projects\\App");
  EXPECT_EQ(folded[0].sample_paths,
            (std::vector<std::string>{"C:\\Users\\Bob\\Projects\\App\\Src\\a.ts",
                                      "c:\\USERS\\bob\\projects\\app\\src\\b.ts"}));
}

TEST(NoiseAnalyzerWinFile, SamplesAreTheFifteenBusiestAndSuggestionsAreOrdered) {
  NoisePathCounts rows;
  for (int i = 0; i < 20; ++i) rows.push_back({"C:\\Data\\one\\two\\three\\f" + std::to_string(i), 20 + i});
  rows.push_back({"C:\\Data\\one\\two\\four\\g", 390});
  rows.push_back({"C:\\Data\\one\\two\\five\\h", 390});
  int64_t total = 0;
  for (const auto& row : rows) total += row.second;
  const auto suggestions = AnalyzeFileNoiseWin(rows, total, {}, {});
  ASSERT_EQ(suggestions.size(), 3u);
  EXPECT_EQ(suggestions[0].path, "C:\\Data\\one\\two\\three");
  EXPECT_EQ(suggestions[1].path, "C:\\Data\\one\\two\\five");
  EXPECT_EQ(suggestions[2].path, "C:\\Data\\one\\two\\four");
  ASSERT_EQ(suggestions[0].sample_paths.size(), 15u);
  EXPECT_EQ(suggestions[0].sample_paths.front(), "C:\\Data\\one\\two\\three\\f19");
  EXPECT_EQ(suggestions[0].sample_paths.back(), "C:\\Data\\one\\two\\three\\f5");
}

TEST(NoiseAnalyzerWinPaths, Normalise) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\a\\b", "C:\\a\\b"},   {"\\??\\d:\\x", "d:\\x"}, {"\\??\\", ""},  {"\\??\\C:", ""},
      {"\\\\server\\share", ""},  {"src\\x", ""},           {"C:", ""},       {"C:/a", ""},
      {"1:\\a", ""},              {"C:\\", "C:\\"},         {"", ""},         {"\\??", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(NormalizeNoisePath(input), expected) << input;
}

TEST(NoiseAnalyzerWinPaths, SegmentsAndJoins) {
  EXPECT_EQ(SplitPathSegments("C:\\\\a/b\\\\"), (NoiseSegments{"C:", "a", "b"}));
  EXPECT_TRUE(SplitPathSegments("\\/").empty());
  EXPECT_EQ(JoinPathSegments({"c:", "a", "b"}, 1), "c:\\");
  EXPECT_EQ(JoinPathSegments({"c:", "a", "b"}, 2), "c:\\a");
  EXPECT_EQ(JoinPathSegments({"c:", "a", "b"}, 9), "c:\\a\\b");
  EXPECT_EQ(LowerSegments({"C:", "\xC3\x89T\xC3\x89"}), (NoiseSegments{"c:", "\xC3\x89t\xC3\x89"}));
  EXPECT_EQ(GeneraliseUserSegments({"c:", "users", "bob", "x"}), (NoiseSegments{"*:", "users", "*", "x"}));
  EXPECT_EQ(GeneraliseUserSegments({"c:", "work", "bob"}), (NoiseSegments{"*:", "work", "bob"}));
  EXPECT_EQ(GeneraliseUserSegments({"c:", "users"}), (NoiseSegments{"*:", "users"}));
}

TEST(NoiseAnalyzerWinPaths, DenyPrefixes) {
  const std::vector<std::pair<std::string, NoiseSegments>> cases = {
      {"C:\\Users\\Bob\\Secret\\**", {"c:", "users", "bob", "secret"}},
      {"C:\\Users\\Bob\\Secret\\*\\**\\*", {"c:", "users", "bob", "secret"}},
      {"C:\\Users\\*\\.aws\\cred?", {"c:", "users", "*", ".aws", "cred?"}},
      {"**\\.env", {}},
      {"C:\\a**b\\x", {}},
      {"C:\\Users\\**\\x", {}},
      {"**", {}},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(DenyPrefixSegmentsWin(path), expected) << path;
}

TEST(NoiseAnalyzerWinPaths, SensitiveDotFolders) {
  EXPECT_EQ(SensitiveDotFolderIndex({"c:", "users", "bob", ".ssh", "id"}), 3);
  EXPECT_EQ(SensitiveDotFolderIndex({"d:", "x", ".config", "gh", "hosts.yml"}), 3);
  EXPECT_EQ(SensitiveDotFolderIndex({"d:", "x", ".config", "other", ".gpg"}), 4);
  EXPECT_EQ(SensitiveDotFolderIndex({"d:", "x", ".config"}), -1);
  EXPECT_EQ(SensitiveDotFolderIndex({"d:", ".SSH"}), -1);  // callers pass lower-case segments
}

TEST(NoiseAnalyzerWinPaths, BroadFolders) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"c:\\work\\a\\b", true},
      {"c:\\work\\a\\b\\c", false},
      {"c:\\users\\bob\\desktop\\stuff", true},
      {"C:\\Users\\Bob\\OneDrive\\Stuff", true},
      {"c:\\users\\bob\\desktop\\stuff\\deep", false},
      {"c:\\users\\bob\\appdata\\local", true},
      {"D:\\Users\\Ann\\AppData\\Local\\npm-cache", true},
      {"c:\\users\\bob\\appdata\\local\\npm-cache\\x", false},
      {"c:\\users\\bob\\appdata\\roaming\\code", true},
      {"c:\\windows\\system32\\drivers", true},
      {"c:\\windows\\system32\\drivers\\etc", false},
      {"c:\\program files (x86)\\common files", true},
      {"c:\\programdata\\microsoft", true},
      {"c:\\work\\bob\\desktop\\stuff", false},
  };
  for (const auto& [key, broad] : cases) EXPECT_EQ(IsBroadOrShellFolder(SplitPathSegments(key)), broad) << key;
}

TEST(NoiseAnalyzerWinPaths, GuardsOverlapAboveAndInside) {
  const NoiseSegments ssh = SplitPathSegments("*:\\users\\*\\.ssh");
  EXPECT_TRUE(SegmentPrefixOverlaps(ssh, SplitPathSegments("c:\\users\\bob\\.ssh\\keys\\old")));
  EXPECT_TRUE(SegmentPrefixOverlaps(ssh, SplitPathSegments("c:\\users\\bob")));
  EXPECT_FALSE(SegmentPrefixOverlaps(ssh, SplitPathSegments("c:\\users\\bob\\src")));
  EXPECT_TRUE(SegmentPrefixOverlaps({}, SplitPathSegments("c:\\users")));
  const std::vector<NoiseSegments> guards = {ssh};
  EXPECT_FALSE(PassesGuardsWin("c:\\users\\bob\\.ssh\\keys", "", guards, {}));
  EXPECT_TRUE(PassesGuardsWin("c:\\users\\bob\\work\\keys", "", guards, {}));
  EXPECT_FALSE(PassesGuardsWin("c:\\users\\bob\\work\\keys", "", {NoiseSegments{}}, {}));
  EXPECT_FALSE(PassesGuardsWin("c:\\users\\bob\\work\\keys", "C:\\Users\\Bob\\Work\\Keys", {},
                               {"C:\\Users\\Bob\\Work\\Keys\\*"}));
  EXPECT_TRUE(PassesGuardsWin("c:\\users\\bob\\work\\keys", "C:\\Users\\Bob\\Work\\Keys", {},
                              {"C:\\Users\\Bob\\Work\\Keys\\*\\*"}));
}

TEST(NoiseAnalyzerWinPaths, GlobMatchesAsTheDriversDo) {
  const struct {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"C:\\Users\\*\\x", "c:\\users\\bob\\X", true},
      {"C:\\Users\\*\\x", "c:\\users\\bob\\sub\\x", false},
      {"C:\\Users\\**\\x", "c:\\users\\bob\\sub\\x", true},
      {"C:\\?\\x", "C:\\\xC3\xA9\\x", true},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", true},           // non-ASCII letters fold as well
      {"\xCE\xA3", "\xCF\x83", true},                                // Greek sigma
      {"a\xFF", "A\xFF", true},                                      // not UTF-8: one unit per byte
      {"a\xFF", "A\xFE", false},
      {"\xF0\x9F\x98\x80?", "\xF0\x9F\x98\x80z", true},              // a supplementary character
      {"?", "\xF0\x9F\x98\x80", false},                              // is two units, as in UTF-16
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NoiseGlobMatch(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

}  // namespace
}  // namespace keelstone::windows
