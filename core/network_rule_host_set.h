#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/local_policy_schema.h"

namespace keelstone::applist {

// The host names that network rules name (destinations of kind host with a value), exactly as
// written, each once, in byte order. Disabled rules count too: their hosts stay resolved so that
// enabling a rule shows addresses at once.
std::set<std::string> ExtractHostsFromRules(const std::vector<NetworkRule>& rules);
std::set<std::string> ExtractHostsFromPolicy(const LocalPolicy& policy);

}  // namespace keelstone::applist
