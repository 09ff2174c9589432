// test-label: store
#include "core/sentrion_config.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

using test::TempDir;

// Collects column 0 of every row as text, with "<null>" for SQL NULL. A statement that does not
// prepare is recorded as a non-fatal failure that shows the SQL.
std::vector<std::string> Column(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
  while (sqlite3_step(s) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(s, 0);
    out.push_back(t != nullptr ? reinterpret_cast<const char*>(t) : "<null>");
  }
  sqlite3_finalize(s);
  return out;
}

std::string One(sqlite3* db, const std::string& sql) {
  auto values = Column(db, sql);
  return values.empty() ? "<none>" : values[0];
}

mode_t FileMode(const std::string& path) {
  struct stat st {};
  // Returns only the permission bits, without the file type or setuid, setgid and sticky bits, or
  // 0 when stat fails, so a missing file never compares equal to 0600.
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(SentrionConfigSchema, NewFileHasTheLayoutPragmasAndOwnerOnlyModes) {
  TempDir dir;
  const std::string path = dir / "ostrik.db";
  SentrionConfig store;
  ASSERT_EQ(store.Init(path), 0);
  sqlite3* db = store.DbHandleForTesting();

  // The columns are compared in cid order, so both their order and their names are part of the
  // expected layout.
  EXPECT_EQ(Column(db, "SELECT name FROM pragma_table_info('event') ORDER BY cid"),
            (std::vector<std::string>{"id", "event_type", "timestamp", "pid", "ppid", "uid", "parent_path",
                                      "target_path", "target_sha256", "access_mode", "rule_id", "action",
                                      "working_mode", "uploaded", "created_at", "source", "secondary_path",
                                      "argv_chain", "matched_rule_id", "ancestor_chain", "event_uid", "rollup_uid",
                                      "owner_sid", "repeat_count", "last_seen", "remote_host", "sysext_event_uuid",
                                      "attribution_source", "flow_identifier"}));
  // Every user table, leaving out SQLite's own sqlite_ tables.
  EXPECT_EQ(Column(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"break_glass", "cached_override", "cached_policy", "config", "event",
                                      "raw_pull", "rollup", "schema_version"}));
  EXPECT_EQ(Column(db, "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name"),
            (std::vector<std::string>{"idx_event_created_at", "idx_event_owner", "idx_event_protected",
                                      "idx_event_rollup_uid", "idx_event_settled", "idx_event_significant",
                                      "idx_event_sysext_uuid", "idx_event_uploaded", "idx_rollup_uploaded"}));
  EXPECT_EQ(One(db, "SELECT name FROM pragma_table_info('break_glass') ORDER BY cid DESC LIMIT 1"), "minutes");
  // Init seeds break_glass with an inactive row whose id is 1.
  EXPECT_EQ(One(db, "SELECT active FROM break_glass WHERE id = 1"), "0");
  EXPECT_EQ(One(db, "SELECT version FROM schema_version"), "1");

  // Incremental auto-vacuum must be in force on a new file, or freed pages never return.
  EXPECT_EQ(One(db, "PRAGMA auto_vacuum"), "2");
  EXPECT_EQ(One(db, "PRAGMA journal_mode"), "wal");

  // A write makes sure both companions exist.
  EventRecord r;
  r.event_type = "file_denied";
  r.action = "denied";
  ASSERT_EQ(store.InsertEvent(r), 0);
  // The main file and both companions must exist and carry mode 0600, read and write for the owner
  // only.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    ASSERT_TRUE(std::filesystem::exists(path + suffix)) << suffix;
    EXPECT_EQ(FileMode(path + suffix), 0600u) << suffix;
  }
}

TEST(SentrionConfigSchema, CompanionsCreatedAfterAFullCheckpointKeepOwnerOnlyModes) {
  TempDir dir;
  const std::string path = dir / "ostrik.db";
  {
    SentrionConfig store;
    ASSERT_EQ(store.Init(path), 0);
  }
  // Closing the last connection removes -wal and -shm; the next open recreates them.
  SentrionConfig store;
  ASSERT_EQ(store.Init(path), 0);
  // This insert on the reopened file is what makes the -wal and -shm files appear again before
  // their modes are checked.
  EventRecord r;
  r.event_type = "x";
  ASSERT_EQ(store.InsertEvent(r), 0);
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(FileMode(path + suffix), 0600u) << suffix;
}

