/*
 * Collects the distinct non-empty host-name destinations of network rules into a sorted set,
 * either from a list of rules or from a local policy's rule entries.
 */
#include "core/network_rule_host_set.h"

#include <variant>

namespace keelstone::applist {

std::set<std::string> ExtractHostsFromRules(const std::vector<NetworkRule>& rules) {
  std::set<std::string> hosts;
  for (const auto& rule : rules) {
    for (const auto& destination : rule.destinations) {
      if (destination.kind == Destination::Kind::host && !destination.value.empty()) {
        hosts.insert(destination.value);
      }
    }
  }
  return hosts;
}

std::set<std::string> ExtractHostsFromPolicy(const LocalPolicy& policy) {
  std::vector<NetworkRule> rules;
  for (const auto& entry : policy.network_rules) {
    // Only entries holding a NetworkRule are used; any other alternative of the variant is
    // skipped.
    if (const auto* rule = std::get_if<NetworkRule>(&entry)) rules.push_back(*rule);
  }
  return ExtractHostsFromRules(rules);
}

}  // namespace keelstone::applist
