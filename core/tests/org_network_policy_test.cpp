/*
 * Checks ParseOrgNetworkPolicy, which reads the organisation network policy JSON, and
 * MergeNetworkRules, which places local rules among organisation rules. The table test fixes the
 * order in which the parser's checks fire by comparing the start of each error text. The merge
 * tests trace how slot_index positions the local rules, and how the rule cap is reported without
 * dropping any rule.
 */
#include "core/org_network_policy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace keelstone::applist {
namespace {

// Builds one allow rule with a single host destination, so that only the id and the host vary.
std::string Rule(const std::string& id, const std::string& host = "example.com") {
  return R"({"id":")" + id + R"(","action":"allow","destinations":[{"host":")" + host + R"("}]})";
}

// Makes n rules with distinct ids r0 to r(n-1), so the cap cases never hit a duplicate id.
std::string Rules(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + Rule("r" + std::to_string(i));
  return out;
}

TEST(OrgNetworkPolicy, MessagesInTheOrderOfTheTests) {
  // Errors are matched by prefix, so a case may fix only the start of the text. default_action and
  // ids are compared case-sensitively, and a leading UTF-8 byte order mark is accepted. slot_index
  // must be a plain integer from 0 up to the rule count: 4294967296 is refused as not an integer,
  // while 4294967295 is read but is out of range.
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"", "org network_acl: JSON parse error"},
      {R"({"default_action":"deny","rules":[]} x)", "org network_acl: JSON parse error"},
      {R"({"default_action":"deny","rules":[],})", "org network_acl: JSON parse error"},
      {R"({"default_action":"deny","rules":[NaN]})", "org network_acl: JSON parse error"},
      // A raw NUL byte is no JSON; it must not hide the bytes after it.
      {std::string(R"({"default_action":"deny","rules":[]})") + '\0' + "x", "org network_acl: JSON parse error"},
      {"[]", "org network_acl: root is not an object"},
      {R"({"rules":[]})", "org network_acl missing or invalid 'default_action'"},
      {R"({"default_action":1,"rules":[]})", "org network_acl missing or invalid 'default_action'"},
      {R"({"default_action":"Allow","rules":[]})",
       "org network_acl has unknown default_action 'Allow' (must be 'allow', 'log', or 'deny')"},
      {R"({"default_action":"deny"})", "org network_acl missing required 'rules' field"},
      {R"({"default_action":"deny","rules":{}})", "org network_acl 'rules' must be an array"},
      {R"({"default_action":"deny","rules":[{"_solo_slot":true}]})",
       "org network_acl rules[0]: network_rule missing or invalid 'id'"},
      {R"({"default_action":"deny","rules":[)" + Rule("a") + "," + Rule("a") + "]}",
       "org network_acl has duplicate rule id: a"},
      {R"({"default_action":"deny","rules":[)" + Rule("a") + "," + Rule("A") + "]}", ""},
      {R"({"default_action":"log","rules":[],"slot_index":0})", ""},
      {R"({"default_action":"log","rules":[],"slot_index":1})",
       "org network_acl 'slot_index' 1 out of range (policy has 0 rules)"},
      {R"({"default_action":"log","rules":[],"slot_index":-1})",
       "org network_acl 'slot_index' must be a non-negative JSON integer"},
      {R"({"default_action":"log","rules":[],"slot_index":1.5})",
       "org network_acl 'slot_index' must be a non-negative JSON integer"},
      {R"({"default_action":"log","rules":[],"slot_index":2e0})",
       "org network_acl 'slot_index' must be a non-negative JSON integer"},
      {R"({"default_action":"log","rules":[],"slot_index":"1"})",
       "org network_acl 'slot_index' must be a non-negative JSON integer"},
      {R"({"default_action":"log","rules":[],"slot_index":null})",
       "org network_acl 'slot_index' must be a non-negative JSON integer"},
      {R"({"default_action":"log","rules":[],"slot_index":4294967296})",
       "org network_acl 'slot_index' must be a non-negative JSON integer"},
      {R"({"default_action":"log","rules":[],"slot_index":4294967295})",
       "org network_acl 'slot_index' 4294967295 out of range (policy has 0 rules)"},
      {R"({"default_action":"allow","rules":[)" + Rules(100) + "]}", ""},
      {R"({"default_action":"allow","rules":[)" + Rules(101) + "]}", "org network_acl has 101 rules; cap 100"},
      // An invalid rule is reported before the cap, since the cap is tested last.
      {R"({"default_action":"allow","rules":[)" + Rules(101) + "," + Rule("bad", "*.x.com") + "]}",
       "org network_acl rules[101]: "},
      {"\xEF\xBB\xBF" R"({"default_action":"deny","rules":[]})", ""},
  };
  for (const auto& c : cases) {
    OrgNetworkPolicy policy;
    // error starts stale to show that success clears it to empty.
    std::string error = "stale";
    const bool ok = ParseOrgNetworkPolicy(c.text, policy, error);
    // Only the first 80 bytes of a case are printed, which keeps the 101-rule cases readable.
    EXPECT_EQ(ok, c.error.empty()) << c.text.substr(0, 80);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.text.substr(0, 80);
    }
  }
}

