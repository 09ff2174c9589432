// test-label: store
#include <sqlite3.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sentrion_config.h"
#include "core/sentrion_config_sql.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

// Each test opens a fresh database file in its own temporary directory; Init returns 0 on success.
class EventInsertTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(store_.Init(dir_ / "ostrik.db"), 0); }

  // Fills the fields most events carry; everything else keeps its default, which the tests use to
  // see how empty optional fields are stored.
  EventRecord Record(const std::string& type = "file_denied") {
    EventRecord r;
    r.event_type = type;
    r.timestamp = "2026-01-02T03:04:05Z";
    r.pid = 100;
    r.ppid = 1;
    r.uid = 1000;
    r.parent_path = "/usr/bin/agent";
    r.target_path = "/home/u/secret.txt";
    r.action = "denied";
    r.working_mode = 1;
    return r;
  }

  // Selects kEventColumns, the column list HydrateEventRow reads, ordered by id.
  std::vector<EventRecord> ReadAll() {
    std::vector<EventRecord> out;
    sqlite3_stmt* s = nullptr;
    const std::string sql = std::string("SELECT ") + store_sql::kEventColumns + " FROM event ORDER BY id";
    EXPECT_EQ(sqlite3_prepare_v2(store_.DbHandleForTesting(), sql.c_str(), -1, &s, nullptr), SQLITE_OK);
    while (sqlite3_step(s) == SQLITE_ROW) {
      EventRecord r;
      SentrionConfig::HydrateEventRow(s, r);
      out.push_back(r);
    }
    sqlite3_finalize(s);
    return out;
  }

  std::string One(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(store_.DbHandleForTesting(), sql.c_str(), -1, &s, nullptr), SQLITE_OK);
    std::string out = "<none>";
    if (sqlite3_step(s) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(s, 0);
      out = t != nullptr ? reinterpret_cast<const char*>(t) : "<null>";
    }
    sqlite3_finalize(s);
    return out;
  }

  test::TempDir dir_;
  SentrionConfig store_;
};

TEST_F(EventInsertTest, EveryFieldRoundTripsAndUnstoredOnesReadBackAsNew) {
  EventRecord r = Record();
  r.target_sha256 = "deadbeef";
  r.access_mode = "rw";
  r.rule_id = -7;
  r.source = "org_deny";
  r.secondary_path = "/tmp/b";
  r.argv_chain = std::string("bash -c x\x01" "agent run");
  r.matched_rule_id = "rule-9";
  r.ancestor_chain = std::string("agent\x01" "bash");
  r.owner_sid = "S-1-5-21-1";
  r.remote_host = "example.test";
  r.event_uid = "11111111-2222-4333-8444-555555555555";
  // Set only to show that the insert ignores it.
  r.rollup_uid = "not-stored";
  r.sysext_event_uuid = "ext-1";
  r.attribution_source = "tree";
  r.flow_identifier = "flow-7";
  r.repeat_count = 5;
  r.last_seen = "2026-01-02T03:04:09Z";
  r.uploaded = 2;
  r.coalesce_id = 99;
  bool inserted = false;
  int64_t id = 0;
  ASSERT_EQ(store_.InsertEvent(r, &inserted, &id), 0);
  EXPECT_TRUE(inserted);
  EXPECT_EQ(id, 1);
  // SQLite's || yields NULL if any operand is NULL, so this result shows uploaded and owner_sid
  // are stored and rollup_uid is stored as empty text, not NULL.
  EXPECT_EQ(One("SELECT uploaded || '|' || owner_sid || '|' || rollup_uid FROM event"), "2|S-1-5-21-1|");

  auto rows = ReadAll();
  ASSERT_EQ(rows.size(), 1u);
  EventRecord expected = r;
  expected.id = 1;
  expected.uploaded = 0;     // the state is not read back
  expected.owner_sid = "";   // nor the owner
  expected.rollup_uid = "";  // the insert never sets the covering rollup
  // coalesce_id reads back as 0 although 99 was given.
  expected.coalesce_id = 0;
  const EventRecord& got = rows[0];
  EXPECT_EQ(got.id, expected.id);
  EXPECT_EQ(got.event_type, expected.event_type);
  EXPECT_EQ(got.timestamp, expected.timestamp);
  EXPECT_EQ(got.pid, expected.pid);
  EXPECT_EQ(got.ppid, expected.ppid);
  EXPECT_EQ(got.uid, expected.uid);
  EXPECT_EQ(got.parent_path, expected.parent_path);
  EXPECT_EQ(got.target_path, expected.target_path);
  EXPECT_EQ(got.target_sha256, expected.target_sha256);
  EXPECT_EQ(got.access_mode, expected.access_mode);
  EXPECT_EQ(got.rule_id, expected.rule_id);
  EXPECT_EQ(got.action, expected.action);
  EXPECT_EQ(got.working_mode, expected.working_mode);
  EXPECT_EQ(got.source, expected.source);
  EXPECT_EQ(got.secondary_path, expected.secondary_path);
  EXPECT_EQ(got.uploaded, expected.uploaded);
  EXPECT_EQ(got.argv_chain, expected.argv_chain);
  EXPECT_EQ(got.matched_rule_id, expected.matched_rule_id);
  EXPECT_EQ(got.ancestor_chain, expected.ancestor_chain);
  EXPECT_EQ(got.owner_sid, expected.owner_sid);
  EXPECT_EQ(got.remote_host, expected.remote_host);
  EXPECT_EQ(got.event_uid, expected.event_uid);
  EXPECT_EQ(got.rollup_uid, expected.rollup_uid);
  EXPECT_EQ(got.sysext_event_uuid, expected.sysext_event_uuid);
  EXPECT_EQ(got.attribution_source, expected.attribution_source);
  EXPECT_EQ(got.flow_identifier, expected.flow_identifier);
  EXPECT_EQ(got.repeat_count, expected.repeat_count);
  EXPECT_EQ(got.last_seen, expected.last_seen);
  EXPECT_EQ(got.coalesce_id, expected.coalesce_id);
}

