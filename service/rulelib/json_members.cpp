/*
 * Three lookups of one named member through FindMember, differing only in how an absent or
 * non-string member counts.
 */
#include "service/rulelib/json_members.h"

namespace keelstone::rule_library {

std::string GetStringMember(const rapidjson::Value& object, const char* name) {
  const auto it = object.FindMember(name);
  if (it == object.MemberEnd() || !it->value.IsString()) return std::string();
  // Copied by length, so a string holding a NUL byte stays whole.
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

bool HasStringMember(const rapidjson::Value& object, const char* name) {
  const auto it = object.FindMember(name);
  return it != object.MemberEnd() && it->value.IsString();
}

bool IsAbsentOrString(const rapidjson::Value& object, const char* name) {
  const auto it = object.FindMember(name);
  return it == object.MemberEnd() || it->value.IsString();
}

}  // namespace keelstone::rule_library
