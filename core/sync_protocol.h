#pragma once

// The records of one sync with the management server: the request body the agent posts to
// "/api/agent/sync-policy" and the reply it reads back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace keelstone {

// State of one enforcement plane as the Windows service reports it.
struct ProtectionPlaneState {
  int32_t state = 0;  // 0 on, 1 off, 2 not available, 3 not used
  std::string reason;
};

struct ProtectionReport {
  ProtectionPlaneState exec;
  ProtectionPlaneState file;
  ProtectionPlaneState network;
  bool learning = false;
  bool break_glass = false;
};

struct SyncPolicyRequest {
  SyncPolicyRequest();

  // The request body. Sets the two *_sent flags to tell whether the embedded texts went in.
  std::string ToJSON() const;

  std::string device_uid;
  int32_t policy_version = 0;
  int32_t override_version = 0;
  std::string hostname;
  std::string os;
  std::string os_version;
  std::string arch;
  std::string ip;
  std::string agent_version;
  std::string last_update_result;
  mutable bool last_update_result_sent = false;
  std::string raw_pull_result;
  mutable bool raw_pull_result_sent = false;
  std::string bpf_health;
  // Filled by the Windows service only; at their defaults they add nothing to the body.
  std::string instance_id;
  std::optional<ProtectionReport> protection;
  std::string console_user;
  std::string console_user_upn;
  std::string serial_number;
  std::string model;
  int64_t boot_time = 0;
  // End of the Windows-only fields.
  int32_t self_update_version = 0;
  std::string install_method;
  std::string verifier;
  int32_t keyring_gen = 0;
  std::string rollback_protocol;
  int32_t installed_artifact_id = 0;
  int32_t pending_event_count = -1;
  int32_t pending_rollup_count = -1;
  int32_t wait_seconds = 0;
  std::vector<std::string> policy_capabilities;
};

struct SyncPolicyResponse {
  SyncPolicyResponse() = default;

  // Reads a reply body (NUL-terminated, may be null). False when it is missing, empty, not JSON
  // or not an object; the record then holds only defaults.
  bool ParseFromJSON(const char* json);

  int32_t status = 0;
  bool has_policy = false;
  std::string process_acl;
  std::string file_acl;
  std::string agent_settings;
  std::string network_acl;
  int32_t policy_version = 0;
  bool has_override = false;
  std::string override_json;
  int32_t override_version = 0;
  bool has_agent_update = false;
  std::string target_version;
  std::string download_url;
  std::string sha256;
  int64_t size_bytes = 0;
  int32_t jitter_seconds = 0;
  int32_t target_artifact_id = 0;
  std::string sig_url;
  int32_t previous_artifact_id = 0;
  std::string previous_version;
  std::string previous_url;
  std::string previous_sig_url;
  std::string previous_sha256;
  int64_t previous_size_bytes = 0;
  bool has_last_update_result_stored = false;
  bool last_update_result_stored = false;
  bool has_raw_pull = false;
  std::string raw_pull_request_uid;
  std::string raw_pull_from;
  std::string raw_pull_to;
  bool has_raw_pull_result_stored = false;
  bool raw_pull_result_stored = false;
  bool has_long_poll = false;
  int32_t long_poll_max_wait = 0;
};

// The "heartbeat_interval" of an agent_settings text in seconds; 0 when the text gives none.
int32_t ParseHeartbeatIntervalSeconds(const char* agent_settings_json);

// Writes `key` with the text stripped of blanks at both ends, or nothing when nothing remains.
void WriteTrimmedStringIfNotEmpty(rapidjson::Writer<rapidjson::StringBuffer>& writer,
                                  const char* key, const std::string& text);

}  // namespace keelstone
