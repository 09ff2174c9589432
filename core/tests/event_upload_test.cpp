// test-label: store
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform_posix.h"
#include "core/sentrion_config.h"
#include "core/tests/event_store_fixture.h"

namespace keelstone {
namespace {

class UploadStateTest : public test::EventStoreFixture {
 protected:
  // A negative seconds value gives a time in the future.
  static std::string Ago(int64_t now, int64_t seconds) {
    char buffer[32];
    EXPECT_TRUE(FormatTimeUTC(now - seconds, buffer, sizeof(buffer)));
    return buffer;
  }
};

TEST_F(UploadStateTest, ExemplarWaitsForItsRollupAndStatesDecideWhatIsPending) {
  // The rollup is inserted without an uploaded value, and the exemplar linked to it stays out of
  // the pending list until the rollup's uploaded is set to 1.
  Exec("INSERT INTO rollup (rollup_uid, window_start, window_end, event_type, action, count, first_seen, last_seen) "
       "VALUES ('r1', 'a', 'b', 'file_logged', 'logged', 3, 'a', 'b')");
  const int64_t plain = Insert(Routine());
  const int64_t exemplar = Insert(Routine());
  EventRecord local = Routine();
  local.uploaded = 2;
  const int64_t local_id = Insert(local);
  const int64_t covered = Insert(Routine());
  Exec("UPDATE event SET rollup_uid = 'r1' WHERE id IN (" + std::to_string(exemplar) + "," + std::to_string(covered) +
       ")");
  Exec("UPDATE event SET uploaded = 3 WHERE id = " + std::to_string(covered));

  std::vector<EventRecord> rows;
  // Only the plain row is pending: the row in state 2 and the covered row in state 3 are never
  // returned, and the exemplar is still waiting.
  ASSERT_EQ(store_.GetPendingEvents(100, rows), 0);
  EXPECT_EQ(Ids(rows), std::vector<int64_t>{plain});
  Exec("UPDATE rollup SET uploaded = 1 WHERE rollup_uid = 'r1'");
  ASSERT_EQ(store_.GetPendingEvents(100, rows), 0);
  EXPECT_EQ(Ids(rows), (std::vector<int64_t>{plain, exemplar}));
  // A limit of 1 returns the lowest id first.
  ASSERT_EQ(store_.GetPendingEvents(1, rows), 0);
  EXPECT_EQ(Ids(rows), std::vector<int64_t>{plain});
  EXPECT_EQ(store_.PendingEventCount(), 2);

  // An id that does not exist does not make the call fail.
  ASSERT_EQ(store_.MarkEventsUploaded({plain, 999999}), 0);
  EXPECT_EQ(store_.MarkEventTerminal(exemplar), 0);
  EXPECT_EQ(store_.PendingEventCount(), 0);
  // The final states of plain, exemplar, local and covered are 1, 4, 2 and 3: uploaded, terminal,
  // and two rows that were never pending.
  EXPECT_EQ(One("SELECT group_concat(uploaded) FROM (SELECT uploaded FROM event ORDER BY id)"), "1,4,2,3");
  (void)local_id;
  EXPECT_EQ(store_.MarkEventsUploaded({}), 0);
}

TEST_F(UploadStateTest, MarkingIsAllOrNothing) {
  const int64_t a = Insert(Routine());
  const int64_t b = Insert(Routine());
  // The temporary trigger aborts any update of row b, which makes marking fail partway through.
  Exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON event WHEN OLD.id = " + std::to_string(b) +
       " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_EQ(store_.MarkEventsUploaded({a, b}), SQLITE_CONSTRAINT);
  // Row a is also still 0, so the whole list is marked in one step or not at all.
  EXPECT_EQ(One("SELECT group_concat(uploaded) FROM event"), "0,0");
  // On failure MarkEventTerminal returns -1 rather than the SQLite code.
  EXPECT_EQ(store_.MarkEventTerminal(b), -1);
  EXPECT_EQ(store_.PendingEventCount(), 2);
}

TEST_F(UploadStateTest, RollupHoldKeepsBackOnlyRecentRoutineRows) {
  const int64_t now = static_cast<int64_t>(time(nullptr));
  struct Case {
    const char* name;
    int64_t age;
    std::string type, action, source;
    bool returned;
  };
  // A routine row stamped 30 s ago is held back, and one stamped 70 s ago is returned. Denied
  // rows, break_glass rows, sources beginning "break_glass_", "local_network_event_drop" and
  // future stamps are returned even when recent. "breakXglass_x" is held, so the underscores match
  // literally.
  const std::vector<Case> cases = {
      {"recent routine row", 30, "file_logged", "logged", "", false},
      {"routine row older than 65 s", 70, "file_logged", "logged", "", true},
      {"recent denied row", 30, "file_denied", "denied", "", true},
      {"recent break-glass row", 30, "break_glass", "logged", "", true},
      {"recent break-glass audit source", 30, "note", "logged", "break_glass_expired", true},
      {"source that only resembles the audit prefix", 30, "note", "logged", "breakXglass_x", false},
      {"recent dropped-network note", 30, "note", "logged", "local_network_event_drop", true},
      {"stamped 3 days ahead", -3 * 86400, "file_logged", "logged", "", true},
  };
  std::vector<int64_t> expected;
  for (const Case& c : cases) {
    EventRecord r = Routine(c.type, c.action);
    r.source = c.source;
    r.timestamp = Ago(now, c.age);
    const int64_t id = Insert(r);
    if (c.returned) expected.push_back(id);
  }
  std::vector<EventRecord> rows;
  // Rows come back in insertion order, which is the order in which expected was built.
  ASSERT_EQ(store_.GetPendingEventsWithRollupHold(100, now, rows), 0);
  EXPECT_EQ(Ids(rows), expected);
  // Time that cannot be formatted returns nothing rather than everything.
  EXPECT_EQ(store_.GetPendingEventsWithRollupHold(100, INT64_MAX / 2, rows), 1);
  EXPECT_TRUE(rows.empty());
}

TEST_F(UploadStateTest, RawPullCycleAcceptHoldReplayDonePurge) {
  Exec("INSERT INTO rollup (rollup_uid, window_start, window_end, event_type, action, count, first_seen, last_seen, "
       "uploaded) VALUES ('r1', 'a', 'b', 'file_logged', 'logged', 5, 'a', 'b', 1)");
  std::vector<int64_t> covered;
  for (int i = 0; i < 5; ++i) {
    EventRecord r = Routine();
    r.timestamp = "2026-01-01T00:00:0" + std::to_string(i) + "Z";
    covered.push_back(Insert(r));
  }
  EventRecord outside = Routine();
  outside.timestamp = "2026-01-02T00:00:00Z";
  const int64_t outside_id = Insert(outside);
  // All six rows are put into state 3 and linked to r1, which is already uploaded.
  Exec("UPDATE event SET uploaded = 3, rollup_uid = 'r1'");
  // One covered row's rollup is refused meanwhile: its link is cleared.
  Exec("UPDATE event SET rollup_uid = '' WHERE id = " + std::to_string(covered[4]));

  bool accepted = false;
  int64_t held = -1;
  // The window from 00:00:01 to 00:00:04 covers covered[1] to covered[4], both ends included.
  // covered[4] is held even though its link was cleared.
  ASSERT_EQ(store_.AcceptRawPull("pull-1", "2026-01-01T00:00:01Z", "2026-01-01T00:00:04Z", 5000, accepted, held, 10000),
            0);
  EXPECT_TRUE(accepted);
  EXPECT_EQ(held, 4);  // inclusive window
  // A second accept with the same pull id is refused, holds nothing, and keeps the first window,
  // as from_ts shows below.
  ASSERT_EQ(store_.AcceptRawPull("pull-1", "2026-01-01T00:00:00Z", "2026-01-03T00:00:00Z", 5000, accepted, held, 10000),
            0);
  EXPECT_FALSE(accepted);
  EXPECT_EQ(held, 0);
  // The four held rows count as pending.
  EXPECT_EQ(store_.PendingEventCount(), 4);

  std::vector<SentrionConfig::RawPullRecord> pulls;
  ASSERT_EQ(store_.GetRawPulls(pulls), 0);
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].status, "active");
  EXPECT_EQ(pulls[0].expires_at, 5000);
  EXPECT_EQ(pulls[0].from_ts, "2026-01-01T00:00:01Z");

