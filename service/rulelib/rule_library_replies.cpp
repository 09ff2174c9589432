/*
 * Builds the small JSON replies of the rule-library verbs with a rapidjson writer and reads the
 * fields of an incoming request. ExtractRequestBody must run first: it leaves `body` pointing into
 * the caller's `document`, so that document has to stay alive and unchanged while
 * GetOptionalStringMember or ReadGroupKey read from it.
 */
#include "service/rulelib/rule_library_replies.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "service/rulelib/rule_library_ids.h"
#include "service/rulelib/rule_library_policy.h"

namespace keelstone::rule_library {

std::string ErrorReply(const std::string& code, const std::string& detail) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("ok");
  writer.Bool(false);
  writer.Key("error");
  // The explicit length lets the writer take every byte of `code`, including any embedded NUL,
  // instead of stopping at the first one.
  writer.String(code.data(), static_cast<rapidjson::SizeType>(code.size()));
  writer.Key("detail");
  writer.String(detail.data(), static_cast<rapidjson::SizeType>(detail.size()));
  writer.EndObject();
  // The buffer dies when the function returns, so its text is copied out by byte count.
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string ManagedByOrgError() {
  return ErrorReply("managed_by_org", "The rule library is managed by your organization.");
}

std::string AcceptedReply(const std::string& request_id) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("ok");
  writer.Bool(true);
  writer.Key("accepted");
  writer.Bool(true);
  writer.Key("request_id");
  writer.String(request_id.data(), static_cast<rapidjson::SizeType>(request_id.size()));
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

bool ExtractRequestBody(const std::string& request, rapidjson::Document& document,
                        const rapidjson::Value*& body, std::string& failure) {
  const std::string text = windows::rule_library_win::SkipByteOrderMark(request);
  // The iterative flag parses without recursion, so a deeply nested request cannot exhaust the
  // stack; the explicit size means the text need not end in NUL.
  document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (document.HasParseError() || !document.IsObject()) {
    failure = "request is not a JSON object";
    return false;
  }
  const auto member = document.FindMember("body");
  if (member == document.MemberEnd() || !member->value.IsObject()) {
    failure = "missing or non-object 'body'";
    return false;
  }
  body = &member->value;
  return true;
}

bool GetOptionalStringMember(const rapidjson::Value& object, const char* name, std::string& text) {
  text.clear();
  const auto member = object.FindMember(name);
  // An absent member succeeds with `text` already cleared, so a caller cannot tell absent from an
  // empty string by the result alone.
  if (member == object.MemberEnd()) return true;
  if (!member->value.IsString()) return false;
  text.assign(member->value.GetString(), member->value.GetStringLength());
  return true;
}

bool ReadGroupKey(const rapidjson::Value& body, std::string& key) {
  // Presence is tested first because GetOptionalStringMember accepts an absent member; without
  // this a missing group would reach IsValidGroupKey as an empty string.
  if (!body.HasMember("group")) return false;
  return GetOptionalStringMember(body, "group", key) && IsValidGroupKey(key);
}

}  // namespace keelstone::rule_library
