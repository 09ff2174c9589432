#pragma once

// The service query commands: one control verb each, the reply's body handed on unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

#include "ui/ipc/outcomes.h"
#include "ui/runtime/runtime.h"

namespace keelstone::ui::ipc::commands {

struct GetEventsFilters {
  std::optional<int32_t> limit;
  std::optional<int32_t> offset;
  std::optional<std::string> event_type;
  std::optional<std::string> action;
  std::optional<std::string> since_timestamp;
  std::optional<bool> significant;
  std::optional<int64_t> before_id;
};

// The request members of the filters that are present ("limit", "offset", "event_type",
// "action", "since_timestamp", "significant", "before_id"), values unchanged. Shared with the
// tray's unread poller.
rapidjson::Document get_events_args(const GetEventsFilters& filters);

// The verb of a member of the family of argument-less queries ("ctl_status" -> "status"), or
// null for any other command.
const char* family_verb(std::string_view command);

// A family member: sends only {"cmd":verb}.
Task<CtlResult<std::string>> query(Runtime& rt, std::string verb);
// ctl_get_events: the filters as top-level request members.
Task<CtlResult<std::string>> ctl_get_events(Runtime& rt, GetEventsFilters filters);

// The rule-library screen and the noise analysis. A refused argument rejects with CtlError
// "elevation" ("rule library: invalid request id" or "... invalid group") before any connection.
// ctl_analyze_noise: "domain", when given, at the top level of the request, unchecked.
Task<CtlResult<std::string>> ctl_analyze_noise(Runtime& rt, std::optional<std::string> domain);
// ctl_rule_library_get: a body {"request_id":...} only when an identifier is given.
Task<CtlResult<std::string>> ctl_rule_library_get(Runtime& rt, std::optional<std::string> request_id);
// ctl_rule_library_reset_preview: the body {"group":...}.
Task<CtlResult<std::string>> ctl_rule_library_reset_preview(Runtime& rt, std::string group);

}  // namespace keelstone::ui::ipc::commands
