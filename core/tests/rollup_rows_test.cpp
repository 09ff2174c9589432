// test-label: store
// Rollup rows in the store: flushing a plan with the links to its event rows, reading pending
// rollups back, and their upload states.

#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/rollup_aggregator.h"
#include "core/sentrion_config.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

// Exercises the rollup side of SentrionConfig. FlushRollupPlan stores a rollup row and links its
// event rows. GetPendingRollups and PendingRollupCount read pending rollups, and
// MarkRollupsUploaded and MarkRollupTerminal move them on. The fixture inserts plain event rows,
// builds plans whose id lists point at them, and reads states back with raw SQL. Some tests add
// triggers or drop a table to check that each call rolls back whole and returns an error code.
class RollupRows : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(store_.Init(dir_ / "ostrik.db"), 0); }

  // Returns the new row id; uploaded lets a test start a row in a chosen state.
  int64_t Insert(int32_t uploaded = 0) {
    EventRecord r;
    r.event_type = "file_log";
    r.action = "logged";
    r.timestamp = "2026-03-01T10:01:00Z";
    r.target_path = "/a/b/f";
    r.uploaded = uploaded;
    int64_t id = 0;
    EXPECT_EQ(store_.InsertEvent(r, nullptr, &id), 0);
    return id;
  }

  static RollupPlan Plan(const std::string& uid, std::vector<int64_t> exemplars, std::vector<int64_t> dropped) {
    RollupPlan p;
    p.rollup_uid = uid;
    p.window_start = "2026-03-01T10:01:00Z";
    p.window_end = "2026-03-01T10:02:00Z";
    p.event_type = "file_log";
    p.action = "logged";
    p.source = "ebpf";
    p.matched_rule_id = "";
    p.path_bucket = "/a/b";
    // count sums both id lists, and dropped_raw_count counts only the dropped ones.
    p.count = static_cast<int64_t>(exemplars.size() + dropped.size());
    p.first_seen = "2026-03-01T10:01:00Z";
    p.last_seen = "2026-03-01T10:01:30Z";
    // Fixed text unrelated to the id lists; the store keeps it as given.
    p.exemplar_event_uids = R"(["e1"])";
    p.dropped_raw_count = static_cast<int64_t>(dropped.size());
    p.exemplar_event_ids = std::move(exemplars);
    p.dropped_event_ids = std::move(dropped);
    return p;
  }

  void Exec(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(store_.DbHandleForTesting(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }

  std::string One(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    std::string out = "<none>";
    EXPECT_EQ(sqlite3_prepare_v2(store_.DbHandleForTesting(), sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    if (sqlite3_step(s) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(s, 0);
      out = t != nullptr ? reinterpret_cast<const char*>(t) : "<null>";
    }
    sqlite3_finalize(s);
    return out;
  }

  // "state:rollup_uid" of one event row.
  std::string Event(int64_t id) {
    return One("SELECT uploaded || ':' || rollup_uid FROM event WHERE id = " + std::to_string(id));
  }

  test::TempDir dir_;
  SentrionConfig store_;
};

TEST_F(RollupRows, FlushLinksExemplarsAndCoversTheRest) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(Insert());
  ASSERT_EQ(store_.FlushRollupPlan(Plan("r-1", {ids[0], ids[1], ids[2]}, {ids[3], ids[4]})), 0);
  // Exemplars keep state 0, staying pending for raw upload, and take the rollup uid.
  EXPECT_EQ(Event(ids[0]), "0:r-1");
  EXPECT_EQ(Event(ids[2]), "0:r-1");
  // Dropped rows move to state 3 and take the uid as well.
  EXPECT_EQ(Event(ids[3]), "3:r-1");
  EXPECT_EQ(Event(ids[4]), "3:r-1");
  EXPECT_EQ(store_.PendingRollupCount(), 1);

  std::vector<RollupRecord> pending;
  ASSERT_EQ(store_.GetPendingRollups(200, pending), 0);
  ASSERT_EQ(pending.size(), 1u);
  const RollupRecord& r = pending[0];
  EXPECT_GT(r.id, 0);
  EXPECT_EQ(r.rollup_uid, "r-1");
  EXPECT_EQ(r.window_start, "2026-03-01T10:01:00Z");
  EXPECT_EQ(r.window_end, "2026-03-01T10:02:00Z");
  EXPECT_EQ(r.event_type, "file_log");
  EXPECT_EQ(r.action, "logged");
  EXPECT_EQ(r.source, "ebpf");
  EXPECT_EQ(r.matched_rule_id, "");
  EXPECT_EQ(r.path_bucket, "/a/b");
  EXPECT_EQ(r.count, 5);
  EXPECT_EQ(r.first_seen, "2026-03-01T10:01:00Z");
  EXPECT_EQ(r.last_seen, "2026-03-01T10:01:30Z");
  EXPECT_EQ(r.exemplar_event_uids, R"(["e1"])");
  EXPECT_EQ(r.dropped_raw_count, 2);
  EXPECT_EQ(r.uploaded, 0);

  // The same plan again breaks the unique rollup_uid and changes nothing.
  Exec("UPDATE event SET rollup_uid = '', uploaded = 0");
  EXPECT_EQ(store_.FlushRollupPlan(Plan("r-1", {ids[0]}, {ids[1]})), SQLITE_CONSTRAINT);
  EXPECT_EQ(Event(ids[0]), "0:");
  EXPECT_EQ(Event(ids[1]), "0:");
  EXPECT_EQ(One("SELECT COUNT(*) FROM rollup"), "1");
}

TEST_F(RollupRows, FlushOfAVanishedRowLeavesNothingBehind) {
  const int64_t a = Insert();
  const int64_t b = Insert();
  for (const auto& plan : {Plan("gone-dropped", {a}, {b, b + 100}), Plan("gone-exemplar", {a, b + 100}, {b})}) {
    // A missing id in either list makes the flush return 1, store no rollup row and leave both
    // rows unlinked.
    EXPECT_EQ(store_.FlushRollupPlan(plan), 1) << plan.rollup_uid;
    EXPECT_EQ(One("SELECT COUNT(*) FROM rollup"), "0");
    EXPECT_EQ(Event(a), "0:");
    EXPECT_EQ(Event(b), "0:");
  }
  // The store stays usable: the next flush commits.
  ASSERT_EQ(store_.FlushRollupPlan(Plan("single", {a}, {})), 0);
  EXPECT_EQ(Event(a), "0:single");
  EXPECT_EQ(Event(b), "0:");
  // No row is left at state 3 from the failed attempts.
  EXPECT_EQ(One("SELECT COUNT(*) FROM event WHERE uploaded = 3"), "0");
}

TEST_F(RollupRows, PendingRollupsInIdOrderUpToTheLimit) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(store_.FlushRollupPlan(Plan("r-" + std::to_string(i), {}, {})), 0);
  std::vector<RollupRecord> pending;
  // A limit of 3 gives the three lowest ids in ascending order.
  ASSERT_EQ(store_.GetPendingRollups(3, pending), 0);
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0].rollup_uid, "r-0");
  EXPECT_EQ(pending[2].rollup_uid, "r-2");
  EXPECT_LT(pending[0].id, pending[1].id);

  // The unknown id 9999 is ignored; two rollups are marked and three stay pending.
  ASSERT_EQ(store_.MarkRollupsUploaded({pending[0].id, pending[2].id, 9999}), 0);
  EXPECT_EQ(store_.PendingRollupCount(), 3);
  ASSERT_EQ(store_.GetPendingRollups(200, pending), 0);
  std::vector<std::string> uids;
  for (const auto& r : pending) uids.push_back(r.rollup_uid);
  EXPECT_EQ(uids, (std::vector<std::string>{"r-1", "r-3", "r-4"}));
  EXPECT_EQ(store_.MarkRollupsUploaded({}), 0);
}