  // Replay in two rounds of three.
  std::vector<EventRecord> rows;
  // Replay returns held rows by ascending id up to the limit; after those three are marked
  // uploaded, only covered[4] remains.
  ASSERT_EQ(store_.GetReplayEvents(3, rows), 0);
  EXPECT_EQ(Ids(rows), (std::vector<int64_t>{covered[1], covered[2], covered[3]}));
  ASSERT_EQ(store_.MarkEventsUploaded(Ids(rows)), 0);
  // rows_sent accumulates, and later reads 3.
  ASSERT_EQ(store_.AddRawPullRowsSent("pull-1", 3), 0);
  ASSERT_EQ(store_.GetReplayEvents(3, rows), 0);
  EXPECT_EQ(Ids(rows), std::vector<int64_t>{covered[4]});

  // The pull is withdrawn before the last row went: held rows return to their former states.
  int64_t changed = 0;
  ASSERT_EQ(store_.RevertReplayRows(changed), 0);
  EXPECT_EQ(changed, 1);
  // The reverted row comes back as 0, the pending state, although it was in state 3 before the
  // pull; it is the row whose rollup link was cleared.
  EXPECT_EQ(One("SELECT uploaded FROM event WHERE id = " + std::to_string(covered[4])), "0");
  ASSERT_EQ(store_.AcceptRawPull("pull-2", "2026-01-01T00:00:00Z", "2026-01-01T23:59:59Z", 6000, accepted, held, 10000),
            0);
  EXPECT_EQ(held, 1);  // covered[0]; covered[4] is pending now, the outside row is out of the window
  ASSERT_EQ(store_.RevertReplayRows(changed), 0);
  // After reverting, covered[0] is back in state 3, covered[1] to covered[3] stay uploaded,
  // covered[4] is 0, and the outside row is untouched at 3.
  EXPECT_EQ(One("SELECT group_concat(uploaded) FROM (SELECT uploaded FROM event ORDER BY id)"), "3,1,1,1,0,3");
  (void)outside_id;

