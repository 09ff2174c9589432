// Control verbs that open, close and report break-glass, and the audit events of the window.
#include <ctime>
#include <string>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/utf8_text.h"
#include "linux/daemon/daemon_log.h"
#include "linux/daemon/daemon_verb_json.h"
#include "linux/daemon/sentrion_daemon.h"

using keelstone::BreakGlassSnapshot;
using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

namespace {

// Only the CLI verb uses this fixed window, because it takes no TTL from the caller;
// set_break_glass gets its TTL from the request instead, bounded by kTtlMin and kTtlMax.
constexpr int64_t kCliWindowSeconds = 28800;  // 8 hours
// Compared with GetStringLength, which counts UTF-8 code units, so the bound is in bytes; the
// E_JUSTIFICATION_TOO_LONG reply text repeats the number.
constexpr size_t kJustificationLimit = 1024;
// Inclusive bounds of ttl_seconds, one minute up to one day; the E_TTL_OUT_OF_RANGE reply text
// repeats both numbers.
constexpr int kTtlMin = 60;
constexpr int kTtlMax = 86400;

// Returned by all three window-changing verbs when there is no backend or its enforcement state is
// anything but 0.
constexpr char kNotEnforcing[] = "{\"ok\":false,\"error\":\"enforcement not active - cannot engage break-glass\"}";

}  // namespace

// Timestamps are written as raw Unix seconds. StatusReply embeds the result unparsed, so it must
// stay a single complete JSON object.
std::string SentrionDaemon::SerializeBreakGlassSnapshot(const BreakGlassSnapshot& snapshot) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("enabled");
  writer.Bool(snapshot.enabled);
  writer.Key("enabled_at_unix");
  writer.Int64(snapshot.enabled_at);
  writer.Key("expires_at_unix");
  writer.Int64(snapshot.expires_at);
  writer.Key("justification");
  // A window opened before such texts were refused may still carry one that is not UTF-8.
  const std::string justification = keelstone::ToWellFormedUtf8(snapshot.justification);
  // Passing the length keeps any embedded NUL bytes instead of stopping at the first.
  writer.String(justification.data(), static_cast<rapidjson::SizeType>(justification.size()));
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