TEST_F(RollupRows, TerminalRejectionReleasesRowsButKeepsRawPullHolds) {
  const int64_t exemplar = Insert();
  const int64_t covered = Insert();
  const int64_t held = Insert();
  const int64_t other = Insert();
  ASSERT_EQ(store_.FlushRollupPlan(Plan("r-t", {exemplar}, {covered, held})), 0);
  ASSERT_EQ(store_.FlushRollupPlan(Plan("r-other", {other}, {})), 0);
  Exec("UPDATE event SET uploaded = 5 WHERE id = " + std::to_string(held));

  // Rows at 0 or 3 return to 0 and the row at 5 keeps its state; all lose the link.
  ASSERT_EQ(store_.MarkRollupTerminal("r-t"), 0);
  EXPECT_EQ(Event(exemplar), "0:");
  EXPECT_EQ(Event(covered), "0:");
  EXPECT_EQ(Event(held), "5:");
  EXPECT_EQ(Event(other), "0:r-other");
  // The refused rollup moves to state 4 and no longer counts as pending.
  EXPECT_EQ(One("SELECT uploaded FROM rollup WHERE rollup_uid = 'r-t'"), "4");
  EXPECT_EQ(One("SELECT uploaded FROM rollup WHERE rollup_uid = 'r-other'"), "0");
  EXPECT_EQ(store_.PendingRollupCount(), 1);
}

