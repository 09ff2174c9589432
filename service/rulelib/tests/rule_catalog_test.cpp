// test-label: service
#include "service/rulelib/rule_catalog.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/rulelib/canonical_rule_json.h"
#include "service/rulelib/rule_library_ids.h"
#include "service/rulelib/strict_json.h"

namespace keelstone::rule_library {
namespace {

// This client's version for the tests' hooks.
constexpr int kClient[3] = {1, 0, 47};

// Compares a "major.minor.patch" string with kClient part by part and returns true when it is not
// newer than the client; for example "1.0.48" fails on the third part because 48 is above 47,
// while "0.0.123456789" passes on the first part because 0 is below 1.
bool MeetsVersion(const std::string& version) {
  int parts[3] = {0, 0, 0};
  // sscanf returns how many of the three integers it converted, so "1.0" yields 2 and counts as
  // not met; anything after the third number is not looked at.
  if (std::sscanf(version.c_str(), "%d.%d.%d", &parts[0], &parts[1], &parts[2]) != 3) return false;
  for (int i = 0; i < 3; ++i) {
    // The first part that differs decides, and a lower part means an older required version;
    // "2.0.0" stops at the first part with 2 above 1 and returns false.
    if (parts[i] != kClient[i]) return parts[i] < kClient[i];
  }
  // Reached only when all three parts equal the client's, so the client's own version counts as
  // met.
  return true;
}

// Stands in for the platform's normaliser: keeps the text, refuses ids that start with "bad-".
bool Normalize(RuleList, const std::string& text, RuleEntry& entry, std::string& error) {
  // Looks for the exact marker `"id":"` with no spaces; the 6 skipped bytes are that marker, and
  // the id runs to the next quote. Without the marker the id stays empty, and without a closing
  // quote find gives npos, so substr takes the rest of the text.
  const size_t at = text.find("\"id\":\"");
  const std::string id = at == std::string::npos
                             ? std::string()
                             : text.substr(at + 6, text.find('"', at + 6) - at - 6);
  // rfind from position 0 can only match at the start, so this is a prefix test: "bad-1" is
  // refused, "x-bad-1" is not.
  if (id.rfind("bad-", 0) == 0) {
    error = "not allowed here";
    return false;
  }
  entry.id = id;
  entry.text = text;
  // The canonical form is built from the text as the reader passed it, which already ends with the
  // appended vendor_group members.
  entry.canonical = CanonicalRuleJson(text);
  // Only the exact spelling "enabled":false without spaces turns the entry off; a missing member
  // leaves it on, as with ssh-1 in ReadsGroupsWithTheirVendorMembers.
  entry.enabled = text.find("\"enabled\":false") == std::string::npos;
  return true;
}

// Tests copy this pair and replace one member, as VersionHookSeesEachKeptHeaderOnce does with the
// version check.
PlatformHooks Hooks() { return PlatformHooks{&MeetsVersion, &Normalize}; }

// Builds a deny rule whose path value holds an escaped backslash; extra is spliced in just before
// the closing brace, so it must start with a comma.
std::string Rule(const std::string& id, const std::string& extra = "") {
  return "{\"id\":\"" + id + "\",\"action\":\"deny\",\"path\":\"C:\\\\x\"" + extra + "}";
}

// The label is "Label " plus the key, and extra follows the rules array, so it must start with a
// comma. The default version 1.0.0 is below kClient, so groups built with it are kept.
std::string Group(const std::string& key, const std::string& list, const std::string& rules,
                  const std::string& extra = "", const std::string& version = "1.0.0") {
  return "{\"key\":\"" + key + "\",\"label\":\"Label " + key + "\",\"min_client_version\":\"" +
         version + "\",\"list\":\"" + list + "\",\"rules\":[" + rules + "]" + extra + "}";
}

// Puts "schema":1 first and extra between it and groups, so a "schema" inside extra becomes a
// duplicate key, and members in extra are read after the schema.
std::string Catalog(const std::string& groups, const std::string& extra = "") {
  return "{\"schema\":1" + extra + ",\"groups\":[" + groups + "]}";
}

// Under Catalog's root object, Nested(32) reaches 33 levels, one past the 32 that the "32 levels"
// case shows are accepted.
std::string Nested(int levels) {
  return std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']');
}

// A catalogue that was parsed before; a failed parse must leave it exactly so.
RuleCatalog Sentinel() {
  RuleCatalog sentinel;
  // A successful parse rewrites both marker fields, which EdgeDocumentsThatAreAccepted checks
  // through the empty published_at.
  sentinel.published_at = "before";
  sentinel.groups.resize(1);
  sentinel.groups[0].key = "kept";
  return sentinel;
}

// One refusal case: a name for the trace, the document, and the exact error the parser must
// report.
struct Refusal {
  const char* name;
  std::string text;
  std::string message;
};

// Each document breaks one or more checks, and the expected message comes from the earliest check
// in the parser's order, so cases with two faults pin that order: in "list before key" both the
// key "BAD" and the list "nope" are invalid, and the list error must win.
TEST(ParseRuleCatalogTest, RefusesWithTheFirstFailedCheck) {
  // A valid first group, so the "normaliser refuses" case gets past it and fails only at group
  // 'h'.
  const std::string ok_group = Group("g", "file_rules", Rule("r1"));
  // Some cases get through the check named in their title on purpose and fail later: the escaped
  // NUL and the same key in sibling objects pass the strict layer, shown by failing on schema 2
  // and on Catalog's second "schema". The NUL byte case builds the string with length 25 so the
  // byte after the closing brace is kept, which a plain literal would drop.
  const std::vector<Refusal> cases = {
      // 1, 2: the text and the strict layer.
      {"empty text", "", "empty catalog"},
      {"NUL byte", std::string("{\"schema\":1,\"groups\":[]}\0", 25), "JSON contains a NUL byte"},
      {"NUL escaped in a string is fine up to the schema check",
       "{\"schema\":2,\"s\":\"a\\u0000b\",\"groups\":[]}", "unsupported catalog schema"},
      {"duplicate top key", "{\"schema\":1,\"schema\":1,\"groups\":[]}", "duplicate key 'schema'"},
      {"duplicate key at depth", Catalog(Group("g", "file_rules", Rule("r1", ",\"x\":{\"a\":1,\"a\":2}"))),
       "duplicate key 'a'"},
      {"duplicate through a \\u escape", "{\"schema\":1,\"groups\":[],\"a\":1,\"\\u0061\":2}",
       "duplicate key 'a'"},
      {"same key in sibling objects is fine", Catalog("", ",\"x\":[{\"a\":1},{\"a\":2}],\"schema\":2"),
       "duplicate key 'schema'"},
      {"byte-order mark", "\xEF\xBB\xBF" + Catalog(""), "JSON parse error: Invalid value."},
      {"trailing text", Catalog("") + " x",
       "JSON parse error: The document root must not be followed by other values."},
      {"blank text", "  \n", "JSON parse error: The document is empty."},
      {"unterminated object", "{\"schema\":1",
       "JSON parse error: Missing a comma or '}' after an object member."},
      {"trailing comma", "{\"schema\":1,\"groups\":[],}",
       "JSON parse error: Missing a name for object member."},
      {"comment", "{\"schema\":1,/*c*/\"groups\":[]}",
       "JSON parse error: Missing a name for object member."},
      {"NaN", "{\"schema\":NaN,\"groups\":[]}", "JSON parse error: Invalid value."},
      {"array without comma", "{\"schema\":1,\"groups\":[1 2]}",
       "JSON parse error: Missing a comma or ']' after an array element."},
      {"huge number", "{\"schema\":1e400,\"groups\":[]}",
       "JSON parse error: Number too big to be stored in double."},
      // 3: the nesting scan.
      {"33 levels", Catalog("", ",\"x\":" + Nested(32)), "catalog nesting too deep"},
      {"escaped backslash ends a string", Catalog("", ",\"s\":\"\\\\\",\"x\":" + Nested(32)),
       "catalog nesting too deep"},
      // 5 to 8: the root.
      {"root array", "[]", "catalog root is not an object"},
      {"root string", "\"catalog\"", "catalog root is not an object"},
      {"schema missing", "{\"groups\":[]}", "unsupported catalog schema"},
      {"schema 2", "{\"schema\":2,\"groups\":[]}", "unsupported catalog schema"},
      {"schema 1.0", "{\"schema\":1.0,\"groups\":[]}", "unsupported catalog schema"},
      {"schema 1e0", "{\"schema\":1e0,\"groups\":[]}", "unsupported catalog schema"},
      {"schema string", "{\"schema\":\"1\",\"groups\":[]}", "unsupported catalog schema"},
      {"schema before groups", "{\"schema\":0}", "unsupported catalog schema"},
      {"groups missing", "{\"schema\":1}", "groups is not an array"},
      {"groups object", "{\"schema\":1,\"groups\":{}}", "groups is not an array"},
      {"groups before published_at", "{\"schema\":1,\"published_at\":5}", "groups is not an array"},
      {"published_at number", Catalog("", ",\"published_at\":5"), "published_at is not a string"},
      {"published_at null", Catalog("", ",\"published_at\":null"), "published_at is not a string"},
      // 9: shape of every group before any header.
      {"group not an object", Catalog("5"), "group is not an object"},
      {"rules missing", Catalog("{\"key\":\"g\"}"), "group rules is not an array"},
      {"rules object", Catalog("{\"rules\":{}}"), "group rules is not an array"},
      {"rule not an object", Catalog(Group("g", "file_rules", "\"r\"")), "rule is not an object"},
      {"shape before header", Catalog(Group("g", "nope", "") + ",{\"rules\":[[]]}"),
       "rule is not an object"},
      // 10: group headers, in order.
      {"list unknown", Catalog(Group("g", "File_rules", "")), "group has an invalid list"},
      {"list missing", Catalog("{\"key\":\"g\",\"label\":\"L\",\"rules\":[]}"),
       "group has an invalid list"},
      {"list before key", Catalog(Group("BAD", "nope", "")), "group has an invalid list"},
      {"key upper case", Catalog(Group("Bad", "file_rules", "")), "group has an invalid key"},
      {"key underscore", Catalog(Group("a_b", "file_rules", "")), "group has an invalid key"},
      {"key number", Catalog("{\"key\":5,\"list\":\"file_rules\",\"rules\":[]}"),
       "group has an invalid key"},
      {"key duplicate", Catalog(Group("g", "file_rules", "") + "," + Group("g", "network_rules", "")),
       "duplicate group key 'g'"},
      {"label empty",
       Catalog("{\"key\":\"g\",\"label\":\"\",\"list\":\"file_rules\",\"rules\":[]}"),
       "group 'g' has no label"},
      {"label number",
       Catalog("{\"key\":\"g\",\"label\":7,\"list\":\"file_rules\",\"rules\":[]}"),
       "group 'g' has no label"},
      {"version missing",
       Catalog("{\"key\":\"g\",\"label\":\"L\",\"list\":\"file_rules\",\"rules\":[]}"),
       "group 'g' has no min_client_version"},
      {"version number",
       Catalog("{\"key\":\"g\",\"label\":\"L\",\"min_client_version\":1,\"list\":\"file_rules\","
               "\"rules\":[]}"),
       "group 'g' has no min_client_version"},
      {"version two parts", Catalog(Group("g", "file_rules", "", "", "1.0")),
       "group 'g' has a malformed min_client_version"},
      {"version four parts", Catalog(Group("g", "file_rules", "", "", "1.0.0.0")),
       "group 'g' has a malformed min_client_version"},
      {"version empty part", Catalog(Group("g", "file_rules", "", "", "1..0")),
       "group 'g' has a malformed min_client_version"},
      {"version trailing dot", Catalog(Group("g", "file_rules", "", "", "1.0.")),
       "group 'g' has a malformed min_client_version"},
      {"version letters", Catalog(Group("g", "file_rules", "", "", "1.0.a")),
       "group 'g' has a malformed min_client_version"},
      {"version ten digits", Catalog(Group("g", "file_rules", "", "", "1.0.1234567890")),
       "group 'g' has a malformed min_client_version"},
      {"version empty", Catalog(Group("g", "file_rules", "", "", "")),
       "group 'g' has a malformed min_client_version"},
      {"description number", Catalog(Group("g", "file_rules", "", ",\"description\":1")),
       "group 'g' has a non-string description/updated_at"},
      {"updated_at null", Catalog(Group("g", "file_rules", "", ",\"updated_at\":null")),
       "group 'g' has a non-string description/updated_at"},
      {"headers before rules",
       Catalog(Group("g", "file_rules", "{\"id\":\"r\",\"action\":\"allow\"}") + "," +
               Group("h", "file_rules", "", ",\"description\":1")),
       "group 'h' has a non-string description/updated_at"},
      // 11: rules, in order.
      {"action Deny", Catalog(Group("g", "file_rules", "{\"id\":\"r\",\"action\":\"Deny\"}")),
       "group 'g' contains a rule that is not deny"},
      {"action missing", Catalog(Group("g", "file_rules", "{\"id\":\"r\"}")),
       "group 'g' contains a rule that is not deny"},
      {"action number", Catalog(Group("g", "file_rules", "{\"id\":\"r\",\"action\":1}")),
       "group 'g' contains a rule that is not deny"},
      {"vendor_group set", Catalog(Group("g", "file_rules", Rule("r", ",\"vendor_group\":null"))),
       "group 'g' rule sets vendor_group"},
      {"vendor_group_label set",
       Catalog(Group("g", "file_rules", Rule("r", ",\"vendor_group_label\":\"x\""))),
       "group 'g' rule sets vendor_group"},
      {"vendor_group before id", Catalog(Group("g", "file_rules",
                                               "{\"action\":\"deny\",\"vendor_group\":\"g\"}")),
       "group 'g' rule sets vendor_group"},
      {"id missing", Catalog(Group("g", "file_rules", "{\"action\":\"deny\"}")),
       "group 'g' contains a rule without an id"},
      {"id empty", Catalog(Group("g", "file_rules", Rule(""))),
       "group 'g' contains a rule without an id"},
      {"id number", Catalog(Group("g", "file_rules", "{\"action\":\"deny\",\"id\":3}")),
       "group 'g' contains a rule without an id"},
      {"id twice in one group", Catalog(Group("g", "file_rules", Rule("x") + "," + Rule("x"))),
       "duplicate rule id 'x'"},
      {"id twice in one list",
       Catalog(Group("g", "file_rules", Rule("x")) + "," + Group("h", "file_rules", Rule("x"))),
       "duplicate rule id 'x'"},
      {"normaliser refuses", Catalog(ok_group + "," + Group("h", "process_rules", Rule("bad-1"))),
       "group 'h' rule 'bad-1' rejected: not allowed here"},
  };
  // SCOPED_TRACE adds the case name to every failure reported inside this iteration.
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sentinel for each case, so one case's outcome cannot hide another's.
    RuleCatalog out = Sentinel();
    std::string error;
    EXPECT_FALSE(ParseRuleCatalog(c.text, Hooks(), out, error));
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(out.published_at, "before");
    // ASSERT returns from the whole test on failure, ending the remaining cases, but it keeps
    // groups[0] from being read out of range.
    ASSERT_EQ(out.groups.size(), 1u);
    EXPECT_EQ(out.groups[0].key, "kept");
  }
}

