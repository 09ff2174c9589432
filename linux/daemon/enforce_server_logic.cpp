/*
 * Handles one enforce question without touching a socket. ValidateEnforceHeader screens a received
 * header before any path bytes are read. HandleEnforceQuery passes the question to the installed
 * handler, or answers allow when none is set. BuildEnforceEventRecord turns a non-allow answer
 * into an event record stamped with the current UTC time.
 */
#include "linux/daemon/enforce_server_logic.h"

#include <ctime>

#include "core/platform_posix.h"

namespace keelstone {

bool ValidateEnforceHeader(const enforce_req_header& header) {
  if (header.op != KS_ENFORCE_OP_EXEC && header.op != KS_ENFORCE_OP_OPEN) return false;
  // Zero-length paths are rejected, and the 4096 cap bounds the path buffers the server sizes from
  // these lengths.
  if (header.exe_len < 1 || header.exe_len > KS_ENFORCE_MAX_PATH) return false;
  return header.target_len >= 1 && header.target_len <= KS_ENFORCE_MAX_PATH;
}

enforce_resp HandleEnforceQuery(const enforce_req_header& header, const char* exe, const char* target,
                                const EnforceQueryHandler& handler) {
  if (!handler) return enforce_resp{KS_ENFORCE_ALLOW, 0, 0};
  return handler(header, exe, target);
}

EventRecord BuildEnforceEventRecord(const enforce_req_header& header, const char* exe, const char* target,
                                    const enforce_resp& response) {
  EventRecord record;
  const bool denied = response.decision == KS_ENFORCE_DENY;
  if (header.op == KS_ENFORCE_OP_EXEC) {
    record.event_type = denied ? "process_denied" : "process_logged";
  } else {
    record.event_type = denied ? "file_denied" : "file_logged";
    // Any access value other than 1 or 2 becomes "rw", including 3 and an unchecked 0.
    record.access_mode = header.access == 1 ? "r" : header.access == 2 ? "w" : "rw";
  }
  record.parent_path = exe != nullptr ? exe : "";
  record.target_path = target != nullptr ? target : "";
  record.rule_id = response.rule_id;
  record.action = denied ? "denied" : "logged";
  // A logged answer records mode 0; a deny records 1.
  record.working_mode = response.decision == KS_ENFORCE_LOG ? 0 : 1;
  // Organisation rules decided: "org_" keeps these rows with the organisation's events, which
  // are uploaded whatever the local-policy audit setting says.
  if (denied) {
    record.source = "org_deny";
  } else if (response.decision == KS_ENFORCE_LOG) {
    record.source = "org_default";
  }
  char stamp[32];
  if (FormatTimeUTC(static_cast<int64_t>(time(nullptr)), stamp, sizeof stamp)) {
    record.timestamp = stamp;
  } else {
    // When formatting fails the epoch text is used, so the record still carries a timestamp.
    record.timestamp = "1970-01-01T00:00:00Z";
  }
  return record;
}

}  // namespace keelstone