TEST_F(RollupRows, FailuresRollBackAndReport) {
  const int64_t a = Insert();
  ASSERT_EQ(store_.FlushRollupPlan(Plan("r-x", {a}, {})), 0);
  // A trigger that refuses the release makes the whole rejection roll back.
  Exec("CREATE TRIGGER refuse BEFORE UPDATE OF uploaded ON event BEGIN SELECT RAISE(ABORT, 'no'); END");
  // RAISE(ABORT) surfaces as SQLITE_CONSTRAINT; the rollup row and the link stay unchanged.
  EXPECT_EQ(store_.MarkRollupTerminal("r-x"), SQLITE_CONSTRAINT);
  EXPECT_EQ(One("SELECT uploaded FROM rollup WHERE rollup_uid = 'r-x'"), "0");
  EXPECT_EQ(Event(a), "0:r-x");
  Exec("DROP TRIGGER refuse");

  Exec("CREATE TRIGGER refuse BEFORE UPDATE ON rollup BEGIN SELECT RAISE(ABORT, 'no'); END");
  std::vector<RollupRecord> pending;
  ASSERT_EQ(store_.GetPendingRollups(10, pending), 0);
  EXPECT_EQ(store_.MarkRollupsUploaded({pending[0].id}), SQLITE_CONSTRAINT);
  EXPECT_EQ(store_.PendingRollupCount(), 1);
  Exec("DROP TRIGGER refuse");

  Exec("DROP TABLE rollup");
  // Without the table the count is -1 and reads fail with SQLITE_ERROR.
  EXPECT_EQ(store_.PendingRollupCount(), -1);
  EXPECT_EQ(store_.GetPendingRollups(10, pending), SQLITE_ERROR);
  // The output vector, which held one rollup, is cleared on failure.
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(store_.FlushRollupPlan(Plan("r-y", {a}, {})), SQLITE_ERROR);

  SentrionConfig closed;
  // A store never opened gives -1 and kNotOpen, yet an empty mark list still returns 0.
  EXPECT_EQ(closed.PendingRollupCount(), -1);
  EXPECT_EQ(closed.FlushRollupPlan(Plan("r-z", {}, {})), SentrionConfig::kNotOpen);
  EXPECT_EQ(closed.MarkRollupsUploaded({}), 0);
}

}  // namespace
}  // namespace keelstone