// Reads a valid two-group catalogue with unknown members at the root and in a group, which the
// parser ignores, and checks every field it fills.
TEST(ParseRuleCatalogTest, ReadsGroupsWithTheirVendorMembers) {
  const std::string text = Catalog(
      Group("no-ssh", "file_rules", Rule("ssh-1") + "," + Rule("ssh-2", ",\"enabled\":false"),
            ",\"description\":\"Keeps agents out of keys\",\"updated_at\":\"2026-01-02\"") +
          "," + Group("net-9", "network_rules", "", ",\"extra\":[1,{}]"),
      ",\"published_at\":\"2026-01-03T00:00:00Z\",\"unknown\":{\"k\":1}");
  RuleCatalog out = Sentinel();
  // Streamed by the assertion below, so a failed parse shows the parser's message.
  std::string error = "untouched";
  ASSERT_TRUE(ParseRuleCatalog(text, Hooks(), out, error)) << error;
  EXPECT_EQ(out.published_at, "2026-01-03T00:00:00Z");
  // Two groups rather than three shows the sentinel's group is replaced, not appended to.
  ASSERT_EQ(out.groups.size(), 2u);
  const CatalogGroup& g = out.groups[0];
  EXPECT_EQ(g.key, "no-ssh");
  EXPECT_EQ(g.label, "Label no-ssh");
  EXPECT_EQ(g.description, "Keeps agents out of keys");
  EXPECT_EQ(g.updated_at, "2026-01-02");
  EXPECT_EQ(g.min_client_version, "1.0.0");
  EXPECT_EQ(g.list, RuleList::file_rules);
  ASSERT_EQ(g.rules.size(), 2u);
  // The reader hands the normaliser the rule with the group's members appended at its end.
  EXPECT_EQ(g.rules[0].text,
            "{\"id\":\"ssh-1\",\"action\":\"deny\",\"path\":\"C:\\\\x\",\"vendor_group\":\"no-ssh\","
            "\"vendor_group_label\":\"Label no-ssh\"}");
  // The id and the enabled state come from the fake Normalize, which reads them from the text it
  // was handed.
  EXPECT_EQ(g.rules[0].id, "ssh-1");
  EXPECT_TRUE(g.rules[0].enabled);
  EXPECT_EQ(g.rules[1].id, "ssh-2");
  // ssh-2 carries "enabled":false, which Normalize turns into a disabled entry.
  EXPECT_FALSE(g.rules[1].enabled);
  EXPECT_EQ(out.groups[1].key, "net-9");
  EXPECT_EQ(out.groups[1].list, RuleList::network_rules);
  EXPECT_TRUE(out.groups[1].rules.empty());
  // Members that a group omits come back as empty strings.
  EXPECT_EQ(out.groups[1].description, "");
  EXPECT_EQ(out.groups[1].updated_at, "");
}

