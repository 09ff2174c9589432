/*
 * Turns control request text into a verb and routes it to a registered handler. ParseCtlVerb is
 * the single reader of the "cmd" member, and ParseRequestLine wraps it for callers that also want
 * the raw text. Dispatch looks the verb up in the map that RegisterVerb fills, so registration has
 * to finish before requests arrive. IsReadOnlyVerb and IsWriteVerb check a verb against fixed
 * lists.
 */
#include "core/ctl_dispatcher.h"

#include <cstring>
#include <utility>

#include <rapidjson/document.h>

namespace keelstone {
namespace {

constexpr char kUnknownCommand[] = "{\"error\":\"unknown command\"}";

// Walks a nullptr-terminated array of C strings; a null verb never matches.
bool InTable(const char* verb, const char* const* table) {
  if (verb == nullptr) return false;
  for (; *table != nullptr; ++table) {
    if (std::strcmp(verb, *table) == 0) return true;
  }
  return false;
}

}  // namespace

CtlParse ParseCtlVerb(const std::string& text, std::string* verb) {
  verb->clear();
  const char* begin = text.c_str();  // a NUL byte ends the request
  // A leading UTF-8 byte order mark is skipped, so a request saved by an editor that adds one
  // still parses.
  if (std::strncmp(begin, "\xEF\xBB\xBF", 3) == 0) begin += 3;
  rapidjson::Document document;
  // Iterative parsing keeps deeply nested input from growing the call stack. Any text after the
  // first JSON value makes the parse fail.
  document.Parse<rapidjson::kParseIterativeFlag>(begin);
  if (document.HasParseError() || !document.IsObject()) return CtlParse::kInvalidJson;
  auto member = document.FindMember("cmd");
  if (member == document.MemberEnd() || !member->value.IsString()) return CtlParse::kMissingCmd;
  // The copy is made by length, so an embedded NUL survives and the check below can catch it.
  std::string value(member->value.GetString(), member->value.GetStringLength());
  if (value.find('\0') != std::string::npos) return CtlParse::kMissingCmd;
  *verb = std::move(value);
  return CtlParse::kOk;
}

void CtlDispatcher::RegisterVerb(const std::string& verb, Handler handler) {
  handlers_[verb] = std::move(handler);
}

std::string CtlDispatcher::Dispatch(const CtlRequest& request) const {
  auto it = handlers_.find(request.cmd);
  // A verb with no handler gets this fixed error object, not an empty reply.
  if (it == handlers_.end()) return kUnknownCommand;
  return it->second(request);
}

bool CtlDispatcher::ParseRequestLine(const std::string& text, std::string* verb, std::string* copy) {
  // The copy is emptied first, so after any failure it holds nothing.
  if (copy != nullptr) copy->clear();
  if (verb == nullptr) return false;
  if (ParseCtlVerb(text, verb) != CtlParse::kOk) return false;
  if (copy != nullptr) *copy = text;
  return true;
}

bool IsReadOnlyVerb(const char* verb) {
  static const char* const kVerbs[] = {
      "status",           "get_org_policy",          "get_events",          "tail_events",
      "policy_dump",      "diag",                    "perf_stats",          "get_local_policy",
      "get_merged_policy", "get_break_glass_status", "get_init_applist",    "set_event_retention",
      "subscribe_network_state", "get_network_state", nullptr};
  return InTable(verb, kVerbs);
}

bool IsWriteVerb(const char* verb) {
  static const char* const kVerbs[] = {"set_local_policy", "set_break_glass", "reload", nullptr};
  return InTable(verb, kVerbs);
}

}  // namespace keelstone
