// test-label: store
// Timestamp parsing, directory buckets, the grouping of alike rows into rollup plans, and the
// store's choice of rows that may be rolled up.

#include <sqlite3.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform_posix.h"
#include "core/rollup_aggregator.h"
#include "core/sentrion_config.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

// Parses a stored timestamp into seconds and fails the test on bad input, returning 0 in that
// case.
int64_t Secs(const char* text) {
  int64_t out = 0;
  EXPECT_TRUE(ParseIso8601Utc(text, &out)) << text;
  return out;
}

// Formats seconds as a stored timestamp; the 32-byte buffer leaves room for the 20 characters plus
// the terminator.
std::string Text(int64_t seconds) {
  char buffer[32];
  EXPECT_TRUE(FormatTimeUTC(seconds, buffer, sizeof(buffer)));
  return buffer;
}

// Builds a routine file_log row whose uid defaults to one derived from the id. An empty uid
// argument means that default, so a row with no uid needs event_uid cleared afterwards, as the
// tests below do.
EventRecord Row(int64_t id, const std::string& timestamp, const std::string& path,
                const std::string& uid = "") {
  EventRecord r;
  r.id = id;
  r.event_type = "file_log";
  r.action = "logged";
  r.source = "ebpf";
  r.timestamp = timestamp;
  r.target_path = path;
  r.event_uid = uid.empty() ? "uid-" + std::to_string(id) : uid;
  return r;
}