TEST(SentrionConfigSchema, OldLayoutMigratesAndOldRowsTakeTheDefaults) {
  TempDir dir;
  const std::string path = dir / "old.db";
  {
    sqlite3* raw = nullptr;
    // A raw connection builds the old layout from a SQL fixture before any store opens the file.
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    const std::string script =
        test::ReadFile(std::string(OSTRIK_SOURCE_DIR) + "/core/tests/fixtures/event_store_old_layout.sql");
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(raw, script.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_close(raw);
  }
  SentrionConfig store;
  ASSERT_EQ(store.Init(path), 0);
  sqlite3* db = store.DbHandleForTesting();

  // The old generation is kept: a migrated file is the same database.
  EXPECT_EQ(store.DbGeneration(), "0b3c1f4e-8a2d-4c6b-9e7f-1a2b3c4d5e6f");
  // After migration the event table has 29 columns, the same number the new-file layout lists.
  EXPECT_EQ(One(db, "SELECT count(*) FROM pragma_table_info('event')"), "29");
  EXPECT_EQ(One(db, "SELECT group_concat(name) FROM pragma_table_info('break_glass')"),
            "id,active,activated_at,activated_by,expires_at,minutes");
  // break_glass gained expires_at and minutes, and the existing row takes 0 for both.
  EXPECT_EQ(One(db, "SELECT expires_at || ',' || minutes FROM break_glass"), "0,0");
  // The count of 3 shows that both tables and the index were created during migration.
  EXPECT_EQ(One(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('rollup','raw_pull','idx_event_sysext_uuid')"),
            "3");
  // Worked result: quote('') gives '', so source and owner_sid are empty strings. repeat_count is
  // 1, last_seen is '', and the last three columns are NULL.
  EXPECT_EQ(One(db, "SELECT quote(source) || quote(owner_sid) || repeat_count || quote(last_seen) || "
                    "quote(sysext_event_uuid) || quote(attribution_source) || quote(flow_identifier) "
                    "FROM event WHERE id = 1"),
            "''''1''NULLNULLNULL");

  // Old rows read back through the store with the declared defaults.
  std::vector<EventRecord> rows;
  sqlite3_stmt* s = nullptr;
  // HydrateEventRow reads the columns in this order. uploaded is not selected, so it keeps its
  // default.
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT id, event_type, timestamp, pid, ppid, uid, parent_path, target_path, "
                               "target_sha256, access_mode, rule_id, action, working_mode, source, secondary_path, "
                               "argv_chain, matched_rule_id, sysext_event_uuid, attribution_source, flow_identifier, "
                               "ancestor_chain, event_uid, rollup_uid, repeat_count, last_seen, remote_host "
                               "FROM event ORDER BY id",
                               -1, &s, nullptr),
            SQLITE_OK);
  while (sqlite3_step(s) == SQLITE_ROW) {
    EventRecord r;
    // NULL columns come back as defaults. For example, row 1's sysext_event_uuid is NULL and reads
    // as "".
    SentrionConfig::HydrateEventRow(s, r);
    rows.push_back(r);
  }
  sqlite3_finalize(s);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].target_path, "/home/u/.ssh/id_rsa");
  EXPECT_EQ(rows[0].access_mode, "r");
  EXPECT_EQ(rows[0].target_sha256, "");
  EXPECT_EQ(rows[0].rule_id, 17);
  EXPECT_EQ(rows[0].repeat_count, 1);
  EXPECT_EQ(rows[0].source, "");
  EXPECT_EQ(rows[0].sysext_event_uuid, "");
  EXPECT_EQ(rows[0].uploaded, 0);  // never read back
  EXPECT_EQ(rows[1].target_sha256, "ab12");
  EXPECT_EQ(rows[1].access_mode, "");

  // New rows go in next to the old ones and the producer-id index works on the migrated table.
  EventRecord r;
  r.event_type = "file_denied";
  r.action = "denied";
  r.sysext_event_uuid = "ext-1";
  int64_t first = 0, second = 0;
  // The fixture holds 2 rows, so the first new row gets id 3. The second insert carries the same
  // sysext_event_uuid and reports the id of the existing row, 3, instead of a new one.
  ASSERT_EQ(store.InsertEvent(r, nullptr, &first), 0);
  ASSERT_EQ(store.InsertEvent(r, nullptr, &second), 0);
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, 3);

  // Opening again changes nothing.
  const std::string before = One(db, "SELECT group_concat(sql, ';') FROM sqlite_master");
  store.Close();
  SentrionConfig again;
  ASSERT_EQ(again.Init(path), 0);
  EXPECT_EQ(One(again.DbHandleForTesting(), "SELECT group_concat(sql, ';') FROM sqlite_master"), before);
}

