#include "linux/daemon/bpf_ring_event.h"

#include <cstring>

#include "linux/bpf/keelstone_abi.h"

namespace keelstone {

namespace {

// A path field is NUL-terminated by the kernel; a full field without one is taken whole.
std::string PathField(const char* field) { return std::string(field, strnlen(field, KS_PATH_MAX)); }

}  // namespace

const char* AccessModeText(uint8_t access) {
  switch (access) {
    case KS_ACCESS_READ:
      return "r";
    case KS_ACCESS_WRITE:
      return "w";
    case KS_ACCESS_READ | KS_ACCESS_WRITE:
      return "rw";
    case KS_ACCESS_DELETE:
      return "delete";
    case KS_ACCESS_RENAME:
      return "rename";
    case KS_ACCESS_TRUNCATE:
      return "truncate";
    case KS_ACCESS_LINK:
      return "link";
    default:
      return "";
  }
}

DecodedRingEvent DecodeRingEvent(const void* data, size_t size) {
  DecodedRingEvent out;
  if (data == nullptr || size < KS_RING_EVENT_SIZE) return out;
  ring_event record;
  memcpy(&record, data, sizeof record);

  if (record.verdict == KS_VERDICT_ALLOWED) {
    if (record.kind != KS_KIND_PROCESS) return out;
    out.kind = DecodedRingEvent::Kind::kProgramStart;
    out.pid = record.pid;
    out.cookie = record.cookie;
    out.program_path = PathField(record.path2);
    return out;
  }

  const bool logged = record.verdict == KS_VERDICT_LOGGED;
  const bool denied = record.verdict == KS_VERDICT_DENIED;
  EnforcementEvent& event = out.event;
  if (record.kind == KS_KIND_PROCESS) {
    event.event_type = logged ? "process_logged" : "process_denied";
  } else {
    event.event_type = logged ? "file_logged" : "file_denied";
    event.access_mode = AccessModeText(record.access);
  }
  event.pid = record.pid;
  event.ppid = record.ppid;
  event.uid = record.uid;
  event.parent_path = PathField(record.path1);
  event.target_path = PathField(record.path2);
  event.rule_id = record.rule_id;
  event.action = denied ? "denied" : "logged";
  event.working_mode = logged ? 0 : 1;
  // Organisation rules and AppList (local) rules are told apart the same way as the enforce
  // socket's events, for process and file records alike.
  if (record.org == 1) {
    event.source = denied ? "org_deny" : "org_default";
  } else {
    event.source = denied ? "local_deny" : "local_default";
  }
  out.kind = DecodedRingEvent::Kind::kEvent;
  return out;
}

}  // namespace keelstone
