// test-label: service
#include "service/rulelib/rule_library_policy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/rulelib/canonical_rule_json.h"
#include "service/rulelib/rule_library_diff.h"
#include "compat/win32/machine_prefix.h"
#include "tests/support/temp_dir.h"
#include <filesystem>
#include "service/rulelib/tests/rule_library_test_support.h"

namespace keelstone::windows::rule_library_win {
namespace {

using rule_library::RuleLibraryMode;

// Builds a process-style rule whichever list it goes into; only the id varies, and canonical is
// derived from the text.
RuleEntry Entry(const std::string& id, bool enabled = true) {
  RuleEntry entry;
  entry.id = id;
  entry.text = "{\"id\":\"" + id + "\",\"app\":\"a.exe\",\"action\":\"deny\"}";
  entry.canonical = rule_library::CanonicalRuleJson(entry.text);
  entry.enabled = enabled;
  return entry;
}

// Ids get a per-list prefix and an index, so WithCounts(2, 1, 0) gives p0 and p1 in process_rules
// and f0 in file_rules.
PolicyRuleSet WithCounts(size_t process, size_t file, size_t network) {
  PolicyRuleSet rules;
  for (size_t i = 0; i < process; ++i) rules[RuleList::process_rules].push_back(Entry("p" + std::to_string(i)));
  for (size_t i = 0; i < file; ++i) rules[RuleList::file_rules].push_back(Entry("f" + std::to_string(i)));
  for (size_t i = 0; i < network; ++i) rules[RuleList::network_rules].push_back(Entry("n" + std::to_string(i)));
  return rules;
}

// The client version comes from MakeHooks and parts compare as numbers, so 1.0.9 is met because 9
// is below 47, although '9' sorts after '4' as text.
TEST(RuleLibraryPolicyTest, ClientVersionTest) {
  const PlatformHooks hooks = MakeHooks("1.0.47");
  struct Case {
    const char* min;
    bool met;
  } cases[] = {{"1.0.47", true}, {"1.0.9", true},  {"0.9.99", true}, {"1.1.0", false},
               {"1.0.48", false}, {"1.0", false},  {"1.0.x", false}, {"", false}};
  for (const Case& c : cases) EXPECT_EQ(hooks.meets_min_client_version(c.min), c.met) << c.min;
  // A two-part client version meets nothing, just as a two-part, non-numeric or empty minimum is
  // never met.
  EXPECT_FALSE(MakeHooks("1.0").meets_min_client_version("1.0.0"));
}

// The limits are 200 process, 200 file and 100 network rules, and reserve lowers process_rules to
// 199. Only the first list over its limit is named, and the last row shows that file_rules is
// checked before the other two.
TEST(RuleLibraryPolicyTest, CheckRuleLimits) {
  struct Case {
    size_t process, file, network;
    bool reserve;
    const char* error;  // null: fits
  } cases[] = {
      {200, 200, 100, false, nullptr},
      {0, 201, 0, false, "file_rules: 201 rules exceed the limit of 200"},
      {200, 0, 0, true, "process_rules: 200 rules exceed the limit of 199"},
      {199, 0, 0, true, nullptr},
      {201, 0, 0, false, "process_rules: 201 rules exceed the limit of 200"},
      {0, 0, 101, false, "network_rules: 101 rules exceed the limit of 100"},
      {201, 201, 101, false, "file_rules: 201 rules exceed the limit of 200"},
  };
  for (const Case& c : cases) {
    std::string error = "untouched";
    const bool ok = CheckRuleLimits(WithCounts(c.process, c.file, c.network), c.reserve, error);
    EXPECT_EQ(ok, c.error == nullptr);
    EXPECT_EQ(error, c.error == nullptr ? "untouched" : c.error);
  }
  // A slot placeholder does not count.
  PolicyRuleSet rules = WithCounts(0, 200, 0);
  // A 201st entry that is only a slot placeholder leaves the file list at 200 counted rules, so it
  // still fits.
  rules[RuleList::file_rules].push_back(RuleEntry{"", "{\"_solo_slot\":true}", "", true});
  std::string error;
  EXPECT_TRUE(CheckRuleLimits(rules, false, error));
}

// Host outranks ip and cidr; a port is added after a colon when it is a positive number or a
// string and dropped when it is 0 or -1. A non-string host is skipped in favour of ip, and a port
// alone gives ':443'.
TEST(RuleLibraryPolicyTest, NetDestinationAndDescribeRule) {
  struct Case {
    const char* destination;
    const char* text;
  } cases[] = {
      {R"({"host":"h","port":443})", "h:443"},       {R"({"host":"h","port":0})", "h"},
      {R"({"host":"h","port":"p"})", "h:p"},         {R"({"cidr":"c"})", "c"},
      {R"({"ip":"i","cidr":"c","host":"h"})", "h"},  {R"({"port":443})", ":443"},
      {R"({"host":"h","port":-1})", "h"},            {R"({"host":7,"ip":"i"})", "i"},
  };
  for (const Case& c : cases) {
    rapidjson::Document doc;
    doc.Parse(c.destination);
    EXPECT_EQ(NetDestinationText(doc), c.text) << c.destination;
  }
  // action and target are reused across calls, so the empty target from the non-object rule shows
  // that DescribeRule overwrites them every time; non-object destinations such as 5 are skipped.
  std::string action;
  std::string target;
  DescribeRule(RuleList::network_rules,
               R"({"action":"deny","destinations":[{"host":"a","port":1},5,{"cidr":"b"}]})",
               action, target);
  EXPECT_EQ(action, "deny");
  EXPECT_EQ(target, "a:1, b");
  // Process rules are described by app even when a path is present, and file rules by path.
  DescribeRule(RuleList::process_rules, R"({"action":"deny","app":"x.exe","path":"p"})", action, target);
  EXPECT_EQ(target, "x.exe");
  DescribeRule(RuleList::file_rules, R"({"action":1,"path":"C:\\p"})", action, target);
  EXPECT_EQ(action, "");
  EXPECT_EQ(target, "C:\\p");
  DescribeRule(RuleList::file_rules, "[1]", action, target);
  EXPECT_EQ(target, "");
}

TEST(RuleLibraryPolicyTest, SmallConversions) {
  rapidjson::Document doc;
  doc.Parse(R"({ "a" : [1, 2],  "b":"x" })");
  EXPECT_EQ(JsonToString(doc), R"({"a":[1,2],"b":"x"})");
  EXPECT_EQ(WideToUtf8Strict(L""), "");
  EXPECT_EQ(WideToUtf8Strict(L"C:\\ProgramData"), "C:\\ProgramData");
  // Both the full UTF-8 byte order mark and the two-byte prefix in the next case are skipped, and
  // text without either is unchanged.
  EXPECT_EQ(SkipByteOrderMark("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(SkipByteOrderMark("\xEF\xBF{}"), "{}");
  EXPECT_EQ(SkipByteOrderMark("{}"), "{}");

  rapidjson::Document rule;
  rule.Parse(R"({"id":"x","enabled":"no","app":"a"})");
  RuleEntry entry = EntryFromRuleValue(rule);
  EXPECT_EQ(entry.id, "x");
  EXPECT_TRUE(entry.enabled);  // a string "enabled" counts as on
  rule.Parse(R"({"id":5,"enabled":false})");
  entry = EntryFromRuleValue(rule);
  // A non-string id reads as empty, while a boolean false is honoured.
  EXPECT_EQ(entry.id, "");
  EXPECT_FALSE(entry.enabled);
}

// A catalogue rule keeps its id and enabled flag and gains a source field.
TEST(RuleLibraryPolicyTest, NormalizeCatalogRule) {
  RuleEntry entry;
  std::string error;
  ASSERT_TRUE(NormalizeCatalogRule(RuleList::process_rules,
                                   R"({"id":"p1","app":"node.exe","action":"deny","enabled":false})",
                                   entry, error))
      << error;
  EXPECT_EQ(entry.id, "p1");
  EXPECT_FALSE(entry.enabled);
  EXPECT_NE(entry.text.find("\"source\""), std::string::npos);  // as the policy writer emits it

  struct Case {
    RuleList list;
    std::string text;
    std::string error_prefix;
  } cases[] = {
      {RuleList::file_rules, "[1]", "file_rules: rule is not a JSON object"},
      {RuleList::file_rules, "{", "file_rules: rule is not a JSON object"},
      {RuleList::process_rules, R"({"app":"node.exe","action":"deny"})", ""},
      {RuleList::network_rules, std::string(100000, '['), "network_rules: rule is not a JSON object"},
  };
  // Each output entry starts as 'kept' to prove that a failed call leaves it untouched; a rule
  // without an id fails with some error, and deeply nested or truncated text is reported as not a
  // JSON object.
  for (const Case& c : cases) {
    error.clear();
    RuleEntry kept;
    kept.id = "kept";
    EXPECT_FALSE(NormalizeCatalogRule(c.list, c.text, kept, error)) << c.text.substr(0, 40);
    EXPECT_EQ(kept.id, "kept");
    EXPECT_FALSE(error.empty());
    if (!c.error_prefix.empty()) {
      EXPECT_EQ(error, c.error_prefix);
    }
  }
  // The save-time check refuses what the drivers cannot take: its text passes through.
  error.clear();
  EXPECT_FALSE(NormalizeCatalogRule(
      RuleList::file_rules,
      R"({"id":"f","path":"C:\\a\\*\\*\\*\\*\\*\\x","action":"deny"})", entry, error));
  EXPECT_FALSE(error.empty());
}

// The entry's enabled flag is written into the rule text even though that text has none, while the
// placeholder is copied verbatim without it. Lists appear in process, file, network order, with
// empty ones as [].
TEST(RuleLibraryPolicyTest, BuildPolicyDocumentSetsEnabledAndNamesBadEntries) {
  PolicyRuleSet rules;
  RuleEntry off = Entry("p1", false);
  rules[RuleList::process_rules].push_back(off);
  rules[RuleList::process_rules].push_back(RuleEntry{"", "{\"_solo_slot\":true}", "", false});
  std::string text;
  std::string error;
  ASSERT_TRUE(BuildPolicyDocument(rules, 7, text, error)) << error;
  EXPECT_EQ(text,
            R"({"version":7,"process_rules":[{"id":"p1","app":"a.exe","action":"deny","enabled":false},)"
            R"({"_solo_slot":true}],"file_rules":[],"network_rules":[]})");
  rules[RuleList::file_rules] = {Entry("f0"), Entry("f1"), RuleEntry{"f2", "[]", "", true}};
  EXPECT_FALSE(BuildPolicyDocument(rules, 7, text, error));
  // The error names the list and the zero-based index of the entry whose text is not an object.
  EXPECT_EQ(error, "file_rules[2] is not a JSON object");
}

// Members are built in declaration order, so Root points the machine prefix at dir_ before hooks_
// resolves its C: path; the destructor clears the prefix for the next test.
class ApplyPolicyEditTest : public ::testing::Test {
 protected:
  ApplyPolicyEditTest()
      : root_(dir_), hooks_("C:\\local_policy.json") {}
  ~ApplyPolicyEditTest() override { win32::SetMachineRootForTesting(""); }

  // Points the machine prefix at the temporary folder before the holder first looks at it.
  struct Root {
    explicit Root(const keelstone::test::TempDir& dir) {
      // C: paths resolve under the folder's c subdirectory, the same layout the service fixture
      // builds.
      std::filesystem::create_directories(dir.Path() / "c");
      win32::SetMachineRootForTesting(dir.Path().string());
    }
  };

  bool Apply(const PolicyEdit& edit, std::string& reason) {
    return ApplyPolicyEdit([this] { return hooks_.Get(); },
                           [this](const std::string& r) { return hooks_.Set(r); }, edit, reason);
  }

  // Code 0 asks ApplyPolicyEdit to save outcome.rules; the new rule's id is r plus the current
  // process count, so the first one is r0.
  static EditOutcome AddProcessRule(const PolicyRuleSet& rules, const std::string& app) {
    EditOutcome outcome;
    outcome.code = 0;
    outcome.rules = rules;
    rapidjson::Document doc;
    const std::string text = rule_library::test::ProcessRule("r" + std::to_string(rules[RuleList::process_rules].size()), app);
    doc.Parse(text.c_str());
    outcome.rules[RuleList::process_rules].push_back(EntryFromRuleValue(doc));
    return outcome;
  }

  keelstone::test::TempDir dir_;
  Root root_;
  rule_library::test::StorePolicyHooks hooks_;
};

// The first Set reports a conflict, so ApplyPolicyEdit re-reads the rules and runs the edit again
// on the fresh ones; only the second attempt writes.
TEST_F(ApplyPolicyEditTest, ConflictThenSuccessEditsTheFreshRules) {
  hooks_.conflicts = 1;
  int edits = 0;
  std::string reason = "stale";
  ASSERT_TRUE(Apply([&](const PolicyRuleSet& rules) { ++edits; return AddProcessRule(rules, "a.exe"); },
                    reason));
  EXPECT_EQ(edits, 2);
  EXPECT_EQ(hooks_.writes, 1);
  EXPECT_EQ(hooks_.store().GetSnapshot()->process_rules.size(), 1u);
  EXPECT_EQ(hooks_.store().GetSnapshot()->version, 2);  // the other save, then ours
}

// A second conflict ends the attempt with the retry message and no write.
TEST_F(ApplyPolicyEditTest, TwoConflictsWriteNothing) {
  hooks_.conflicts = 2;
  std::string reason;
  EXPECT_FALSE(Apply([](const PolicyRuleSet& rules) { return AddProcessRule(rules, "a.exe"); }, reason));
  EXPECT_EQ(reason, "Rules changed, try again.");
  EXPECT_EQ(hooks_.writes, 0);
  EXPECT_TRUE(hooks_.store().GetSnapshot()->process_rules.empty());
}

// Set is called once, for the refused pattern, and the store's detail becomes the reason; code 2
// returns the outcome's reason and code 1 returns true, and neither calls Set.
TEST_F(ApplyPolicyEditTest, RefusalDetailRefusedEditAndNothingToDo) {
  std::string reason;
  // A pattern with more stars than the drivers take is refused by the save-time check.
  EXPECT_FALSE(Apply([](const PolicyRuleSet& rules) { return AddProcessRule(rules, "*a*b*c*d*e*f.exe"); },
                     reason));
  EXPECT_FALSE(reason.empty());
  EXPECT_NE(reason, "Could not save the rules.");
  EXPECT_EQ(hooks_.writes, 0);

  EXPECT_FALSE(Apply([](const PolicyRuleSet&) { return EditOutcome{2, {}, "already_added"}; }, reason));
  EXPECT_EQ(reason, "already_added");
  EXPECT_EQ(hooks_.set_calls, 1);

  EXPECT_TRUE(Apply([](const PolicyRuleSet&) { return EditOutcome{1, {}, ""}; }, reason));
  EXPECT_EQ(hooks_.set_calls, 1);
}

// The Set reply decides the reason: unusable or codeless failures give the generic text, a code
// alone gives the code, and detail wins over code.
TEST_F(ApplyPolicyEditTest, HookRepliesThatAreNotObjects) {
  std::string reason;
  auto edit = [](const PolicyRuleSet& rules) { return AddProcessRule(rules, "a.exe"); };
  struct Case {
    std::string reply;
    std::string reason;
  } cases[] = {
      {"", "Could not save the rules."},
      {"[]", "Could not save the rules."},
      {std::string(100000, '['), "Could not save the rules."},
      {R"({"ok":false})", "Could not save the rules."},
      {R"({"ok":false,"code":"E_BUSY"})", "E_BUSY"},
      {R"({"ok":false,"code":"E_RULE_INVALID","detail":"bad app"})", "bad app"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ApplyPolicyEdit([this] { return hooks_.Get(); },
                                 [&](const std::string&) { return c.reply; }, edit, reason));
    EXPECT_EQ(reason, c.reason);
  }
  // A read needs ok true, a policy object and a version that fits int32_t, and 4294967296 is 2^32
  // so it does not; a failure's detail is passed on when present.
  const std::string reads[][2] = {
      {"", "Could not read the saved rules."},
      {std::string(100000, '['), "Could not read the saved rules."},
      {R"({"ok":true,"version":1})", "Could not read the saved rules."},
      {R"({"ok":true,"version":4294967296,"policy":{}})", "Could not read the saved rules."},
      {R"({"ok":false,"code":"E_NOT_READY","detail":"LocalPolicyHolder not constructed yet"})",
       "LocalPolicyHolder not constructed yet"},
      {R"({"ok":"yes","detail":""})", "Could not read the saved rules."},
  };
  for (const auto& r : reads) {
    PolicyRuleSet rules;
    int32_t version = 0;
    std::string error;
    EXPECT_FALSE(ReadLocalPolicyRules([&] { return r[0]; }, rules, version, error));
    EXPECT_EQ(error, r[1]);
  }
  PolicyRuleSet rules;
  int32_t version = 0;
  std::string error;
  // Rules that cannot be converted give the generic text followed by ': ' and a further detail.
  EXPECT_FALSE(ReadLocalPolicyRules(
      [] { return R"({"ok":true,"version":1,"policy":{"version":"x"}})"; }, rules, version, error));
  EXPECT_EQ(error.rfind("Could not read the saved rules: ", 0), 0u) << error;
}

}  // namespace
}  // namespace keelstone::windows::rule_library_win