TEST(SentrionConfigSchema, GenerationSurvivesReopenAndChangesWithANewFile) {
  TempDir dir;
  const std::string path = dir / "ostrik.db";
  std::string first;
  {
    SentrionConfig store;
    ASSERT_EQ(store.Init(path), 0);
    first = store.DbGeneration();
  }
  // A 36-character string with '4' at index 14 is the canonical form of a version-4 UUID.
  ASSERT_EQ(first.size(), 36u);
  EXPECT_EQ(first[14], '4');
  {
    SentrionConfig store;
    ASSERT_EQ(store.Init(path), 0);
    EXPECT_EQ(store.DbGeneration(), first);
  }
  // Removing the main file and both companions leaves no database, so Init creates a new one with
  // a new generation.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  SentrionConfig store;
  ASSERT_EQ(store.Init(path), 0);
  EXPECT_EQ(store.DbGeneration().size(), 36u);
  EXPECT_NE(store.DbGeneration(), first);
}

TEST(SentrionConfigSchema, MemoryDatabaseOpensAndClosedStoreRefusesWork) {
  SentrionConfig store;
  // Before Init, work is refused with kNotOpen rather than attempted.
  EXPECT_EQ(store.InsertEvent(EventRecord{}), SentrionConfig::kNotOpen);
  ASSERT_EQ(store.Init(":memory:"), 0);
  EXPECT_EQ(store.DbGeneration().size(), 36u);
  EXPECT_EQ(store.InsertEvent(EventRecord{}), 0);
  store.Close();
  // A second Close on a closed store is allowed.
  store.Close();
  bool inserted = true;
  int64_t id = 7;
  EXPECT_EQ(store.InsertEvent(EventRecord{}, &inserted, &id), SentrionConfig::kNotOpen);
  // Even on refusal the outputs are reset, with inserted set to false and id set to 0.
  EXPECT_FALSE(inserted);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(store.InsertEventBatch({EventRecord{}}), SentrionConfig::kNotOpen);
}

TEST(SentrionConfigSchema, UnopenableFileFailsInit) {
  TempDir dir;
  SentrionConfig store;
  // The parent folders do not exist, so the open fails and Init reports nonzero.
  EXPECT_NE(store.Init(dir / "missing/folder/ostrik.db"), 0);
}

TEST(SentrionConfigSchema, AddColumnIfMissingReportsAColumnThatCannotBeAdded) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('row');", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The column already exists, so the call returns 0 and changes nothing.
  EXPECT_EQ(AddColumnIfMissing(db, "t", "a", "TEXT"), 0);
  EXPECT_EQ(AddColumnIfMissing(db, "t", "b", "TEXT NOT NULL DEFAULT ''"), 0);
  // NOT NULL without a default cannot be added to a table with rows: the refusal carries the
  // ALTER's code.
  EXPECT_EQ(AddColumnIfMissing(db, "t", "c", "TEXT NOT NULL"), SQLITE_ERROR);
  // A hostile name stays one identifier.
  EXPECT_EQ(AddColumnIfMissing(db, "t", "d\"; DROP TABLE t; --", "TEXT"), 0);
  // Three columns: a, b and the one with the odd name. c was not added.
  EXPECT_EQ(One(db, "SELECT count(*) FROM pragma_table_info('t')"), "3");
  sqlite3_close(db);
}