// Only the exact 20-character form ending in Z is accepted, and fields out of range or days the
// month lacks fail. On failure out keeps its previous value, 12345 here. Second 60 is accepted and
// rolls into the next minute, and times before the epoch give negative seconds.
TEST(RollupTime, ParsesOnlyTheStoredForm) {
  struct Case {
    const char* text;
    bool ok;
    int64_t seconds;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", true, 0},
      {"2026-03-01T10:01:02Z", true, 1772359262},
      {"2024-02-29T12:00:00Z", true, 1709208000},
      {"2000-02-29T00:00:00Z", true, 951782400},
      {"2024-02-29T23:59:60Z", true, 1709251200},  // the leap second lands on 1 March 00:00:00
      {"1969-12-31T23:59:59Z", true, -1},
      {"2026-02-29T10:00:00Z", false, 0},
      {"1900-02-29T00:00:00Z", false, 0},
      {"2026-13-01T00:00:00Z", false, 0},
      {"2026-00-01T00:00:00Z", false, 0},
      {"2026-04-31T00:00:00Z", false, 0},
      {"2026-01-01T24:00:00Z", false, 0},
      {"2026-01-01T00:60:00Z", false, 0},
      {"2026-01-01T00:00:61Z", false, 0},
      {"2026-01-01T00:00:0Z", false, 0},     // 19 characters
      {"2026-01-01T00:00:000Z", false, 0},   // 21 characters
      {"2026-01-01T00:00:00+", false, 0},    // an offset in place of Z
      {"2026-01-01 00:00:00Z", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    int64_t out = 12345;
    EXPECT_EQ(ParseIso8601Utc(c.text, &out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.seconds : 12345) << c.text;
  }
  // A null text or a null output pointer both make the parse fail.
  EXPECT_FALSE(ParseIso8601Utc(nullptr, nullptr));
  EXPECT_FALSE(ParseIso8601Utc("2026-01-01T00:00:00Z", nullptr));
  // Every stored time parses back to itself.
  for (int64_t t : {int64_t{0}, int64_t{951782399}, int64_t{1772359262}, int64_t{4102444799}}) {
    EXPECT_EQ(Secs(Text(t).c_str()), t);
  }
}

// The bucket keeps the directory part of the path up to four levels, collapses repeated slashes,
// drops the file name and can fold to lower case. A file at the root gives "/", a bare name gives
// an empty bucket, and a trailing slash makes the last name a directory.
TEST(RollupPathBucket, FirstFourDirectories) {
  struct Case {
    const char* path;
    bool fold;
    const char* bucket;
  };
  const Case cases[] = {
      {"/home/dev/proj/src/app/main.c", false, "/home/dev/proj/src"},
      {"/etc/hosts", false, "/etc"},
      {"/x", false, "/"},
      {"tmp/out/a.txt", false, "tmp/out"},
      {"notes.txt", false, ""},
      {"", false, ""},
      {"//a///b//c.txt", false, "/a/b"},
      {"/a/b/c/d/e/f", false, "/a/b/c/d"},
      {"/a/b/c/d/g", false, "/a/b/c/d"},
      {"/Home/Dev/Proj/File.TXT", true, "/home/dev/proj"},
      {"/Home/Dev/Proj/File.TXT", false, "/Home/Dev/Proj"},
      {"/home/dir/", false, "/home/dir"},
  };
  for (const Case& c : cases) EXPECT_EQ(ComputePathBucket(c.path, c.fold), c.bucket) << c.path;
  const std::string long_dir = "/" + std::string(2000, 'a');
  // Buckets are cut to their first 1024 bytes.
  EXPECT_EQ(ComputePathBucket(long_dir + "/f", false), long_dir.substr(0, 1024));
}

// A minute is aggregated only once now is at least 5 seconds past its end. Minute 960..1019 ends
// at 1020, so 1024 is still too early and 1025 is enough. Empty input gives no plans.
TEST(RollupPlans, MinuteMustHaveSettled) {
  // The minute 960..1019: not yet at now = 1000 or 1024, aggregated from now = 1025.
  std::vector<EventRecord> rows = {Row(1, Text(960), "/a/b/f")};
  EXPECT_TRUE(ComputeRollupPlans(rows, 1000, 1, false).empty());
  EXPECT_TRUE(ComputeRollupPlans(rows, 1024, 1, false).empty());
  ASSERT_EQ(ComputeRollupPlans(rows, 1025, 1, false).size(), 1u);
  EXPECT_TRUE(ComputeRollupPlans({}, 1025, 1, false).empty());
}

// Ten rows share one minute and one bucket, and a group under the minimum count (9 < 10) gives no
// plan. The three lowest ids become exemplars and the other seven are listed as dropped.
// first_seen and last_seen come from the earliest and latest timestamps, not from the ids.
TEST(RollupPlans, CountsExemplarsAndDroppedRows) {
  const int64_t minute = Secs("2026-03-01T10:01:00Z");
  const int64_t now = minute + 120;
  std::vector<EventRecord> nine, ten;
  for (int i = 0; i < 10; ++i) {
    // Ids out of order and a later timestamp on a lower id: exemplars follow the ids, the
    // window edges the timestamps.
    EventRecord r = Row(100 - i, Text(minute + i), "/home/dev/proj/build/f" + std::to_string(i) + ".o");
    if (i < 9) nine.push_back(r);
    ten.push_back(r);
  }
  // Moves the row with id 100, at second 0, to second 59. The earliest remaining time is then
  // second 1, so first_seen is second 1 and last_seen is second 59.
  ten[0].timestamp = Text(minute + 59);
  EXPECT_TRUE(ComputeRollupPlans(nine, now, 10, false).empty());
  const auto plans = ComputeRollupPlans(ten, now, 10, false);
  ASSERT_EQ(plans.size(), 1u);
  const RollupPlan& p = plans[0];
  // 36 characters is the length of a textual UUID.
  EXPECT_EQ(p.rollup_uid.size(), 36u);
  EXPECT_EQ(p.window_start, "2026-03-01T10:01:00Z");
  EXPECT_EQ(p.window_end, "2026-03-01T10:02:00Z");
  EXPECT_EQ(p.event_type, "file_log");
  EXPECT_EQ(p.action, "logged");
  EXPECT_EQ(p.source, "ebpf");
  EXPECT_EQ(p.matched_rule_id, "");
  EXPECT_EQ(p.path_bucket, "/home/dev/proj/build");
  EXPECT_EQ(p.count, 10);
  EXPECT_EQ(p.first_seen, "2026-03-01T10:01:01Z");
  EXPECT_EQ(p.last_seen, "2026-03-01T10:01:59Z");  // set by id 100, the highest
  EXPECT_EQ(p.exemplar_event_ids, (std::vector<int64_t>{91, 92, 93}));
  EXPECT_EQ(p.exemplar_event_uids, R"(["uid-91","uid-92","uid-93"])");
  EXPECT_EQ(p.dropped_event_ids, (std::vector<int64_t>{94, 95, 96, 97, 98, 99, 100}));
  EXPECT_EQ(p.dropped_raw_count, 7);
  EXPECT_EQ(p.uploaded, 0);
  EXPECT_EQ(p.id, 0);
}

// A single row is the only exemplar and nothing is dropped. Exemplar uids form a JSON array that
// skips rows without a uid and escapes quotes, while the exemplar ids still include those rows:
// ids 1, 2 and 3, but only two uids.
TEST(RollupPlans, SingleRowAndExemplarsWithoutUid) {
  const int64_t minute = Secs("2026-03-01T10:01:00Z");
  std::vector<EventRecord> rows = {Row(7, Text(minute), "/a/b/f")};
  rows[0].event_uid.clear();
  auto plans = ComputeRollupPlans(rows, minute + 120, 1, false);
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].exemplar_event_ids, (std::vector<int64_t>{7}));
  EXPECT_TRUE(plans[0].dropped_event_ids.empty());
  EXPECT_EQ(plans[0].dropped_raw_count, 0);
  EXPECT_EQ(plans[0].exemplar_event_uids, "[]");

  rows = {Row(1, Text(minute), "/a/b/f"), Row(2, Text(minute), "/a/b/g", "q\"uote"), Row(3, Text(minute), "/a/b/h"),
          Row(4, Text(minute), "/a/b/i")};
  rows[0].event_uid.clear();
  plans = ComputeRollupPlans(rows, minute + 120, 1, false);
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].exemplar_event_ids, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(plans[0].exemplar_event_uids, R"(["q\"uote","uid-3"])");
  EXPECT_EQ(plans[0].dropped_raw_count, 1);
}