// Each document sits on an edge and must parse; groups counts the groups kept after version
// filtering.
TEST(ParseRuleCatalogTest, EdgeDocumentsThatAreAccepted) {
  struct Accepted {
    const char* name;
    std::string text;
    size_t groups;
  };
  // "32 levels" is the deepest accepted nesting. "brackets in strings" shows the nesting scan
  // skips string contents, including an escaped quote. The group at 1.0.48 is dropped by
  // MeetsVersion before its allow rule without an id can fail, and a dropped group's ids do not
  // clash with group g. Nine-digit version parts are allowed where ten are refused.
  const std::vector<Accepted> cases = {
      {"no groups", Catalog(""), 0},
      {"32 levels", Catalog("", ",\"x\":" + Nested(31)), 0},
      {"brackets in strings", Catalog("", ",\"s\":\"[[[[{{{{\\\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\""),
       0},
      {"same id in different lists",
       Catalog(Group("a", "file_rules", Rule("x")) + "," + Group("b", "process_rules", Rule("x")) +
               "," + Group("c", "network_rules", Rule("x"))),
       3},
      {"newer group dropped with its faults",
       Catalog(Group("new", "file_rules", "{\"action\":\"allow\"}", "", "1.0.48") + "," +
               Group("g", "file_rules", Rule("x"))),
       1},
      {"dropped group's ids do not count",
       Catalog(Group("new", "file_rules", Rule("x"), "", "2.0.0") + "," +
               Group("g", "file_rules", Rule("x"))),
       1},
      {"nine-digit version parts", Catalog(Group("g", "file_rules", "", "", "0.0.123456789")), 1},
      {"published_at absent", "{\"groups\":[],\"schema\":1}", 0},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.name);
    RuleCatalog out = Sentinel();
    std::string error;
    ASSERT_TRUE(ParseRuleCatalog(c.text, Hooks(), out, error)) << error;
    EXPECT_EQ(out.groups.size(), c.groups);
    // None of these documents has published_at, so the sentinel's "before" must become an empty
    // string: a successful parse rewrites the whole output.
    EXPECT_EQ(out.published_at, "");
  }
}

