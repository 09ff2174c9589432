/*
 * Compares catalogue groups with a policy's rules and edits the policy one group at a time. A
 * policy entry belongs to a group when it sits in the group's list and its non-empty id matches
 * one of the group's rules. DiffGroup builds on this to report whether the group is added, how
 * many of its rules are missing and which present entries differ in canonical form. AddGroup,
 * RemoveGroup, ResetGroup and ApplyModeToNewGroups each edit a copy, run the optional LimitCheck
 * on it, and on any refused precondition or limit return the input rules with a status. The
 * ProcessedSet of RuleKeys lets ApplyModeToNewGroups skip rules it has already handled.
 */
#include "service/rulelib/rule_library_diff.h"

#include <algorithm>
#include <utility>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace keelstone::rule_library {
namespace {

// An empty LimitCheck accepts every rule set. Otherwise the check fills `message` when it refuses.
bool Fits(const LimitCheck& limits, const PolicyRuleSet& rules, std::string& message) {
  return !limits || limits(rules, message);
}

bool BelongsTo(const CatalogGroup& group, const RuleEntry& entry) {
  return FindGroupRule(group, entry) != nullptr;
}

// Index of the first entry of the list that belongs to the group; the list's size when none does.
size_t FirstGroupEntry(const CatalogGroup& group, const std::vector<RuleEntry>& list) {
  // Serves as the insertion point, so restored rules land just before the group's first present
  // entry.
  for (size_t i = 0; i < list.size(); ++i) {
    if (BelongsTo(group, list[i])) return i;
  }
  return list.size();
}

std::set<std::string> IdsOf(const std::vector<RuleEntry>& entries) {
  std::set<std::string> ids;
  for (const RuleEntry& entry : entries) ids.insert(entry.id);
  return ids;
}

bool AllDisabled(const std::vector<RuleEntry>& entries) {
  return std::all_of(entries.begin(), entries.end(),
                     [](const RuleEntry& entry) { return !entry.enabled; });
}

// Returns copies of the inputs together with the status, so the caller can always take the
// result's rules and processed set.
GroupEditResult Unchanged(GroupEditStatus status, const PolicyRuleSet& rules,
                          const ProcessedSet& processed, std::string message = std::string()) {
  GroupEditResult result;
  result.status = status;
  result.rules = rules;
  result.processed = processed;
  result.message = std::move(message);
  return result;
}

}  // namespace

const char* GroupEditStatusName(GroupEditStatus status) {
  switch (status) {
    case GroupEditStatus::ok: return "ok";
    case GroupEditStatus::unknown_group: return "unknown_group";
    case GroupEditStatus::already_added: return "already_added";
    case GroupEditStatus::not_added: return "not_added";
    case GroupEditStatus::edited_needs_confirm: return "edited_needs_confirm";
    case GroupEditStatus::over_capacity: return "over_capacity";
    case GroupEditStatus::not_differing: return "not_differing";
  }
  return "internal";
}

// Any list value other than process_rules and file_rules maps to lists[2].
std::vector<RuleEntry>& ListForPlane(PolicyRuleSet& rules, RuleList list) {
  switch (list) {
    case RuleList::process_rules: return rules.lists[0];
    case RuleList::file_rules: return rules.lists[1];
    default: return rules.lists[2];
  }
}

namespace {
const std::vector<RuleEntry>& ListOf(const PolicyRuleSet& rules, RuleList list) {
  // Reuses the mutable mapping, and the reference is only read.
  return ListForPlane(const_cast<PolicyRuleSet&>(rules), list);
}
}  // namespace

const CatalogGroup* FindGroup(const RuleCatalog& catalog, const std::string& key) {
  for (const CatalogGroup& group : catalog.groups) {
    if (group.key == key) return &group;
  }
  return nullptr;
}

const RuleEntry* FindGroupRule(const CatalogGroup& group, const RuleEntry& entry) {
  // An entry with an empty id never matches, so it belongs to no group.
  if (entry.id.empty()) return nullptr;
  for (const RuleEntry& rule : group.rules) {
    if (rule.id == entry.id) return &rule;
  }
  return nullptr;
}

std::vector<RuleEntry> GroupRulesInPolicy(const CatalogGroup& group, const PolicyRuleSet& rules) {
  std::vector<RuleEntry> present;
  for (const RuleEntry& entry : ListOf(rules, group.list)) {
    if (BelongsTo(group, entry)) present.push_back(entry);
  }
  return present;
}

