/*
 * Decides whether a local policy asks for enforcement. An enabled rule of the matching type in any
 * of the three rule lists, a "deny" default action, or a blocked agent row makes it enforcing;
 * anything else leaves it observing.
 */
#include "core/applist_posture.h"

#include <variant>

namespace keelstone::applist {

namespace {

template <typename Rule, typename Entries>
bool AnyEnabled(const Entries& entries) {
  for (const auto& entry : entries) {
    // Entries that hold another alternative give nullptr and are passed over.
    const Rule* rule = std::get_if<Rule>(&entry);
    if (rule != nullptr && rule->enabled) return true;
  }
  return false;
}

}  // namespace

int32_t DeriveConfiguredPosture(const LocalPolicy& policy) {
  if (AnyEnabled<ProcessRule>(policy.process_rules)) return kPostureEnforcing;
  if (AnyEnabled<FileRule>(policy.file_rules)) return kPostureEnforcing;
  if (AnyEnabled<NetworkRule>(policy.network_rules)) return kPostureEnforcing;
  if (policy.default_action == "deny") return kPostureEnforcing;
  for (const AppListEntry& agent : policy.agents) {
    if (agent.block) return kPostureEnforcing;
  }
  return kPostureObserving;
}

}  // namespace keelstone::applist