  const int64_t before = static_cast<int64_t>(time(nullptr));
  // Setting "done" replaces expires_at with the current time; an unknown pull id still returns 0.
  ASSERT_EQ(store_.SetRawPullStatus("pull-1", "done"), 0);
  ASSERT_EQ(store_.SetRawPullStatus("pull-2", "active"), 0);
  ASSERT_EQ(store_.SetRawPullStatus("no-such-pull", "done"), 0);
  ASSERT_EQ(store_.GetRawPulls(pulls), 0);
  ASSERT_EQ(pulls.size(), 2u);
  EXPECT_EQ(pulls[0].status, "done");
  EXPECT_EQ(pulls[0].rows_sent, 3);
  EXPECT_GE(pulls[0].expires_at, before);
  EXPECT_EQ(pulls[1].expires_at, 6000);  // a status that is not final keeps the deadline

  // A finished pull goes 7 days after completion, not earlier.
  const int64_t t = pulls[0].expires_at;
  int64_t deleted = -1;
  // 604800 seconds is 7 days: at exactly that age the pull stays, and one second later it goes.
  // The active pull-2 survives although its deadline of 6000 is long past.
  ASSERT_EQ(store_.PurgeStaleRawPulls(t + 604800, deleted), 0);
  EXPECT_EQ(deleted, 0);
  ASSERT_EQ(store_.PurgeStaleRawPulls(t + 604801, deleted), 0);
  EXPECT_EQ(deleted, 1);
  // DeleteRawPull removes the active pull directly.
  ASSERT_EQ(store_.DeleteRawPull("pull-2"), 0);
  ASSERT_EQ(store_.GetRawPulls(pulls), 0);
  EXPECT_TRUE(pulls.empty());
}

TEST_F(UploadStateTest, RawPullHoldsAtMostTheLimitOldestFirst) {
  std::vector<EventRecord> batch(12000, Routine());
  ASSERT_EQ(store_.InsertEventBatch(batch), 0);
  // All 12000 rows share Routine's timestamp, so each one falls inside the one-second window.
  Exec("UPDATE event SET uploaded = 3, rollup_uid = 'r'");
  bool accepted = false;
  int64_t held = 0;
  ASSERT_EQ(store_.AcceptRawPull("p", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", 1, accepted, held, 10000), 0);
  // Only the limit of 10000 is held, taken from the lowest ids, so the highest held id is 10000.
  EXPECT_EQ(held, 10000);
  EXPECT_EQ(One("SELECT MAX(id) FROM event WHERE uploaded = 5"), "10000");
  // Held rows count as pending, while the 2000 rows left in state 3 do not.
  EXPECT_EQ(store_.PendingEventCount(), 10000);
}

TEST_F(UploadStateTest, LegacyAmbiguousLocalRowsAreCounted) {
  for (const char* source : {"local_deny", "LOCAL_x", "local_", "local", "org_deny"}) {
    EventRecord r = Routine();
    r.source = source;
    Insert(r);
  }
  // Only these five rows are in state 1; the row inserted next stays pending.
  Exec("UPDATE event SET uploaded = 1");
  EventRecord pending = Routine();
  pending.source = "local_deny";
  Insert(pending);
  int64_t count = 0;
  ASSERT_EQ(store_.CountLegacyAmbiguousLocalRows(count), 0);
  // The pending "local_deny" row is not counted, so only rows already in state 1 are considered.
  EXPECT_EQ(count, 3);  // "local" followed by at least one character, any case
}

}  // namespace
}  // namespace keelstone