// Plans are keyed by minute, action, rule and bucket, and come out ordered by minute, then by the
// first row id in each group. Row 8 is dropped because its offset form does not parse, and row 7
// because its minute, ending at m1 + 300, is not over at now = m1 + 130. Folding case merges /A/b
// into /a/b: that gives 4 plans, the first holding rows 2, 5 and 6.
TEST(RollupPlans, KeyFieldsSplitBucketsAndOrderFollowsMinuteThenFirstRow) {
  const int64_t m1 = Secs("2026-03-01T10:01:00Z");
  const int64_t m2 = m1 + 60;
  std::vector<EventRecord> rows;
  int64_t id = 0;
  auto add = [&](int64_t t, const std::string& path, const std::string& action, const std::string& rule) {
    EventRecord r = Row(++id, Text(t), path);
    r.action = action;
    r.matched_rule_id = rule;
    rows.push_back(r);
  };
  add(m2 + 1, "/x/y/f", "logged", "");     // id 1: second minute
  add(m1 + 1, "/a/b/f", "allowed", "");    // id 2: first minute, bucket A
  add(m1 + 2, "/a/b/g", "logged", "");     // id 3: bucket B (other action)
  add(m1 + 3, "/a/b/h", "logged", "r-1");  // id 4: bucket C (a rule)
  add(m1 + 4, "/a/b/i", "allowed", "");    // id 5: bucket A
  add(m1 + 5, "/A/b/j", "allowed", "");    // id 6: other folder unless folded
  add(m2 + 200, "/x/y/f", "logged", "");   // id 7: a minute that has not ended
  add(m1 + 6, "bad-time", "allowed", "");  // id 8: unparsable
  rows.back().timestamp = "2026-03-01T10:01:06+00:00";

  const int64_t now = m2 + 70;
  auto plans = ComputeRollupPlans(rows, now, 1, false);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& p : plans) got.emplace_back(p.window_start + " " + p.action + " " + p.path_bucket, p.count);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"2026-03-01T10:01:00Z allowed /a/b", 2},
                                                               {"2026-03-01T10:01:00Z logged /a/b", 1},
                                                               {"2026-03-01T10:01:00Z logged /a/b", 1},
                                                               {"2026-03-01T10:01:00Z allowed /A/b", 1},
                                                               {"2026-03-01T10:02:00Z logged /x/y", 1}}));
  EXPECT_EQ(plans[2].matched_rule_id, "r-1");
  std::set<std::string> uids;
  for (const auto& p : plans) uids.insert(p.rollup_uid);
  // Every plan gets its own uid.
  EXPECT_EQ(uids.size(), plans.size());

  plans = ComputeRollupPlans(rows, now, 1, true);
  ASSERT_EQ(plans.size(), 4u);
  EXPECT_EQ(plans[0].path_bucket, "/a/b");
  EXPECT_EQ(plans[0].count, 3);
}

