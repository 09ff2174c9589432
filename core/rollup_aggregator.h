#pragma once

// Rollups: many alike event rows of one minute reported to the management server as one count.
// This unit holds the row record read back for upload, the report-rollups body, and the
// aggregation that turns the pending routine rows of each closed minute into rollup plans.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/event_record.h"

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

// One planned rollup: the fields of its future row, then the event rows it covers. The exemplars
// (the three lowest ids) still go to the server raw, tagged with the rollup; the dropped rows are
// marked covered and never leave the device unless the server asks for them.
struct RollupPlan {
  int64_t id = 0;  // assigned by the store
  std::string rollup_uid;
  std::string window_start;
  std::string window_end;
  std::string event_type;
  std::string action;
  std::string source;
  std::string matched_rule_id;
  std::string path_bucket;
  int64_t count = 0;
  std::string first_seen;
  std::string last_seen;
  std::string exemplar_event_uids = "[]";
  int64_t dropped_raw_count = 0;
  int32_t uploaded = 0;
  std::vector<int64_t> exemplar_event_ids;  // ascending
  std::vector<int64_t> dropped_event_ids;   // ascending
};

// Groups the rows of every minute that ended at least 5 s before `now` by event type, action,
// attribution source, matched rule and directory bucket, and plans a rollup for each group of at
// least `min_count` rows. A minute keeps at most 512 separate buckets; the rest fold into one
// "~overflow" bucket per (event type, action, source, rule). Plans come ordered by minute, then by
// the smallest row id of their bucket. Reads no clock and no store.
std::vector<RollupPlan> ComputeRollupPlans(const std::vector<EventRecord>& events, int64_t now, int32_t min_count,
                                           bool fold_case);

// The directory bucket of a path: its first four directories ("/home/dev/proj/src" for
// "/home/dev/proj/src/app/main.c"), at most 1024 bytes, lower-cased with `fold_case`.
std::string ComputePathBucket(const std::string& path, bool fold_case);

// Parses "YYYY-MM-DDTHH:MM:SSZ" (a leap second 60 is accepted) into seconds since 1970-01-01 UTC.
// False, with `out` untouched, for anything else.
bool ParseIso8601Utc(const char* text, int64_t* out);

}  // namespace keelstone
