#pragma once

// The rule library's small shared vocabulary: the policy lists, the modes, the rule key and the
// two identifier checks. Free of JSON and platform code, so the control tool checks its
// --request, --group and --mode arguments with the very same functions the service uses.

#include <cstdint>
#include <string>

namespace keelstone::rule_library {

// The policy list of a catalogue group and the plane of a rule.
enum class RuleList : int32_t {
  process_rules = 0,
  file_rules = 1,
  network_rules = 2,
};

// What a fetch does with rules it has not dealt with before.
enum class RuleLibraryMode : int32_t {
  add_on = 0,
  add_off = 1,
  ignore = 2,
};

// "process_rules", "file_rules", "network_rules"; the empty text for any other value.
const char* RuleListName(RuleList list);
// "add_on", "add_off", "ignore"; the empty text for any other value.
const char* RuleLibraryModeName(RuleLibraryMode mode);

// Exact, case-sensitive names; false and the output untouched for anything else.
bool ParseRuleList(const std::string& name, RuleList& list);
bool ParseRuleLibraryMode(const std::string& name, RuleLibraryMode& mode);

// "<list name>/<id>": names one catalogue rule across the whole catalogue and in the state's
// set of processed rules.
std::string RuleKey(RuleList list, const std::string& id);

// 1 to 64 characters of a-z, 0-9 and '-'.
bool IsValidGroupKey(const std::string& key);
// Exactly 16 characters of 0-9 and a-f (lower case only).
bool IsValidRequestId(const std::string& request_id);

}  // namespace keelstone::rule_library
