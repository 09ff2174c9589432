/*
 * Builds the body of the sync request and reads the server's reply with rapidjson. ToJSON writes
 * the identity fields first, then embedded JSON texts that are re-parsed and written only when
 * valid, then optional sections that are each left out at their default value. It records in
 * mutable flags whether the embedded texts went in. ParseFromJSON resets the response, parses
 * strictly, and copies a member only when it has the expected type, keeping nested objects as
 * compact JSON text. ParseHeartbeatIntervalSeconds reads one integer out of an agent-settings
 * text.
 */
#include "core/sync_protocol.h"

#include <cstring>

#include "core/json_read.h"

namespace keelstone {
namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Strings go out up to their first NUL, as the server has always seen them.
void WriteString(JsonWriter& w, const std::string& s) {
  // strlen stops at the first NUL, so "ab\0cd" goes out as "ab".
  w.String(s.c_str(), static_cast<rapidjson::SizeType>(std::strlen(s.c_str())));
}

void Key(JsonWriter& w, const char* key) { w.Key(key); }

// Writes an embedded JSON text back through the writer when it parses (and, with
// `object_only`, is an object). False when it was left out.
bool WriteEmbedded(JsonWriter& w, const char* key, const std::string& text, bool object_only) {
  if (text.empty()) return false;
  rapidjson::Document doc;
  // A text that fails the parse is dropped whole. The key is written only after a successful
  // parse, so no key is ever left without a value.
  if (!ParseJsonStrict(doc, text.c_str())) return false;
  if (object_only && !doc.IsObject()) return false;
  Key(w, key);
  doc.Accept(w);
  return true;
}

const char* PlaneStateName(int32_t state) {
  switch (state) {
    case 0: return "on";
    case 1: return "off";
    case 2: return "not_available";
    case 3: return "not_used";
    // An unknown state such as 7 maps to "off", but WritePlane then adds no reason for it.
    default: return "off";
  }
}

void WritePlane(JsonWriter& w, const char* key, const ProtectionPlaneState& plane) {
  Key(w, key);
  w.StartObject();
  Key(w, "state");
  w.String(PlaneStateName(plane.state));
  // Only the off and not-available states carry a reason, and an empty reason is sent as "other".
  if (plane.state == 1 || plane.state == 2) {
    Key(w, "reason");
    if (plane.reason.empty()) {
      w.String("other");
    } else {
      WriteString(w, plane.reason);
    }
  }
  w.EndObject();
}

std::string Compact(const rapidjson::Value& v) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  v.Accept(w);
  return std::string(buffer.GetString(), buffer.GetSize());
}

const rapidjson::Value* Member(const rapidjson::Value& obj, const char* name) {
  auto it = obj.FindMember(name);
  return it == obj.MemberEnd() ? nullptr : &it->value;
}

void ReadInt32(const rapidjson::Value& obj, const char* name, int32_t& out) {
  const rapidjson::Value* v = Member(obj, name);
  // out keeps its value when the member is missing, is not an integer, or falls outside the int
  // range.
  if (v != nullptr && v->IsInt()) out = v->GetInt();
}

void ReadString(const rapidjson::Value& obj, const char* name, std::string& out) {
  const rapidjson::Value* v = Member(obj, name);
  if (v != nullptr && v->IsString()) out = v->GetString();  // up to the first NUL
}

// Sizes arrive as signed or, above the signed range, unsigned 64-bit integers; the latter keep
// their bits in the signed field.
void ReadSize(const rapidjson::Value& obj, const char* name, int64_t& out) {
  const rapidjson::Value* v = Member(obj, name);
  if (v == nullptr) return;
  if (v->IsInt64()) {
    out = v->GetInt64();
  } else if (v->IsUint64()) {
    // For example, 18446744073709551615 is stored as -1.
    out = static_cast<int64_t>(v->GetUint64());
  }
}

