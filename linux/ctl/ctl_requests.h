#pragma once

#include <cstdint>
#include <string>

namespace keelstone::ctl_main {

// Commands whose request never changes, searched in order; ends with two null pointers.
struct CommandPayload {
  const char* name;
  const char* request;
};
extern const CommandPayload kCommands[];

struct GetEventsArgs {
  std::string event_type;
  std::string action;
  std::string since;
  std::string search;
  std::string source;
  int limit = -1;
  int offset = -1;
  int64_t after_id = -1;
  int64_t before_id = -1;
};

// JSON string escaping for the request builders.
std::string json_escape(const std::string& text);
std::string build_get_events_payload(const GetEventsArgs& args);
// The policy is sent as it stands after trailing blanks are cut; line breaks inside it become
// spaces, because the daemon reads a request only up to its first newline.
std::string build_set_local_policy_payload_from_content(const std::string& content, int expected_version,
                                                        std::string* error);
std::string build_set_break_glass_payload(const std::string& justification, int ttl_seconds);
const char* find_payload(const char* command);

}  // namespace keelstone::ctl_main
