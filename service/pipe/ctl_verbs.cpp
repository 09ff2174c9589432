// The verb table: registration, the gates, the bodies that forward to the hook slots, the two
// verbs the server answers itself, the event view scope and the policy_write audit line.
#include <windows.h>
// After windows.h, which it builds on.
#include <wtsapi32.h>

#include <rapidjson/document.h>

#include <array>
#include <cstring>

#include "core/json_text.h"
#include "core/sentrion_config.h"
#include "service/pipe/ctl_server.h"

namespace keelstone::windows {

namespace {

// RequiresElevation matches a verb against this list by exact string comparison, so only the verbs
// named here refuse callers that are not elevated. The reads (status, the get-* verbs,
// rule-library-get, -reset-preview and -ack-notice) and check-updates-now are not listed and pass
// this gate. A new write verb is gated only once it is added here.
const char* const kElevatedVerbs[] = {
    "policy-dump",          "break-glass",           "disable-break-glass",     "set-break-glass-settings",
    "set-update-settings",  "uninstalling",          "rule-library-fetch",      "rule-library-add",
    "rule-library-remove",  "rule-library-set-mode", "heartbeat-now",           "reload-vendor-defaults",
    "set-local-policy",     "set-update-install-result", "allow-unprotected-wsl", "block-unprotected-wsl",
    "set-event-retention",  "delete-event-history"};

// The seven rule-library verbs, in the order of RuleLibraryHooks.
const char* const kRuleLibraryVerbs[] = {"rule-library-get",         "rule-library-fetch",
                                         "rule-library-add",         "rule-library-remove",
                                         "rule-library-set-mode",    "rule-library-reset-preview",
                                         "rule-library-ack-notice"};
// Index i here pairs with kRuleLibraryVerbs[i]: index 1 is "rule-library-fetch" and &fetch.
// VerbRuleLibrary reads both arrays with the same index, so reordering one array without the other
// would send a verb to another hook slot.
CtlServer::RequestHook CtlServer::RuleLibraryHooks::* const kRuleLibraryMembers[] = {
    &CtlServer::RuleLibraryHooks::get,        &CtlServer::RuleLibraryHooks::fetch,
    &CtlServer::RuleLibraryHooks::add,        &CtlServer::RuleLibraryHooks::remove,
    &CtlServer::RuleLibraryHooks::set_mode,   &CtlServer::RuleLibraryHooks::reset_preview,
    &CtlServer::RuleLibraryHooks::ack_notice};

// The error body that Forward returns, together with status 120, for a verb whose hook slot is
// still empty.
std::string NotWired(const std::string& verb) {
  return MakeCtlErrorJson(verb + " handler not wired yet (orchestrator boot still in progress)");
}

// Runs `call` on a set callable with status 0, or answers 120 for an empty one.
template <typename F, typename Call>
std::string Forward(const std::string& verb, const F& fn, Call call) {
  // The callable's boolean test is false for an empty std::function, which is how an unset slot is
  // told apart from a set one.
  if (!fn) {
    CtlReplyStatus = 120;
    return NotWired(verb);
  }
  std::string reply = call(fn);
  // The status is written only after the hook returns, so 0 replaces whatever CtlReplyStatus held
  // before or during the call.
  CtlReplyStatus = 0;
  return reply;
}

// Accepts 1 to 64 characters, each a lowercase ASCII letter or an underscore. "managed_by_org"
// passes, while "Managed", "error2", "two words", "" and 65 letters fail. Free-form error text
// therefore never reaches the audit code field.
bool IsAuditErrorWord(const char* text, size_t length) {
  if (length < 1 || length > 64) return false;
  for (size_t i = 0; i < length; ++i) {
    if (!((text[i] >= 'a' && text[i] <= 'z') || text[i] == '_')) return false;
  }
  return true;
}

}  // namespace

// AppendJsonString escapes the message, so quotes or backslashes in it cannot break the
// {"error":...} object.
std::string MakeCtlErrorJson(const std::string& text) {
  std::string out = "{\"error\":";
  AppendJsonString(out, text);
  out += "}";
  return out;
}

bool IsInteractiveSession(DWORD session_id) {
  // Session 0 and 0xFFFFFFFF are refused before any query is made, whatever state they would
  // report.
  if (session_id == 0 || session_id == 0xFFFFFFFF) return false;
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  // With WTSConnectState the returned buffer holds a connect-state value rather than text. It is
  // copied out with memcpy and only when at least a DWORD's worth of bytes came back.
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session_id, WTSConnectState, &buffer, &bytes)) {
    return false;
  }
  bool interactive = false;
  if (buffer != nullptr && bytes >= sizeof(DWORD)) {
    DWORD state = 0;
    std::memcpy(&state, buffer, sizeof(state));
    // Active, Connected and ConnectQuery count as interactive; a disconnected session or any other
    // state does not.
    interactive = state == WTSActive || state == WTSConnected || state == WTSConnectQuery;
  }
  // The buffer is freed whenever the query handed one back, even when it was too short to read.
  if (buffer != nullptr) WTSFreeMemory(buffer);
  return interactive;
}