// event_type, action and matched_rule_id are cut to 64, 16 and 4096 bytes before grouping, so rows
// that differ only past those lengths share a plan.
TEST(RollupPlans, LongKeyFieldsAreCut) {
  const int64_t minute = Secs("2026-03-01T10:01:00Z");
  std::vector<EventRecord> rows = {Row(1, Text(minute), "/a/b/f"), Row(2, Text(minute), "/a/b/g")};
  for (auto& r : rows) {
    r.event_type = std::string(64, 't') + (r.id == 1 ? "1" : "2");
    r.action = std::string(16, 'a') + (r.id == 1 ? "1" : "2");
    r.matched_rule_id = std::string(4096, 'r') + (r.id == 1 ? "1" : "2");
  }
  const auto plans = ComputeRollupPlans(rows, minute + 120, 2, false);
  ASSERT_EQ(plans.size(), 1u);  // the differing tails are cut off: one bucket
  EXPECT_EQ(plans[0].event_type, std::string(64, 't'));
  EXPECT_EQ(plans[0].action, std::string(16, 'a'));
  EXPECT_EQ(plans[0].matched_rule_id, std::string(4096, 'r'));
}

// Buckets are admitted in order of first appearance up to 512, and the rows of later folders go
// into one ~overflow plan. Here 88 folders × 2 rows = 176 overflow rows. Their lowest ids, 513 to
// 515, are the exemplars and the other 173 rows are dropped.
TEST(RollupPlans, SixHundredFoldersKeepTheFirst512AndFoldTheRest) {
  const int64_t minute = Secs("2026-03-01T10:01:00Z");
  std::vector<EventRecord> rows;
  // Two rows per folder; the first row of folder k has id k + 1, so folders 0..511 stay separate.
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < 600; ++k) {
      rows.push_back(Row(static_cast<int64_t>(rows.size()) + 1, Text(minute + round), "/d/" + std::to_string(k) + "/f"));
    }
  }
  auto plans = ComputeRollupPlans(rows, minute + 120, 2, false);
  ASSERT_EQ(plans.size(), 513u);
  for (int k = 0; k < 512; ++k) {
    EXPECT_EQ(plans[k].path_bucket, "/d/" + std::to_string(k)) << k;
    EXPECT_EQ(plans[k].count, 2);
  }
  const RollupPlan& overflow = plans[512];
  EXPECT_EQ(overflow.path_bucket, "~overflow");
  EXPECT_EQ(overflow.count, 176);
  EXPECT_EQ(overflow.exemplar_event_ids, (std::vector<int64_t>{513, 514, 515}));
  EXPECT_EQ(overflow.dropped_raw_count, 173);

  // With one row per folder and a minimum of 10 only the overflow bucket is big enough.
  rows.resize(600);
  // Regular buckets under the minimum are left out, yet they still fill the 512 slots, so the
  // overflow plan keeps all 88 rows.
  plans = ComputeRollupPlans(rows, minute + 120, 10, false);
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].path_bucket, "~overflow");
  EXPECT_EQ(plans[0].count, 88);
}

