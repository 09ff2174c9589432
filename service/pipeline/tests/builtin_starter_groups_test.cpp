// test-label: service
#include "service/pipeline/builtin_starter_groups.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>

#include "core/local_policy_json.h"
#include "service/pipeline/local_policy_holder.h"
#include "service/pipeline/policy_validation_win.h"
#include "service/pipeline/tests/machine_fixture.h"

namespace keelstone::windows {
namespace {

using applist::AppListSource;
using applist::Destination;
using applist::FileOperation;
using applist::FileRule;
using applist::LocalPolicy;
using applist::NetworkRule;
using applist::RuleAction;

// Pins the starter policy's exact shape: twelve network rules in fixed order (eight vendor allows,
// then four exfil denies), eight file denies and no process rules.
TEST(BuiltinStarterGroups, TwelveNetworkThenEightFileRules) {
  const LocalPolicy policy = BuiltinStarterGroups();
  EXPECT_EQ(policy.version, 1);
  EXPECT_TRUE(policy.process_rules.empty());
  const std::vector<std::pair<std::string, size_t>> network = {
      {"vendor-allow-anthropic", 2}, {"vendor-allow-openai", 1},      {"vendor-allow-cursor", 2},
      {"vendor-allow-github-copilot", 1}, {"vendor-allow-github-api", 1}, {"vendor-allow-github-raw", 1},
      {"vendor-allow-npm", 1},       {"vendor-allow-pypi", 2},        {"deny-exfil-paste-services", 6},
      {"deny-exfil-tunnel-ngrok", 4}, {"deny-exfil-tunnel-other", 2}, {"deny-exfil-webhook-discord", 1},
  };
  ASSERT_EQ(policy.network_rules.size(), network.size());
  std::set<std::string> hosts;
  // Indices 0 to 7 are the allow rules and 8 to 11 the denies, so i < 8 picks each rule's expected
  // action, vendor group, label and port pair.
  for (size_t i = 0; i < network.size(); ++i) {
    const auto& rule = std::get<NetworkRule>(policy.network_rules[i]);
    const bool allow = i < 8;
    EXPECT_EQ(rule.id, network[i].first);
    EXPECT_EQ(rule.destinations.size(), network[i].second) << rule.id;
    EXPECT_EQ(rule.action, allow ? RuleAction::allow : RuleAction::deny) << rule.id;
    EXPECT_TRUE(rule.enabled);
    EXPECT_FALSE(rule.no_event);
    EXPECT_FALSE(rule.match_loopback);
    EXPECT_EQ(rule.source, AppListSource::vendor);
    // Only the deny rules carry a vendor group and label; the allow rules leave both empty.
    EXPECT_EQ(rule.vendor_group, allow ? "" : "egress-exfil-endpoints") << rule.id;
    EXPECT_EQ(rule.vendor_group_label, allow ? "" : "Block data-exfil endpoints") << rule.id;
    for (const auto& destination : rule.destinations) {
      EXPECT_EQ(destination.kind, Destination::Kind::host);
      EXPECT_EQ(destination.proto, Destination::Proto::any);
      // Allow destinations are pinned to port 443 at both ends and deny destinations to 0 at both
      // ends.
      EXPECT_EQ(destination.port_lo, allow ? 443 : 0) << rule.id;
      EXPECT_EQ(destination.port_hi, allow ? 443 : 0) << rule.id;
      EXPECT_FALSE(destination.value.empty());
      hosts.insert(destination.value);
    }
  }
  // The allow counts sum to 2+1+2+1+1+1+1+2 = 11 and the deny counts to 6+4+2+1 = 13, so 24
  // distinct hosts means no host is listed twice across all the rules.
  EXPECT_EQ(hosts.size(), 24u);

  const std::vector<std::pair<std::string, FileOperation>> files = {
      {"deny-read-schtasks", FileOperation::read},   {"deny-read-at", FileOperation::read},
      {"deny-read-wmic", FileOperation::read},       {"deny-read-bitsadmin", FileOperation::read},
      {"deny-read-regedit", FileOperation::read},    {"deny-read-regini", FileOperation::read},
      {"deny-startup-user", FileOperation::modify},  {"deny-startup-common", FileOperation::modify},
  };
  ASSERT_EQ(policy.file_rules.size(), files.size());
  // Every file rule is a vendor deny in the persistence-tools group; only its id and operation
  // change with its position.
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& rule = std::get<FileRule>(policy.file_rules[i]);
    EXPECT_EQ(rule.id, files[i].first);
    EXPECT_EQ(rule.operation, files[i].second);
    EXPECT_EQ(rule.action, RuleAction::deny);
    EXPECT_EQ(rule.source, AppListSource::vendor);
    EXPECT_EQ(rule.vendor_group, "persistence-tools");
    EXPECT_EQ(rule.vendor_group_label, "Block persistence tools");
  }
  // The two startup rules sit at indices 6 and 7: the user one reaches every profile through a *
  // folder, the common one lies under ProgramData, and each ends in ** to cover everything
  // beneath.
  EXPECT_EQ(std::get<FileRule>(policy.file_rules[6]).path,
            "C:\\Users\\*\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\**");
  EXPECT_EQ(std::get<FileRule>(policy.file_rules[7]).path,
            "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\StartUp\\**");

