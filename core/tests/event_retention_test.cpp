// test-label: store
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sentrion_config.h"
#include "core/tests/event_store_fixture.h"

namespace keelstone {
namespace {

class RetentionTest : public test::EventStoreFixture {
 protected:
  // Rows described by kind letters, inserted oldest first:
  //   p<s> pending-class row in upload state s (0-4), unprotected
  //   d    denied (protected, class 0)     b  break-glass audit (class 1)     h  raw-pull hold (class 2)
  void Fill(const std::string& kinds, int times) {
    std::vector<EventRecord> batch;
    int position = 0;
    for (int t = 0; t < times; ++t) {
      for (size_t i = 0; i < kinds.size(); ++i) {
        EventRecord r = Routine();
        r.secondary_path = std::string(1, kinds[i]);
        r.last_seen = std::to_string(++position);  // 1-based place in this fill, for order checks
        if (kinds[i] == 'd') {
          r.action = "denied";
        } else if (kinds[i] == 'b') {
          r.source = "break_glass_activated";
        } else if (kinds[i] >= '0' && kinds[i] <= '5') {
          r.uploaded = kinds[i] - '0';
        }
        batch.push_back(r);
      }
    }
    ASSERT_EQ(store_.InsertEventBatch(batch), 0);
    Exec("UPDATE event SET uploaded = 5 WHERE secondary_path = 'h'");
    Exec("UPDATE event SET uploaded = CAST(secondary_path AS INTEGER) WHERE secondary_path BETWEEN '0' AND '4'");
  }
  std::string Kinds() { return One("SELECT group_concat(secondary_path, '') FROM (SELECT secondary_path FROM event ORDER BY id)"); }
  // `pos` in a condition is a row's place in the latest fill.
  int64_t Count(const std::string& where) {
    return std::stoll(One("SELECT COUNT(*) FROM (SELECT *, CAST(last_seen AS INTEGER) AS pos FROM event) WHERE " + where));
  }
};

TEST_F(RetentionTest, RowCapExamples) {
  struct Case {
    const char* name;
    std::string kinds;  // one period of rows; repeated `times`
    int times;
    int64_t cap, headroom, protected_cap;
    int64_t deleted;
    int64_t remaining_protected;
    std::string check_where;  // rows that must all be gone
  };
  const std::vector<Case> cases = {
      // 150 rows, 20 protected: the 60 oldest unprotected in state order 4,3,2,1,0 go.
      {"unprotected trimmed by state then age", "0123401234012340123401234012340123401234012340123401234012340123401234012340123401234012340123401234012340123401234012340123401234dddddddddddddddddddd",
       1, 100, 10, 80, 60, 20, "secondary_path IN ('4','3')"},
      // 120 rows, 90 protected (60 denied, 30 break-glass): 10 denied go, then 10 unprotected.
      {"protected share first, then unprotected", std::string(30, '0') + std::string(60, 'd') + std::string(30, 'b'), 1,
       100, 10, 80, 20, 80, "secondary_path = '0' AND pos <= 10"},
      // 130 protected: 50 protected go (denied first); the final pass adds nothing.
      {"all protected", std::string(60, 'd') + std::string(70, 'b'), 1, 100, 0, 80, 50, 80, "secondary_path = 'd' AND pos <= 50"},
      // No protected share: 15 unprotected go.
      {"no protected share", std::string(100, '1') + std::string(10, 'd'), 1, 100, 5, -1, 15, 10, "pos <= 15"},
      // Too few unprotected rows: the final pass trims protected rows down to the cap exactly.
      {"final pass to the cap", std::string(5, '1') + std::string(105, 'd'), 1, 100, 5, -1, 10, 100, "secondary_path = '1'"},
      // A cap of 0 with a protected cap of 0 takes the path without a share.
      {"zero cap", "01d", 3, 0, 0, 0, 9, 0, "1=1"},
      // Raw-pull holds are the last protected rows to go.
      {"holds last", std::string(10, 'h') + std::string(10, 'b') + std::string(10, 'd'), 1, 15, 0, -1, 15, 15,
       "secondary_path = 'd' OR (secondary_path = 'b' AND pos <= 15)"},
      {"under the cap", "0d", 10, 20, 10, 16, 0, 10, "pos > 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t all = 0;
    ASSERT_EQ(store_.DeleteAllEvents(all), 0);
    Fill(c.kinds, c.times);
    const int64_t total = Count("1=1");
    int64_t deleted = -1;
    ASSERT_EQ(store_.PurgeOldestEvents(c.cap, c.headroom, c.protected_cap, deleted), 0);
    EXPECT_EQ(deleted, c.deleted);
    EXPECT_EQ(Count("1=1"), total - c.deleted);
    EXPECT_EQ(Count("uploaded = 5 OR action = 'denied' OR source = 'break_glass_activated'"), c.remaining_protected);
    // The rows that should have gone first are gone: a check of the order, not only the numbers.
    EXPECT_EQ(Count(c.check_where), 0) << Kinds();
  }
  int64_t deleted = -1;
  EXPECT_EQ(store_.PurgeOldestEvents(-1, 0, 0, deleted), 0);
  EXPECT_EQ(deleted, 0);
}

TEST_F(RetentionTest, AgePurgeUsesCreationTimeAndSparesHolds) {
  Fill("0123h", 1);
  Fill("0", 1);
  // Backdate all but the last row by 8 days; the purges compare with SQLite's own clock.
  Exec("UPDATE event SET created_at = datetime('now', '-8 days') WHERE id < 6");
  int64_t deleted = -1;
  ASSERT_EQ(store_.PurgeEventsOlderThan(9, deleted), 0);
  EXPECT_EQ(deleted, 0);
  ASSERT_EQ(store_.PurgeEventsOlderThan(7, deleted), 0);
  EXPECT_EQ(deleted, 4);  // pending rows too; only the hold survives by age
  EXPECT_EQ(Kinds(), "h0");

  Fill("01234", 1);
  Exec("UPDATE event SET created_at = datetime('now', '-8 days')");
  ASSERT_EQ(store_.PurgeOldEvents(7), 0);
  EXPECT_EQ(Kinds(), "h00");  // only states 1-4 go this way
}

TEST_F(RetentionTest, ShippedRollupsGoOnlyWhenNoRowStillTravels) {
  auto rollup = [this](const std::string& uid, int uploaded, const std::string& age) {
    Exec("INSERT INTO rollup (rollup_uid, window_start, window_end, event_type, action, count, first_seen, last_seen, "
         "uploaded, created_at) VALUES ('" + uid + "', 'a', 'b', 't', 'logged', 2, 'a', 'b', " +
         std::to_string(uploaded) + ", datetime('now', '" + age + "'))");
  };
  auto rows = [this](const std::string& uid, const std::string& states) {
    for (char s : states) {
      EventRecord r = Routine();
      r.secondary_path = uid;
      const int64_t id = Insert(r);
      Exec("UPDATE event SET rollup_uid = '" + uid + "', uploaded = " + std::string(1, s) + " WHERE id = " +
           std::to_string(id));
    }
  };
  rollup("shipped", 1, "-8 days");
  rows("shipped", "133");
  rollup("exemplar-pending", 1, "-8 days");
  rows("exemplar-pending", "03");
  rollup("held", 4, "-8 days");
  rows("held", "35");
  rollup("pending", 0, "-8 days");
  rollup("young", 1, "-6 days");
  rollup("refused", 4, "-8 days");
  int64_t deleted = -1;
  ASSERT_EQ(store_.PurgeShippedRollups(7, deleted), 0);
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(Column("SELECT rollup_uid FROM rollup ORDER BY id"),
            (std::vector<std::string>{"exemplar-pending", "held", "pending", "young"}));
}

TEST_F(RetentionTest, PurgedPagesReturnToTheFile) {
  EventRecord big = Routine();
  big.argv_chain = std::string(3000, 'a');
  ASSERT_EQ(store_.InsertEventBatch(std::vector<EventRecord>(3000, big)), 0);
  Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const auto full_size = std::filesystem::file_size(path_);
  int64_t deleted = 0;
  ASSERT_EQ(store_.DeleteAllEvents(deleted), 0);
  EXPECT_EQ(deleted, 3000);
  EXPECT_GT(std::stoll(One("PRAGMA freelist_count")), 1000);
  ASSERT_EQ(store_.IncrementalVacuum(), 0);
  EXPECT_EQ(One("PRAGMA freelist_count"), "0");
  Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_LT(std::filesystem::file_size(path_), full_size / 4);
  int64_t count = -1;
  ASSERT_EQ(store_.TotalEventCount(count), 0);
  EXPECT_EQ(count, 0);
}

TEST_F(RetentionTest, ClosedStoreReportsFailureAndZero) {
  store_.Close();
  int64_t n = 5;
  EXPECT_EQ(store_.PurgeEventsOlderThan(7, n), SentrionConfig::kNotOpen);
  EXPECT_EQ(n, 0);
  n = 5;
  EXPECT_EQ(store_.PurgeOldestEvents(10, 0, 8, n), SentrionConfig::kNotOpen);
  EXPECT_EQ(n, 0);
  n = 5;
  EXPECT_EQ(store_.TotalEventCount(n), SentrionConfig::kNotOpen);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(store_.PurgeShippedRollups(7, n), SentrionConfig::kNotOpen);
  EXPECT_EQ(store_.IncrementalVacuum(), SentrionConfig::kNotOpen);
}

}  // namespace
}  // namespace keelstone
