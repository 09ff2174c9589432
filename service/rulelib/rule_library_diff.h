#pragma once

// The rule library's logic on rules: comparing a catalogue group with the policy's rules, and
// adding, removing, resetting groups and bringing in new catalogue rules by mode. Pure functions
// over values; no locks, no I/O.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "service/rulelib/rule_types.h"

namespace keelstone::rule_library {

using ProcessedSet = std::set<std::string>;
// The enforcement-limit check of a would-be rule set; an empty one accepts everything.
using LimitCheck = std::function<bool(const PolicyRuleSet& rules, std::string& message)>;

struct GroupDiff {
  std::string key;
  bool added = false;
  bool differs = false;
  std::vector<RuleEntry> edited;  // the policy's entries, in list order
  uint64_t missing = 0;
};

enum class GroupEditStatus : int32_t {
  ok = 0,
  unknown_group = 1,
  already_added = 2,
  not_added = 3,
  edited_needs_confirm = 4,
  over_capacity = 5,
  not_differing = 6,
};

// The reason text of a status; "internal" for any other value.
const char* GroupEditStatusName(GroupEditStatus status);

struct GroupEditResult {
  GroupEditStatus status = GroupEditStatus::ok;
  PolicyRuleSet rules;
  ProcessedSet processed;
  std::string message;
};

struct NewGroupsResult {
  PolicyRuleSet rules;
  ProcessedSet processed;
  std::vector<std::string> added_labels;
  std::vector<std::string> refused_labels;
  bool changed = false;
};

std::vector<RuleEntry>& ListForPlane(PolicyRuleSet& rules, RuleList list);
const CatalogGroup* FindGroup(const RuleCatalog& catalog, const std::string& key);
const RuleEntry* FindGroupRule(const CatalogGroup& group, const RuleEntry& entry);
std::vector<RuleEntry> GroupRulesInPolicy(const CatalogGroup& group, const PolicyRuleSet& rules);
GroupDiff DiffGroup(const CatalogGroup& group, const PolicyRuleSet& rules);
std::vector<GroupDiff> DiffAllGroups(const RuleCatalog& catalog, const PolicyRuleSet& rules);

GroupEditResult AddGroup(const RuleCatalog& catalog, const PolicyRuleSet& rules,
                         const ProcessedSet& processed, const std::string& key,
                         const LimitCheck& limits);
GroupEditResult RemoveGroup(const RuleCatalog& catalog, const PolicyRuleSet& rules,
                            const ProcessedSet& processed, const std::string& key,
                            bool include_edited);
GroupEditResult ResetGroup(const RuleCatalog& catalog, const PolicyRuleSet& rules,
                           const std::string& key, const LimitCheck& limits);
NewGroupsResult ApplyModeToNewGroups(const RuleCatalog& catalog, const PolicyRuleSet& rules,
                                     const ProcessedSet& processed, RuleLibraryMode mode,
                                     const LimitCheck& limits);

// A copy with the flag set; the text's first "enabled" member follows it (or is appended).
RuleEntry WithEnabled(const RuleEntry& entry, bool enabled);
void InsertEntriesAt(std::vector<RuleEntry>& list, size_t position,
                     const std::vector<RuleEntry>& entries);
bool RuleListsEqual(const std::vector<RuleEntry>& a, const std::vector<RuleEntry>& b);

}  // namespace keelstone::rule_library
