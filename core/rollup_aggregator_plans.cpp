// The rollup aggregation: pure computation over rows the caller owns.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <tuple>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/platform_posix.h"
#include "core/rollup_aggregator.h"

namespace keelstone {

namespace {

constexpr int64_t kWindowSeconds = 60;
constexpr int64_t kSettleSeconds = 5;
// Limit on distinct directory buckets per minute; further buckets are folded by CapMinute.
constexpr size_t kBucketCapPerMinute = 512;
// The rows with the three lowest ids of a plan are its exemplars.
constexpr size_t kExemplars = 3;
constexpr size_t kEventTypeCut = 64;
constexpr size_t kActionCut = 16;
constexpr size_t kRuleCut = 4096;
constexpr size_t kPathComponentsKept = 4;
constexpr size_t kPathBucketCut = 1024;
constexpr char kOverflowBucket[] = "~overflow";

// Key strings are cut before they enter the map, so an oversized field costs nothing per row.
std::string Truncated(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// The window comes first in the ordering, so iterating the map visits minutes in ascending order.
// The grouping loop in ComputeRollupPlans relies on this.
struct BucketKey {
  int64_t window_start_secs = 0;
  std::string event_type;
  std::string action;
  std::string source;
  std::string matched_rule_id;
  std::string path_bucket;

  bool operator<(const BucketKey& other) const {
    return std::tie(window_start_secs, event_type, action, source, matched_rule_id, path_bucket) <
           std::tie(other.window_start_secs, other.event_type, other.action, other.source, other.matched_rule_id,
                    other.path_bucket);
  }
};

struct BucketAcc {
  std::vector<const EventRecord*> bucket_events;  // point into the caller's rows
  // Starts at the largest value, so the first row added sets it.
  int64_t min_event_id = std::numeric_limits<int64_t>::max();
};

using BucketMap = std::map<BucketKey, BucketAcc>;
using Candidate = std::pair<BucketKey, BucketAcc>;

// Rounds down to the minute, for example 125 gives 120.
int64_t WindowStart(int64_t seconds) { return seconds / kWindowSeconds * kWindowSeconds; }

std::string TimeText(int64_t seconds) {
  char buffer[32];
  // If formatting fails, the window text is empty.
  if (!FormatTimeUTC(seconds, buffer, sizeof(buffer))) return std::string();
  return buffer;
}

std::string ExemplarUidArray(const std::vector<const EventRecord*>& exemplars) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartArray();
  for (const EventRecord* row : exemplars) {
    // Rows without an event_uid are left out. The array can then hold fewer uids than
    // exemplar_event_ids holds ids.
    if (row->event_uid.empty()) continue;
    writer.String(row->event_uid.c_str(), static_cast<rapidjson::SizeType>(std::strlen(row->event_uid.c_str())));
  }
  writer.EndArray();
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Splits one minute's buckets into the first 512 by first-stored row and an overflow bucket per
// (event type, action, source, rule) for the rest, so a burst across many folders still yields a
// bounded number of rollups.
void CapMinute(std::vector<const BucketMap::value_type*>& minute, std::vector<Candidate>& candidates) {
  std::sort(minute.begin(), minute.end(), [](const BucketMap::value_type* a, const BucketMap::value_type* b) {
    return a->second.min_event_id < b->second.min_event_id;
  });
  // Folded buckets are keyed with path_bucket set to the overflow name. All buckets past the 512th
  // that share event type, action, source and rule merge into one entry. For example, 600 buckets
  // of one rule give 512 candidates plus one overflow candidate.
  BucketMap overflow;
  for (size_t i = 0; i < minute.size(); ++i) {
    if (i < kBucketCapPerMinute) {
      candidates.emplace_back(minute[i]->first, minute[i]->second);
      continue;
    }
    BucketKey key = minute[i]->first;
    key.path_bucket = kOverflowBucket;
    BucketAcc& acc = overflow[key];
    const BucketAcc& folded = minute[i]->second;
    acc.bucket_events.insert(acc.bucket_events.end(), folded.bucket_events.begin(), folded.bucket_events.end());
    acc.min_event_id = std::min(acc.min_event_id, folded.min_event_id);
  }
  for (auto& entry : overflow) candidates.emplace_back(entry.first, std::move(entry.second));
  // Cleared so the caller can refill the vector with the next minute.
  minute.clear();
}

}  // namespace

bool ParseIso8601Utc(const char* text, int64_t* out) {
  // The length check guarantees the exact 20-character layout before sscanf reads it. The trailing
  // %c must be 'Z'.
  if (text == nullptr || out == nullptr || std::strlen(text) != 20) return false;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char zone = 0;
  if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d%c", &year, &month, &day, &hour, &minute, &second, &zone) != 7 ||
      zone != 'Z') {
    return false;
  }
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int month_days = kMonthDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > month_days) return false;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return false;