// The 512 slots are counted across the whole minute. Once the logged folders have taken them, the
// 8 remaining logged rows and both allowed rows overflow into one ~overflow plan for each set of
// key fields, so the allowed rows keep their action.
TEST(RollupPlans, OverflowBucketsPerKeyOfTheMinute) {
  const int64_t minute = Secs("2026-03-01T10:01:00Z");
  std::vector<EventRecord> rows;
  for (int k = 0; k < 520; ++k) rows.push_back(Row(k + 1, Text(minute), "/d/" + std::to_string(k) + "/f"));
  rows.push_back(Row(521, Text(minute), "/e/1/f"));
  rows.back().action = "allowed";
  rows.push_back(Row(522, Text(minute), "/e/2/f"));
  rows.back().action = "allowed";
  const auto plans = ComputeRollupPlans(rows, minute + 120, 1, false);
  ASSERT_EQ(plans.size(), 514u);
  EXPECT_EQ(plans[512].path_bucket, "~overflow");
  EXPECT_EQ(plans[512].action, "logged");
  EXPECT_EQ(plans[512].count, 8);
  EXPECT_EQ(plans[513].path_bucket, "~overflow");
  EXPECT_EQ(plans[513].action, "allowed");
  EXPECT_EQ(plans[513].count, 2);
}

// Each test opens a fresh store file in its own temporary directory; Insert returns the new row
// id.
class EligibleRows : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(store_.Init(dir_ / "ostrik.db"), 0); }

  int64_t Insert(EventRecord r) {
    int64_t id = 0;
    EXPECT_EQ(store_.InsertEvent(r, nullptr, &id), 0);
    return id;
  }

  test::TempDir dir_;
  SentrionConfig store_;
};

// Rows with action denied, event_type break_glass, a source starting with break_glass_on, source
// local_network_event_drop, a rollup_uid already set, or uploaded 2 are left out. So are rows not
// strictly older than now minus 5 seconds. The remaining rows come back in id order.
TEST_F(EligibleRows, OnlyPendingRoutineRowsBeforeTheCutOff) {
  const int64_t now = Secs("2026-03-01T10:05:00Z");
  auto make = [](const std::string& ts) { return Row(0, ts, "/a/b/f"); };
  const int64_t ok1 = Insert(make("2026-03-01T10:01:00Z"));
  EventRecord r = make("2026-03-01T10:01:00Z");
  r.action = "denied";
  Insert(r);
  r = make("2026-03-01T10:01:00Z");
  r.event_type = "break_glass";
  Insert(r);
  r = make("2026-03-01T10:01:00Z");
  r.source = "break_glass_on";
  Insert(r);
  r = make("2026-03-01T10:01:00Z");
  r.source = "breakXglassYon";  // the underscores of the prefix are literal
  const int64_t ok2 = Insert(r);
  r = make("2026-03-01T10:01:00Z");
  r.source = "local_network_event_drop";
  Insert(r);
  const int64_t linked = Insert(make("2026-03-01T10:01:00Z"));
  // Sets rollup_uid directly in SQL to mark the row as already rolled up.
  ASSERT_EQ(sqlite3_exec(store_.DbHandleForTesting(),
                         ("UPDATE event SET rollup_uid = 'already' WHERE id = " + std::to_string(linked)).c_str(),
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  r = make("2026-03-01T10:01:00Z");
  r.uploaded = 2;
  Insert(r);
  Insert(make("2026-03-01T10:04:55Z"));  // at the cut-off
  const int64_t ok3 = Insert(make("2026-03-01T10:04:54Z"));

  // out starts non-empty to show the call replaces its contents.
  std::vector<EventRecord> out = {EventRecord()};
  ASSERT_EQ(store_.GetRollupEligibleEvents(now, 10000, out), 0);
  std::vector<int64_t> ids;
  for (const auto& e : out) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{ok1, ok2, ok3}));
  EXPECT_EQ(out[0].target_path, "/a/b/f");
  EXPECT_EQ(out[0].event_uid, "uid-0");

  // The second argument caps how many rows are returned.
  ASSERT_EQ(store_.GetRollupEligibleEvents(now, 2, out), 0);
  EXPECT_EQ(out.size(), 2u);
  // A time that cannot be written as a stored timestamp.
  EXPECT_EQ(store_.GetRollupEligibleEvents(int64_t{400000000000}, 10, out), 1);
  // With result 1 the output is still emptied.
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace keelstone
