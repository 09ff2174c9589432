#pragma once

#include <string>

namespace keelstone::rule_library {

// The comparison form of a rule: the rule object without its first "enabled" and first "source"
// members, written compactly. Each removal moves the object's last member into the freed place,
// so both sides of a comparison must come from this function. A text that is not a JSON object
// is its own canonical form.
std::string CanonicalRuleJson(const std::string& text);

}  // namespace keelstone::rule_library