TEST_F(EventInsertTest, EmptyOptionalTextsAreNullAndRepeatCountIsAtLeastOne) {
  EventRecord r = Record();
  r.repeat_count = 0;
  // A repeat count of 0 or below is stored as 1.
  ASSERT_EQ(store_.InsertEvent(r), 0);
  r.repeat_count = -4;
  ASSERT_EQ(store_.InsertEvent(r), 0);
  // quote renders NULL as the word NULL, so empty optional texts are stored as NULL; they read
  // back as empty strings.
  EXPECT_EQ(One("SELECT quote(target_sha256) || quote(access_mode) || quote(sysext_event_uuid) FROM event"),
            "NULLNULLNULL");
  EXPECT_EQ(One("SELECT group_concat(repeat_count) FROM event"), "1,1");
  auto rows = ReadAll();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].target_sha256, "");
  EXPECT_EQ(rows[0].access_mode, "");
  EXPECT_EQ(rows[1].repeat_count, 1);
  // Two records without an event id get two different fresh ones.
  EXPECT_EQ(rows[0].event_uid.size(), 36u);
  EXPECT_EQ(rows[1].event_uid.size(), 36u);
  EXPECT_NE(rows[0].event_uid, rows[1].event_uid);
}

TEST_F(EventInsertTest, RepeatedProducerIdStoresOneRowAndNamesIt) {
  EventRecord r = Record();
  r.sysext_event_uuid = "ext-42";
  bool inserted = false;
  int64_t first = 0, second = 0;
  ASSERT_EQ(store_.InsertEvent(r, &inserted, &first), 0);
  EXPECT_TRUE(inserted);
  // The same sysext_event_uuid adds no row: inserted turns false and the id returned is that of
  // the stored row.
  ASSERT_EQ(store_.InsertEvent(r, &inserted, &second), 0);
  EXPECT_FALSE(inserted);
  EXPECT_EQ(second, first);
  EXPECT_EQ(ReadAll().size(), 1u);
}

