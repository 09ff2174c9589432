// The dispatch layer of the control socket: request parsing, verb registration, the
// dispatcher's own error replies, and the event line of the tail stream.
#include <cstring>
#include <string>
#include <utility>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "linux/daemon/ctl_server.h"
#include "linux/daemon/event_line.h"

namespace {

// The caller of the request this thread is dispatching. HandleParsed sets it around Dispatch so
// the with_caller handlers can read it without the dispatcher carrying it. Each worker thread has
// its own copy, so concurrent requests never see each other's caller.
thread_local CtlContext t_caller;
// An action a handler queues through SetPostResponse for the current thread, held until
// TakePostResponse hands it over.
thread_local std::function<void()> t_post_response;

// Exact, case-sensitive linear scan of a nullptr-terminated name table; a null verb matches
// nothing.
bool InTable(const char* verb, const char* const* table) {
  if (verb == nullptr) return false;
  for (; *table != nullptr; ++table) {
    if (std::strcmp(verb, *table) == 0) return true;
  }
  return false;
}

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;


}  // namespace

// Goes through rapidjson so the message is JSON-escaped: make_error("invalid JSON") yields
// {"error":"invalid JSON"}.
std::string make_error(const char* message) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  w.Key("error");
  w.String(message);
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// The newline ends each event's line, so a stream reader can split events on newlines.
std::string format_event_ndjson(const keelstone::EventRecord& r) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  WriteEventLineObject(w, r);
  std::string line(buffer.GetString(), buffer.GetSize());
  line += '\n';
  return line;
}

// Replaces any action still pending on this thread.
void CtlServer::SetPostResponse(std::function<void()> action) { t_post_response = std::move(action); }

// Resets explicitly after the move, because a moved-from std::function is not guaranteed to be
// empty; a second call returns an empty function.
std::function<void()> CtlServer::TakePostResponse() {
  std::function<void()> action = std::move(t_post_response);
  t_post_response = nullptr;
  return action;
}

// Unknown verbs and nullptr return false; both tail-events spellings are listed.
bool CtlServer::IsReadOnlyCmd(const char* verb) {
  static const char* const kVerbs[] = {
      "status",           "get_org_policy",    "get_events",          "analyze_noise",
      "tail_events",      "tail-events",       "policy_dump",         "diag",
      "perf_stats",       "get_local_policy",  "get_merged_policy",   "get_break_glass_status",
      "set_event_retention", "get_init_applist", "get_watch_applist", "get_volumes",
      "get_onboarding_info", "list_pickable_processes", "subscribe_network_state",
      "get_network_state", nullptr};
  return InTable(verb, kVerbs);
}

// A verb can be in this table, in the read-only table, or in neither.
bool CtlServer::IsAuthRefGatedCmd(const char* verb) {
  static const char* const kVerbs[] = {"set_local_policy", "set_break_glass", "reload",
                                       "delete_all_events", nullptr};
  return InTable(verb, kVerbs);
}

// Parsing is kept apart from answering so HandleParsed can also be called with a parse result that
// is already known.
std::string CtlServer::HandleClient(const std::string& request, const CtlContext& caller) {
  std::string verb;
  const keelstone::CtlParse parse = keelstone::ParseCtlVerb(request, &verb);
  return HandleParsed(request, parse, verb, caller);
}

std::string CtlServer::HandleParsed(const std::string& request, keelstone::CtlParse parse,
                                    const std::string& verb, const CtlContext& caller) {
  t_post_response = nullptr;  // never let an action leak from an earlier request
  // Parse errors return before any handler runs, so they never set a post-response action.
  if (parse == keelstone::CtlParse::kInvalidJson) return make_error("invalid JSON");
  if (parse == keelstone::CtlParse::kMissingCmd) return make_error("missing cmd field");

  keelstone::CtlRequest parsed;
  parsed.cmd = verb;
  parsed.raw = request;
  // For uid 1000 the caller string is "uid:1000" and elevated is false; only uid 0 is elevated.
  parsed.caller = "uid:" + std::to_string(caller.uid);
  parsed.elevated = caller.uid == 0;

  // Saved and restored, not cleared, so that whatever caller the thread held before this request
  // is back in place once Dispatch returns.
  const CtlContext saved = t_caller;
  t_caller = caller;
  std::string reply = dispatcher_.Dispatch(parsed);
  t_caller = saved;
  return reply;
}

void CtlServer::RegisterVerbs() {
  // Each helper captures a member pointer, not the handler itself, so the slot is read when a
  // request arrives. A slot filled after RegisterVerbs therefore still takes effect, and an empty
  // slot answers "not available".
  auto plain = [this](const char* verb, Plain Slots::*slot) {
    dispatcher_.RegisterVerb(verb, [this, slot](const keelstone::CtlRequest&) {
      const Plain& handler = slots_.*slot;
      return handler ? handler() : make_error("not available");
    });
  };
  // These handlers get only the raw request text.
  auto with_request = [this](const char* verb, WithRequest Slots::*slot) {
    dispatcher_.RegisterVerb(verb, [this, slot](const keelstone::CtlRequest& request) {
      const WithRequest& handler = slots_.*slot;
      return handler ? handler(request.raw) : make_error("not available");
    });
  };
  // These handlers get the raw text and t_caller, which HandleParsed set for this dispatch.
  auto with_caller = [this](const char* verb, WithCaller Slots::*slot) {
    dispatcher_.RegisterVerb(verb, [this, slot](const keelstone::CtlRequest& request) {
      const WithCaller& handler = slots_.*slot;
      return handler ? handler(request.raw, t_caller) : make_error("not available");
    });
  };
  plain("status", &Slots::status);
  plain("break_glass", &Slots::break_glass);
  plain("disable_break_glass", &Slots::disable_break_glass);
  plain("get_break_glass_status", &Slots::get_break_glass_status);
  plain("get_local_policy", &Slots::get_local_policy);
  plain("get_merged_policy", &Slots::get_merged_policy);
  plain("policy_dump", &Slots::policy_dump);
  plain("perf_stats", &Slots::perf_stats);
  plain("diag", &Slots::diag);
  plain("get_org_policy", &Slots::get_org_policy);
  plain("get_init_applist", &Slots::get_init_applist);
  plain("get_watch_applist", &Slots::get_watch_applist);
  plain("get_volumes", &Slots::get_volumes);
  plain("list_pickable_processes", &Slots::list_pickable_processes);
  plain("get_network_state", &Slots::get_network_state);
  with_caller("get_events", &Slots::get_events);
  with_request("analyze_noise", &Slots::analyze_noise);
  with_caller("set_break_glass", &Slots::set_break_glass);
  with_caller("set_local_policy", &Slots::set_local_policy);
  with_caller("get_onboarding_info", &Slots::get_onboarding_info);
  with_caller("reload", &Slots::reload);
  with_caller("set_event_retention", &Slots::set_event_retention);
  with_caller("delete_all_events", &Slots::delete_all_events);
}