  // This counts days from a year that starts in March, so a leap day falls at the end. For
  // "1970-01-01T00:00:00Z": y 1969, era 4, yoe 369, doy 306, doe 135080. That gives days = 584388
  // + 135080 − 719468 = 0.
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - 400 * era;
  const int64_t doy = (153 * (month <= 2 ? month + 9 : month - 3) + 2) / 5 + day - 1;
  const int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  const int64_t days = 146097 * era + doe - 719468;
  *out = days * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

std::string ComputePathBucket(const std::string& path, bool fold_case) {
  const size_t last_slash = path.rfind('/');
  // A path with no slash has no directory, so its bucket is empty.
  if (path.empty() || last_slash == std::string::npos) return std::string();
  const std::string directory = path.substr(0, last_slash);
  std::vector<std::string> kept;
  size_t start = 0;
  // Empty components are skipped, so "//a///b/f" gives "/a/b". The loop stops after four
  // components, so "/a/b/c/d/e/f.txt" gives "/a/b/c/d".
  while (start <= directory.size() && kept.size() < kPathComponentsKept) {
    size_t slash = directory.find('/', start);
    if (slash == std::string::npos) slash = directory.size();
    if (slash > start) kept.push_back(directory.substr(start, slash - start));
    start = slash + 1;
  }
  std::string bucket = path[0] == '/' ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) bucket.push_back('/');
    bucket += kept[i];
  }
  if (bucket.empty()) return bucket;
  bucket = Truncated(bucket, kPathBucketCut);
  // Only ASCII capitals are folded.
  if (fold_case) {
    for (char& c : bucket) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return bucket;
}

std::vector<RollupPlan> ComputeRollupPlans(const std::vector<EventRecord>& events, int64_t now, int32_t min_count,
                                           bool fold_case) {
  BucketMap buckets;
  for (const EventRecord& row : events) {
    int64_t seconds = 0;
    // A row whose timestamp does not parse is skipped and never planned.
    if (!ParseIso8601Utc(row.timestamp.c_str(), &seconds)) continue;
    const int64_t window = WindowStart(seconds);
    // Only minutes that ended a little while ago: rows still being written for the current
    // minute would otherwise split one burst into two rollups.
    if (!(window + kWindowSeconds - 1 < now - kSettleSeconds)) continue;
    BucketKey key;
    key.window_start_secs = window;
    key.event_type = Truncated(row.event_type, kEventTypeCut);
    key.action = Truncated(row.action, kActionCut);
    // Unlike the other key fields, source is not shortened.
    key.source = row.source;
    key.matched_rule_id = Truncated(row.matched_rule_id, kRuleCut);
    key.path_bucket = ComputePathBucket(row.target_path, fold_case);
    BucketAcc& acc = buckets[key];
    acc.bucket_events.push_back(&row);
    acc.min_event_id = std::min(acc.min_event_id, row.id);
  }

  std::vector<Candidate> candidates;
  std::vector<const BucketMap::value_type*> minute;
  // The map's order groups the buckets by minute.
  for (const auto& entry : buckets) {
    // When the minute changes, the previous minute's buckets are capped and moved to candidates.
    if (!minute.empty() && minute.back()->first.window_start_secs != entry.first.window_start_secs) {
      CapMinute(minute, candidates);
    }
    minute.push_back(&entry);
  }
  // Flushes the last minute, which the loop never closes.
  if (!minute.empty()) CapMinute(minute, candidates);

  // Candidates already arrive minute by minute. Within a minute, this puts overflow candidates
  // among the kept buckets by their smallest row id.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.first.window_start_secs != b.first.window_start_secs) {
      return a.first.window_start_secs < b.first.window_start_secs;
    }
    return a.second.min_event_id < b.second.min_event_id;
  });

  std::vector<RollupPlan> result;
  for (Candidate& candidate : candidates) {
    const BucketKey& key = candidate.first;
    std::vector<const EventRecord*>& rows = candidate.second.bucket_events;
    // min_count is checked after folding. An overflow bucket built from many small buckets can
    // therefore reach it even when none of them did alone.
    if (static_cast<int32_t>(rows.size()) < min_count) continue;
    char uuid[37];
    // If no uuid can be made, the group gets no plan. Its rows stay untouched and can be planned
    // by a later call.
    if (!GenerateUUID(uuid, sizeof(uuid))) continue;
    // Sorting by id makes the exemplars the lowest ids and keeps both id lists ascending.
    std::sort(rows.begin(), rows.end(), [](const EventRecord* a, const EventRecord* b) { return a->id < b->id; });

    RollupPlan plan;
    plan.rollup_uid = uuid;
    plan.window_start = TimeText(key.window_start_secs);
    plan.window_end = TimeText(key.window_start_secs + kWindowSeconds);
    plan.event_type = key.event_type;
    plan.action = key.action;
    plan.source = key.source;
    plan.matched_rule_id = key.matched_rule_id;
    plan.path_bucket = key.path_bucket;
    plan.count = static_cast<int64_t>(rows.size());
    // Every row here passed the fixed 20-character parse, so comparing the strings orders them by
    // time.
    plan.first_seen = rows.front()->timestamp;
    plan.last_seen = rows.front()->timestamp;
    for (const EventRecord* row : rows) {
      if (row->timestamp < plan.first_seen) plan.first_seen = row->timestamp;
      if (row->timestamp > plan.last_seen) plan.last_seen = row->timestamp;
    }
    const size_t exemplars = std::min(rows.size(), kExemplars);
    plan.exemplar_event_uids =
        ExemplarUidArray(std::vector<const EventRecord*>(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(exemplars)));
    for (size_t i = 0; i < rows.size(); ++i) {
      (i < exemplars ? plan.exemplar_event_ids : plan.dropped_event_ids).push_back(rows[i]->id);
    }
    // For example, 10 rows give 3 exemplars and a dropped_raw_count of 7. A group of 2 rows gives
    // 2 exemplars and 0 dropped.
    plan.dropped_raw_count = plan.count - static_cast<int64_t>(exemplars);
    result.push_back(std::move(plan));
  }
  return result;
}

}  // namespace keelstone
