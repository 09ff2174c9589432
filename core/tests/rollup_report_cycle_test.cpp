// test-label: store
// Report cycles against the management-server stand-in: alike events of a closed minute are
// rolled up and reported as one count, their exemplars follow only once the rollup is accepted,
// a rollup the server refuses for good gives its rows back to the raw upload, and a burst across
// many folders stays within the per-minute bucket cap.

#include <sqlite3.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "core/policy_sync.h"
#include "core/rollup_aggregator.h"
#include "core/sentrion_config.h"
#include "tests/support/mgmt_standin.h"
#include "tests/support/network_test_env.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

using test::MgmtStandin;
using test::ScriptedReply;

// The ReportCycle fixture joins a fresh SentrionConfig store, a MgmtStandin server that records
// each request and can be scripted per path, and a PolicySync client aimed at that server.
// RunCycle follows the daemon's order within one cycle: flush rollup plans, post pending rollups,
// then post events, marking only the prefix each post reports as included. Tests then read the
// recorded bodies and query the event and rollup tables through DbHandleForTesting.
constexpr char kRollups[] = "/api/agent/report-rollups";
constexpr char kEvents[] = "/api/agent/report-events";
constexpr char kDevice[] = "device-0001";

// A text that does not parse fails the test and yields 0.
int64_t Secs(const char* text) {
  int64_t out = 0;
  EXPECT_TRUE(ParseIso8601Utc(text, &out));
  return out;
}

class ReportCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sync comes last because it needs the server's base URL and agent token.
    ASSERT_EQ(store_.Init(dir_ / "ostrik.db"), 0);
    ASSERT_TRUE(server_.Start());
    ASSERT_EQ(sync_.Init(server_.BaseUrl().c_str(), server_.AgentToken().c_str()), 0);
  }

  // One online report cycle of the daemon with rollups switched on: aggregate and flush, report
  // up to 200 pending rollups, then report the pending events that may travel.
  void RunCycle(int64_t now, int32_t min_count) {
    std::vector<EventRecord> eligible;
    // Plans are built only when the read succeeds and finds rows.
    if (store_.GetRollupEligibleEvents(now, 10000, eligible) == 0 && !eligible.empty()) {
      for (const RollupPlan& plan : ComputeRollupPlans(eligible, now, min_count, false)) {
        // Each plan is flushed on its own, so one failing plan does not stop the rest.
        EXPECT_EQ(store_.FlushRollupPlan(plan), 0);
      }
    }

    std::vector<RollupRecord> rollups;
    ASSERT_EQ(store_.GetPendingRollups(200, rollups), 0);
    if (!rollups.empty()) {
      int included = 0, http = 0;
      std::string reply;
      // ReportRollups may send only a prefix of the list; included says how many, and only those
      // ids are marked uploaded.
      const int rc = sync_.ReportRollups(kDevice, rollups, &included, &http, &reply);
      if (rc == 0) {
        std::vector<int64_t> ids;
        for (int i = 0; i < included; ++i) ids.push_back(rollups[static_cast<size_t>(i)].id);
        (void)store_.MarkRollupsUploaded(ids);
      } else if (included == 1 && (http == 413 || (http == 400 && reply.find("\"index\"") != std::string::npos))) {
        // A refusal is final only for a body holding one rollup, answered 413 or 400 with an
        // "index" in the reply; anything else leaves the rollup pending.
        EXPECT_EQ(store_.MarkRollupTerminal(rollups[0].rollup_uid), 0);
      }
    }

    std::vector<EventRecord> events;
    // Exemplar rows of a rollup not yet accepted are held back here, so after a failed post they
    // follow their rollup a cycle later.
    ASSERT_EQ(store_.GetPendingEventsWithRollupHold(2000, now, events), 0);
    if (!events.empty()) {
      int included = 0;
      if (sync_.ReportEvents(kDevice, events, &included, nullptr, nullptr) == 0) {
        std::vector<int64_t> ids;
        for (int i = 0; i < included; ++i) ids.push_back(events[static_cast<size_t>(i)].id);
        ASSERT_EQ(store_.MarkEventsUploaded(ids), 0);
      }
    }
  }

  // Seconds run i % 60, so 50 events cover :00 to :49 of the minute; ids come back in insertion
  // order.
  std::vector<int64_t> InsertBurst(const std::string& folder, int n, const std::string& minute) {
    std::vector<EventRecord> batch;
    for (int i = 0; i < n; ++i) {
      EventRecord r;
      r.event_type = "file_log";
      r.action = "logged";
      r.source = "ebpf";
      char second[8];
      std::snprintf(second, sizeof(second), "%02dZ", i % 60);
      r.timestamp = minute + ":" + second;
      r.target_path = folder + "/file" + std::to_string(i) + ".o";
      batch.push_back(r);
    }
    std::vector<int64_t> ids;
    EXPECT_EQ(store_.InsertEventBatch(batch, nullptr, &ids), 0);
    return ids;
  }

  // "state:linked" per event row, where linked says whether the row carries a rollup_uid.
  std::map<std::string, int> StateCounts() {
    std::map<std::string, int> out;
    sqlite3_stmt* s = nullptr;
    // In these tests uploaded 0 is pending, 1 uploaded, and 3 covered by a rollup and kept on the
    // device.
    EXPECT_EQ(sqlite3_prepare_v2(store_.DbHandleForTesting(),
                                 "SELECT uploaded || ':' || (rollup_uid != ''), COUNT(*) FROM event GROUP BY 1", -1,
                                 &s, nullptr),
              SQLITE_OK);
    while (sqlite3_step(s) == SQLITE_ROW) {
      out[reinterpret_cast<const char*>(sqlite3_column_text(s, 0))] = sqlite3_column_int(s, 1);
    }
    sqlite3_finalize(s);
    return out;
  }

  std::string EventUid(int64_t id) {
    sqlite3_stmt* s = nullptr;
    std::string out;
    sqlite3_prepare_v2(store_.DbHandleForTesting(), "SELECT event_uid FROM event WHERE id = ?", -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, id);
    // An unknown id gives an empty string.
    if (sqlite3_step(s) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    return out;
  }

  static rapidjson::Document Parse(const std::string& body) {
    rapidjson::Document doc;
    doc.Parse(body.c_str(), body.size());
    EXPECT_FALSE(doc.HasParseError()) << body.substr(0, 200);
    return doc;
  }

  // The event_uid of every event in a report-events body, and the rollup_uid each one carries.
  static std::map<std::string, std::string> EventsIn(const std::string& body) {
    std::map<std::string, std::string> out;
    const rapidjson::Document doc = Parse(body);
    for (const auto& e : doc["events"].GetArray()) {
      // An event without a rollup_uid member maps to "", the same as an empty tag.
      out[e["event_uid"].GetString()] = e.HasMember("rollup_uid") ? e["rollup_uid"].GetString() : "";
    }
    return out;
  }

  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.path);
    return out;
  }

  test::TempDir dir_;
  SentrionConfig store_;
  MgmtStandin server_;
  PolicySync sync_;
  // Falls after the 10:01 minute the bursts use, so that minute is closed.
  const int64_t now_ = Secs("2026-03-01T10:05:00Z");
};

