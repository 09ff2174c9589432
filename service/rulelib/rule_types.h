#pragma once

// The rule types the whole rule library passes around: one rule as the local policy holds it,
// the three lists of a policy, the parsed catalogue, and the hooks through which the catalogue
// reader reaches the platform's own rule normaliser.

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "service/rulelib/rule_library_ids.h"

namespace keelstone::rule_library {

// One rule (or slot placeholder) of one list.
struct RuleEntry {
  std::string id;         // the rule's "id" when it is a string; empty otherwise
  std::string text;       // compact JSON of the rule object
  std::string canonical;  // CanonicalRuleJson(text): what two rules are compared by
  bool enabled = true;    // false only when "enabled" is the boolean false
};

// The three lists of a policy, each in document order, indexed by RuleList.
struct PolicyRuleSet {
  std::array<std::vector<RuleEntry>, 3> lists;

  std::vector<RuleEntry>& operator[](RuleList list) { return lists[static_cast<size_t>(list)]; }
  const std::vector<RuleEntry>& operator[](RuleList list) const {
    return lists[static_cast<size_t>(list)];
  }
};

// What the catalogue reader needs from the platform.
struct PlatformHooks {
  // True when this client may use a group that asks for the given version.
  std::function<bool(const std::string& min_client_version)> meets_min_client_version;
  // Turns a catalogue rule into the rule as the local policy will hold it; false with a reason
  // when the rule is not acceptable here.
  std::function<bool(RuleList list, const std::string& rule_json, RuleEntry& entry,
                     std::string& error)>
      normalize_rule;
};

struct CatalogGroup {
  std::string key;
  std::string label;
  std::string description;
  std::string updated_at;
  std::string min_client_version;
  RuleList list = RuleList::process_rules;
  std::vector<RuleEntry> rules;
};

struct RuleCatalog {
  std::string published_at;
  std::vector<CatalogGroup> groups;  // only the groups this client may use, in document order
};

}  // namespace keelstone::rule_library