void ReadObjectText(const rapidjson::Value& obj, const char* name, std::string& out) {
  const rapidjson::Value* v = Member(obj, name);
  // Only objects are taken, so a string member leaves out untouched.
  if (v != nullptr && v->IsObject()) out = Compact(*v);
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

void WriteTrimmedStringIfNotEmpty(rapidjson::Writer<rapidjson::StringBuffer>& writer,
                                  const char* key, const std::string& text) {
  // Building from c_str cuts the text at its first NUL before trimming: "  bob\0x" yields "bob".
  const std::string s(text.c_str());
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && IsBlank(s[begin])) ++begin;
  while (end > begin && IsBlank(s[end - 1])) --end;
  // An empty or all-blank text writes no key at all.
  if (begin == end) return;
  writer.Key(key);
  writer.String(s.data() + begin, static_cast<rapidjson::SizeType>(end - begin));
}

// Every request starts out advertising "network_acl_slot_v1", and emptying the vector removes the
// array.
SyncPolicyRequest::SyncPolicyRequest() : policy_capabilities{"network_acl_slot_v1"} {}

std::string SyncPolicyRequest::ToJSON() const {
  // Both flags are cleared first so a true left over from an earlier call never survives; mutable
  // lets this const method set them.
  last_update_result_sent = false;
  raw_pull_result_sent = false;

  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  Key(w, "device_uid");
  WriteString(w, device_uid);
  Key(w, "policy_version");
  w.Int(policy_version);
  Key(w, "override_version");
  w.Int(override_version);
  Key(w, "hostname");
  WriteString(w, hostname);
  Key(w, "os");
  WriteString(w, os);
  Key(w, "os_version");
  WriteString(w, os_version);
  Key(w, "arch");
  WriteString(w, arch);
  Key(w, "ip");
  WriteString(w, ip);
  Key(w, "agent_version");
  WriteString(w, agent_version);

  // last_update_result may be any JSON value, while the other two must be objects.
  last_update_result_sent = WriteEmbedded(w, "last_update_result", last_update_result, false);
  raw_pull_result_sent = WriteEmbedded(w, "raw_pull_result", raw_pull_result, true);
  // Whether bpf_health went in is not recorded.
  WriteEmbedded(w, "bpf_health", bpf_health, true);

  if (self_update_version > 0) {
    Key(w, "self_update_capabilities");
    w.StartObject();
    Key(w, "version");
    w.Int(self_update_version);
    Key(w, "install_method");
    WriteString(w, install_method);
    Key(w, "verifier");
    WriteString(w, verifier);
    Key(w, "keyring_gen");
    w.Int(keyring_gen);
    Key(w, "rollback_protocol");
    WriteString(w, rollback_protocol);
    w.EndObject();
  }
  if (!policy_capabilities.empty()) {
    Key(w, "policy_capabilities");
    w.StartArray();
    for (const auto& capability : policy_capabilities) WriteString(w, capability);
    w.EndArray();
  }
  if (installed_artifact_id > 0) {
    Key(w, "installed_artifact_id");
    w.Int(installed_artifact_id);
  }
  // The default of -1 leaves the count out, while 0 is still sent.
  if (pending_event_count >= 0) {
    Key(w, "pending_event_count");
    w.Int(pending_event_count);
  }
  if (pending_rollup_count >= 0) {
    Key(w, "pending_rollup_count");
    w.Int(pending_rollup_count);
  }
  if (wait_seconds > 0) {
    Key(w, "wait_seconds");
    w.Int(wait_seconds);
  }

  // The Windows service's host facts; every item is left out at its default, so the Linux
  // daemon's body ends above.
  if (!instance_id.empty()) {
    Key(w, "instance_id");
    WriteString(w, instance_id);
  }
  if (protection.has_value()) {
    Key(w, "protection");
    w.StartObject();
    Key(w, "planes");
    w.StartObject();
    WritePlane(w, "exec", protection->exec);
    WritePlane(w, "file", protection->file);
    WritePlane(w, "network", protection->network);
    w.EndObject();
    Key(w, "mode");
    w.String(protection->learning ? "learning" : "enforce");
    Key(w, "break_glass");
    w.Bool(protection->break_glass);
    w.EndObject();
  }
  WriteTrimmedStringIfNotEmpty(w, "console_user", console_user);
  WriteTrimmedStringIfNotEmpty(w, "console_user_upn", console_user_upn);
  WriteTrimmedStringIfNotEmpty(w, "serial_number", serial_number);
  WriteTrimmedStringIfNotEmpty(w, "model", model);
  if (boot_time != 0) {
    Key(w, "boot_time");
    w.Int64(boot_time);
  }
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

bool SyncPolicyResponse::ParseFromJSON(const char* json) {
  *this = SyncPolicyResponse();
  if (json == nullptr || json[0] == '\0') return false;
  rapidjson::Document doc;
  if (!ParseJsonStrict(doc, json) || !doc.IsObject()) return false;

  ReadInt32(doc, "status", status);

  // has_policy is set even for an empty policy object. An ACL member that is not an object stays
  // as empty text.
  if (const rapidjson::Value* policy = Member(doc, "policy"); policy && policy->IsObject()) {
    has_policy = true;
    ReadInt32(*policy, "version", policy_version);
    ReadObjectText(*policy, "process_acl", process_acl);
    ReadObjectText(*policy, "file_acl", file_acl);
    ReadObjectText(*policy, "agent_settings", agent_settings);
    ReadObjectText(*policy, "network_acl", network_acl);
  }

  if (const rapidjson::Value* ov = Member(doc, "override"); ov && ov->IsObject()) {
    has_override = true;
    ReadInt32(*ov, "version", override_version);
    ReadObjectText(*ov, "policy_json", override_json);
  }

  if (const rapidjson::Value* up = Member(doc, "agent_update"); up && up->IsObject()) {
    has_agent_update = true;
    ReadString(*up, "target_version", target_version);
    ReadString(*up, "download_url", download_url);
    ReadString(*up, "sha256", sha256);
    ReadSize(*up, "size_bytes", size_bytes);
    ReadInt32(*up, "jitter_seconds", jitter_seconds);
    ReadInt32(*up, "target_artifact_id", target_artifact_id);
    ReadString(*up, "sig_url", sig_url);
    ReadInt32(*up, "previous_artifact_id", previous_artifact_id);
    ReadString(*up, "previous_version", previous_version);
    ReadString(*up, "previous_url", previous_url);
    ReadString(*up, "previous_sig_url", previous_sig_url);
    ReadString(*up, "previous_sha256", previous_sha256);
    ReadSize(*up, "previous_size_bytes", previous_size_bytes);
  }

  if (const rapidjson::Value* pull = Member(doc, "raw_pull"); pull && pull->IsObject()) {
    ReadString(*pull, "request_uid", raw_pull_request_uid);
    ReadString(*pull, "from", raw_pull_from);
    ReadString(*pull, "to", raw_pull_to);
    // Fields from a partial request stay filled, but the flag is set only when all three are
    // non-empty.
    has_raw_pull =
        !raw_pull_request_uid.empty() && !raw_pull_from.empty() && !raw_pull_to.empty();
  }

  // The has_ flag tells an absent value apart from false.
  if (const rapidjson::Value* v = Member(doc, "last_update_result_stored"); v && v->IsBool()) {
    has_last_update_result_stored = true;
    last_update_result_stored = v->GetBool();
  }
  if (const rapidjson::Value* v = Member(doc, "raw_pull_result_stored"); v && v->IsBool()) {
    has_raw_pull_result_stored = true;
    raw_pull_result_stored = v->GetBool();
  }

  if (const rapidjson::Value* lp = Member(doc, "long_poll"); lp && lp->IsObject()) {
    const rapidjson::Value* wait = Member(*lp, "max_wait");
    // A max_wait that is missing, not an integer, or not positive turns long polling off.
    if (wait != nullptr && wait->IsInt() && wait->GetInt() > 0) {
      has_long_poll = true;
      long_poll_max_wait = wait->GetInt();
    }
  }
  // Any JSON object succeeds, even one with no known members.
  return true;
}

int32_t ParseHeartbeatIntervalSeconds(const char* agent_settings_json) {
  if (agent_settings_json == nullptr || agent_settings_json[0] == '\0') return 0;
  rapidjson::Document doc;
  if (!ParseJsonStrict(doc, agent_settings_json) || !doc.IsObject()) return 0;
  const rapidjson::Value* v = Member(doc, "heartbeat_interval");
  if (v == nullptr || !v->IsInt()) return 0;
  // A negative interval reads as 0.
  return v->GetInt() < 0 ? 0 : v->GetInt();
}

}  // namespace keelstone
