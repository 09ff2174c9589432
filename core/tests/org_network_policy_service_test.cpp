// The Windows service's flavour of the organisation network policy reader: its own rule reader
// and per-rule texts, with destinations checked through the service's address parser.
#include <string>

#include <gtest/gtest.h>

#include "core/org_network_policy.h"

namespace keelstone::applist {
namespace {

// Wraps rule texts in a policy whose default action is deny.
std::string Doc(const std::string& rules) { return R"({"default_action":"deny","rules":[)" + rules + "]}"; }

// Builds one deny rule from an id and raw destination texts.
std::string RuleWith(const std::string& id, const std::string& destinations) {
  return R"({"id":")" + id + R"(","action":"deny","destinations":[)" + destinations + "]}";
}

TEST(OrgNetworkPolicyService, PerRuleTextsInTheOrderOfTheTests) {
  const std::string ok = RuleWith("ok", R"({"host":"example.com","port":443})");
  // Each case fixes one error text in full. For shape errors, the service reader's text follows
  // the prefix 'org network_acl rules[i]: ' and names the index again. The later checks name the
  // rule by its id instead.
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {Doc(ok), ""},
      // Unreadable rules carry the service reader's own text, which names the rule's index too.
      {Doc(ok + R"(,{"action":"deny","destinations":[]})"),
       "org network_acl rules[1]: network_rules[1] missing or invalid 'id'"},
      {Doc("1"), "org network_acl rules[0]: network_rules[0] is not an object"},
      {Doc(R"({"_solo_slot":true})"), "org network_acl rules[0]: network_rules[0] missing or invalid 'id'"},
      {Doc(RuleWith("a", R"({"host":"x","cidr":"1.2.3.4/8"})")),
       "org network_acl rules[0]: network_rules[0].destinations[0]: destination must have exactly one of {host, cidr, "
       "ip}"},
      {Doc(RuleWith("a", R"({"host":"x","port":"9-8"})")),
       "org network_acl rules[0]: network_rules[0].destinations[0]: destination 'port' must be a non-negative int or "
       "'lo-hi' string with lo<=hi"},
      {Doc(RuleWith("", R"({"host":"x"})")), "org network_acl rules[0]: id is empty"},
      {Doc(RuleWith("r", "")), "org network_acl rules[0] 'r': destinations must be non-empty"},
      {Doc(RuleWith("r", R"({"host":"x"},{"host":""})")), "org network_acl rules[0] 'r'.destinations[1]: value is empty"},
      {Doc(RuleWith("r", R"({"host":"*.x.com"})")),
       "org network_acl rules[0] 'r'.destinations[0]: hostname contains wildcard '*' (not supported)"},
      {Doc(RuleWith("r", R"({"host":"x?.com"})")), ""},
      {Doc(RuleWith("r", R"({"host":"x","port":"0-443"})")),
       "org network_acl rules[0] 'r'.destinations[0]: port range mixes 0 (any) with a real port; use 0/0 for any port "
       "or 1-65535 for a real range"},
      {Doc(RuleWith("r", R"({"host":"x","port":"0"})")), ""},
      {Doc(RuleWith("r", R"({"ip":"1.2.3.4/32"})")),
       "org network_acl rules[0] 'r'.destinations[0]: Ip destination has unexpected '/' prefix: 1.2.3.4/32"},
      {Doc(RuleWith("r", R"({"cidr":"10.0.0.0/33"})")),
       "org network_acl rules[0] 'r'.destinations[0]: IPv4 Cidr prefix > 32: 10.0.0.0/33"},
      {Doc(RuleWith("r", R"({"ip":"fe80::1%eth0"})")),
       "org network_acl rules[0] 'r'.destinations[0]: invalid IPv6 literal: fe80::1%eth0"},
      {Doc(RuleWith("r", R"({"ip":"::ffff:1.2.3.4"},{"cidr":"10.0.0.0/"})")), ""},
      // The duplicate-id test follows the per-rule test, as in the daemon.
      {Doc(ok + "," + ok), "org network_acl has duplicate rule id: ok"},
  };
  // Among the accepted cases, a '?' in a host passes where '*' does not, and port 0 alone passes
  // where 0-443 does not. A mapped IPv6 address and a cidr with nothing after the slash also pass.
  for (const auto& c : cases) {
    OrgNetworkPolicy policy;
    // error starts stale, and accepted cases must leave it empty, since it is compared with an
    // empty text.
    std::string error = "stale";
    const bool accepted = ParseOrgNetworkPolicyFor(c.text, policy, error, PolicyBuild::Service);
    EXPECT_EQ(accepted, c.error.empty()) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    if (accepted) {
      // Every accepted rule is marked as an organisation rule.
      for (const auto& rule : policy.rules) EXPECT_EQ(rule.source, AppListSource::org);
    }
  }
}

TEST(OrgNetworkPolicyService, DaemonFlavourKeepsItsOwnTexts) {
  OrgNetworkPolicy policy;
  std::string error;
  // The same bad rule, read with the daemon flavour, gives the daemon's text, which names no index
  // inside the rule message.
  EXPECT_FALSE(ParseOrgNetworkPolicyFor(Doc(R"({"_solo_slot":true})"), policy, error, PolicyBuild::Daemon));
  EXPECT_EQ(error, "org network_acl rules[0]: network_rule missing or invalid 'id'");
}

}  // namespace
}  // namespace keelstone::applist
