// The WSL event mirror store on real SQLite files: schema, generations, markers, sweeps and the
// heal of old files.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "compat/win32/sqlite_paths.h"
#include "tests/support/temp_dir.h"
#include "ui/tests/ui_test_env.h"
#include "ui/wsl/text.h"
#include "ui/wsl_events/mirror_store.h"

namespace keelstone::ui::mirror_store {
namespace {

// Returns the first column of the first row, or -1 when there is no row. The statement is
// finalized either way.
int64_t Count(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
  int64_t v = -1;
  if (sqlite3_step(s) == SQLITE_ROW) v = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return v;
}

std::string Text(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
  std::string v = "<none>";
  if (sqlite3_step(s) == SQLITE_ROW) {
    const auto* p = sqlite3_column_text(s, 0);
    v = p != nullptr ? reinterpret_cast<const char*>(p) : "<null>";
  }
  sqlite3_finalize(s);
  return v;
}

void Exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  // On failure the assertion shows SQLite's message and the SQL text.
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "") << sql;
}

// Ids run from first to last inclusive, and each payload is {"id":n}. When first is greater than
// last the page is empty.
std::vector<MirroredEvent> Rows(const std::string& gen, int64_t first, int64_t last, const std::string& ts = "") {
  std::vector<MirroredEvent> rows;
  for (int64_t id = first; id <= last; ++id) {
    rows.push_back({gen, id, ts.empty() ? "2024-05-01T10:00:00Z" : ts, "{\"id\":" + std::to_string(id) + "}"});
  }
  return rows;
}

// Stores by their Windows paths, in a machine prefix of the test's own.
class MirrorStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes SQLite open Windows-style paths, then creates the C:\mirrors folder inside the test's
    // prefix.
    keelstone::win32::UseWindowsPathsForSqlite();
    std::filesystem::create_directories(Host(""));
  }
  // Path is the Windows form the store opens, and Host is the same file under the prefix for
  // direct checks.
  std::wstring Path(const std::string& name = "m.db") { return wsl::text::Widen("C:\\mirrors\\" + name); }
  std::string Host(const std::string& name) { return prefix_.Path() + "/c/mirrors/" + name; }
  MirrorStore Open(const std::string& name = "m.db") {
    // A failed open fails the test; the store is then moved out of the result.
    auto r = MirrorStore::open(Path(name));
    EXPECT_TRUE(r.ok()) << r.error;
    return std::move(*r.value);
  }
  test::Prefix prefix_;
};

TEST_F(MirrorStoreTest, OpenCreatesTheSchemaInWalModeAndReadOnlyNeverCreates) {
  // Opening read-only a file that does not exist succeeds with no store and creates no file.
  auto none = MirrorStore::open_read_only(Path());
  ASSERT_TRUE(none.ok()) << none.error;
  EXPECT_FALSE(none.value->has_value());
  EXPECT_FALSE(std::filesystem::exists(Host("m.db")));

  MirrorStore store = Open();
  sqlite3* db = store.db_for_testing();
  EXPECT_EQ(Text(db, "PRAGMA journal_mode"), "wal");
  // Three tables and two indexes must each exist once.
  for (const char* name : {"mirror_event", "marker", "sync_state", "idx_mirror_ts", "idx_sync_state_one_current"}) {
    EXPECT_EQ(Count(db, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + name + "'"), 1) << name;
  }
  auto gen = store.current_generation();
  ASSERT_TRUE(gen.ok());
  // A fresh store has no current generation and no last sync.
  EXPECT_FALSE(gen.value->has_value());
  auto last = store.last_synced();
  ASSERT_TRUE(last.ok());
  EXPECT_FALSE(last.value->has_value());
  // Opening again (the script runs again) changes nothing.
  store.close();
  // Opening again is meant to change nothing.
  MirrorStore again = Open();
  auto ro = MirrorStore::open_read_only(Path());
  ASSERT_TRUE(ro.ok() && ro.value->has_value()) << ro.error;
  // The first 17 characters name the step that failed: a read-only handle cannot write sync_state.
  EXPECT_EQ((*ro.value)->append_page("G", {}, 1, 1).substr(0, 17), "upsert sync_state");
}

