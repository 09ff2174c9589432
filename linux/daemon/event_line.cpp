/*
 * Writes one event record as a compact JSON object, member by member in a fixed order. Strings are
 * written with their explicit length, so a field holding a NUL byte keeps its full content rather
 * than being cut at the NUL.
 */
#include "linux/daemon/event_line.h"

#include <string>

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void PutString(Writer& w, const char* key, const std::string& value) {
  w.Key(key);
  w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

}  // namespace

void WriteEventLineObject(Writer& w, const keelstone::EventRecord& r) {
  w.StartObject();
  w.Key("id");
  w.Int64(r.id);
  PutString(w, "event_type", r.event_type);
  PutString(w, "timestamp", r.timestamp);
  w.Key("pid");
  // The ids are cast to uint32_t before writing, so a stored -1 appears as 4294967295.
  w.Uint(static_cast<uint32_t>(r.pid));
  w.Key("ppid");
  w.Uint(static_cast<uint32_t>(r.ppid));
  w.Key("uid");
  w.Uint(static_cast<uint32_t>(r.uid));
  PutString(w, "parent_path", r.parent_path);
  PutString(w, "target_path", r.target_path);
  PutString(w, "target_sha256", r.target_sha256);
  PutString(w, "access_mode", r.access_mode);
  w.Key("rule_id");
  // rule_id and working_mode go out as signed integers.
  w.Int(r.rule_id);
  PutString(w, "action", r.action);
  w.Key("working_mode");
  w.Int(r.working_mode);
  PutString(w, "source", r.source);
  PutString(w, "secondary_path", r.secondary_path);
  PutString(w, "argv_chain", r.argv_chain);
  PutString(w, "matched_rule_id", r.matched_rule_id);
  PutString(w, "ancestor_chain", r.ancestor_chain);
  PutString(w, "sysext_event_uuid", r.sysext_event_uuid);
  PutString(w, "attribution_source", r.attribution_source);
  PutString(w, "flow_identifier", r.flow_identifier);
  PutString(w, "remote_host", r.remote_host);
  w.EndObject();
}