TEST_F(ReportCycle, FiftyAlikeEventsBecomeOneRollupWithItsExemplarsLinked) {
  // With min_count 10 the 50-row folder is rolled up and the 5-row folder is not.
  const auto burst = InsertBurst("/home/dev/proj/build/obj", 50, "2026-03-01T10:01");
  const auto few = InsertBurst("/srv/other/tree/x", 5, "2026-03-01T10:01");
  RunCycle(now_, 10);

  ASSERT_EQ(Paths(), (std::vector<std::string>{kRollups, kEvents}));
  const auto requests = server_.Requests();
  const rapidjson::Document rollups = Parse(requests[0].body);
  EXPECT_STREQ(rollups["device_uid"].GetString(), kDevice);
  ASSERT_EQ(rollups["rollups"].Size(), 1u);
  const auto& rollup = rollups["rollups"][0];
  const std::string rollup_uid = rollup["rollup_uid"].GetString();
  EXPECT_STREQ(rollup["window_start"].GetString(), "2026-03-01T10:01:00Z");
  EXPECT_STREQ(rollup["window_end"].GetString(), "2026-03-01T10:02:00Z");
  EXPECT_STREQ(rollup["path_bucket"].GetString(), "/home/dev/proj/build");
  EXPECT_STREQ(rollup["first_seen"].GetString(), "2026-03-01T10:01:00Z");
  EXPECT_STREQ(rollup["last_seen"].GetString(), "2026-03-01T10:01:49Z");
  EXPECT_EQ(rollup["count"].GetInt64(), 50);
  // 50 rows minus the 3 exemplars.
  EXPECT_EQ(rollup["dropped_raw_count"].GetInt64(), 47);
  ASSERT_EQ(rollup["exemplar_event_uids"].Size(), 3u);
  for (rapidjson::SizeType i = 0; i < 3; ++i) {
    // The exemplars are the burst's first three rows by id.
    EXPECT_EQ(rollup["exemplar_event_uids"][i].GetString(), EventUid(burst[i]));
  }

  // The exemplars travel raw, tagged with their rollup; the five rows of the small folder
  // travel raw on their own; the other 47 stay on the device, covered.
  const auto events = EventsIn(requests[1].body);
  // 3 exemplars plus the 5 rows of the small folder.
  EXPECT_EQ(events.size(), 8u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(events.at(EventUid(burst[i])), rollup_uid);
  for (int64_t id : few) EXPECT_EQ(events.at(EventUid(id)), "");
  EXPECT_EQ(StateCounts(), (std::map<std::string, int>{{"1:1", 3}, {"3:1", 47}, {"1:0", 5}}));
  EXPECT_EQ(store_.PendingRollupCount(), 0);

  // Nothing is left for the next cycle.
  server_.ClearRequests();
  // Nothing is pending, so no request is sent at all.
  RunCycle(now_ + 60, 10);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ReportCycle, ExemplarsAreReportedOnlyAfterTheirRollupIsAccepted) {
  const auto burst = InsertBurst("/home/dev/proj/build/obj", 50, "2026-03-01T10:01");
  const auto few = InsertBurst("/srv/other/tree/x", 5, "2026-03-01T10:01");
  // The 503 leaves the rollup pending and its three exemplars held at 0.
  server_.Script(kRollups, ScriptedReply::Json(503, "{}"));
  RunCycle(now_, 10);

  auto requests = server_.Requests();
  ASSERT_EQ(Paths(), (std::vector<std::string>{kRollups, kEvents}));
  auto events = EventsIn(requests[1].body);
  EXPECT_EQ(events.size(), 5u);  // the small folder only: the exemplars wait
  for (int64_t id : few) EXPECT_EQ(events.count(EventUid(id)), 1u);
  EXPECT_EQ(store_.PendingRollupCount(), 1);
  EXPECT_EQ(StateCounts(), (std::map<std::string, int>{{"0:1", 3}, {"3:1", 47}, {"1:0", 5}}));

  server_.ClearRequests();
  // This time the rollup is accepted, as the final states show, and its exemplars go out in the
  // same cycle.
  RunCycle(now_ + 60, 10);
  requests = server_.Requests();
  ASSERT_EQ(Paths(), (std::vector<std::string>{kRollups, kEvents}));
  EXPECT_EQ(Parse(requests[0].body)["rollups"].Size(), 1u);  // the same rollup, offered again
  events = EventsIn(requests[1].body);
  EXPECT_EQ(events.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(events.count(EventUid(burst[i])), 1u);
  EXPECT_EQ(StateCounts(), (std::map<std::string, int>{{"1:1", 3}, {"3:1", 47}, {"1:0", 5}}));
}

TEST_F(ReportCycle, ARollupRefusedForGoodReleasesItsRowsForRawUpload) {
  struct Case {
    int status;
    std::string reply;
    bool terminal;
  };
  // Only 413, or 400 with an index, are final; 400 without an index and 500 with one are kept.
  const Case cases[] = {
      {413, "", true},
      {400, R"({"error":"invalid rollup","index":0})", true},
      {400, R"({"error":"invalid"})", false},
      {500, R"({"index":0})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Both tables are emptied so each case starts from the same 50 rows.
    ASSERT_EQ(sqlite3_exec(store_.DbHandleForTesting(), "DELETE FROM event; DELETE FROM rollup;", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    server_.ClearRequests();
    InsertBurst("/home/dev/proj/build/obj", 50, "2026-03-01T10:01");
    server_.Script(kRollups, ScriptedReply::Json(c.status, c.reply));
    RunCycle(now_, 10);
    const auto requests = server_.Requests();
    if (c.terminal) {
      // Every row is an ordinary pending row again and goes out raw, without a rollup tag.
      ASSERT_EQ(Paths(), (std::vector<std::string>{kRollups, kEvents}));
      const auto events = EventsIn(requests[1].body);
      EXPECT_EQ(events.size(), 50u);
      for (const auto& [uid, rollup_uid] : events) EXPECT_EQ(rollup_uid, "") << uid;
      EXPECT_EQ(StateCounts(), (std::map<std::string, int>{{"1:0", 50}}));
      EXPECT_EQ(store_.PendingRollupCount(), 0);
    } else {
      // Kept for another attempt; nothing of the burst travels meanwhile.
      EXPECT_EQ(Paths(), (std::vector<std::string>{kRollups}));
      // The three exemplars wait at 0 and the 47 others at 3, so no event is eligible.
      EXPECT_EQ(StateCounts(), (std::map<std::string, int>{{"0:1", 3}, {"3:1", 47}}));
      EXPECT_EQ(store_.PendingRollupCount(), 1);
    }
  }
}

TEST_F(ReportCycle, RefusalOfABodyWithSeveralRollupsIsRetried) {
  // Two folders give two rollups, so included is 2, not 1, and the 413 is treated as retryable.
  InsertBurst("/home/dev/proj/build/obj", 20, "2026-03-01T10:01");
  InsertBurst("/srv/other/tree/x", 20, "2026-03-01T10:01");
  server_.Script(kRollups, ScriptedReply::Json(413, ""));
  RunCycle(now_, 10);
  EXPECT_EQ(Parse(server_.RequestsFor(kRollups)[0].body)["rollups"].Size(), 2u);
  EXPECT_EQ(store_.PendingRollupCount(), 2);
  // Three exemplars and 17 covered rows per rollup.
  EXPECT_EQ(StateCounts(), (std::map<std::string, int>{{"0:1", 6}, {"3:1", 34}}));
}

TEST_F(ReportCycle, SixHundredFoldersInOneMinuteGiveTheBucketCapPlusOverflow) {
  // Two rows in each of 600 folders, stored folder by folder so that the first 512 folders hold
  // the lowest ids.
  std::vector<EventRecord> batch;
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < 600; ++k) {
      EventRecord r;
      r.event_type = "file_log";
      r.action = "logged";
      r.source = "ebpf";
      r.timestamp = round == 0 ? "2026-03-01T10:01:10Z" : "2026-03-01T10:01:20Z";
      // Folder dK gets f0 in the first round and f1 in the second, ten seconds later.
      r.target_path = "/work/tree/d" + std::to_string(k) + "/f" + std::to_string(round);
      batch.push_back(r);
    }
  }
  ASSERT_EQ(store_.InsertEventBatch(batch), 0);

  // With min_count 2 every folder qualifies; 512 folders get their own rollup and the other 88
  // folders, 176 rows, share one overflow rollup.
  RunCycle(now_, 2);
  // 513 rollups are flushed and this cycle posts 200 of them.
  EXPECT_EQ(store_.PendingRollupCount(), 513 - 200);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(store_.DbHandleForTesting(),
                               "SELECT path_bucket, count, dropped_raw_count FROM rollup ORDER BY id", -1, &s, nullptr),
            SQLITE_OK);
  std::vector<std::string> buckets;
  std::map<int64_t, int> sizes;
  while (sqlite3_step(s) == SQLITE_ROW) {
    buckets.push_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    ++sizes[sqlite3_column_int64(s, 1)];
  }
  sqlite3_finalize(s);
  ASSERT_EQ(buckets.size(), 513u);
  EXPECT_EQ(buckets[0], "/work/tree/d0");
  EXPECT_EQ(buckets[511], "/work/tree/d511");
  EXPECT_EQ(buckets[512], "~overflow");
  // 512 folder rollups of 2 rows each, plus the overflow of 88 × 2 = 176.
  EXPECT_EQ(sizes, (std::map<int64_t, int>{{2, 512}, {176, 1}}));

  // The rollups go out 200 per cycle; the overflow bucket last, after which its exemplars follow.
  RunCycle(now_ + 60, 2);
  RunCycle(now_ + 120, 2);
  EXPECT_EQ(store_.PendingRollupCount(), 0);
  const auto rollup_posts = server_.RequestsFor(kRollups);
  // Posts of 200, 200 and the last 113; the overflow rollup has the highest id, so it goes in the
  // last post.
  ASSERT_EQ(rollup_posts.size(), 3u);
  std::vector<size_t> sizes_per_post;
  for (const auto& post : rollup_posts) sizes_per_post.push_back(Parse(post.body)["rollups"].Size());
  EXPECT_EQ(sizes_per_post, (std::vector<size_t>{200, 200, 113}));
  // Each folder rollup's 2 rows fit within the 3 exemplars, so all 1024 travel raw; the overflow
  // sends 3 and keeps 176 − 3 = 173 covered.
  EXPECT_EQ(StateCounts(), (std::map<std::string, int>{{"1:1", 512 * 2 + 3}, {"3:1", 173}}));
}

}  // namespace
}  // namespace keelstone
