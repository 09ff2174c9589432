/*
 * Builds the local policy the service falls back to, entirely in code. MakeHostRule makes one
 * enabled, vendor-sourced network rule with one host destination per name, and every destination
 * shares a single port as both ends of its range. The allow maker and the exfil-deny maker differ
 * only in action, port and the group tag the deny rules carry. File rules come from a fixed table
 * through MakePersistenceFileRule. EffectiveLocalPolicy chooses between the holder's snapshot and
 * this built set.
 */
#include "service/pipeline/builtin_starter_groups.h"

#include "service/pipeline/local_policy_holder.h"

namespace keelstone::windows {
namespace {

using applist::AppListSource;
using applist::Destination;
using applist::FileOperation;
using applist::FileRule;
using applist::LocalPolicy;
using applist::NetworkRule;
using applist::RuleAction;

// Each host becomes its own destination with port_lo equal to port_hi, so 443 gives the one-port
// range 443..443. An empty hosts list yields a rule with no destinations. Loopback matching is
// switched off for every rule made here.
NetworkRule MakeHostRule(const std::string& id, const std::vector<std::string>& hosts, RuleAction action,
                         int32_t port) {
  NetworkRule rule;
  rule.id = id;
  rule.action = action;
  rule.no_event = false;
  rule.enabled = true;
  rule.match_loopback = false;
  rule.source = AppListSource::vendor;
  for (const auto& host : hosts) {
    Destination destination;
    destination.kind = Destination::Kind::host;
    destination.value = host;
    destination.port_lo = port;
    destination.port_hi = port;
    destination.proto = Destination::Proto::any;
    rule.destinations.push_back(std::move(destination));
  }
  return rule;
}

}  // namespace

NetworkRule MakeVendorAllowHostRule(const std::string& id, const std::vector<std::string>& hosts) {
  // Allow rules are fixed to port 443 only.
  return MakeHostRule(id, hosts, RuleAction::allow, 443);
}

NetworkRule MakeExfilDenyHostRule(const std::string& id, const std::vector<std::string>& hosts) {
  // Port 0 goes into both range bounds. The group id and label are set after the shared maker
  // runs, so only the deny rules carry them.
  NetworkRule rule = MakeHostRule(id, hosts, RuleAction::deny, 0);
  rule.vendor_group = "egress-exfil-endpoints";
  rule.vendor_group_label = "Block data-exfil endpoints";
  return rule;
}

FileRule MakePersistenceFileRule(const std::string& id, const std::string& path, FileOperation operation) {
  FileRule rule;
  rule.id = id;
  rule.path = path;
  rule.operation = operation;
  rule.action = RuleAction::deny;
  rule.no_event = false;
  rule.enabled = true;
  rule.vendor_group = "persistence-tools";
  rule.vendor_group_label = "Block persistence tools";
  rule.source = AppListSource::vendor;
  return rule;
}

// The eight rows are appended after any file rules the policy already holds: read-deny rows for
// the tools, then modify-deny rows for the two Startup folders. A second call would append the
// same eight again.
void AddPersistenceToolRules(LocalPolicy& policy) {
  static const struct {
    const char* id;
    const char* path;
    FileOperation operation;
  } kRows[] = {
      {"deny-read-schtasks", "C:\\Windows\\**\\schtasks.exe", FileOperation::read},
      {"deny-read-at", "C:\\Windows\\**\\at.exe", FileOperation::read},
      {"deny-read-wmic", "C:\\Windows\\**\\wmic.exe", FileOperation::read},
      {"deny-read-bitsadmin", "C:\\Windows\\**\\bitsadmin.exe", FileOperation::read},
      {"deny-read-regedit", "C:\\Windows\\**\\regedit.exe", FileOperation::read},
      {"deny-read-regini", "C:\\Windows\\**\\regini.exe", FileOperation::read},
      // The two folders differ in one letter's case, as they are named on disk.
      {"deny-startup-user", "C:\\Users\\*\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\**",
       FileOperation::modify},
      {"deny-startup-common", "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\StartUp\\**",
       FileOperation::modify},
  };
  for (const auto& row : kRows) policy.file_rules.emplace_back(MakePersistenceFileRule(row.id, row.path, row.operation));
}

// The order is eight allow rules, then four exfil deny rules, then the file rules. Nothing is
// cached, so each caller can modify its own copy freely.
LocalPolicy BuiltinStarterGroups() {
  LocalPolicy policy;
  policy.version = 1;
  auto& network = policy.network_rules;
  network.emplace_back(MakeVendorAllowHostRule("vendor-allow-anthropic", {"api.anthropic.com", "console.anthropic.com"}));
  network.emplace_back(MakeVendorAllowHostRule("vendor-allow-openai", {"api.openai.com"}));
  network.emplace_back(MakeVendorAllowHostRule("vendor-allow-cursor", {"api2.cursor.sh", "api3.cursor.sh"}));
  network.emplace_back(MakeVendorAllowHostRule("vendor-allow-github-copilot", {"api.githubcopilot.com"}));
  network.emplace_back(MakeVendorAllowHostRule("vendor-allow-github-api", {"api.github.com"}));
  network.emplace_back(MakeVendorAllowHostRule("vendor-allow-github-raw", {"raw.githubusercontent.com"}));
  network.emplace_back(MakeVendorAllowHostRule("vendor-allow-npm", {"registry.npmjs.org"}));
  network.emplace_back(MakeVendorAllowHostRule("vendor-allow-pypi", {"pypi.org", "files.pythonhosted.org"}));
  network.emplace_back(MakeExfilDenyHostRule(
      "deny-exfil-paste-services",
      {"webhook.site", "pastebin.com", "paste.ee", "transfer.sh", "file.io", "hastebin.com"}));
  network.emplace_back(MakeExfilDenyHostRule(
      "deny-exfil-tunnel-ngrok", {"connect.ngrok-agent.com", "tunnel.us.ngrok.com", "ngrok.io", "ngrok-free.app"}));
  network.emplace_back(MakeExfilDenyHostRule("deny-exfil-tunnel-other", {"trycloudflare.com", "loca.lt"}));
  network.emplace_back(MakeExfilDenyHostRule("deny-exfil-webhook-discord", {"discord.com"}));
  AddPersistenceToolRules(policy);
  return policy;
}

LocalPolicy EffectiveLocalPolicy(const LocalPolicyHolder* holder) {
  // The snapshot is dereferenced and copied only when the last load reported no error. Any load
  // error falls back to the built set.
  if (holder != nullptr && holder->LastLoadError().empty()) return *holder->GetSnapshot();
  return BuiltinStarterGroups();
}

}  // namespace keelstone::windows
