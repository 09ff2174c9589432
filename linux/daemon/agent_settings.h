#pragma once

#include <cstdint>
#include <string>

// The organisation's agent_settings document as the daemon uses it. No lock of its own: the
// daemon reads and writes its copy under its settings mutex.
struct AgentSettings {
  int32_t working_mode = 0;  // 1 enforcing, 0 learning
  bool working_mode_set = false;
  bool break_glass_enabled = true;
  int32_t heartbeat_interval = 60;
  int32_t event_batch_size = 100;
  char log_level[16] = "info";
  bool local_policy_audit_upload = false;
  bool event_rollup_enabled = false;
  int32_t event_rollup_min_count = 10;
  int32_t event_retention_days = 0;  // 0: no override
  int64_t event_store_max_rows = 0;  // 0: no override
  std::string raw_json;              // the baseline document as last loaded

  // Loads a baseline document over the current values. A value of the wrong type or outside its
  // range keeps the current one. False, with nothing changed, for an empty text, a parse error
  // or a root that is not an object.
  bool LoadFromJSON(const std::string& text);
  // As LoadFromJSON, but keeps raw_json and both retention overrides as they were.
  bool LoadOverrideFromJSON(const std::string& text);
};
