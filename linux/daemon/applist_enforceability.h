#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/local_policy_schema.h"

namespace keelstone::applist {

// How the kernel can match one rule pattern: by its file name, its whole path, a directory it
// lies under, or every path. Whatever a hash lookup cannot decide is unenforceable.
enum class PatternKind : uint32_t {
  basename = 0,
  exact = 1,
  prefix = 2,
  any = 3,
  unenforceable = 4,
};

struct PatternClass {
  PatternKind kind = PatternKind::unenforceable;
  std::string text;  // what the kernel row hashes; empty for any and unenforceable
};

// The class of `pattern` for a rule with `action`. Allow rows must never cover more than the user
// wrote, so the shapes whose hash would stand for a wider set are refused for allow but kept for
// deny, where matching more errs on the side of blocking.
PatternClass ClassifyPattern(const std::string& pattern, RuleAction action);

// Whether a file rule's operation covers an access; the high nibble of a file row's kind.
bool OperationCoversAccess(FileOperation operation, bool is_write);

// The policy the kernel maps are built from: a copy of `policy` whose agents are the catalogue's
// rows when a catalogue is given, so root and block sets follow the catalogue.
LocalPolicy EffectiveApplistPolicyForBpf(const LocalPolicy& policy, const std::vector<AppListEntry>* catalogue);

// Enabled agent names and their path hashes, for finding running agents to track.
std::unordered_map<std::string, uint32_t> BuildReseedCandidates(const LocalPolicy& policy);

}  // namespace keelstone::applist
