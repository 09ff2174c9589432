// test-label: store tsan
#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/sentrion_config.h"
#include "core/tests/event_store_fixture.h"

namespace keelstone {
namespace {

class QueryTest : public test::EventStoreFixture {};

// Six rows are inserted in order, so they receive the ids 1 to 6 given by the trailing markers.
// Each case then checks the ids that QueryEvents returns. When the case has no before-id, it also
// checks that CountEvents agrees with the number of rows returned.
TEST_F(QueryTest, FiltersCombineAndBindTheirValues) {
  struct Row {
    const char* type;
    const char* action;
    const char* ts;
    const char* target;
    const char* source;
    const char* owner;
    int32_t rule;
    const char* host;
  };
  // Row 1's target contains the LIKE wildcards % and _. Row 2's target matches it only if those
  // wildcards act as wildcards, and its source differs from "local_" only in case. Row 6 holds a
  // backslash and a star. Rows 4 and 5 share the timestamp that the "since" case uses.
  const Row rows[] = {
      {"file_denied", "denied", "2026-01-01T00:00:01Z", "/data/50%_done", "local_policy", "", 0, ""},  // 1
      {"file_logged", "logged", "2026-01-01T00:00:02Z", "/data/50x done", "Local_policy", "S-1", 3, ""},  // 2
      {"file_logged", "logged", "2026-01-02T00:00:00Z", "/etc/passwd", "local_", "S-1", 0, ""},  // 3
      {"net_allowed", "allowed", "2026-01-03T00:00:00Z", "10.0.0.1", "org_allow", "S-2", 9, "api.example.test"},  // 4
      {"break_glass", "denied", "2026-01-03T00:00:00Z", "", "break_glass_activated", "", 0, ""},  // 5
      {"file_logged", "logged", "2026-01-04T00:00:00Z", "/a\\b", "x*y", "", 0, ""},  // 6
  };
  for (const Row& r : rows) {
    EventRecord e = Routine(r.type, r.action);
    e.timestamp = r.ts;
    e.target_path = r.target;
    e.source = r.source;
    e.owner_sid = r.owner;
    e.rule_id = r.rule;
    e.remote_host = r.host;
    Insert(e);
  }
  struct Case {
    const char* name;
    std::string type, action, since, search, source;
    int64_t before;
    std::string owner;
    bool significant;
    std::vector<int64_t> expected;  // newest first
  };
  // Worked example for "everything at once": type and action keep 6, 3 and 2. Search "data" keeps
  // 2 of those, since row 1 fails the type. The case-sensitive prefix "Local" matches only row 2.
  // A before-id of 3 keeps 2 and 1. Owner S-1 keeps 3 and 2. So only id 2 survives. The "since"
  // case shows that rows stamped exactly at the bound are included, and "before id" 4 shows that
  // the id bound excludes 4 itself.
  const std::vector<Case> cases = {
      {"no filter", "", "", "", "", "", 0, "", false, {6, 5, 4, 3, 2, 1}},
      {"type and action", "file_logged", "logged", "", "", "", 0, "", false, {6, 3, 2}},
      {"since", "", "", "2026-01-03T00:00:00Z", "", "", 0, "", false, {6, 5, 4}},
      {"literal percent and underscore", "", "", "", "50%_done", "", 0, "", false, {1}},
      {"search is case-insensitive", "", "", "", "ETC/PASS", "", 0, "", false, {3}},
      {"search through remote_host", "", "", "", "EXAMPLE.test", "", 0, "", false, {4}},
      {"search with a backslash", "", "", "", "a\\b", "", 0, "", false, {6}},
      {"search that looks like SQL", "", "", "", "' OR 1=1 --", "", 0, "", false, {}},
      {"source prefix is case-sensitive", "", "", "", "", "local_", 0, "", false, {3, 1}},
      {"glob characters in the prefix keep their meaning", "", "", "", "", "x*", 0, "", false, {6}},
      {"before id", "", "", "", "", "", 4, "", false, {3, 2, 1}},
      {"owner scope", "", "", "", "", "", 0, "S-1", false, {3, 2}},
      {"significant only", "", "", "", "", "", 0, "", true, {4, 2, 1}},
      {"everything at once", "file_logged", "logged", "2026-01-01T00:00:00Z", "data", "Local", 3, "S-1", true, {2}},
  };
  // Every query uses limit 100 and offset 0, which is more than the six rows, so paging never
  // trims a case.
  for (const Case& c : cases) {
    std::vector<EventRecord> got;
    ASSERT_EQ(store_.QueryEvents(100, 0, c.type, c.action, c.since, got, c.search, c.source, c.before, c.owner,
                                 c.significant),
              0)
        << c.name;
    EXPECT_EQ(Ids(got), c.expected) << c.name;
    // CountEvents takes no before-id, so its total would differ from a before-id query; the check
    // is skipped for that case.
    if (c.before == 0) {
      EXPECT_EQ(store_.CountEvents(c.type, c.action, c.since, c.search, c.source, c.owner, c.significant),
                static_cast<int32_t>(c.expected.size()))
          << c.name;
    }
  }
  std::vector<EventRecord> got;
  // Limit 2 with offset 1 skips the newest row, 6, and returns the next two newest.
  ASSERT_EQ(store_.QueryEvents(2, 1, "", "", "", got), 0);
  EXPECT_EQ(Ids(got), (std::vector<int64_t>{5, 4}));
  // GetRecentEvents has no offset, so it starts at the newest row.
  ASSERT_EQ(store_.GetRecentEvents(2, got), 0);
  EXPECT_EQ(Ids(got), (std::vector<int64_t>{6, 5}));
  // A backslash is put before %, _ and the backslash itself, so "a%b_c\d" becomes "a\%b\_c\\d".
  EXPECT_EQ(SentrionConfig::EscapeLikePattern("a%b_c\\d"), "a\\%b\\_c\\\\d");
}

// Three rows: denied with repeat_count 5, denied with repeat_count 0, and a routine row with the
// default count.
TEST_F(QueryTest, SumsRepeatCounts) {
  EventRecord a = Routine("file_denied", "denied");
  a.repeat_count = 5;
  Insert(a);
  a.repeat_count = 0;
  Insert(a);
  Insert(Routine());
  // The denied total is 6, not 5, so a repeat_count of 0 is counted as one occurrence. Adding the
  // routine row's default 1 gives 7 for the unfiltered sum.
  EXPECT_EQ(store_.SumEventOccurrences("", "denied", ""), 6);
  EXPECT_EQ(store_.SumEventOccurrences("", "", ""), 7);
  // A type that matches no row sums to 0.
  EXPECT_EQ(store_.SumEventOccurrences("none", "", ""), 0);
}

TEST_F(QueryTest, AfterIdPagesAndEnvelope) {
  std::vector<EventRecord> page;
  SentrionConfig::EventSyncEnvelope env;
  ASSERT_EQ(store_.QueryEventsAfterId(0, 10, page, env), 0);
  EXPECT_TRUE(page.empty());
  // On an empty store both envelope ids are 0, while the generation is still reported.
  EXPECT_EQ(env.min_available_id, 0);
  EXPECT_EQ(env.max_allocated_id, 0);
  EXPECT_EQ(env.db_generation, store_.DbGeneration());

  // The 600 identical rows inserted as one batch take ids 1 to 600.
  ASSERT_EQ(store_.InsertEventBatch(std::vector<EventRecord>(600, Routine())), 0);
  // A limit of 0 still returns one row, the first after the cursor.
  ASSERT_EQ(store_.QueryEventsAfterId(0, 0, page, env), 0);
  EXPECT_EQ(Ids(page), std::vector<int64_t>{1});
  ASSERT_EQ(store_.QueryEventsAfterId(0, 10000, page, env), 0);
  // A limit of 10000 returns 500 rows out of 600, so page size is capped at 500.
  EXPECT_EQ(page.size(), 500u);
  // After cursor 590 only ids 591 to 600 remain, so a limit of 100 yields 10 rows.
  ASSERT_EQ(store_.QueryEventsAfterId(590, 100, page, env), 0);
  EXPECT_EQ(page.size(), 10u);
  EXPECT_EQ(env.min_available_id, 1);
  EXPECT_EQ(env.max_allocated_id, 600);

  int64_t deleted = 0;
  ASSERT_EQ(store_.DeleteAllEvents(deleted), 0);
  ASSERT_EQ(store_.QueryEventsAfterId(0, 100, page, env), 0);
  EXPECT_TRUE(page.empty());
  EXPECT_EQ(env.min_available_id, 0);
  // With every row deleted, min_available_id falls to 0 but max_allocated_id stays at 600.
  EXPECT_EQ(env.max_allocated_id, 600);
}

TEST_F(QueryTest, InsertionWindowAndFlood) {
  int64_t seconds = 0;
  // An empty store reports no window and sets seconds to -1.
  EXPECT_FALSE(store_.DbInsertionWindowSeconds(seconds));
  EXPECT_EQ(seconds, -1);
  Insert(Routine("file_denied", "denied"));
  EventRecord audit = Routine();
  audit.source = "event_history_deleted";
  Insert(audit);
  // A denied row and an "event_history_deleted" row alone still give no window, so neither kind
  // counts.
  EXPECT_FALSE(store_.DbInsertionWindowSeconds(seconds));
  EXPECT_EQ(seconds, -1);
  Insert(Routine());
  Insert(Routine());
  // Only routine rows 3 and 4 count; backdating row 3 by an hour sets the window. The upper bound
  // of 3660 allows for the time the test takes to run.
  Exec("UPDATE event SET created_at = datetime('now', '-3600 seconds') WHERE id = 3");
  Exec("UPDATE event SET created_at = datetime('now', '-9000 seconds') WHERE id = 1");  // denied: ignored
  ASSERT_TRUE(store_.DbInsertionWindowSeconds(seconds));
  EXPECT_GE(seconds, 3600);
  EXPECT_LT(seconds, 3660);
  // With both counted rows moved an hour ahead, the result is 0 rather than negative.
  Exec("UPDATE event SET created_at = datetime('now', '+1 hour') WHERE id IN (3, 4)");
  ASSERT_TRUE(store_.DbInsertionWindowSeconds(seconds));
  EXPECT_EQ(seconds, 0);

  // The boundaries are: 89 against 100 is false while 90 is true; a third argument from 0 to 21599
  // allows a true result; 21600, -1, or a second argument of 0 give false.
  EXPECT_TRUE(DbFloodDetected(90, 100, 3600));
  EXPECT_FALSE(DbFloodDetected(89, 100, 3600));
  EXPECT_TRUE(DbFloodDetected(90, 100, 0));
  EXPECT_TRUE(DbFloodDetected(90, 100, 21599));
  EXPECT_FALSE(DbFloodDetected(90, 100, 21600));
  EXPECT_FALSE(DbFloodDetected(90, 0, 3600));
  EXPECT_FALSE(DbFloodDetected(90, 100, -1));
}

// A mirror pages by id while the writer side inserts and the row cap purges: every page ascends,
// pages never overlap, the envelope is consistent with the page, and nothing above
// min_available_id is ever skipped.
TEST_F(QueryTest, ConcurrentPagingWalkSeesAscendingIdsAndAConsistentEnvelope) {
  // The writer inserts 150 batches of 100, 15000 rows in all. After every tenth batch it purges to
  // a cap of 3000 with headroom 500 and no protected share, so rows vanish beneath the reader
  // while it pages.
  constexpr int kBatches = 150;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<EventRecord> batch(100, Routine());
    for (int i = 0; i < kBatches; ++i) {
      ASSERT_EQ(store_.InsertEventBatch(batch), 0);
      if (i % 10 == 9) {
        int64_t deleted = 0;
        ASSERT_EQ(store_.PurgeOldestEvents(3000, 500, -1, deleted), 0);
      }
    }
    done = true;
  });
  // The generation is read once; every envelope during the walk must still carry it, despite
  // inserts and purges.
  const std::string generation = store_.DbGeneration();
  int64_t cursor = 0;
  int64_t seen = 0, skipped_by_purge = 0;
  while (true) {
    // done is read before the query. If the writer had already finished, that query saw every row,
    // so an empty page then really marks the end.
    const bool finished = done.load();
    std::vector<EventRecord> page;
    SentrionConfig::EventSyncEnvelope env;
    ASSERT_EQ(store_.QueryEventsAfterId(cursor, 500, page, env), 0);
    EXPECT_EQ(env.db_generation, generation);
    EXPECT_LE(env.min_available_id, env.max_allocated_id);
    // Each id must exceed the previous one, starting from the cursor, so pages are strictly
    // ascending and never repeat a row.
    int64_t previous = cursor;
    for (const EventRecord& r : page) {
      ASSERT_GT(r.id, previous);
      previous = r.id;
    }
    if (!page.empty()) {
      EXPECT_GE(page.front().id, env.min_available_id);
      EXPECT_LE(page.back().id, env.max_allocated_id);
      // Ids between the cursor and the first row returned can only be missing because they were purged.
      if (page.front().id != cursor + 1) {
        EXPECT_LE(page.front().id, env.min_available_id) << "a live row was skipped";
        // The skipped ids are tallied so the final total can account for every id.
        skipped_by_purge += page.front().id - cursor - 1;
      }
      seen += static_cast<int64_t>(page.size());
      cursor = page.back().id;
    } else if (finished) {
      // At the end the cursor has reached the last id the writer produced, which is 15000.
      EXPECT_EQ(cursor, env.max_allocated_id);
      break;
    }
  }
  writer.join();
  // Each id from 1 to 15000 was either returned on some page or skipped as purged, never both and
  // never neither.
  EXPECT_EQ(seen + skipped_by_purge, kBatches * 100);
}

}  // namespace
}  // namespace keelstone
