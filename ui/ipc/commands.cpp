/*
 * Builds the request for each service query, sends it through ctl_client, and returns the reply's
 * body text or the call's CtlError. Argument-less queries are found by command name in family_verb
 * and sent with only a verb. The event list and the noise analysis put their arguments at the top
 * level of the request through call_request, while the rule-library calls send a "body" member
 * through call. Each call default-constructs its CtlClientConfig. Rule-library arguments are
 * checked before any connection is made.
 */
#include "ui/ipc/commands.h"

#include "ui/ipc/ctl_client.h"

namespace keelstone::ui::ipc::commands {

rapidjson::Document get_events_args(const GetEventsFilters& f) {
  rapidjson::Document args(rapidjson::kObjectType);
  auto& a = args.GetAllocator();
  // Only members whose optional holds a value are added, so an empty filter gives {}. String
  // values are copied into the document's allocator, while member names are static literals that
  // are referenced, not copied.
  auto text = [&](const char* name, const std::optional<std::string>& v) {
    if (v) args.AddMember(rapidjson::StringRef(name), rapidjson::Value(v->c_str(), static_cast<rapidjson::SizeType>(v->size()), a), a);
  };
  if (f.limit) args.AddMember("limit", *f.limit, a);
  if (f.offset) args.AddMember("offset", *f.offset, a);
  text("event_type", f.event_type);
  text("action", f.action);
  text("since_timestamp", f.since_timestamp);
  if (f.significant) args.AddMember("significant", *f.significant, a);
  if (f.before_id) args.AddMember("before_id", static_cast<int64_t>(*f.before_id), a);
  return args;
}

// A linear scan of nine pairs, comparing names exactly; any other name gives null.
const char* family_verb(std::string_view command) {
  static constexpr std::pair<std::string_view, const char*> kFamily[] = {
      {"ctl_status", "status"},
      {"ctl_get_local_policy", "get-local-policy"},
      {"ctl_get_merged_policy", "get-merged-policy"},
      {"ctl_get_network_state", "get-network-state"},
      {"ctl_get_watch_applist", "get-watch-applist"},
      {"ctl_get_break_glass_status", "get-break-glass-status"},
      {"ctl_get_update_info", "get-update-info"},
      {"ctl_check_updates_now", "check-updates-now"},
      {"ctl_rule_library_ack_notice", "rule-library-ack-notice"},
  };
  for (const auto& [name, verb] : kFamily) {
    if (name == command) return verb;
  }
  return nullptr;
}

// The config is a local of this coroutine frame, so it stays alive for the whole awaited call that
// receives it by reference.
Task<CtlResult<std::string>> query(Runtime& rt, std::string verb) {
  const CtlClientConfig config;
  Task<CtlResult<std::string>> calling = ctl_client::call(rt, config, std::move(verb), nullptr);
  co_return co_await std::move(calling);
}

Task<CtlResult<std::string>> ctl_get_events(Runtime& rt, GetEventsFilters filters) {
  const CtlClientConfig config;
  // The arguments document also lives in this frame until the awaited call has finished with it.
  const rapidjson::Document args = get_events_args(filters);
  Task<CtlResult<std::string>> calling = ctl_client::call_request(rt, config, "get-events", args);
  co_return co_await std::move(calling);
}

namespace {

// Builds a one-member object whose value is copied into the object's own allocator; the name is
// only referenced, so it must have static lifetime.
rapidjson::Document OneMember(const char* name, const std::string& value) {
  rapidjson::Document object(rapidjson::kObjectType);
  auto& a = object.GetAllocator();
  object.AddMember(rapidjson::StringRef(name),
                   rapidjson::Value(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), a), a);
  return object;
}

}  // namespace

Task<CtlResult<std::string>> ctl_analyze_noise(Runtime& rt, std::optional<std::string> domain) {
  const CtlClientConfig config;
  // Without a domain an empty object is sent, so the request carries only "cmd".
  const rapidjson::Document args = domain ? OneMember("domain", *domain) : rapidjson::Document(rapidjson::kObjectType);
  Task<CtlResult<std::string>> calling = ctl_client::call_request(rt, config, "analyze-noise", args);
  co_return co_await std::move(calling);
}

Task<CtlResult<std::string>> ctl_rule_library_get(Runtime& rt, std::optional<std::string> request_id) {
  // A given identifier must pass is_valid_request_id (16 lowercase hex digits); an absent one is
  // allowed.
  if (request_id && !ctl_client::is_valid_request_id(*request_id)) {
    co_return CtlResult<std::string>::Failure(CtlError::Elevation("rule library: invalid request id"));
  }
  const CtlClientConfig config;
  // Without an identifier the document is a null value that is never sent, because the null body
  // pointer leaves "body" out of the request.
  const rapidjson::Document body = request_id ? OneMember("request_id", *request_id) : rapidjson::Document();
  Task<CtlResult<std::string>> calling =
      ctl_client::call(rt, config, "rule-library-get", request_id ? &body : nullptr);
  co_return co_await std::move(calling);
}

Task<CtlResult<std::string>> ctl_rule_library_reset_preview(Runtime& rt, std::string group) {
  // The group must be 1 to 64 characters of lowercase letters, digits and hyphens.
  if (!ctl_client::is_valid_group_key(group)) {
    co_return CtlResult<std::string>::Failure(CtlError::Elevation("rule library: invalid group"));
  }
  const CtlClientConfig config;
  const rapidjson::Document body = OneMember("group", group);
  Task<CtlResult<std::string>> calling = ctl_client::call(rt, config, "rule-library-reset-preview", &body);
  co_return co_await std::move(calling);
}

}  // namespace keelstone::ui::ipc::commands
