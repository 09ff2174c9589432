#pragma once

#include <cstdint>
#include <string>

namespace keelstone {

// One recorded action (a denial, a logged or allowed access, a break-glass change, an audit
// note). Plain data with value semantics: producers fill it, the event writer queues copies, the
// store keeps it as one row of the `event` table whose columns bear the field names.
struct EventRecord {
  int64_t id = 0;  // row id once stored or read back; 0 before
  std::string event_type;
  std::string timestamp;  // "YYYY-MM-DDTHH:MM:SSZ"
  int32_t pid = 0;
  int32_t ppid = 0;
  int32_t uid = 0;
  std::string parent_path;
  std::string target_path;
  std::string target_sha256;
  std::string access_mode;
  int32_t rule_id = 0;
  std::string action;
  int32_t working_mode = 0;
  std::string source;
  std::string secondary_path;
  int32_t uploaded = 0;  // upload state; producers set 2 for rows that must stay local
  std::string argv_chain;  // command lines joined by 0x01
  std::string matched_rule_id;
  std::string ancestor_chain;
  std::string owner_sid;
  std::string remote_host;
  std::string event_uid;  // filled with a fresh UUID by the store when empty
  std::string rollup_uid;
  std::string sysext_event_uuid;  // producer-side id; stored once
  std::string attribution_source;
  std::string flow_identifier;
  int64_t repeat_count = 1;
  std::string last_seen;
  uint64_t coalesce_id = 0;  // Windows coalescing group; never stored or uploaded

  EventRecord() = default;
  EventRecord(const EventRecord&) = default;
  EventRecord& operator=(const EventRecord&) = default;
  // Moves leave the source's strings empty and its numbers as they were.
  EventRecord(EventRecord&& other) noexcept;
  EventRecord& operator=(EventRecord&& other) noexcept;
};

// Longest stored form of the six long text fields, marker included.
inline constexpr size_t kEventFieldLimit = 4096;
inline constexpr char kTruncationMarker[] = "[TRUNCATED]";

// Shortens parent_path, target_path, secondary_path, argv_chain, ancestor_chain and remote_host
// to at most kEventFieldLimit bytes, cutting at a character boundary (at most three bytes back)
// and appending the truncation marker. The store applies it to its own copy only.
void TruncateEventFields(EventRecord& record);

// True when the source names the user's local policy ("local_" prefix, case-sensitive).
bool IsLocalSource(const std::string& source);

}  // namespace keelstone
