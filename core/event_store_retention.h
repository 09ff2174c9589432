#pragma once

#include <cstdint>

namespace keelstone {

// The organisation's override of how long and how many events the agent keeps; 0 = no override.
struct EventStoreRetentionOverride {
  int32_t event_retention_days = 0;  // 1..365
  int64_t event_store_max_rows = 0;  // 10000..500000
};

// Reads "event_retention_days" and "event_store_max_rows" from the agent-settings JSON text. True
// when the text is one JSON object (each field then takes its value, or 0 when missing, of the
// wrong type or out of range); false otherwise, leaving `out` unchanged.
bool ParseEventStoreRetentionOverride(const char* agent_settings, EventStoreRetentionOverride& out);

}  // namespace keelstone