// The checks run in a fixed order: embedded NUL, parse, object shape, ok:true, code, then error.
// For example {"ok":false,"code":"E_BAD","error":"ignored"} yields reject/E_BAD, because code is
// looked at before error.
AuditOutcome ParseAuditOutcome(const std::string& reply) {
  // A reply with an embedded NUL byte is rejected up front. {"ok":true} followed by a NUL maps to
  // E_UNKNOWN, not accept.
  if (reply.find('\0') != std::string::npos) return {"reject", "E_UNKNOWN"};
  rapidjson::Document document;
  // The iterative parse does not recurse on deeply nested replies. Encoding validation makes a
  // string holding an invalid UTF-8 byte a parse error. Without the stop-when-done flag, trailing
  // text such as "{...} trailing" is an error too.
  document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(reply.data(), reply.size());
  if (document.HasParseError() || !document.IsObject()) return {"reject", "E_UNKNOWN"};
  auto ok = document.FindMember("ok");
  // ok must be the boolean true; {"ok":"true"} falls through and ends as reject/E_UNKNOWN.
  if (ok != document.MemberEnd() && ok->value.IsBool() && ok->value.GetBool()) return {"accept", "OK"};
  auto code = document.FindMember("code");
  if (code != document.MemberEnd() && code->value.IsString()) {
    // The code string is copied with its stored length and is not held to the word rule that error
    // must meet.
    return {"reject", std::string(code->value.GetString(), code->value.GetStringLength())};
  }
  auto error = document.FindMember("error");
  if (error != document.MemberEnd() && error->value.IsString() &&
      IsAuditErrorWord(error->value.GetString(), error->value.GetStringLength())) {
    return {"reject", std::string(error->value.GetString(), error->value.GetStringLength())};
  }
  return {"reject", "E_UNKNOWN"};
}

// The fields always come in this order. The verb is left out when empty, and session_id is written
// as an unquoted number. For example ("", reject/E_UNKNOWN, "<unknown>", 0, "<unknown>") gives
// {"event":"policy_write","outcome":"reject","code":"E_UNKNOWN","caller_sid":"<unknown>","session_id":0,"image":"<unknown>"}.
std::string BuildPolicyWriteAuditLine(const std::string& verb, const AuditOutcome& outcome,
                                      const std::string& caller_sid, DWORD session_id, const std::string& image) {
  std::string line = "{\"event\":\"policy_write\"";
  if (!verb.empty()) {
    line += ",\"verb\":";
    AppendJsonString(line, verb);
  }
  line += ",\"outcome\":";
  AppendJsonString(line, outcome.outcome);
  line += ",\"code\":";
  AppendJsonString(line, outcome.code);
  line += ",\"caller_sid\":";
  AppendJsonString(line, caller_sid);
  line += ",\"session_id\":" + std::to_string(session_id);
  line += ",\"image\":";
  AppendJsonString(line, image);
  line += "}";
  return line;
}