// A transaction left open (as after a ROLLBACK that failed) must not swallow later writes.
TEST(SentrionConfigRecovery, TransactionLeftOpenIsRolledBackBeforeTheNextOperation) {
  TempDir dir;
  const std::string path = dir / "ostrik.db";
  SentrionConfig store;
  ASSERT_EQ(store.Init(path), 0);
  sqlite3* db = store.DbHandleForTesting();
  // This opens a transaction behind the store's back, leaving autocommit off.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_get_autocommit(db), 0);

  EventRecord r;
  r.event_type = "file_denied";
  r.action = "denied";
  int64_t id = 0;
  // The insert succeeds, and autocommit is on afterwards, so the stale transaction did not absorb
  // the write.
  ASSERT_EQ(store.InsertEvent(r, nullptr, &id), 0);
  EXPECT_GT(id, 0);
  EXPECT_NE(sqlite3_get_autocommit(db), 0);

  // A second connection sees the row: it was committed, not held in a stale transaction.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
  EXPECT_EQ(One(reader, "SELECT count(*) FROM event"), "1");
  sqlite3_close(reader);
}

// An authorizer that refuses only the ROLLBACK transaction statement and allows every other
// action, so the store cannot close the stale transaction.
int DenyRollback(void*, int action, const char* arg, const char*, const char*, const char*) {
  if (action == SQLITE_TRANSACTION && arg != nullptr && std::string(arg) == "ROLLBACK") return SQLITE_DENY;
  return SQLITE_OK;
}

TEST(SentrionConfigRecovery, StoreStuckInATransactionFailsInsteadOfWriting) {
  TempDir dir;
  const std::string path = dir / "ostrik.db";
  SentrionConfig store;
  ASSERT_EQ(store.Init(path), 0);
  sqlite3* db = store.DbHandleForTesting();
  ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_set_authorizer(db, DenyRollback, nullptr);

  EventRecord r;
  r.event_type = "file_denied";
  r.action = "denied";
  bool inserted = true;
  // The store refuses with kStoreWedged instead of writing into the open transaction, and inserted
  // is reset to false.
  EXPECT_EQ(store.InsertEvent(r, &inserted), SentrionConfig::kStoreWedged);
  EXPECT_FALSE(inserted);
  EXPECT_EQ(store.InsertEventBatch({r, r}), SentrionConfig::kStoreWedged);

  // Once the rollback works again the store recovers on its own.
  sqlite3_set_authorizer(db, nullptr, nullptr);
  // With rollback allowed again, the stale transaction is rolled back, and this row is committed
  // and visible to the second connection.
  ASSERT_EQ(store.InsertEvent(r), 0);
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
  EXPECT_EQ(One(reader, "SELECT count(*) FROM event"), "1");
  sqlite3_close(reader);
}

TEST(SentrionConfigRecovery, BatchWhoseRollbackFailsReportsAWedgedStore) {
  TempDir dir;
  SentrionConfig store;
  ASSERT_EQ(store.Init(dir / "ostrik.db"), 0);
  sqlite3* db = store.DbHandleForTesting();
  // A trigger makes the second record fail inside the batch; the denied ROLLBACK leaves the
  // transaction open, which the batch must report rather than a plain failure.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TEMP TRIGGER refuse BEFORE INSERT ON event WHEN NEW.event_type = 'bad' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EventRecord good, bad;
  good.event_type = "good";
  bad.event_type = "bad";
  // Without the authorizer, the failing batch returns the trigger's SQLITE_CONSTRAINT, and its
  // good record is not kept.
  EXPECT_EQ(store.InsertEventBatch({good, bad}), SQLITE_CONSTRAINT);
  sqlite3_set_authorizer(db, DenyRollback, nullptr);
  int count = 9;
  std::vector<int64_t> ids{1, 2};
  // The outputs are reset on the wedged result, with count 0 and the ids vector emptied.
  EXPECT_EQ(store.InsertEventBatch({good, bad}, &count, &ids), SentrionConfig::kStoreWedged);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(ids.empty());
  sqlite3_set_authorizer(db, nullptr, nullptr);
  ASSERT_EQ(store.InsertEventBatch({good}, &count), 0);
  EXPECT_EQ(count, 1);
  // Only the last batch's row remains, because neither of the earlier batches stored anything.
  EXPECT_EQ(One(db, "SELECT group_concat(event_type) FROM event"), "good");
}

}  // namespace
}  // namespace keelstone