TEST_F(EventInsertTest, BatchWithARepeatedProducerIdCountsOnlyNewRows) {
  EventRecord stored = Record();
  stored.sysext_event_uuid = "ext-1";
  int64_t existing = 0;
  // Row 1 is a plain event and row 2 holds producer id ext-1, so existing is 2.
  ASSERT_EQ(store_.InsertEvent(Record("first")), 0);
  ASSERT_EQ(store_.InsertEvent(stored, nullptr, &existing), 0);

  EventRecord a = Record("a"), c = Record("c");
  EventRecord again = stored;
  again.event_type = "duplicate";
  int count = -1;
  std::vector<int64_t> ids;
  // The middle record repeats ext-1, so it adds no row and its id is the stored row's.
  ASSERT_EQ(store_.InsertEventBatch({a, again, c}, &count, &ids), 0);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(ids.size(), 3u);
  // a takes the next id, 3, after the two earlier rows.
  EXPECT_EQ(ids[0], 3);
  EXPECT_EQ(ids[1], existing);
  EXPECT_GT(ids[2], ids[0]);  // the skipped duplicate may still use up an identifier

  // The same producer id twice inside one batch is stored once, too.
  EventRecord d = Record("d");
  d.sysext_event_uuid = "ext-2";
  ASSERT_EQ(store_.InsertEventBatch({d, d}, &count, &ids), 0);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(ids.size(), 2u);
  // Both copies of d map to the one stored row.
  EXPECT_EQ(ids[0], ids[1]);
  auto rows = ReadAll();
  ASSERT_EQ(rows.size(), 5u);
  std::vector<int64_t> row_ids;
  for (const auto& row : rows) row_ids.push_back(row.id);
  // The five rows are the two single inserts, a, c and one d, in id order.
  EXPECT_EQ(row_ids, (std::vector<int64_t>{1, existing, 3, rows[3].id, ids[0]}));
  EXPECT_EQ(rows[3].event_type, "c");
  EXPECT_EQ(rows[4].event_type, "d");
}

TEST_F(EventInsertTest, FailedBatchStoresNothing) {
  // A temporary trigger aborts any insert whose event_type is 'bad', so the batch fails at its
  // middle record; RAISE(ABORT) surfaces as SQLITE_CONSTRAINT.
  ASSERT_EQ(sqlite3_exec(store_.DbHandleForTesting(),
                         "CREATE TEMP TRIGGER refuse BEFORE INSERT ON event WHEN NEW.event_type = 'bad' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // count and ids start non-empty so the checks below show a failed batch resets them.
  int count = 5;
  std::vector<int64_t> ids{9};
  EXPECT_EQ(store_.InsertEventBatch({Record(), Record("bad"), Record()}, &count, &ids), SQLITE_CONSTRAINT);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(ids.empty());
  // The first record, inserted before the failure, is gone too, so a batch stores all or nothing.
  EXPECT_TRUE(ReadAll().empty());
  // An empty batch succeeds, and a later batch stores and counts one record, so the failure left
  // the store usable.
  EXPECT_EQ(store_.InsertEventBatch({}, &count), 0);
  EXPECT_EQ(store_.InsertEventBatch({Record()}, &count), 0);
  EXPECT_EQ(count, 1);
}

TEST_F(EventInsertTest, LongFieldsAreStoredTruncatedWhileTheCallersCopyStaysWhole) {
  EventRecord r = Record();
  r.target_path = std::string(5000, 'p');
  // The two bytes \xC3\xA9 sit where the cut would fall, at offsets 4084 and 4085.
  r.argv_chain = std::string(4084, 'a') + "\xC3\xA9" + std::string(100, 'b');
  r.remote_host = std::string(4096, 'h');
  const EventRecord original = r;
  ASSERT_EQ(store_.InsertEvent(r), 0);
  ASSERT_EQ(store_.InsertEventBatch({r}), 0);
  // Both calls leave the caller's record whole; only the stored copy is cut.
  EXPECT_EQ(r.target_path, original.target_path);
  EXPECT_EQ(r.argv_chain, original.argv_chain);
  for (const EventRecord& row : ReadAll()) {
    // 5000 bytes become the first 4085 plus the 11-byte marker, 4096 in all; for argv_chain the
    // cut moves back to 4084 rather than keep only the first of the two bytes. A 4096-byte
    // remote_host is stored whole.
    EXPECT_EQ(row.target_path, std::string(4085, 'p') + "[TRUNCATED]");
    EXPECT_EQ(row.argv_chain, std::string(4084, 'a') + "[TRUNCATED]");
    EXPECT_EQ(row.remote_host, original.remote_host);
  }
}

// Texts that look like SQL are data: every value is bound, never spliced into a statement.
TEST_F(EventInsertTest, HostileTextIsStoredVerbatim) {
  EventRecord r = Record();
  r.target_path = "x'); DROP TABLE event; --";
  r.sysext_event_uuid = "' OR 1=1 --";
  r.source = "local_\"quoted\"";
  ASSERT_EQ(store_.InsertEvent(r), 0);
  // The second insert is deduplicated on the quote-laden sysext_event_uuid, so that value is
  // matched exactly as given.
  ASSERT_EQ(store_.InsertEvent(r), 0);
  auto rows = ReadAll();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].target_path, r.target_path);
  EXPECT_EQ(rows[0].sysext_event_uuid, r.sysext_event_uuid);
  EXPECT_EQ(rows[0].source, r.source);
}

}  // namespace
}  // namespace keelstone