// A linear scan over kElevatedVerbs.
bool CtlServer::RequiresElevation(const std::string& verb) {
  for (const char* name : kElevatedVerbs) {
    if (verb == name) return true;
  }
  return false;
}

// check-updates-now is the only verb gated on an interactive session, and this gate applies even
// to elevated callers.
bool CtlServer::RequiresInteractiveSession(const std::string& verb) { return verb == "check-updates-now"; }

// Edition 1 or an elevated caller gets mode 0, which shows every row. Otherwise a known SID gets
// mode 1, limited to that SID, and an unknown caller gets mode 2. For example, edition 0, not
// elevated, "S-1-22-1-5" gives mode 1 with that SID. Any edition other than 1, such as -1, takes
// the same path as 0.
EventViewScope CtlServer::MakeEventViewScope(const std::string& sid, bool elevated) const {
  EventViewScope scope;
  if (edition_ == 1 || elevated) {
    scope.mode = 0;
  } else if (!sid.empty()) {
    scope.mode = 1;
    scope.sid = sid;
  } else {
    scope.mode = 2;
  }
  return scope;
}

// Only status and policy-dump are answered by the server itself. Every other verb goes through
// ForwardToHook or VerbRuleLibrary, which read the hook slot on each request, so hooks set after
// registration or after Start still take effect.
void CtlServer::RegisterVerbs() {
  auto forward = [this](const CtlRequest& request) { return ForwardToHook(request); };
  auto add = [this](const char* verb, CtlDispatcher::Handler handler) {
    dispatcher_->RegisterVerb(verb, std::move(handler));
  };
  add("status", [this](const CtlRequest&) { return VerbStatus(); });
  add("policy-dump", [this](const CtlRequest&) { return VerbPolicyDump(); });
  add("break-glass", forward);
  add("disable-break-glass", forward);
  add("set-break-glass-settings", forward);
  add("set-update-settings", forward);
  add("uninstalling", forward);
  // The count 7 matches both rule-library arrays. i is captured by value, so each handler keeps
  // its own index.
  for (int i = 0; i < 7; ++i) {
    add(kRuleLibraryVerbs[i], [this, i](const CtlRequest& request) { return VerbRuleLibrary(request, i); });
  }
  add("heartbeat-now", [](const CtlRequest&) {
    CtlReplyStatus = 120;
    return std::string("{\"error\":\"heartbeat-now will be wired in Plan 2 follow-up\"}");
  });
  // Every verb in this list needs a matching branch in ForwardToHook. One registered here without
  // a branch would answer "unknown command".
  for (const char* verb : {"reload-vendor-defaults", "get-local-policy", "set-local-policy", "get-merged-policy",
                           "get-network-state", "get-events", "analyze-noise", "get-watch-applist",
                           "get-break-glass-status", "get-update-info", "check-updates-now",
                           "set-update-install-result", "allow-unprotected-wsl", "block-unprotected-wsl",
                           "set-event-retention", "delete-event-history"}) {
    add(verb, forward);
  }
}

