#pragma once

// The reply texts of the local-policy verbs.

#include <rapidjson/document.h>

#include <string>

#include "core/local_policy_schema.h"

namespace keelstone::windows {

// {"ok":false,"code":C,"detail":D}
std::string MakeCodedErrorJson(const std::string& code, const std::string& detail);
// {"ok":true,"version":V,"policy":P}, P the document in the service's own form.
std::string MakeLocalPolicyReplyJson(const applist::LocalPolicy& policy);
// Adds `name` with a copy of `text` to the object `object` of `document`.
void AddStringMember(rapidjson::Document& document, rapidjson::Value& object, const char* name,
                     const std::string& text);

}  // namespace keelstone::windows