// For a group of three rules where the policy holds two and one of them is edited: added is true,
// missing is 1, edited has one entry and differs is true. With none present, added is false,
// missing is 3 and differs is false.
GroupDiff DiffGroup(const CatalogGroup& group, const PolicyRuleSet& rules) {
  GroupDiff diff;
  diff.key = group.key;
  const std::vector<RuleEntry> present = GroupRulesInPolicy(group, rules);
  const std::set<std::string> ids = IdsOf(present);
  for (const RuleEntry& entry : present) {
    const RuleEntry* rule = FindGroupRule(group, entry);
    if (rule != nullptr && rule->canonical != entry.canonical) diff.edited.push_back(entry);
  }
  diff.added = !ids.empty();
  for (const RuleEntry& rule : group.rules) {
    if (ids.count(rule.id) == 0) ++diff.missing;
  }
  diff.differs = diff.added && (diff.missing > 0 || !diff.edited.empty());
  return diff;
}

std::vector<GroupDiff> DiffAllGroups(const RuleCatalog& catalog, const PolicyRuleSet& rules) {
  std::vector<GroupDiff> diffs;
  diffs.reserve(catalog.groups.size());
  for (const CatalogGroup& group : catalog.groups) diffs.push_back(DiffGroup(group, rules));
  return diffs;
}

GroupEditResult AddGroup(const RuleCatalog& catalog, const PolicyRuleSet& rules,
                         const ProcessedSet& processed, const std::string& key,
                         const LimitCheck& limits) {
  const CatalogGroup* group = FindGroup(catalog, key);
  if (group == nullptr) return Unchanged(GroupEditStatus::unknown_group, rules, processed);
  // A single present rule counts as added, so a partly present group is refused.
  if (DiffGroup(*group, rules).added) {
    return Unchanged(GroupEditStatus::already_added, rules, processed);
  }
  PolicyRuleSet edited = rules;
  // The whole group goes to the top of its list, in catalogue order.
  InsertEntriesAt(ListForPlane(edited, group->list), 0, group->rules);
  std::string message;
  if (!Fits(limits, edited, message)) {
    return Unchanged(GroupEditStatus::over_capacity, rules, processed, message);
  }
  GroupEditResult result;
  result.rules = std::move(edited);
  result.processed = processed;
  // Every rule key of the group is marked processed.
  for (const RuleEntry& rule : group->rules) result.processed.insert(RuleKey(group->list, rule.id));
  return result;
}

GroupEditResult RemoveGroup(const RuleCatalog& catalog, const PolicyRuleSet& rules,
                            const ProcessedSet& processed, const std::string& key,
                            bool include_edited) {
  const CatalogGroup* group = FindGroup(catalog, key);
  if (group == nullptr) return Unchanged(GroupEditStatus::unknown_group, rules, processed);
  const GroupDiff diff = DiffGroup(*group, rules);
  if (!diff.added) return Unchanged(GroupEditStatus::not_added, rules, processed);
  // Removing edited entries needs explicit consent through include_edited.
  if (!diff.edited.empty() && !include_edited) {
    return Unchanged(GroupEditStatus::edited_needs_confirm, rules, processed);
  }
  GroupEditResult result;
  result.rules = rules;
  std::vector<RuleEntry>& list = ListForPlane(result.rules, group->list);
  // Every belonging entry is removed, edited ones included. No limit check runs and the processed
  // set is returned as given.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [group](const RuleEntry& entry) { return BelongsTo(*group, entry); }),
             list.end());
  result.processed = processed;
  return result;
}

GroupEditResult ResetGroup(const RuleCatalog& catalog, const PolicyRuleSet& rules,
                           const std::string& key, const LimitCheck& limits) {
  // Every result from this function, success included, carries an empty processed set.
  const ProcessedSet none;
  const CatalogGroup* group = FindGroup(catalog, key);
  if (group == nullptr) return Unchanged(GroupEditStatus::unknown_group, rules, none);
  const GroupDiff diff = DiffGroup(*group, rules);
  if (!diff.added) return Unchanged(GroupEditStatus::not_added, rules, none);
  if (!diff.differs) return Unchanged(GroupEditStatus::not_differing, rules, none);
  const std::vector<RuleEntry> present = GroupRulesInPolicy(*group, rules);
  const bool off = AllDisabled(present);
  const std::set<std::string> ids = IdsOf(present);

  PolicyRuleSet edited = rules;
  std::vector<RuleEntry>& list = ListForPlane(edited, group->list);
  // Each edited entry is replaced by its catalogue rule but keeps the user's enabled value.
  for (RuleEntry& entry : list) {
    const RuleEntry* rule = FindGroupRule(*group, entry);
    if (rule != nullptr && rule->canonical != entry.canonical) {
      entry = WithEnabled(*rule, entry.enabled);
    }
  }
  std::vector<RuleEntry> missing;
  for (const RuleEntry& rule : group->rules) {
    // When every present entry is disabled, the restored rules come in disabled. Otherwise each
    // keeps the catalogue's own enabled value.
    if (ids.count(rule.id) == 0) missing.push_back(WithEnabled(rule, rule.enabled && !off));
  }
  if (!missing.empty()) InsertEntriesAt(list, FirstGroupEntry(*group, list), missing);
  std::string message;
  if (!Fits(limits, edited, message)) {
    return Unchanged(GroupEditStatus::over_capacity, rules, none, message);
  }
  GroupEditResult result;
  result.rules = std::move(edited);
  return result;
}