  // The groups pass the service's own save-time check and its reader takes what its writer wrote.
  std::string error;
  EXPECT_TRUE(ValidateLocalPolicyForSaveWin(policy, error)) << error;
  const std::string text = applist::SerializeLocalPolicy(policy, applist::PolicyBuild::Service);
  // The serialized text must mark the rules as vendor and must never mark any as local.
  EXPECT_NE(text.find(R"("source":"vendor")"), std::string::npos);
  EXPECT_EQ(text.find(R"("source":"local")"), std::string::npos);
  LocalPolicy reread;
  ASSERT_TRUE(applist::DeserializeLocalPolicy(text, reread, error, applist::PolicyBuild::Service)) << error;
  // The round trip is checked by rule counts only, 12 network and 8 file rules.
  EXPECT_EQ(reread.network_rules.size(), 12u);
  EXPECT_EQ(reread.file_rules.size(), 8u);
}

TEST(BuiltinStarterGroups, EachCallIsAFreshCopy) {
  LocalPolicy first = BuiltinStarterGroups();
  // Clearing this copy must leave the next call at twelve network rules, so a caller may edit what
  // it gets back.
  first.network_rules.clear();
  EXPECT_EQ(BuiltinStarterGroups().network_rules.size(), 12u);
}

TEST(BuiltinStarterGroups, EffectivePolicyFollowsTheHoldersLastLoadError) {
  test::Machine machine;
  LocalPolicyHolder holder(test::Machine::PolicyPath());
  // A null holder yields the starter groups.
  EXPECT_EQ(EffectiveLocalPolicy(nullptr).network_rules.size(), 12u);
  // Never loaded, then a failed load: the starter groups.
  EXPECT_EQ(EffectiveLocalPolicy(&holder).network_rules.size(), 12u);
  // LoadFromDisk returns false here, and the effective policy still falls back to the starter
  // groups.
  EXPECT_FALSE(holder.LoadFromDisk());
  EXPECT_EQ(EffectiveLocalPolicy(&holder).network_rules.size(), 12u);
  // A good save after the failed load puts the user's document in force.
  LocalPolicy mine;
  mine.version = 7;
  ASSERT_TRUE(holder.Save(mine));
  // The saved document replaces the starter groups outright instead of being merged with them:
  // version 7 and no rules of either kind.
  const LocalPolicy effective = EffectiveLocalPolicy(&holder);
  EXPECT_EQ(effective.version, 7);
  EXPECT_TRUE(effective.network_rules.empty());
  EXPECT_TRUE(effective.file_rules.empty());
}

}  // namespace
}  // namespace keelstone::windows