TEST(OrgNetworkPolicy, ReadsRulesAsOrganisationRules) {
  OrgNetworkPolicy policy;
  std::string error;
  // Both the duplicate default_action and a slot_index equal to the rule count are accepted.
  ASSERT_TRUE(ParseOrgNetworkPolicy(R"({"default_action":"deny","default_action":"allow","rules":[)" + Rule("a") +
                                        R"(],"slot_index":1})",
                                    policy, error))
      << error;
  EXPECT_EQ(policy.default_action, "deny") << "the first occurrence of a key counts";
  ASSERT_EQ(policy.rules.size(), 1u);
  EXPECT_EQ(policy.rules[0].source, AppListSource::org);
  EXPECT_EQ(policy.slot_index, 1u);
}

std::vector<std::string> Ids(const MergedNetworkRules& merged) {
  std::vector<std::string> ids;
  for (const auto& r : merged.rules) ids.push_back(r.id);
  return ids;
}

NetworkRule Named(const std::string& id) {
  NetworkRule rule;
  rule.id = id;
  return rule;
}

TEST(MergeNetworkRules, LocalRulesGoToTheOrganisationSlot) {
  OrgNetworkPolicy org;
  org.default_action = "deny";
  for (const char* id : {"A", "B", "C"}) org.rules.push_back(Named(id));
  LocalPolicy local;
  // The empty slot is skipped, so only X and Y are inserted.
  local.network_rules.push_back(LocalPolicy::NetworkSlot{});
  local.network_rules.push_back(Named("X"));
  local.network_rules.push_back(Named("Y"));

  struct Case {
    std::optional<uint64_t> slot;
    std::vector<std::string> ids;
  } cases[] = {
      {1, {"A", "X", "Y", "B", "C"}},
      {std::nullopt, {"A", "B", "C", "X", "Y"}},
      {0, {"X", "Y", "A", "B", "C"}},
      {3, {"A", "B", "C", "X", "Y"}},
  };
  for (const auto& c : cases) {
    // slot_index counts the organisation rules placed before the local ones. 1 puts X and Y after
    // A, and 0 puts them first. 3, which equals the count, appends them, and so does no slot.
    org.slot_index = c.slot;
    const MergedNetworkRules merged = MergeNetworkRules(&org, local);
    EXPECT_TRUE(merged.ok);
    EXPECT_EQ(Ids(merged), c.ids);
    EXPECT_EQ(merged.org_count, 3u);
    EXPECT_EQ(merged.default_action, "deny");
  }

  // Without an organisation policy only the local rules remain, with no default action and an org
  // count of 0.
  const MergedNetworkRules alone = MergeNetworkRules(nullptr, local);
  EXPECT_TRUE(alone.ok);
  EXPECT_EQ(Ids(alone), (std::vector<std::string>{"X", "Y"}));
  EXPECT_EQ(alone.org_count, 0u);
  EXPECT_EQ(alone.default_action, "");
  // No policy at all still merges as ok.
  EXPECT_TRUE(MergeNetworkRules(nullptr, LocalPolicy{}).ok);
}

TEST(MergeNetworkRules, OverTheCapStillCarriesEveryRule) {
  OrgNetworkPolicy org;
  for (int i = 0; i < 100; ++i) org.rules.push_back(Named("o" + std::to_string(i)));
  LocalPolicy local;
  local.network_rules.push_back(Named("local"));
  // 100 organisation rules plus one local rule exceed the cap of 100.
  const MergedNetworkRules merged = MergeNetworkRules(&org, local);
  EXPECT_FALSE(merged.ok);
  EXPECT_EQ(merged.error, "merged network rules has 101 rules; cap 100");
  // The result is flagged not ok but still holds all 101 rules.
  EXPECT_EQ(merged.rules.size(), 101u);
}

}  // namespace
}  // namespace keelstone::applist