NewGroupsResult ApplyModeToNewGroups(const RuleCatalog& catalog, const PolicyRuleSet& rules,
                                     const ProcessedSet& processed, RuleLibraryMode mode,
                                     const LimitCheck& limits) {
  NewGroupsResult result;
  result.rules = rules;
  result.processed = processed;
  // Counts rules inserted at the top of each list for groups with no present entries, so the next
  // such group goes after them. A first group of two rules lands at 0 and the next at 2.
  size_t inserted[3] = {0, 0, 0};
  for (const CatalogGroup& group : catalog.groups) {
    const std::vector<RuleEntry> present = GroupRulesInPolicy(group, result.rules);
    const std::set<std::string> ids = IdsOf(present);
    const bool off = !present.empty() && AllDisabled(present);
    bool seen_before = false;
    // A group with no entries present but with any rule key already processed counts as seen
    // before, and nothing of it is queued.
    if (present.empty()) {
      for (const RuleEntry& rule : group.rules) {
        if (result.processed.count(RuleKey(group.list, rule.id)) != 0) seen_before = true;
      }
    }
    std::vector<std::string> new_keys;
    std::vector<RuleEntry> queued;
    for (const RuleEntry& rule : group.rules) {
      std::string key = RuleKey(group.list, rule.id);
      if (result.processed.count(key) != 0) continue;
      new_keys.push_back(std::move(key));
      // A rule is queued only when its key is new, its id is absent from the policy and the mode
      // is not ignore. It is enabled only in add_on mode, when the catalogue enables it and the
      // group's present entries are not all disabled.
      if (!seen_before && ids.count(rule.id) == 0 && mode != RuleLibraryMode::ignore) {
        queued.push_back(
            WithEnabled(rule, mode == RuleLibraryMode::add_on && rule.enabled && !off));
      }
    }
    // With nothing to insert, the new keys are still marked processed.
    if (queued.empty()) {
      result.processed.insert(new_keys.begin(), new_keys.end());
      continue;
    }
    // The list value serves as the counter index, with any value above 2 clamped to 2.
    const size_t plane = static_cast<size_t>(group.list) < 3 ? static_cast<size_t>(group.list) : 2;
    PolicyRuleSet candidate = result.rules;
    std::vector<RuleEntry>& list = ListForPlane(candidate, group.list);
    const size_t position = present.empty() ? inserted[plane] : FirstGroupEntry(group, list);
    InsertEntriesAt(list, position, queued);
    std::string message;
    // A refused group's keys stay unprocessed, so a later call tries the group again.
    if (!Fits(limits, candidate, message)) {
      result.refused_labels.push_back(group.label);
      continue;
    }
    if (present.empty()) inserted[plane] += queued.size();
    result.rules = std::move(candidate);
    result.processed.insert(new_keys.begin(), new_keys.end());
    result.added_labels.push_back(group.label);
  }
  for (size_t i = 0; i < 3; ++i) {
    // `changed` reflects only a difference in the final lists. Processed keys alone do not set it.
    if (!RuleListsEqual(result.rules.lists[i], rules.lists[i])) result.changed = true;
  }
  return result;
}

RuleEntry WithEnabled(const RuleEntry& entry, bool enabled) {
  RuleEntry copy = entry;
  // An equal flag returns the copy with its text unchanged.
  if (copy.enabled == enabled) return copy;
  copy.enabled = enabled;
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(copy.text.data(), copy.text.size());
  // When the text is not a JSON object, only the flag changes and the text stays as it was.
  // `canonical` is never touched.
  if (doc.HasParseError() || !doc.IsObject()) return copy;
  const auto member = doc.FindMember("enabled");
  if (member != doc.MemberEnd()) {
    member->value.SetBool(enabled);
  } else {
    doc.AddMember("enabled", enabled, doc.GetAllocator());
  }
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  doc.Accept(writer);
  copy.text.assign(buffer.GetString(), buffer.GetSize());
  return copy;
}

void InsertEntriesAt(std::vector<RuleEntry>& list, size_t position,
                     const std::vector<RuleEntry>& entries) {
  // A position past the end appends: with size 3 and position 5, insertion is at 3.
  const size_t at = std::min(position, list.size());
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), entries.begin(), entries.end());
}

// Order matters, and only id, text, canonical and enabled are compared.
bool RuleListsEqual(const std::vector<RuleEntry>& a, const std::vector<RuleEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].text != b[i].text || a[i].canonical != b[i].canonical ||
        a[i].enabled != b[i].enabled) {
      return false;
    }
  }
  return true;
}

}  // namespace keelstone::rule_library