TEST_F(MirrorStoreTest, AppendTwiceAddsNothingAndMovesTheCursorAgain) {
  MirrorStore store = Open();
  ASSERT_EQ(store.mark_current_generation("G"), "");
  ASSERT_EQ(store.append_page("G", Rows("G", 1, 3), 3, 100), "");
  ASSERT_EQ(store.append_page("G", Rows("G", 1, 3), 3, 200), "");
  sqlite3* db = store.db_for_testing();
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM mirror_event"), 3);
  // The second append leaves the rows as they were: count 3 and synced_at still 100. The cursor
  // and last_synced still move to 3 and 200.
  EXPECT_EQ(Count(db, "SELECT synced_at FROM mirror_event WHERE id = 1"), 100);
  EXPECT_EQ(*store.read_cursor("G").value, std::optional<int64_t>(3));
  EXPECT_EQ(*store.last_synced().value, std::optional<int64_t>(200));
  // An empty page still moves cursor and last_synced.
  ASSERT_EQ(store.append_page("G", {}, 9, 300), "");
  EXPECT_EQ(*store.read_cursor("G").value, std::optional<int64_t>(9));
  EXPECT_EQ(*store.last_synced().value, std::optional<int64_t>(300));
  // A generation never written has no cursor at all, not 0.
  EXPECT_FALSE(store.read_cursor("other").value->has_value());
}

TEST_F(MirrorStoreTest, AForeignGenerationAnywhereInThePageWritesNothing) {
  MirrorStore store = Open();
  ASSERT_EQ(store.mark_current_generation("G"), "");
  // The foreign row is placed first (index 0) and last (index 2), so the check covers the whole
  // page and the error names id at + 1.
  for (size_t at : {0u, 2u}) {
    auto rows = Rows("G", 1, 3);
    rows[at].gen = "H";
    EXPECT_EQ(store.append_page("G", rows, 3, 100),
              "append_page: row.gen (H) does not match page gen (G) for id=" + std::to_string(at + 1));
  }
  EXPECT_EQ(Count(store.db_for_testing(), "SELECT COUNT(*) FROM mirror_event"), 0);
  // mark_current_generation left G's cursor at 0, and both failed pages left it there.
  EXPECT_EQ(*store.read_cursor("G").value, std::optional<int64_t>(0));
}

TEST_F(MirrorStoreTest, AFailingStatementRollsTheWholeOperationBack) {
  MirrorStore store = Open();
  ASSERT_EQ(store.mark_current_generation("G"), "");
  // A second current generation is refused by the index: the rows inserted before go too.
  const std::string e = store.append_page("H", Rows("H", 1, 5), 5, 100);
  // The unique index on the current row rejects a second current generation. The five rows
  // inserted earlier in the same operation are rolled back with it.
  EXPECT_EQ(e.substr(0, 19), "upsert sync_state: ") << e;
  EXPECT_NE(e.find("UNIQUE"), std::string::npos) << e;
  EXPECT_EQ(Count(store.db_for_testing(), "SELECT COUNT(*) FROM mirror_event"), 0);
  // set_cursor for H meets the same index and fails with its own prefix.
  const std::string c = store.set_cursor("H", 5, 100);
  EXPECT_EQ(c.substr(0, 12), "set cursor: ") << c;
  // The handle stays usable.
  ASSERT_EQ(store.append_page("G", Rows("G", 1, 2), 2, 100), "");
  // After the failures the same handle writes normally.
  EXPECT_EQ(Count(store.db_for_testing(), "SELECT COUNT(*) FROM mirror_event"), 2);
}

TEST_F(MirrorStoreTest, AMarkerRecordedTwiceKeepsTheSecond) {
  MirrorStore store = Open();
  // The same generation, before_id and kind: the later record replaces the earlier, so "purged"
  // keeps count 7 and time 20. "generation_reset" is a separate marker.
  ASSERT_EQ(store.record_marker({"G", 103, "purged", 2}, 10), "");
  ASSERT_EQ(store.record_marker({"G", 103, "purged", 7}, 20), "");
  ASSERT_EQ(store.record_marker({"G", 103, "generation_reset", std::nullopt}, 15), "");
  auto markers = store.read_markers();
  ASSERT_TRUE(markers.ok()) << markers.error;
  ASSERT_EQ(markers.value->size(), 2u);
  // Markers come back oldest recorded first: the reset at 15 before the purge at 20.
  EXPECT_EQ((*markers.value)[0].kind, "generation_reset");
  EXPECT_FALSE((*markers.value)[0].missing_count.has_value());
  EXPECT_EQ((*markers.value)[1].kind, "purged");
  EXPECT_EQ((*markers.value)[1].missing_count, std::optional<int64_t>(7));
  EXPECT_EQ(Count(store.db_for_testing(), "SELECT recorded_at FROM marker WHERE kind = 'purged'"), 20);
}

