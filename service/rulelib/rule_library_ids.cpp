/*
 * Converts the policy lists and the rule-library modes to and from their names, builds rule keys,
 * and checks group keys and request ids by length and character class. Each parser tries every
 * enumerator in turn against the same name function, so a name and its parse always agree.
 */
#include "service/rulelib/rule_library_ids.h"

namespace keelstone::rule_library {

const char* RuleListName(RuleList list) {
  switch (list) {
    case RuleList::process_rules:
      return "process_rules";
    case RuleList::file_rules:
      return "file_rules";
    case RuleList::network_rules:
      return "network_rules";
  }
  // Reached only for a value outside the three enumerators, for example one cast from an integer.
  return "";
}

const char* RuleLibraryModeName(RuleLibraryMode mode) {
  switch (mode) {
    case RuleLibraryMode::add_on:
      return "add_on";
    case RuleLibraryMode::add_off:
      return "add_off";
    case RuleLibraryMode::ignore:
      return "ignore";
  }
  return "";
}

bool ParseRuleList(const std::string& name, RuleList& list) {
  // Case-sensitive: "File_Rules" matches no candidate, so the function returns false and leaves
  // `list` as it was.
  for (RuleList candidate : {RuleList::process_rules, RuleList::file_rules, RuleList::network_rules}) {
    if (name == RuleListName(candidate)) {
      list = candidate;
      return true;
    }
  }
  return false;
}

bool ParseRuleLibraryMode(const std::string& name, RuleLibraryMode& mode) {
  for (RuleLibraryMode candidate :
       {RuleLibraryMode::add_on, RuleLibraryMode::add_off, RuleLibraryMode::ignore}) {
    if (name == RuleLibraryModeName(candidate)) {
      mode = candidate;
      return true;
    }
  }
  return false;
}

// For example, file_rules with id "a1" gives "file_rules/a1".
std::string RuleKey(RuleList list, const std::string& id) {
  std::string key = RuleListName(list);
  key += '/';
  key += id;
  return key;
}

bool IsValidGroupKey(const std::string& key) {
  // Upper-case letters, '_' and '.' are refused as well as the empty key and one of 65 characters.
  if (key.empty() || key.size() > 64) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsValidRequestId(const std::string& request_id) {
  if (request_id.size() != 16) return false;
  for (char c : request_id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!ok) return false;
  }
  return true;
}

}  // namespace keelstone::rule_library
