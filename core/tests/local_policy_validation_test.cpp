/*
 * Table-driven tests for the policy validation functions. ValidateLocalPolicy applies the
 * structural rules, and ValidateLocalPolicyForSave adds NUL-byte refusals on top of them.
 * ValidateNetworkRule checks a single rule, and ValidateAgentsAgainstBundled checks local agents
 * against the bundled app list. Helpers build each document as JSON text and parse it with the
 * store's deserializer, so every case passes through the same parsing as a loaded file. Each
 * expected result gives a code, an exact message and the index of the offending entry, or -1 when
 * no single entry is to blame.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/initapplist.h"
#include "core/local_policy_store.h"
#include "core/local_policy_validation.h"

namespace keelstone::applist {
namespace {

// Records a parse failure as a test failure but still returns the policy, so a broken case shows
// up as two failures.
LocalPolicy Parse(const std::string& text) {
  LocalPolicy policy;
  std::string error;
  EXPECT_TRUE(LocalPolicyStore::Deserialize(text, policy, error)) << error;
  return policy;
}

std::string Process(const std::string& id, const std::string& app) {
  return R"({"id":")" + id + R"(","app":")" + app + R"(","action":"allow"})";
}
std::string File(const std::string& id, const std::string& path) {
  return R"({"id":")" + id + R"(","path":")" + path + R"(","operation":"any","action":"deny"})";
}
std::string Network(const std::string& id, const std::string& destination) {
  return R"({"id":")" + id + R"(","action":"deny","destinations":[)" + destination + "]}";
}
// Replaces the first '@' in each copy with that copy's index: Repeat("p@", 3) gives p0,p1,p2,
// which keeps generated ids distinct.
std::string Repeat(const std::string& element, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i != 0) out += ",";
    std::string e = element;
    const size_t at = e.find("@");
    if (at != std::string::npos) e.replace(at, 1, std::to_string(i));
    out += e;
  }
  return out;
}
// Builds a version-1 document with all four lists; each argument is that list's comma-separated
// entries.
std::string Doc(const std::string& process, const std::string& file = "", const std::string& network = "",
                const std::string& agents = "") {
  return R"({"version":1,"process_rules":[)" + process + R"(],"file_rules":[)" + file +
         R"(],"network_rules":[)" + network + R"(],"agents":[)" + agents + "]}";
}

// An empty code means the document must pass. An index of -1 means the error belongs to no single
// entry.
struct Case {
  const char* name;
  std::string document;
  const char* code;  // empty: passes
  std::string message;
  int32_t index;
};

TEST(ValidateLocalPolicy, Table) {
  // This slot marker takes a place in a rule list. It counts toward that list's cap and toward the
  // entry index.
  const std::string slot = R"({"_solo_slot":true})";
  // The order of the checks follows from these cases. Process, file and network caps come before
  // rule checks, so 101 rules with a bad entry 0 report the cap. A bad file rule is reported
  // before the agents cap. A duplicate id is reported at its second occurrence. Two empty ids fail
  // at the first, as an empty id. Rule ids compare case-sensitively, while agent names compare
  // case-folded.
  const std::vector<Case> cases = {
      {"empty document", Doc(""), "", "", -1},
      {"100 process rules pass", Doc(Repeat(Process("p@", "x"), 100)), "", "", -1},
      {"101 process rules, entry 0 also bad",
       Doc(Process("", "") + "," + Repeat(Process("p@", "x"), 100)), "E_RULE_LIST_OVER_CAP",
       "process_rules has 101 entries; cap is 100", -1},
      {"slot markers count toward the cap", Doc(slot + "," + Repeat(Process("p@", "x"), 100)),
       "E_RULE_LIST_OVER_CAP", "process_rules has 101 entries; cap is 100", -1},
      {"network cap before a bad process rule",
       Doc(Process("", "x"), "", Repeat(Network("n@", R"({"host":"h"})"), 101)), "E_RULE_LIST_OVER_CAP",
       "network_rules has 101 entries; cap is 100", -1},
      {"file rule before agents cap", Doc("", File("f", "rel"), "", Repeat(R"({"name":"a@"})", 101)),
       "E_RULE_INVALID", "file_rule path must be absolute", 0},
      {"agents cap", Doc("", "", "", Repeat(R"({"name":"a@"})", 101)), "E_RULE_LIST_OVER_CAP",
       "agents has 101 entries; cap is 100", -1},
      {"one slot per list passes",
       Doc(slot + "," + Process("p", "x"), slot, slot + "," + Network("n", R"({"host":"h"})")), "", "", -1},
      {"second file slot at 7",
       Doc("", slot + "," + Repeat(File("f@", "/a"), 6) + "," + slot), "E_DUPLICATE_SOLO_SLOT",
       "file_rules has more than one _solo_slot", 7},
      {"second process slot", Doc(slot + "," + slot), "E_DUPLICATE_SOLO_SLOT",
       "process_rules has more than one _solo_slot", 1},
      {"second network slot", Doc("", "", slot + "," + slot), "E_DUPLICATE_SOLO_SLOT",
       "network_rules has more than one _solo_slot", 1},
      {"same id across lists and by case passes",
       Doc(Process("a", "x") + "," + Process("A", "x"), File("a", "/x")), "", "", -1},
      {"duplicate process id", Doc(Process("a", "x") + "," + Process("b", "x") + "," + Process("a", "x")),
       "E_DUPLICATE_ID", "duplicate rule id: a", 2},
      {"two empty ids fail at the first", Doc(Process("", "x") + "," + Process("", "x")), "E_RULE_INVALID",
       "process_rule has empty id", 0},
      {"empty app", Doc(Process("p", "")), "E_RULE_INVALID", "process_rule has empty app", 0},
      {"good apps", Doc(Process("a", "claude") + "," + Process("b", "node-*") + "," + Process("c", "/usr/bin/node1?")),
       "", "", -1},
      {"app with space", Doc(Process("p", "my app")), "E_RULE_INVALID", "process_rule app has invalid character:  ",
       0},
      {"app with NUL", Doc(Process("p", "a\\u0000b")), "E_RULE_INVALID", "process_rule app has a NUL byte", 0},
      {"app with high byte", Doc(Process("p", "caf\xC3\xA9")), "E_RULE_INVALID",
       "process_rule app has invalid character: \xC3", 0},
      {"argv control byte",
       Doc(R"({"id":"p","app":"x","action":"allow","argv_pattern":"a\tb"})"), "E_RULE_INVALID",
       "process_rule argv_pattern has a control/NUL byte", 0},
      {"argv DEL", Doc(R"({"id":"p","app":"x","action":"allow","argv_pattern":"\u007f"})"), "E_RULE_INVALID",
       "process_rule argv_pattern has a control/NUL byte", 0},
      {"empty file id", Doc("", File("", "/a")), "E_RULE_INVALID", "file_rule has empty id", 0},
      {"empty path", Doc("", File("f", "")), "E_RULE_INVALID", "file_rule has empty path", 0},
      {"dotdot inside", Doc("", File("f", "/home/u/../x")), "E_RULE_INVALID", "file_rule path contains '..' component",
       0},
      {"dotdot at end", Doc("", File("f", "/home/u/..")), "E_RULE_INVALID", "file_rule path contains '..' component",
       0},
      {"dotdot alone", Doc("", File("f", "/..")), "E_RULE_INVALID", "file_rule path contains '..' component", 0},
      {"dotdot prefix of a name passes", Doc("", File("f", "/home/u/..x") + "," + File("g", "/a/*.txt")), "", "", -1},
      {"double slash", Doc("", File("f", "/a//b")), "E_RULE_INVALID", "file_rule path contains '//' (un-normalized)",
       0},
      {"bracket", Doc("", File("f", "/a/[ab]")), "E_RULE_INVALID",
       "file_rule path has invalid glob metacharacter: [", 0},
      {"question mark", Doc("", File("f", "/a/?")), "E_RULE_INVALID",
       "file_rule path has invalid glob metacharacter: ?", 0},
      {"NUL in path passes the load test", Doc("", File("f", "/a\\u0000b")), "", "", -1},
      {"duplicate network id", Doc("", "", Network("n", R"({"host":"h"})") + "," + Network("n", R"({"host":"h"})")),
       "E_DUPLICATE_ID", "duplicate rule id: n", 1},
      {"network empty id", Doc("", "", Network("", R"({"host":"h"})")), "E_RULE_INVALID", "network_rule has empty id",
       0},
      {"network no destinations", Doc("", "", R"({"id":"n","action":"deny","destinations":[]})"), "E_RULE_INVALID",
       "network_rule has empty destinations", 0},
      {"two kinds", Doc("", "", Network("n", R"({"host":"h","ip":"1.1.1.1"})")), "E_RULE_INVALID",
       "network_rule destination requires exactly one of host/cidr/ip", 0},
      {"empty value", Doc("", "", Network("n", R"({"ip":""})")), "E_RULE_INVALID",
       "network_rule destination has empty value", 0},
      {"host wildcard", Doc("", "", Network("n", R"({"host":"*.example.com"})")), "E_RULE_INVALID",
       "network_rule destination host contains wildcard (not supported in v1)", 0},
      {"cidr star passes here", Doc("", "", Network("n", R"({"cidr":"*.example.com"})")), "", "", -1},
      {"ports 0/0 and 1-65535 pass",
       Doc("", "", Network("n", R"({"host":"h","port":0},{"host":"h","port":"1-65535"})")), "", "", -1},
      {"port mixes 0", Doc("", "", Network("n", R"({"host":"h","port":"0-80"})")), "E_RULE_INVALID",
       "network_rule destination port range mixes 0 (any) with a real port; use 0/0 for any port or 1-65535 for a "
       "real range",
       0},
      {"port inverted", Doc("", "", Network("n", R"({"host":"h","port":"443-80"})")), "E_RULE_INVALID",
       "network_rule destination port range is inverted (lo > hi)", 0},
      {"port 70000", Doc("", "", Network("n", R"({"host":"h","port":70000})")), "E_RULE_INVALID",
       "network_rule destination port out of range [0, 65535]", 0},
      {"port -1", Doc("", "", Network("n", R"({"host":"h","port":-1})")), "E_RULE_INVALID",
       "network_rule destination port out of range [0, 65535]", 0},
      {"agent empty name", Doc("", "", "", R"({"name":""})"), "E_RULE_INVALID", "agent has empty name", 0},
      {"agent path name", Doc("", "", "", R"({"name":"a"},{"name":"bin/a"})"), "E_RULE_INVALID",
       "agent name must be a basename (no '/' or NUL)", 1},
      {"agent NUL name", Doc("", "", "", R"({"name":"a\u0000"})"), "E_RULE_INVALID",
       "agent name must be a basename (no '/' or NUL)", 0},
      {"agent names fold", Doc("", "", "", R"({"name":"Foo"},{"name":"foo"})"), "E_DUPLICATE_ID",
       "duplicate agent name: foo", 1},
  };
  for (const Case& c : cases) {
    const ValidationResult result = ValidateLocalPolicy(Parse(c.document));
    // An empty code string marks a case that must pass.
    if (*c.code == '\0') {
      EXPECT_TRUE(result.ok) << c.name << ": " << result.code << " " << result.message;
      EXPECT_EQ(result.index, -1) << c.name;
      EXPECT_EQ(result.code, "") << c.name;
      continue;
    }
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_EQ(result.code, c.code) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
    EXPECT_EQ(result.index, c.index) << c.name;
  }
}

TEST(ValidateLocalPolicyForSave, RefusesNulBytesTheLoadTestKeeps) {
  // The slot marker at entry 0 puts the file rule at index 1, which shows that the save check
  // counts slot markers in its index.
  const LocalPolicy path_nul = Parse(Doc("", R"({"_solo_slot":true},)" + File("f", "/a\\u0000b")));
  EXPECT_TRUE(ValidateLocalPolicy(path_nul).ok);
  ValidationResult result = ValidateLocalPolicyForSave(path_nul);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.code, "E_RULE_INVALID");
  EXPECT_EQ(result.message, "file_rule path contains a NUL byte");
  EXPECT_EQ(result.index, 1);

  // Rule b's first destination has both host and ip, which fails the structural test before its
  // second destination is looked at.
  const LocalPolicy value_nul =
      Parse(Doc("", "", Network("a", R"({"host":"ok"})") + "," + Network("b", R"({"host":"h","ip":"x"},{"cidr":"1\u0000"})")));
  // The second rule's first destination is refused by the structural test before the NUL test.
  EXPECT_FALSE(ValidateLocalPolicy(value_nul).ok);
  const LocalPolicy only_nul = Parse(Doc("", "", Network("a", R"({"host":"ok"})") + "," + Network("b", R"({"cidr":"1\u0000"})")));
  // The NUL inside a cidr value passes the load test and is caught only by the save test, at rule
  // index 1.
  EXPECT_TRUE(ValidateLocalPolicy(only_nul).ok);
  result = ValidateLocalPolicyForSave(only_nul);
  EXPECT_EQ(result.message, "network_rule destination value contains a NUL byte");
  EXPECT_EQ(result.index, 1);

  // A structural failure is reported as such, not as the NUL test.
  result = ValidateLocalPolicyForSave(Parse(Doc(Process("", "x"), File("f", "/a\\u0000"))));
  // Structural checks run first, so the empty process id is reported even though the file path
  // also has a NUL.
  EXPECT_EQ(result.message, "process_rule has empty id");
  EXPECT_TRUE(ValidateLocalPolicyForSave(Parse(Doc(Process("p", "x")))).ok);
}

TEST(ValidateNetworkRuleTest, ReportsTheGivenIndex) {
  NetworkRule rule;
  rule.id = "n";
  // The function reports the index it is given, not a position it works out itself.
  const ValidationResult result = ValidateNetworkRule(rule, 42);
  EXPECT_EQ(result.message, "network_rule has empty destinations");
  EXPECT_EQ(result.index, 42);
}

TEST(ValidateAgentsAgainstBundledTest, BundledNamesMayOnlyBeDisabled) {
  const std::vector<AppListEntry> bundled = GetBundledInitAppList();
  // Unknown names, an empty agent list, and any name checked against an empty bundled list all
  // pass. A bundled name passes only as {name, enabled:false}.
  EXPECT_TRUE(ValidateAgentsAgainstBundled(Parse(Doc("", "", "", R"({"name":"CLAUDE","enabled":false})")), bundled).ok);
  EXPECT_TRUE(ValidateAgentsAgainstBundled(Parse(Doc("", "", "", R"({"name":"mytool"})")), bundled).ok);
  EXPECT_TRUE(ValidateAgentsAgainstBundled(Parse(Doc("")), bundled).ok);
  EXPECT_TRUE(ValidateAgentsAgainstBundled(Parse(Doc("", "", "", R"({"name":"claude"})")), {}).ok);

  // Both rows collide: the first does not disable the agent, and the second adds a macos block.
  // The index is 1 because "mine" sits at 0.
  for (const std::string& row : {std::string(R"({"name":"CLAUDE"})"),
                                std::string(R"({"name":"CLAUDE","enabled":false,"macos":{}})")}) {
    const ValidationResult result =
        ValidateAgentsAgainstBundled(Parse(Doc("", "", "", R"({"name":"mine"},)" + row)), bundled);
    EXPECT_FALSE(result.ok) << row;
    EXPECT_EQ(result.code, "E_AGENT_VENDOR_COLLISION");
    EXPECT_EQ(result.index, 1);
    EXPECT_EQ(result.message,
              "local agent 'CLAUDE' collides with a bundled agent; a local row for a bundled name may only disable "
              "it ({name, enabled:false})");
  }
}

}  // namespace
}  // namespace keelstone::applist