// Group g at 9.0.0 is above the client and dropped, yet its key is still recorded, so the second g
// is a duplicate.
TEST(ParseRuleCatalogTest, DroppedGroupKeyStillCountsAsSeen) {
  const std::string text = Catalog(Group("g", "file_rules", "", "", "9.0.0") + "," +
                                   Group("g", "file_rules", Rule("x")));
  RuleCatalog out;
  std::string error;
  EXPECT_FALSE(ParseRuleCatalog(text, Hooks(), out, error));
  EXPECT_EQ(error, "duplicate group key 'g'");
}

// The version hook is asked once for each group header, in document order, and its answer alone
// decides whether the group is kept.
TEST(ParseRuleCatalogTest, VersionHookSeesEachKeptHeaderOnce) {
  std::vector<std::string> asked;
  PlatformHooks hooks = Hooks();
  // The lambda captures asked by reference and records each version string; it refuses only
  // "3.0.0", so group b is dropped.
  hooks.meets_min_client_version = [&](const std::string& v) {
    asked.push_back(v);
    return v != "3.0.0";
  };
  RuleCatalog out;
  std::string error;
  ASSERT_TRUE(ParseRuleCatalog(Catalog(Group("a", "file_rules", "", "", "1.2.3") + "," +
                                       Group("b", "file_rules", "", "", "3.0.0")),
                               hooks, out, error));
  EXPECT_EQ(asked, (std::vector<std::string>{"1.2.3", "3.0.0"}));
  ASSERT_EQ(out.groups.size(), 1u);
  EXPECT_EQ(out.groups[0].key, "a");
}