// Picks the slot by comparing the verb through a chain of ifs and reads it through Get() on every
// request. Each lambda's parameter type must match that slot's hook type. Hooks that take text get
// the whole raw request, not only its body.
std::string CtlServer::ForwardToHook(const CtlRequest& request) {
  const std::string& verb = request.cmd;
  const std::string& text = request.raw;
  // The scope is built only when an event verb actually calls it, from the caller's SID and
  // elevation flag.
  auto scope = [&] { return MakeEventViewScope(request.caller, request.elevated); };
  if (verb == "break-glass") {
    return Forward(verb, break_glass_.Get().start, [&](const RequestHook& f) { return f(text); });
  }
  if (verb == "disable-break-glass") {
    return Forward(verb, break_glass_.Get().disable, [](const TextHook& f) { return f(); });
  }
  if (verb == "set-break-glass-settings") {
    return Forward(verb, break_glass_.Get().set_settings, [&](const RequestHook& f) { return f(text); });
  }
  if (verb == "set-update-settings") {
    return Forward(verb, update_settings_.Get().set, [&](const RequestHook& f) { return f(text); });
  }
  if (verb == "uninstalling") return Forward(verb, uninstalling_.Get(), [](const TextHook& f) { return f(); });
  if (verb == "reload-vendor-defaults") {
    return Forward(verb, reload_vendor_defaults_.Get(), [](const TextHook& f) { return f(); });
  }
  if (verb == "get-local-policy") return Forward(verb, local_policy_.Get().get, [](const TextHook& f) { return f(); });
  if (verb == "set-local-policy") {
    return Forward(verb, local_policy_.Get().set, [&](const RequestHook& f) { return f(text); });
  }
  if (verb == "get-merged-policy") {
    return Forward(verb, local_policy_.Get().get_merged, [](const TextHook& f) { return f(); });
  }
  if (verb == "get-network-state") return Forward(verb, network_state_.Get(), [](const TextHook& f) { return f(); });
  if (verb == "get-events") {
    return Forward(verb, get_events_.Get(), [&](const ScopedRequestHook& f) { return f(text, scope()); });
  }
  if (verb == "analyze-noise") {
    return Forward(verb, analyze_noise_.Get(), [&](const ScopedRequestHook& f) { return f(text, scope()); });
  }
  if (verb == "get-watch-applist") {
    return Forward(verb, watch_applist_.Get(),
                   [&](const std::function<std::string(const EventViewScope&)>& f) { return f(scope()); });
  }
  if (verb == "get-break-glass-status") {
    return Forward(verb, break_glass_status_.Get(), [](const TextHook& f) { return f(); });
  }
  if (verb == "get-update-info") return Forward(verb, updates_.Get().get_info, [](const TextHook& f) { return f(); });
  if (verb == "check-updates-now") {
    return Forward(verb, updates_.Get().check_now, [](const TextHook& f) { return f(); });
  }
  if (verb == "set-update-install-result") {
    return Forward(verb, updates_.Get().set_install_result, [&](const RequestHook& f) { return f(text); });
  }
  // Both WSL verbs share one hook and are told apart only by the bool passed to it.
  if (verb == "allow-unprotected-wsl" || verb == "block-unprotected-wsl") {
    const bool allow = verb == "allow-unprotected-wsl";
    return Forward(verb, wsl_policy_.Get(), [allow](const std::function<std::string(bool)>& f) { return f(allow); });
  }
  if (verb == "set-event-retention") {
    return Forward(verb, event_history_.Get().set_retention, [&](const RequestHook& f) { return f(text); });
  }
  if (verb == "delete-event-history") {
    return Forward(verb, event_history_.Get().delete_history, [](const TextHook& f) { return f(); });
  }
  // Reached only for a verb that was registered to forward but has no branch above; CtlReplyStatus
  // is not set on this path.
  return "{\"error\":\"unknown command\"}";
}

std::string CtlServer::VerbRuleLibrary(const CtlRequest& request, int index) {
  // The member pointer picks the slot named by kRuleLibraryVerbs[index]. The hook is copied out of
  // the struct that Get() returned.
  RequestHook hook = rule_library_.Get().*kRuleLibraryMembers[index];
  return Forward(std::string(kRuleLibraryVerbs[index]), hook,
                 [&](const RequestHook& f) { return f(request.raw); });
}

// The ACL and settings texts are embedded as JSON string values, escaped, rather than as nested
// objects. A missing config gives an error body instead.
std::string CtlServer::VerbPolicyDump() {
  if (config_ == nullptr) return "{\"error\":\"config not available\"}";
  std::string process_acl, file_acl, agent_settings, network_acl;
  bool has_network = false;
  int32_t version = 0;
  config_->LoadCachedPolicy(process_acl, file_acl, agent_settings, network_acl, has_network, version);
  std::string out = "{\"version\":" + std::to_string(version) + ",\"process_acl\":";
  AppendJsonString(out, process_acl);
  out += ",\"file_acl\":";
  AppendJsonString(out, file_acl);
  out += ",\"agent_settings\":";
  AppendJsonString(out, agent_settings);
  out += "}";
  return out;
}

}  // namespace keelstone::windows
