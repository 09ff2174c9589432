#pragma once

// Structural checks of a local policy document. Every function stops at the first problem and
// names it with a stable code, a message that callers pass on unchanged, and the position of the
// offending entry in its list (slot markers count as entries).

#include <cstdint>
#include <string>
#include <vector>

#include "core/initapplist.h"
#include "core/local_policy_schema.h"

namespace keelstone::applist {

struct ValidationResult {
  bool ok = true;
  std::string code;
  std::string message;
  int32_t index = -1;
};

// One network rule; on failure `index` is the one given.
ValidationResult ValidateNetworkRule(const NetworkRule& rule, int32_t index);

// Caps, ids, slot markers, field rules and agent rows; used when a file is loaded.
ValidationResult ValidateLocalPolicy(const LocalPolicy& policy);

// ValidateLocalPolicy plus the refusal of NUL bytes in file paths and destination values; used
// before a document is saved.
ValidationResult ValidateLocalPolicyForSave(const LocalPolicy& policy);

// A local agent row may reuse a built-in agent's name only to disable that agent.
ValidationResult ValidateAgentsAgainstBundled(const LocalPolicy& policy, const std::vector<AppListEntry>& bundled);

}  // namespace keelstone::applist