namespace {

// admin_enabled reports the server policy flag separately from whether a window is open, so a
// client can see that a window is closed and also that it could not be reopened.
std::string StatusReply(const BreakGlassSnapshot& snapshot, bool admin_enabled) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  writer.Key("ok");
  writer.Bool(true);
  writer.Key("status");
  const std::string status = SentrionDaemon::SerializeBreakGlassSnapshot(snapshot);
  // RawValue copies the text in without parsing it again.
  writer.RawValue(status.data(), status.size(), rapidjson::kObjectType);
  writer.Key("admin_enabled");
  writer.Bool(admin_enabled);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

// The details go into target_path as a JSON object, and both event_type and source carry the name.
// The record is queued on event_writer_ when there is one; otherwise it is inserted directly and
// broadcast only when a new row was created.
void SentrionDaemon::EmitBreakGlassAuditEvent(const std::string& name, const BreakGlassSnapshot& snapshot) {
  rapidjson::StringBuffer details;
  {
    JsonWriter writer(details);
    writer.StartObject();
    writer.Key("enabled_at_unix");
    writer.Int64(snapshot.enabled_at);
    writer.Key("expires_at_unix");
    writer.Int64(snapshot.expires_at);
    writer.Key("ttl_seconds");
    // For example, enabled_at 1000 and expires_at 4600 give 3600. A TTL that passed the [60,
    // 86400] check always fits in int32.
    writer.Int(static_cast<int32_t>(snapshot.expires_at - snapshot.enabled_at));
    writer.Key("justification");
    writer.String(snapshot.justification.data(), static_cast<rapidjson::SizeType>(snapshot.justification.size()));
    writer.EndObject();
  }
  keelstone::EventRecord record;
  record.event_type = name;
  record.source = name;
  // The window's start time is used rather than the emit time, so an expiry event emitted hours
  // later still carries the moment the window opened. An enabled_at of 0 falls back to the current
  // time.
  record.timestamp = snapshot.enabled_at > 0 ? keelstone::daemon_json::UtcAt(snapshot.enabled_at)
                                             : keelstone::daemon_json::UtcNow();
  record.parent_path = "keelstone-daemon";
  record.target_path.assign(details.GetString(), details.GetSize());
  record.action = "log";
  record.rule_id = 0;
  record.working_mode = 0;
  // Only an upload state of 2 is carried over; any other value is stored as 0.
  record.uploaded = UploadStateForSource(record.source) == 2 ? 2 : 0;
  if (event_writer_) {
    event_writer_->Enqueue(record);
  } else {
    bool inserted = false;
    int64_t id = 0;
    // A failed insert (non-zero return) and a duplicate (inserted false) are both dropped
    // silently: nothing is broadcast and nothing is returned to the caller.
    if (store_.InsertEvent(record, &inserted, &id) == 0 && inserted && id > 0) {
      record.id = id;
      ctl_server_.BroadcastEvent(record);
    }
  }
  log_printf("[break_glass] audit event %s emitted: enabled_at=%lld expires_at=%lld justification.len=%zu\n",
             name.c_str(), static_cast<long long>(snapshot.enabled_at), static_cast<long long>(snapshot.expires_at),
             snapshot.justification.size());
}

// Receives the snapshot of the window that has just lapsed, so the audit event describes that
// window.
void SentrionDaemon::OnBreakGlassExpired(const BreakGlassSnapshot& snapshot) {
  EmitBreakGlassAuditEvent("break_glass_expired", snapshot);
  // The configured working mode applies again at once.
  if (backend_) SyncBackendSettings();
}

// The CLI path is refused on Solo and checks the server policy flag under settings_mutex_. It then
// opens a window with an empty justification for kCliWindowSeconds.
std::string SentrionDaemon::ActivateBreakGlass() {
  if (!backend_ || backend_->GetEnforcementState().state != 0) return kNotEnforcing;
  if (config_.edition == keelstone::Edition::Solo) {
    return "{\"ok\":false,\"code\":\"E_AUTH_REQUIRED\",\"error\":\"break_glass on Solo requires set_break_glass with "
           "auth_ref (use the menu app)\"}";
  }
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    if (!settings_.break_glass_enabled) {
      log_printf("Break-glass denied: disabled by server policy\n");
      return "{\"ok\":false,\"error\":\"break-glass disabled by server policy\"}";
    }
  }
  const BreakGlassSnapshot snapshot = break_glass_.Activate(std::string(), kCliWindowSeconds);
  log_printf("Break-glass activated via CLI\n");
  // The resync comes after Activate, so the backend reads the window as already open.
  if (backend_) SyncBackendSettings();

  // This record has no source. It is inserted straight into the store, without event_writer_ and
  // without a broadcast, and the insert result is ignored.
  keelstone::EventRecord record;
  record.event_type = "break_glass";
  record.action = "activated";
  record.timestamp = keelstone::daemon_json::UtcNow();
  record.working_mode = 0;
  record.uploaded = 0;
  (void)store_.InsertEvent(record);

  return "{\"ok\":true,\"enabled\":true,\"expires_at_unix\":" + std::to_string(snapshot.expires_at) +
         ",\"message\":\"Break-glass enabled\"}";
}

// Unlike the activate path, closing does not consult the server policy flag, so a window can still
// be closed after policy turns break-glass off. No audit event is emitted here.
std::string SentrionDaemon::DisableBreakGlass() {
  if (!backend_ || backend_->GetEnforcementState().state != 0) return kNotEnforcing;
  if (config_.edition == keelstone::Edition::Solo) {
    return "{\"ok\":false,\"code\":\"E_AUTH_REQUIRED\",\"error\":\"disable_break_glass on Solo requires "
           "set_break_glass with auth_ref (use the menu app)\"}";
  }
  break_glass_.Disable();
  log_printf("Break-glass disabled via CLI\n");
  if (backend_) SyncBackendSettings();
  return "{\"ok\":true,\"enabled\":false,\"message\":\"Break-glass disabled\"}";
}

