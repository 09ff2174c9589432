/*
 * Implements the record's moves, the shortening of long text fields before storage, and the test
 * for local-policy sources. Both moves send every string through Take, so a moved-from record
 * keeps its numbers but has only empty strings. TruncateEventFields applies TruncateField to six
 * fields; each is cut on a UTF-8 character boundary and ends with the truncation marker.
 */
#include "core/event_record.h"

#include <cstring>
#include <utility>

namespace keelstone {

namespace {

// A moved-from std::string is "valid but unspecified"; callers rely on it being empty.
std::string Take(std::string& s) {
  std::string out = std::move(s);
  // The clear makes the source empty whatever state the library's move leaves it in.
  s.clear();
  return out;
}

void TruncateField(std::string& field) {
  // sizeof counts the terminating NUL, so the marker adds 11 bytes.
  constexpr size_t kMarkerLength = sizeof(kTruncationMarker) - 1;
  if (field.size() <= kEventFieldLimit) return;
  // Example: a 5000-byte field is cut at 4085; if byte 4085 is the second byte of a character that
  // starts at 4084, the cut moves to 4084 and the result is 4084 + 11 = 4095 bytes.
  size_t cut = kEventFieldLimit - kMarkerLength;  // 4085
  // Step back over continuation bytes so a multi-byte character is dropped whole; never more
  // than three bytes, so invalid input cannot walk the cut far back.
  for (int steps = 0; steps < 3 && (static_cast<unsigned char>(field[cut]) & 0xC0) == 0x80; ++steps) {
    // The byte at `cut` is the first one dropped; a 10xxxxxx continuation byte there means its
    // lead byte lies before the cut and must go too.
    --cut;
  }
  field.resize(cut);
  field.append(kTruncationMarker, kMarkerLength);
}

}  // namespace

// Numbers and coalesce_id are copied; every string is taken, leaving `o` with empty text.
EventRecord::EventRecord(EventRecord&& o) noexcept
    : id(o.id),
      event_type(Take(o.event_type)),
      timestamp(Take(o.timestamp)),
      pid(o.pid),
      ppid(o.ppid),
      uid(o.uid),
      parent_path(Take(o.parent_path)),
      target_path(Take(o.target_path)),
      target_sha256(Take(o.target_sha256)),
      access_mode(Take(o.access_mode)),
      rule_id(o.rule_id),
      action(Take(o.action)),
      working_mode(o.working_mode),
      source(Take(o.source)),
      secondary_path(Take(o.secondary_path)),
      uploaded(o.uploaded),
      argv_chain(Take(o.argv_chain)),
      matched_rule_id(Take(o.matched_rule_id)),
      ancestor_chain(Take(o.ancestor_chain)),
      owner_sid(Take(o.owner_sid)),
      remote_host(Take(o.remote_host)),
      event_uid(Take(o.event_uid)),
      rollup_uid(Take(o.rollup_uid)),
      sysext_event_uuid(Take(o.sysext_event_uuid)),
      attribution_source(Take(o.attribution_source)),
      flow_identifier(Take(o.flow_identifier)),
      repeat_count(o.repeat_count),
      last_seen(Take(o.last_seen)),
      coalesce_id(o.coalesce_id) {}

EventRecord& EventRecord::operator=(EventRecord&& o) noexcept {
  // Without this guard Take would move a string out and clear it in the same record, emptying
  // every text field.
  if (this == &o) return *this;
  id = o.id;
  event_type = Take(o.event_type);
  timestamp = Take(o.timestamp);
  pid = o.pid;
  ppid = o.ppid;
  uid = o.uid;
  parent_path = Take(o.parent_path);
  target_path = Take(o.target_path);
  target_sha256 = Take(o.target_sha256);
  access_mode = Take(o.access_mode);
  rule_id = o.rule_id;
  action = Take(o.action);
  working_mode = o.working_mode;
  source = Take(o.source);
  secondary_path = Take(o.secondary_path);
  uploaded = o.uploaded;
  argv_chain = Take(o.argv_chain);
  matched_rule_id = Take(o.matched_rule_id);
  ancestor_chain = Take(o.ancestor_chain);
  owner_sid = Take(o.owner_sid);
  remote_host = Take(o.remote_host);
  event_uid = Take(o.event_uid);
  rollup_uid = Take(o.rollup_uid);
  sysext_event_uuid = Take(o.sysext_event_uuid);
  attribution_source = Take(o.attribution_source);
  flow_identifier = Take(o.flow_identifier);
  repeat_count = o.repeat_count;
  last_seen = Take(o.last_seen);
  coalesce_id = o.coalesce_id;
  return *this;
}

// Only these six fields are bounded; target_sha256, owner_sid and the other strings are stored at
// full length.
void TruncateEventFields(EventRecord& record) {
  TruncateField(record.parent_path);
  TruncateField(record.target_path);
  TruncateField(record.secondary_path);
  TruncateField(record.argv_chain);
  TruncateField(record.ancestor_chain);
  TruncateField(record.remote_host);
}

bool IsLocalSource(const std::string& source) {
  // The size check keeps memcmp within the string's bytes; "Local_" does not match.
  return source.size() >= 6 && std::memcmp(source.data(), "local_", 6) == 0;
}

}  // namespace keelstone
