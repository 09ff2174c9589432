#pragma once

// Rollups: many alike event rows of one minute reported to the management server as one count.
// This unit holds the row record read back for upload and the report-rollups body.

#include <cstddef>
#include <cstdint>
#include <string>

namespace keelstone {

// One row of the rollup table as read back for upload.
struct RollupRecord {
  int64_t id = 0;
  std::string rollup_uid;
  std::string window_start;  // "YYYY-MM-DDTHH:MM:SSZ"
  std::string window_end;    // start of the next minute
  std::string event_type;
  std::string action;
  std::string source;
  std::string matched_rule_id;
  std::string path_bucket;  // "~overflow" for a folded bucket
  int64_t count = 0;
  std::string first_seen;
  std::string last_seen;
  std::string exemplar_event_uids = "[]";  // JSON array text of event_uid values
  int64_t dropped_raw_count = 0;
  int32_t uploaded = 0;  // 0 pending, 1 uploaded, 4 rejected for good
};

// The report-rollups body {"device_uid":...,"rollups":[...]} over the longest prefix of
// `rollups` that fits `max_bytes`; the first rollup always goes in. `written` (may be null)
// receives how many rollups the body holds.
std::string SerializeRollupBatchLimited(const char* device_uid, const RollupRecord* rollups,
                                        int32_t count, size_t max_bytes, int32_t* written);

}  // namespace keelstone