TEST_F(MirrorStoreTest, MarkKeepsTheCursorAndSwitchResetsItWithAMarker) {
  MirrorStore store = Open();
  ASSERT_EQ(store.mark_current_generation("A"), "");
  ASSERT_EQ(store.set_cursor("A", 42, 5), "");
  // Marking another generation current gives it cursor 0 and keeps A's row, so going back to A
  // finds 42. Marking records no marker.
  ASSERT_EQ(store.mark_current_generation("B"), "");
  EXPECT_EQ(*store.current_generation().value, std::optional<std::string>("B"));
  EXPECT_EQ(*store.read_cursor("B").value, std::optional<int64_t>(0));
  ASSERT_EQ(store.mark_current_generation("A"), "");
  EXPECT_EQ(*store.read_cursor("A").value, std::optional<int64_t>(42));
  EXPECT_EQ(Count(store.db_for_testing(), "SELECT COUNT(*) FROM marker"), 0);
  // switch_generation resets the cursor to 0 and stores its time as last_synced. Each switch adds
  // a generation_reset marker with before_id 1, two in all.
  ASSERT_EQ(store.switch_generation("B", 77), "");
  ASSERT_EQ(store.switch_generation("A", 88), "");
  EXPECT_EQ(*store.current_generation().value, std::optional<std::string>("A"));
  EXPECT_EQ(*store.read_cursor("A").value, std::optional<int64_t>(0));
  EXPECT_EQ(Count(store.db_for_testing(), "SELECT last_synced FROM sync_state WHERE db_generation = 'A'"), 88);
  auto markers = store.read_markers();
  ASSERT_EQ(markers.value->size(), 2u);
  EXPECT_EQ((*markers.value)[1].gen, "A");
  EXPECT_EQ((*markers.value)[1].before_id, 1);
  EXPECT_EQ((*markers.value)[1].kind, "generation_reset");
  EXPECT_EQ(Count(store.db_for_testing(), "SELECT COUNT(*) FROM sync_state WHERE is_current = 1"), 1);
}

TEST_F(MirrorStoreTest, ReadRecentIsNewestFirstWithATotalOrder) {
  MirrorStore store = Open();
  ASSERT_EQ(store.mark_current_generation("B"), "");
  // B's rows and A's first two share one timestamp, and A3 is a year later.
  ASSERT_EQ(store.append_page("B", Rows("B", 1, 2, "2024-01-01T00:00:00Z"), 2, 1), "");
  ASSERT_EQ(store.switch_generation("A", 2), "");
  ASSERT_EQ(store.append_page("A", Rows("A", 1, 2, "2024-01-01T00:00:00Z"), 2, 2), "");
  ASSERT_EQ(store.append_page("A", Rows("A", 3, 3, "2025-01-01T00:00:00Z"), 3, 2), "");
  // Newest timestamp first, so A3 leads. Among the equal timestamps the order here is B2, B1, A2,
  // and a limit of 4 drops A1.
  auto rows = store.read_recent(4);
  ASSERT_TRUE(rows.ok()) << rows.error;
  std::vector<std::string> got;
  for (const auto& r : *rows.value) got.push_back(r.gen + std::to_string(r.id));
  EXPECT_EQ(got, (std::vector<std::string>{"A3", "B2", "B1", "A2"}));
  EXPECT_TRUE(store.read_recent(0).value->empty());
}

