/*
 * Filters a local policy's agent rows by validating each one alone, in a policy with default
 * action "log", against the bundled catalogue, keeping the passing rows in order. Because each row
 * is judged alone, rows are never checked against one another.
 */
#include "linux/daemon/validated_agents.h"

#include "core/local_policy_validation.h"
#include "linux/daemon/daemon_log.h"

namespace keelstone::applist {

std::vector<AppListEntry> ValidatedLocalAgents(const LocalPolicy& policy, bool quiet) {
  const std::vector<AppListEntry> catalogue = GetBundledInitAppList();
  std::vector<AppListEntry> kept;
  for (const AppListEntry& agent : policy.agents) {
    LocalPolicy alone;
    alone.default_action = "log";
    alone.agents.push_back(agent);
    const ValidationResult result = ValidateAgentsAgainstBundled(alone, catalogue);
    if (result.ok) {
      kept.push_back(agent);
    } else if (!quiet) {
      log_printf("init: dropping invalid local agent '%s' (%s)\n", agent.name.c_str(), result.message.c_str());
    }
  }
  return kept;
}

}  // namespace keelstone::applist