TEST(ParseStrictJsonTest, DeepNestingCostsNoStackAndKeysArePerObject) {
  std::string error;
  // Deep nesting costs the iterative reader no stack; an unclosed one is a grammar error.
  EXPECT_FALSE(ParseStrictJson(std::string(200000, '['), error));
  EXPECT_EQ(error, "JSON parse error: Invalid value.");
  // The strict layer accepts any balanced depth; the 32-level limit belongs to the catalogue
  // parser's own scan.
  EXPECT_TRUE(ParseStrictJson(Nested(100000), error));
  // a and b each appear once per object, so the same key across different objects is fine.
  EXPECT_TRUE(ParseStrictJson("{\"a\":{\"b\":1},\"b\":{\"a\":1}}", error));
  // Duplicates are found in an object inside an array too, and the repeated key names the error.
  EXPECT_FALSE(ParseStrictJson("{\"a\":[{\"k\":1,\"j\":2,\"k\":3}]}", error));
  EXPECT_EQ(error, "duplicate key 'k'");
  // Keys are compared as bytes after unescaping: "a" and "a\u0000" differ.
  EXPECT_TRUE(ParseStrictJson("{\"a\":1,\"a\\u0000\":2}", error));
}

TEST(CanonicalRuleJsonTest, DropsEnabledAndSourceTheWayRemoveMemberDoes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // "enabled" not last: the last member takes its place, then "source" (now last) goes.
      {"{\"id\":\"a\",\"enabled\":true,\"action\":\"deny\",\"source\":\"vendor\",\"path\":\"x\"}",
       "{\"id\":\"a\",\"path\":\"x\",\"action\":\"deny\"}"},
      {"{\"enabled\":false,\"id\":\"a\",\"action\":\"deny\"}", "{\"action\":\"deny\",\"id\":\"a\"}"},
      {"{\"id\":\"a\",\"action\":\"deny\",\"enabled\":false}", "{\"id\":\"a\",\"action\":\"deny\"}"},
      {"{\"source\":\"local\",\"id\":\"a\",\"x\":1}", "{\"x\":1,\"id\":\"a\"}"},
      {"{ \"id\" : \"a\" }", "{\"id\":\"a\"}"},
      {"{\"enabled\":1,\"enabled\":2}", "{\"enabled\":2}"},
      {"[1,2]", "[1,2]"},
      {"not json", "not json"},
      {"", ""},
  };
  // Texts that are not objects or not JSON come back unchanged, and whitespace is dropped.
  // Removing a member moves the last one into its slot: in
  // {"enabled":false,"id":"a","action":"deny"} the action member takes slot 0. Only one "enabled"
  // is removed, so a duplicate survives, as {"enabled":2} shows.
  for (const auto& [text, canonical] : cases) {
    EXPECT_EQ(CanonicalRuleJson(text), canonical) << text;
  }
  // Same content, different enabled and source: the same canonical text.
  EXPECT_EQ(CanonicalRuleJson("{\"id\":\"a\",\"action\":\"deny\",\"enabled\":true,\"source\":\"vendor\"}"),
            CanonicalRuleJson("{\"id\":\"a\",\"action\":\"deny\",\"enabled\":false,\"source\":\"local\"}"));
  // A deeply nested text is read without recursion and is not an object.
  const std::string deep(100000, '[');
  EXPECT_EQ(CanonicalRuleJson(deep), deep);
}