TEST_F(MirrorStoreTest, SweepEdges) {
  struct Case {
    const char* label;
    int64_t events;
    int64_t markers;
    int64_t age;  // seconds before now of every row and marker
    int64_t events_left;
    int64_t markers_left;
  };
  // All ages are measured back from this time. 604,800 s is seven days.
  const int64_t now = 2'000'000;
  const Case cases[] = {
      {"101,000 events stay", 101'000, 0, 0, 101'000, 0},
      {"101,001 events are cut to 100,000", 101'001, 0, 0, 100'000, 0},
      {"500 markers stay", 0, 500, 0, 0, 500},
      {"501 markers are cut to 500", 0, 501, 0, 0, 500},
      {"exactly seven days old stays", 10, 10, 604'800, 10, 10},
      {"a second older goes", 10, 10, 604'801, 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own database file so the counts do not mix.
    MirrorStore store = Open("sweep" + std::to_string(n++) + ".db");
    sqlite3* db = store.db_for_testing();
    ASSERT_EQ(store.mark_current_generation("G"), "");
    Exec(db, "BEGIN");
    // ts ascending with id, so the lowest ids are the oldest.
    Exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(c.events) +
                 ") INSERT INTO mirror_event SELECT 'G', i, printf('2024-01-01T00:%06dZ', i), '{}', " +
                 std::to_string(now - c.age) + " FROM n WHERE " + std::to_string(c.events) + " > 0");
    // Markers one second apart (the first oldest) when fresh; all at the same age otherwise.
    const std::string spread = c.age == 0 ? " - (" + std::to_string(c.markers) + " - i)" : "";
    // The recursive CTE always yields at least i = 1, so "WHERE count > 0" is what makes a count
    // of zero insert nothing. With 501 fresh markers, marker i is recorded at now - (501 - i):
    // marker 1 is the oldest, at now - 500.
    Exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(c.markers) + ") INSERT INTO marker SELECT 'G', i, 'purged', 1, " +
                 std::to_string(now - c.age) + spread + " FROM n WHERE " + std::to_string(c.markers) + " > 0");
    Exec(db, "COMMIT");
    auto swept = store.sweep(now);
    ASSERT_TRUE(swept.ok()) << swept.error;
    EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM mirror_event"), c.events_left) << c.label;
    EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM marker"), c.markers_left) << c.label;
    if (c.events > c.events_left && c.events_left > 0) {
      // 101,001 events cut to 100,000 leave ids 1,002 to 101,001, so the lowest left is 101,001 -
      // 100,000 + 1.
      EXPECT_EQ(Count(db, "SELECT MIN(id) FROM mirror_event"), c.events - c.events_left + 1) << c.label;
    }
    if (c.markers > c.markers_left && c.markers_left > 0) {
      // Only the oldest marker, before_id 1, was cut.
      EXPECT_EQ(Count(db, "SELECT MIN(before_id) FROM marker"), 2) << c.label;
    }
    // sweep returns the number of events and markers removed together.
    EXPECT_EQ(*swept.value, (c.events - c.events_left) + (c.markers - c.markers_left)) << c.label;
  }
}

TEST_F(MirrorStoreTest, SweepDropsAnOrphanedDemotedGenerationOnly) {
  MirrorStore store = Open();
  const int64_t now = 2'000'000;
  ASSERT_EQ(store.mark_current_generation("old"), "");
  // The old generation's rows are 700,000 s old, past the seven-day limit.
  ASSERT_EQ(store.append_page("old", Rows("old", 1, 2), 2, now - 700'000), "");
  ASSERT_EQ(store.switch_generation("kept", now - 700'000), "");  // its marker is old too
  ASSERT_EQ(store.switch_generation("new", now), "");
  // A fresh marker is all that keeps "kept", whose reset marker is as old as "old"'s rows.
  ASSERT_EQ(store.record_marker({"kept", 5, "purged", 1}, now), "");
  auto swept = store.sweep(now);
  ASSERT_TRUE(swept.ok()) << swept.error;
  sqlite3* db = store.db_for_testing();
  // "old" lost its rows to age and is not current, so its sync_state row goes. "kept" still has a
  // fresh marker.
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM sync_state WHERE db_generation = 'old'"), 0);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM sync_state WHERE db_generation = 'kept'"), 1);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM sync_state WHERE db_generation = 'new'"), 1);
  // The current row stays even with nothing of its own.
  Exec(db, "DELETE FROM marker");
  ASSERT_TRUE(store.sweep(now).ok());
  // With no markers left, "kept" is removed too, and only the current generation remains.
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM sync_state"), 1);
  EXPECT_EQ(*store.current_generation().value, std::optional<std::string>("new"));
}

TEST_F(MirrorStoreTest, ReadMarkersGivesTheNewest500OldestFirst) {
  MirrorStore store = Open();
  sqlite3* db = store.db_for_testing();
  // 700 markers with recorded_at 1,001 to 1,700, in before_id order.
  Exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 700) "
           "INSERT INTO marker SELECT 'G', i, 'purged', i, 1000 + i FROM n");
  auto markers = store.read_markers();
  ASSERT_TRUE(markers.ok()) << markers.error;
  ASSERT_EQ(markers.value->size(), 500u);
  // The 500 newest are before_id 201 to 700, returned oldest first.
  EXPECT_EQ(markers.value->front().before_id, 201);
  EXPECT_EQ(markers.value->back().before_id, 700);
}

