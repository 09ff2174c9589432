#pragma once

#include <string>
#include <vector>

#include "core/local_policy_schema.h"

namespace keelstone::applist {

// What the kernel's rule tables cannot take of a local policy: the patterns of enabled process
// and file rules that no table row can represent (process rules first, then file rules, each in
// policy order) and the ids of those rules per list. The get_local_policy and set_local_policy
// replies show them so the user learns which rules are kept but not enforced in the kernel.
struct ApplistRejections {
  std::vector<std::string> patterns;
  std::vector<std::string> process_ids;
  std::vector<std::string> file_ids;
};

// True when a pattern of a rule with `action` can become a kernel table row: a basename, a full
// path, a directory prefix ("/dir/*" for deny, "/dir/**" for both actions) or "*".
bool PatternEnforceableInKernel(const std::string& pattern, RuleAction action);

ApplistRejections ComputeApplistRejections(const LocalPolicy& policy);

}  // namespace keelstone::applist