// Group keys are 1 to 64 lower-case letters, digits or hyphens; an embedded NUL, built with an
// explicit length, is refused. Request ids are exactly 16 lower-case hex digits.
TEST(RuleLibraryIdsTest, IdentifierChecks) {
  const std::vector<std::pair<std::string, bool>> group_keys = {
      {"a", true},          {"no-ssh-keys", true},      {"0-9", true},
      {std::string(64, 'k'), true}, {"", false},        {std::string(65, 'k'), false},
      {"Upper", false},     {"a_b", false},             {"a b", false},
      {"a.b", false},       {std::string("a\0b", 3), false}};
  for (const auto& [key, valid] : group_keys) EXPECT_EQ(IsValidGroupKey(key), valid) << key;

  const std::vector<std::pair<std::string, bool>> request_ids = {
      {"0123456789abcdef", true}, {"ffffffffffffffff", true}, {"0123456789ABCDEF", false},
      {"0123456789abcde", false}, {"0123456789abcdef0", false}, {"", false},
      {"0123456789abcdeg", false}, {"0123456789abcde-", false}};
  for (const auto& [id, valid] : request_ids) EXPECT_EQ(IsValidRequestId(id), valid) << id;
}

TEST(RuleLibraryIdsTest, NamesAndKeys) {
  RuleList list = RuleList::process_rules;
  // ParseRuleList matches names exactly, case and trailing space included, and leaves the output
  // alone when it fails, which the loop checks after each refusal.
  EXPECT_TRUE(ParseRuleList("network_rules", list));
  EXPECT_EQ(list, RuleList::network_rules);
  for (const char* bad : {"Network_rules", "network", "", "network_rules "}) {
    EXPECT_FALSE(ParseRuleList(bad, list)) << bad;
    EXPECT_EQ(list, RuleList::network_rules);
  }
  RuleLibraryMode mode = RuleLibraryMode::add_on;
  EXPECT_TRUE(ParseRuleLibraryMode("ignore", mode));
  EXPECT_EQ(mode, RuleLibraryMode::ignore);
  // Mode names are matched exactly as well, so upper case fails and mode keeps ignore.
  EXPECT_FALSE(ParseRuleLibraryMode("ADD_ON", mode));
  EXPECT_EQ(mode, RuleLibraryMode::ignore);
  EXPECT_STREQ(RuleListName(RuleList::process_rules), "process_rules");
  EXPECT_STREQ(RuleListName(RuleList::file_rules), "file_rules");
  // A value outside the enumeration names as the empty string, here and for modes below.
  EXPECT_STREQ(RuleListName(static_cast<RuleList>(3)), "");
  EXPECT_STREQ(RuleLibraryModeName(RuleLibraryMode::add_off), "add_off");
  EXPECT_STREQ(RuleLibraryModeName(static_cast<RuleLibraryMode>(-1)), "");
  // RuleKey joins list name and id with a slash; these are the strings the diff tests keep in
  // ProcessedSet.
  EXPECT_EQ(RuleKey(RuleList::file_rules, "x"), "file_rules/x");
}

}  // namespace
}  // namespace keelstone::rule_library
