#pragma once

#include <vector>

#include "core/initapplist.h"
#include "core/local_policy_schema.h"

namespace keelstone::applist {

// The policy's agent rows that pass the catalogue check one by one (each as the only agent of an
// otherwise empty policy), in their order. Unless `quiet`, every dropped row is logged with the
// validator's message.
std::vector<AppListEntry> ValidatedLocalAgents(const LocalPolicy& policy, bool quiet);

}  // namespace keelstone::applist
