#pragma once

// Small readers of one member of a JSON object, for the rule library's strict readers.

#include <string>

#include <rapidjson/document.h>

namespace keelstone::rule_library {

// The member's text, or the empty string when it is absent or not a string.
std::string GetStringMember(const rapidjson::Value& object, const char* name);
// True when the member exists and is a string.
bool HasStringMember(const rapidjson::Value& object, const char* name);
// True when the member is absent or a string.
bool IsAbsentOrString(const rapidjson::Value& object, const char* name);

}  // namespace keelstone::rule_library
