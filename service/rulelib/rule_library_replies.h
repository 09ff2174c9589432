#pragma once

// Request reading and the small fixed replies of the rule-library verbs.

#include <string>

#include <rapidjson/document.h>

namespace keelstone::rule_library {

// {"ok":false,"error":code,"detail":detail}
std::string ErrorReply(const std::string& code, const std::string& detail);
std::string ManagedByOrgError();
// {"ok":true,"accepted":true,"request_id":id}
std::string AcceptedReply(const std::string& request_id);

// Parses the request (iteratively; a leading byte-order mark skipped) into `document` and points
// `body` at its "body" object. False with "request is not a JSON object" or
// "missing or non-object 'body'".
bool ExtractRequestBody(const std::string& request, rapidjson::Document& document,
                        const rapidjson::Value*& body, std::string& failure);
// Absent: true and empty; a string: true and its text; anything else: false.
bool GetOptionalStringMember(const rapidjson::Value& object, const char* name, std::string& text);
// "group" present, a string and a valid group key.
bool ReadGroupKey(const rapidjson::Value& body, std::string& key);

}  // namespace keelstone::rule_library