TEST_F(MirrorStoreTest, TheFirstReadWriteOpenHealsTwoCurrentRows) {
  struct Case {
    const char* label;
    const char* rows;  // (generation, last_synced) in rowid order, all current
    const char* winner;
  };
  const Case cases[] = {
      {"the newest sync wins", "('a', 5), ('b', 9), ('c', 7)", "b"},
      {"NULL loses to any value", "('a', 1), ('b', NULL)", "a"},
      {"equal values: the later row", "('a', 4), ('b', 4)", "b"},
      {"all NULL: the later row", "('a', NULL), ('b', NULL)", "b"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "old" + std::to_string(n++) + ".db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Host(name).c_str(), &db), SQLITE_OK);
    // The old schema: no unique index, and every row current by default.
    Exec(db, "CREATE TABLE sync_state (db_generation TEXT PRIMARY KEY, cursor INTEGER NOT NULL, last_synced INTEGER,"
             " is_current INTEGER NOT NULL DEFAULT 1)");
    // The VALUES rows give column1 and column2, and each cursor is set to 0.
    Exec(db, std::string("INSERT INTO sync_state (db_generation, last_synced, cursor) SELECT column1, column2, 0 FROM (VALUES ") +
                 c.rows + ")");
    sqlite3_close(db);
    // The first read-write open keeps one current row: the highest last_synced, where NULL loses
    // to any value and ties go to the later row. It then creates the index.
    MirrorStore store = Open(name);
    EXPECT_EQ(*store.current_generation().value, std::optional<std::string>(c.winner)) << c.label;
    EXPECT_EQ(Count(store.db_for_testing(), "SELECT COUNT(*) FROM sync_state WHERE is_current = 1"), 1) << c.label;
    EXPECT_EQ(Count(store.db_for_testing(),
                    "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_sync_state_one_current'"),
              1)
        << c.label;
  }
}

TEST_F(MirrorStoreTest, ALockedDatabaseFailsWithTheStepText) {
  MirrorStore store = Open();
  ASSERT_EQ(store.mark_current_generation("G"), "");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(Host("m.db").c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock on a second connection, so the store's write must wait.
  Exec(other, "BEGIN IMMEDIATE");
  sqlite3_busy_timeout(store.db_for_testing(), 50);  // the shipped 5 s wait, shortened for the test
  const std::string e = store.append_page("G", Rows("G", 1, 1), 1, 1);
  // After the shortened wait the error carries SQLite's "locked" text.
  EXPECT_NE(e.find("locked"), std::string::npos) << e;
  Exec(other, "ROLLBACK");
  sqlite3_close(other);
  // Once the other connection rolls back, the same append succeeds on the same handle.
  EXPECT_EQ(store.append_page("G", Rows("G", 1, 1), 1, 1), "");
}

TEST(MirrorStoreDir, IsUnderLocalAppDataAndNeedsIt) {
  test::Prefix prefix;
  keelstone::win32::UseWindowsPathsForSqlite();
  // Without LOCALAPPDATA, store_dir fails and creates no folder under C:\Users.
  unsetenv("LOCALAPPDATA");
  auto missing = store_dir();
  EXPECT_EQ(missing.error, "LOCALAPPDATA not set");
  EXPECT_FALSE(std::filesystem::exists(prefix.Path() + "/c/Users"));

  setenv("LOCALAPPDATA", "C:\\Users\\tester\\AppData\\Local", 1);
  // Only the drive folder exists. store_dir creates every folder below LOCALAPPDATA itself.
  std::filesystem::create_directories(prefix.Path() + "/c");  // the drive
  auto dir = store_dir();
  ASSERT_TRUE(dir.ok()) << dir.error;
  EXPECT_EQ(wsl::text::Narrow(*dir.value), "C:\\Users\\tester\\AppData\\Local\\Ostrik\\wsl-events");
  EXPECT_TRUE(std::filesystem::is_directory(prefix.Path() + "/c/Users/tester/AppData/Local/Ostrik/wsl-events"));
  // The file is named by the store form of the registration's GUID.
  const std::wstring path = store_file_name(*dir.value, "{ABCDEF01-2345-6789-ABCD-EF0123456789}");
  // The store form of the GUID drops the braces and lower-cases it, and ".db" is added.
  EXPECT_EQ(wsl::text::Narrow(path),
            "C:\\Users\\tester\\AppData\\Local\\Ostrik\\wsl-events\\abcdef01-2345-6789-abcd-ef0123456789.db");
  // Opening creates the database file inside the folder store_dir made.
  auto store = MirrorStore::open(path);
  ASSERT_TRUE(store.ok()) << store.error;
  EXPECT_TRUE(std::filesystem::exists(prefix.Path() +
                                      "/c/Users/tester/AppData/Local/Ostrik/wsl-events/abcdef01-2345-6789-abcd-ef0123456789.db"));
  // Unset again so later tests in the process do not inherit it.
  unsetenv("LOCALAPPDATA");
}

}  // namespace
}  // namespace keelstone::ui::mirror_store
