/*
 * Reads the agent_settings JSON into a copy of the current settings, taking each known key only
 * when its type and range are valid. The copy then replaces the whole object, so a rejected
 * document changes nothing. LoadOverrideFromJSON runs the same load and then puts back the raw
 * text and the retention overrides.
 */
#include "linux/daemon/agent_settings.h"

#include <cstring>

#include <rapidjson/document.h>

#include "core/event_store_retention.h"
#include "linux/daemon/daemon_log.h"

namespace {

// Accepts only a JSON integer within [low, high], inclusive. For example, heartbeat_interval 5 is
// below 10 and is skipped, so the current value stays.
bool ReadInt32(const rapidjson::Value& root, const char* key, int64_t low, int64_t high, int32_t& out) {
  const auto it = root.FindMember(key);
  if (it == root.MemberEnd() || !it->value.IsInt()) return false;
  const int64_t v = it->value.GetInt();
  if (v < low || v > high) return false;
  out = static_cast<int32_t>(v);
  return true;
}

void ReadBool(const rapidjson::Value& root, const char* key, bool& out) {
  const auto it = root.FindMember(key);
  if (it != root.MemberEnd() && it->value.IsBool()) out = it->value.GetBool();
}

}  // namespace

bool AgentSettings::LoadFromJSON(const std::string& text) {
  if (text.empty()) return false;
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) return false;

  AgentSettings next = *this;
  // Because `next` starts as a copy, working_mode_set stays true once any load has set it.
  if (ReadInt32(doc, "working_mode", 0, 1, next.working_mode)) next.working_mode_set = true;
  ReadBool(doc, "break_glass_enabled", next.break_glass_enabled);
  ReadInt32(doc, "heartbeat_interval", 10, 86400, next.heartbeat_interval);
  ReadInt32(doc, "event_batch_size", 1, 2000, next.event_batch_size);
  if (const auto it = doc.FindMember("log_level"); it != doc.MemberEnd() && it->value.IsString()) {
    const std::string level(it->value.GetString(), it->value.GetStringLength());
    if (level == "debug" || level == "info" || level == "warn" || level == "error") {
      // The whole buffer is cleared first, so "info" written over "debug" does not leave "infog".
      // The longest level, "debug", fits in 16 bytes with room for the NUL.
      std::memset(next.log_level, 0, sizeof next.log_level);
      std::memcpy(next.log_level, level.data(), level.size());
    }
  }
  ReadBool(doc, "local_policy_audit_upload", next.local_policy_audit_upload);
  ReadBool(doc, "event_rollup_enabled", next.event_rollup_enabled);
  ReadInt32(doc, "event_rollup_min_count", 2, 10000, next.event_rollup_min_count);
  keelstone::EventStoreRetentionOverride retention;
  // Unlike the other keys, retention falls back to 0 (no override) when the parser finds none, so
  // a document without it clears an earlier value.
  if (keelstone::ParseEventStoreRetentionOverride(text.c_str(), retention)) {
    next.event_retention_days = retention.event_retention_days;
    next.event_store_max_rows = retention.event_store_max_rows;
  } else {
    next.event_retention_days = 0;
    next.event_store_max_rows = 0;
  }
  if (doc.HasMember("applist_evaluator_enabled")) {
    log_printf("agent_settings: ignoring legacy field 'applist_evaluator_enabled' (always true post-cleanup)\n");
  }
  if (doc.HasMember("local_policy_mode")) {
    log_printf("agent_settings: ignoring legacy field 'local_policy_mode' (slot-based authority post-cleanup)\n");
  }
  next.raw_json = text;
  *this = next;
  return true;
}

// The three values are saved before the load and restored only when it succeeds; on failure
// LoadFromJSON has already left everything unchanged.
bool AgentSettings::LoadOverrideFromJSON(const std::string& text) {
  const std::string raw = raw_json;
  const int32_t days = event_retention_days;
  const int64_t rows = event_store_max_rows;
  if (!LoadFromJSON(text)) return false;
  raw_json = raw;
  event_retention_days = days;
  event_store_max_rows = rows;
  return true;
}
