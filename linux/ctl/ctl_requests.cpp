/*
 * Builds the JSON request texts a control client sends to the daemon. A fixed table maps command
 * names to ready-made requests that take no arguments. Builder functions assemble the requests
 * that carry arguments, escaping string values with json_escape. find_payload looks a command name
 * up in that table.
 */
#include "linux/ctl/ctl_requests.h"

#include <cstdio>
#include <cstring>

namespace keelstone::ctl_main {

// The {nullptr, nullptr} entry ends the table; find_payload stops at it, so it must stay last.
const CommandPayload kCommands[] = {
    {"status", "{\"cmd\":\"status\"}"},
    {"break-glass", "{\"cmd\":\"break_glass\"}"},
    {"disable-break-glass", "{\"cmd\":\"disable_break_glass\"}"},
    {"policy-dump", "{\"cmd\":\"policy_dump\"}"},
    {"reload", "{\"cmd\":\"reload\"}"},
    {"perf-stats", "{\"cmd\":\"perf_stats\"}"},
    {"diag", "{\"cmd\":\"diag\"}"},
    {"tail-events", "{\"cmd\":\"tail_events\"}"},
    {"get-org-policy", "{\"cmd\":\"get_org_policy\"}"},
    {"get-break-glass-status", "{\"cmd\":\"get_break_glass_status\"}"},
    {"get-local-policy", "{\"cmd\":\"get_local_policy\"}"},
    {"get-merged-policy", "{\"cmd\":\"get_merged_policy\"}"},
    {"get-network-state", "{\"cmd\":\"get_network_state\"}"},
    {"get-watch-applist", "{\"cmd\":\"get_watch_applist\"}"},
    {"get-volumes", "{\"cmd\":\"get_volumes\"}"},
    {nullptr, nullptr},
};

std::string json_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Bytes are read as unsigned so bytes of 0x80 and above stay positive and are copied unchanged;
  // only control bytes below 0x20 are escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string build_get_events_payload(const GetEventsArgs& args) {
  std::string out = "{\"cmd\":\"get_events\"";
  // An empty string leaves its key out of the request entirely.
  auto text = [&out](const char* key, const std::string& value) {
    if (value.empty()) return;
    out += ",\"";
    out += key;
    out += "\":\"" + json_escape(value) + "\"";
  };
  text("event_type", args.event_type);
  text("action", args.action);
  text("since_timestamp", args.since);
  text("search", args.search);
  text("source_prefix", args.source);
  // A negative value means unset and is omitted; 0 is still sent, as "limit":0.
  if (args.limit >= 0) out += ",\"limit\":" + std::to_string(args.limit);
  if (args.offset >= 0) out += ",\"offset\":" + std::to_string(args.offset);
  if (args.after_id >= 0) out += ",\"after_id\":" + std::to_string(args.after_id);
  if (args.before_id >= 0) out += ",\"before_id\":" + std::to_string(args.before_id);
  out += "}";
  return out;
}

std::string build_set_local_policy_payload_from_content(const std::string& content, int expected_version,
                                                        std::string* error) {
  size_t end = content.size();
  while (end > 0 && std::strchr(" \t\r\n", content[end - 1]) != nullptr && content[end - 1] != '\0') --end;
  // Content that is empty or all whitespace sets *error when a pointer is given and yields an
  // empty string.
  if (end == 0) {
    if (error != nullptr) *error = "policy content is empty";
    return {};
  }
  std::string policy = content.substr(0, end);
  for (char& c : policy) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  // The policy text is inserted raw, neither escaped nor validated, so it must already be a JSON
  // value.
  std::string out = "{\"cmd\":\"set_local_policy\",\"policy\":" + policy;
  if (expected_version >= 0) out += ",\"expected_version\":" + std::to_string(expected_version);
  out += "}";
  return out;
}

std::string build_set_break_glass_payload(const std::string& justification, int ttl_seconds) {
  return "{\"cmd\":\"set_break_glass\",\"enable\":true,\"justification\":\"" + json_escape(justification) +
         "\",\"ttl_seconds\":" + std::to_string(ttl_seconds) + ",\"user_authenticated\":false}";
}

const char* find_payload(const char* command) {
  if (command == nullptr) return nullptr;
  // Names match exactly and case-sensitively; a null or unknown name yields nullptr.
  for (const CommandPayload* entry = kCommands; entry->name != nullptr; ++entry) {
    if (std::strcmp(entry->name, command) == 0) return entry->request;
  }
  return nullptr;
}

}  // namespace keelstone::ctl_main