// Enforcement is checked before the request is parsed, and write authorisation before any field is
// read.
std::string SentrionDaemon::OnSetBreakGlass(const std::string& raw, const CtlContext& caller) {
  if (!backend_ || backend_->GetEnforcementState().state != 0) return kNotEnforcing;
  rapidjson::Document request;
  if (!keelstone::daemon_json::ParseRequestObject(raw, request)) {
    return "{\"ok\":false,\"code\":\"E_BAD_REQUEST\",\"error\":\"invalid JSON\"}";
  }
  std::string refusal;
  if (!RequireWriteAuth(request, caller, refusal)) return refusal;

  const auto enable = request.FindMember("enable");
  // Only a JSON true opens a window. A missing, non-bool or false "enable", such as {"enable":1}
  // or {"enable":"true"}, takes the closing path below.
  const bool open = enable != request.MemberEnd() && enable->value.IsBool() && enable->value.GetBool();
  if (open) {
    {
      std::lock_guard<std::mutex> lock(settings_mutex_);
      if (!settings_.break_glass_enabled) {
        return "{\"ok\":false,\"code\":\"E_BREAK_GLASS_DISABLED\",\"error\":\"Break-glass is disabled for this device "
               "by admin policy\"}";
      }
    }
    // The checks run in this order: policy flag, presence, length, UTF-8, TTL. Each failure
    // returns its own error code before anything is changed.
    const auto justification = request.FindMember("justification");
    if (justification == request.MemberEnd() || !justification->value.IsString() ||
        justification->value.GetStringLength() == 0) {
      return "{\"ok\":false,\"code\":\"E_JUSTIFICATION_REQUIRED\",\"error\":\"justification must be non-empty\"}";
    }
    if (justification->value.GetStringLength() > kJustificationLimit) {
      return "{\"ok\":false,\"code\":\"E_JUSTIFICATION_TOO_LONG\",\"error\":\"justification must be <= 1024 bytes\"}";
    }
    // It is stored and shown again after restarts: a text that is not UTF-8 would make every
    // later status reply unreadable to a strict JSON client.
    if (!keelstone::IsWellFormedUtf8(
            std::string_view(justification->value.GetString(), justification->value.GetStringLength()))) {
      return "{\"ok\":false,\"code\":\"E_BAD_REQUEST\",\"error\":\"justification is not valid UTF-8\"}";
    }
    const auto ttl = request.FindMember("ttl_seconds");
    // IsInt refuses strings and fractions. For example, 59 is refused while 60 and 86400 are
    // accepted.
    if (ttl == request.MemberEnd() || !ttl->value.IsInt() || ttl->value.GetInt() < kTtlMin ||
        ttl->value.GetInt() > kTtlMax) {
      return "{\"ok\":false,\"code\":\"E_TTL_OUT_OF_RANGE\",\"error\":\"ttl_seconds must be int [60, 86400]\"}";
    }
    const BreakGlassSnapshot snapshot = break_glass_.Activate(
        std::string(justification->value.GetString(), justification->value.GetStringLength()), ttl->value.GetInt());
    // The audit event is emitted before the backend resync, with the snapshot that Activate
    // returned.
    EmitBreakGlassAuditEvent("break_glass_activated", snapshot);
    if (backend_) SyncBackendSettings();
    return StatusReply(snapshot, true);
  }

  // Closing does not depend on the policy flag; the flag is read only so the reply can report it.
  bool admin_enabled = true;
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    admin_enabled = settings_.break_glass_enabled;
  }
  // The state is taken before Disable so that the audit event describes the window that was open.
  // Closing a window that is already closed emits no event, yet still resyncs and replies.
  const BreakGlassSnapshot before = break_glass_.Snapshot();
  const BreakGlassSnapshot cleared = break_glass_.Disable();
  if (before.enabled) EmitBreakGlassAuditEvent("break_glass_disabled", before);
  if (backend_) SyncBackendSettings();
  return StatusReply(cleared, admin_enabled);
}

// Only reads state: it needs no enforcement check and no authorisation.
std::string SentrionDaemon::OnGetBreakGlassStatus() {
  const BreakGlassSnapshot snapshot = break_glass_.Snapshot();
  bool admin_enabled = true;
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    admin_enabled = settings_.break_glass_enabled;
  }
  return StatusReply(snapshot, admin_enabled);
}
