// test-label: store
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/sentrion_config.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

std::string QueryText(SentrionConfig& store, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  std::string out = "<none>";
  if (sqlite3_prepare_v2(store.DbHandleForTesting(), sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(s, 0);
    out = text == nullptr ? "<null>" : reinterpret_cast<const char*>(text);
  }
  sqlite3_finalize(s);
  return out;
}

// Runs setup SQL straight on the store's connection, outside its API. On error the test fails and
// the statement text is printed. The ASSERT only returns from this helper, so the calling test
// keeps running.
void Exec(SentrionConfig& store, const char* sql) {
  ASSERT_EQ(sqlite3_exec(store.DbHandleForTesting(), sql, nullptr, nullptr, nullptr), SQLITE_OK)
      << sql;
}

// Each field starts at a value that no successful load should leave behind ("x", true, -9), so a
// test can see that LoadCachedPolicy actually wrote every output it checks.
struct Loaded {
  std::string process_acl = "x", file_acl = "x", agent_settings = "x", network_acl = "x";
  bool has_network_acl = true;
  int32_t version = -9;
};

// Loads into fresh sentinels and records a non-fatal failure unless the call returns 0, so the
// fields are still returned and checked when the call fails.
Loaded Load(SentrionConfig& store) {
  Loaded l;
  EXPECT_EQ(store.LoadCachedPolicy(l.process_acl, l.file_acl, l.agent_settings, l.network_acl,
                                   l.has_network_acl, l.version),
            0);
  return l;
}

class StoreRowsTest : public ::testing::Test {
 protected:
  // Each test opens its own in-memory database, so no rows carry over between tests, and a failed
  // Init stops the test before any store call.
  void SetUp() override { ASSERT_EQ(store_.Init(":memory:"), 0); }
  SentrionConfig store_;
};

TEST_F(StoreRowsTest, ConfigValues) {
  std::string value = "untouched";
  // A missing key still returns 0 and leaves the output as it was, so callers must preset any
  // default themselves.
  EXPECT_EQ(store_.GetConfig("device_uid", value), 0);
  EXPECT_EQ(value, "untouched");
  EXPECT_EQ(store_.SetConfig("device_uid", "dev-1"), 0);
  // Setting an existing key replaces its value rather than failing on the duplicate.
  EXPECT_EQ(store_.SetConfig("device_uid", "dev-2"), 0);
  EXPECT_EQ(store_.GetConfig("device_uid", value), 0);
  EXPECT_EQ(value, "dev-2");
  // Keys and values are data, never SQL.
  EXPECT_EQ(store_.SetConfig("k'); DROP TABLE config; --", "v'"), 0);
  EXPECT_EQ(store_.GetConfig("k'); DROP TABLE config; --", value), 0);
  EXPECT_EQ(value, "v'");
  // The generation is itself a config row, and it must match what DbGeneration reports.
  EXPECT_EQ(store_.GetConfig("db_generation", value), 0);
  EXPECT_EQ(value, store_.DbGeneration());
}

TEST_F(StoreRowsTest, FirstBootHasNoCachedPolicy) {
  // On an empty table the load succeeds, and the checked outputs are overwritten with empty
  // strings, false and version 0.
  const Loaded l = Load(store_);
  EXPECT_EQ(l.process_acl, "");
  EXPECT_EQ(l.network_acl, "");
  EXPECT_FALSE(l.has_network_acl);
  EXPECT_EQ(l.version, 0);
}

TEST_F(StoreRowsTest, CachedPolicyKeepsAbsentPartsAndAlwaysWritesNetwork) {
  ASSERT_EQ(store_.SaveCachedPolicy("{\"p\":1}", "{\"f\":1}", "{\"s\":1}", "{\"n\":1}", 3), 0);
  Loaded l = Load(store_);
  EXPECT_EQ(l.process_acl, "{\"p\":1}");
  EXPECT_EQ(l.file_acl, "{\"f\":1}");
  EXPECT_EQ(l.agent_settings, "{\"s\":1}");
  EXPECT_EQ(l.network_acl, "{\"n\":1}");
  EXPECT_TRUE(l.has_network_acl);
  EXPECT_EQ(l.version, 3);

  // Empty or absent parts keep what is stored; network_acl is replaced, by '' when absent.
  ASSERT_EQ(store_.SaveCachedPolicy("", nullptr, "{\"s\":2}", nullptr, 5), 0);
  l = Load(store_);
  EXPECT_EQ(l.process_acl, "{\"p\":1}");
  EXPECT_EQ(l.file_acl, "{\"f\":1}");
  EXPECT_EQ(l.agent_settings, "{\"s\":2}");
  EXPECT_EQ(l.network_acl, "");
  EXPECT_TRUE(l.has_network_acl);
  EXPECT_EQ(l.version, 5);  // the largest of the rows
  // The file_acl row was not rewritten by the second save, so it keeps version 3. The rows that
  // were written carry 5, and Load reports 5.
  EXPECT_EQ(QueryText(store_, "SELECT version FROM cached_policy WHERE policy_type='file_acl'"),
            "3");
  // updated_at is stored as a 20-character time string, the same length as "1970-01-01T00:00:00Z".
  EXPECT_EQ(QueryText(store_, "SELECT updated_at FROM cached_policy WHERE policy_type='network_acl'")
                .size(),
            20u);
}

TEST_F(StoreRowsTest, MissingNetworkRowIsReported) {
  // The rows go in directly: there is no network_acl row, and one row has a type the loader does
  // not name.
  Exec(store_,
       "INSERT INTO cached_policy (policy_type, policy_json, version, updated_at) VALUES "
       "('process_acl','{}',4,'t'),('file_acl','{}',2,'t'),('other','{}',9,'t')");
  const Loaded l = Load(store_);
  EXPECT_EQ(l.process_acl, "{}");
  // With no network_acl row the flag is false, and the version 9 comes only from the 'other' row.
  EXPECT_FALSE(l.has_network_acl);
  EXPECT_EQ(l.version, 9);  // rows of other types count for the version only
}

TEST_F(StoreRowsTest, FailedSaveLeavesEveryPartAsItWas) {
  ASSERT_EQ(store_.SaveCachedPolicy("{\"p\":1}", "{\"f\":1}", "{\"s\":1}", "{\"n\":1}", 1), 0);
  // The first save created all four rows. The trigger then makes only the network_acl update fail,
  // so a SQLITE_CONSTRAINT result must come with every other part unchanged, showing that the save
  // is all-or-nothing.
  Exec(store_,
       "CREATE TRIGGER refuse_network BEFORE UPDATE ON cached_policy "
       "WHEN NEW.policy_type = 'network_acl' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(store_.SaveCachedPolicy("{\"p\":2}", "{\"f\":2}", "{\"s\":2}", "{\"n\":2}", 2),
            SQLITE_CONSTRAINT);
  const Loaded l = Load(store_);
  EXPECT_EQ(l.process_acl, "{\"p\":1}");
  EXPECT_EQ(l.network_acl, "{\"n\":1}");
  EXPECT_EQ(l.version, 1);
  // The connection is usable afterwards.
  EXPECT_EQ(store_.SetConfig("k", "v"), 0);
}

TEST_F(StoreRowsTest, Override) {
  std::string json = "untouched";
  int32_t version = 7;
  // With no override row the call still returns 0. The json keeps its old value, but version is
  // reset to 0.
  EXPECT_EQ(store_.LoadCachedOverride(json, version), 0);
  EXPECT_EQ(json, "untouched");
  EXPECT_EQ(version, 0);
  ASSERT_EQ(store_.SaveCachedOverride("{\"event_retention_days\":3}", 4), 0);
  ASSERT_EQ(store_.SaveCachedOverride("{}", 5), 0);  // cleared: a row holding "{}"
  EXPECT_EQ(store_.LoadCachedOverride(json, version), 0);
  EXPECT_EQ(json, "{}");
  EXPECT_EQ(version, 5);
  // A null json is refused, and the stored row keeps version 5.
  EXPECT_EQ(store_.SaveCachedOverride(nullptr, 6), SQLITE_CONSTRAINT);
  EXPECT_EQ(store_.LoadCachedOverride(json, version), 0);
  EXPECT_EQ(version, 5);
}

TEST_F(StoreRowsTest, BreakGlassRow) {
  SentrionConfig::BreakGlassRow row;
  // A new store already has a break_glass row, and it reads back inactive with an empty
  // activated_by.
  ASSERT_EQ(store_.GetBreakGlassRow(row), 0);
  EXPECT_FALSE(row.active);
  EXPECT_EQ(row.activated_by, "");

  SentrionConfig::BreakGlassRow set;
  set.active = true;
  set.activated_at = 1765951200;  // 2025-12-17T06:00:00Z
  set.expires_at = 1765951200 + 30 * 60;
  set.minutes = 30;
  set.activated_by = "debugging a build";
  ASSERT_EQ(store_.SetBreakGlassRow(set), 0);
  // activated_at is stored as UTC text, not as the integer that was passed in.
  EXPECT_EQ(QueryText(store_, "SELECT activated_at FROM break_glass"), "2025-12-17T06:00:00Z");
  ASSERT_EQ(store_.GetBreakGlassRow(row), 0);
  EXPECT_TRUE(row.active);
  // GetBreakGlassRow parses the stored text back into the same integer, and expires_at still
  // equals activated_at plus 30 × 60 = 1800 seconds.
  EXPECT_EQ(row.activated_at, 1765951200);
  EXPECT_EQ(row.expires_at, 1765951200 + 1800);
  EXPECT_EQ(row.minutes, 30);
  EXPECT_EQ(row.activated_by, "debugging a build");
  bool active = false;
  ASSERT_EQ(store_.GetBreakGlass(active), 0);
  EXPECT_TRUE(active);

  // With no length the start is not derived from the stored text.
  Exec(store_, "UPDATE break_glass SET minutes = 0");
  // With minutes at 0, the stored text is not parsed back, and activated_at reads as 0.
  ASSERT_EQ(store_.GetBreakGlassRow(row), 0);
  EXPECT_EQ(row.activated_at, 0);

  // An inactive row clears the window but keeps who or why.
  set.active = false;
  set.activated_by = "done";
  ASSERT_EQ(store_.SetBreakGlassRow(set), 0);
  // When the row is inactive, expires_at and minutes become 0 and activated_at becomes NULL, but
  // activated_by still takes the new value "done".
  EXPECT_EQ(QueryText(store_, "SELECT expires_at || ',' || minutes || ',' || activated_by || ',' || "
                              "IFNULL(activated_at, 'null') FROM break_glass"),
            "0,0,done,null");
  ASSERT_EQ(store_.GetBreakGlass(active), 0);
  EXPECT_FALSE(active);

  // A time that cannot be formatted is stored as NULL.
  set.active = true;
  set.activated_at = 400000000000;  // beyond the year 9999
  ASSERT_EQ(store_.SetBreakGlassRow(set), 0);
  EXPECT_EQ(QueryText(store_, "SELECT IFNULL(activated_at, 'null') FROM break_glass"), "null");

  // The flag alone.
  ASSERT_EQ(store_.SetBreakGlass(true, nullptr), 0);
  // SetBreakGlass with a null reason stores NULL in activated_by and writes a fresh 20-character
  // activated_at, even though the previous value was NULL.
  EXPECT_EQ(QueryText(store_, "SELECT IFNULL(activated_by, 'null') FROM break_glass"), "null");
  EXPECT_EQ(QueryText(store_, "SELECT length(activated_at) FROM break_glass"), "20");
  // Switching off with a reason makes active 0, activated_at NULL and activated_by "why". minutes
  // keeps the 30 written earlier by SetBreakGlassRow.
  ASSERT_EQ(store_.SetBreakGlass(false, "why"), 0);
  EXPECT_EQ(QueryText(store_, "SELECT active || IFNULL(activated_at, 'null') || activated_by || "
                              "minutes FROM break_glass"),
            "0nullwhy30");
  Exec(store_, "UPDATE break_glass SET active = 2");
  // Only a stored 1 reads as active, so 2 gives false.
  ASSERT_EQ(store_.GetBreakGlass(active), 0);
  EXPECT_FALSE(active);
}

TEST(StoreRows, SurviveRestartAndFailWhenClosed) {
  test::TempDir dir;
  const std::string path = dir / "ostrik.db";
  {
    SentrionConfig store;
    // Rows written through one instance must be read back by a second instance opened on the same
    // file.
    ASSERT_EQ(store.Init(path), 0);
    ASSERT_EQ(store.SetConfig("update_check_enabled", "1"), 0);
    ASSERT_EQ(store.SaveCachedPolicy("{}", "{}", "{}", "{}", 8), 0);
    ASSERT_EQ(store.SaveCachedOverride("{\"a\":1}", 2), 0);
  }
  SentrionConfig store;
  ASSERT_EQ(store.Init(path), 0);
  std::string value;
  EXPECT_EQ(store.GetConfig("update_check_enabled", value), 0);
  EXPECT_EQ(value, "1");
  EXPECT_EQ(Load(store).version, 8);
  int32_t version = 0;
  EXPECT_EQ(store.LoadCachedOverride(value, version), 0);
  EXPECT_EQ(value, "{\"a\":1}");

  store.Close();
  bool active = true;
  SentrionConfig::BreakGlassRow row;
  // After Close every operation, read or write, returns the same code 21 rather than touching a
  // closed handle.
  EXPECT_EQ(store.GetConfig("k", value), 21);
  EXPECT_EQ(store.SetConfig("k", "v"), 21);
  EXPECT_EQ(store.SaveCachedPolicy("{}", "{}", "{}", "{}", 1), 21);
  EXPECT_EQ(store.SaveCachedOverride("{}", 1), 21);
  EXPECT_EQ(store.LoadCachedOverride(value, version), 21);
  EXPECT_EQ(store.GetBreakGlass(active), 21);
  EXPECT_EQ(store.SetBreakGlass(true, "x"), 21);
  EXPECT_EQ(store.GetBreakGlassRow(row), 21);
  EXPECT_EQ(store.SetBreakGlassRow(row), 21);
  std::string a, b, c, d;
  bool has = true;
  EXPECT_EQ(store.LoadCachedPolicy(a, b, c, d, has, version), 21);
}

TEST(StoreRows, ReadsThatKeepTheirStatementsSeeEveryWriteAndCloseTheFile) {
  test::TempDir dir;
  const std::string path = dir / "ostrik.db";
  SentrionConfig store;
  ASSERT_EQ(store.Init(path), 0);
  ASSERT_EQ(store.SetConfig("a", "1"), 0);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 5000);
  // Calls every read path that may keep a prepared statement between calls. PendingEventCount is
  // only required to be non-negative, and the window value is not checked.
  auto read_all = [&store](std::string& value) {
    bool active = false;
    int64_t window = 0;
    EXPECT_EQ(store.GetConfig("a", value), 0);
    EXPECT_EQ(store.GetBreakGlass(active), 0);
    EXPECT_GE(store.PendingEventCount(), 0);
    store.DbInsertionWindowSeconds(window);
    EXPECT_EQ(Load(store).version, 0);
    return active;
  };
  for (const char* next : {"2", "3"}) {
    std::string value;
    read_all(value);
    // No read is left running between calls: it would pin the old snapshot.
    for (sqlite3_stmt* s = sqlite3_next_stmt(store.DbHandleForTesting(), nullptr); s != nullptr;
         s = sqlite3_next_stmt(store.DbHandleForTesting(), s)) {
      EXPECT_FALSE(sqlite3_stmt_busy(s)) << sqlite3_sql(s);
    }
    const std::string update = std::string("UPDATE config SET value = '") + next + "' WHERE key = 'a'";
    // The writes come from a second connection, so the store only sees them if none of its
    // statements still holds an older snapshot.
    ASSERT_EQ(sqlite3_exec(other, update.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "UPDATE break_glass SET active = 1", nullptr, nullptr, nullptr), SQLITE_OK);
    // The read must see the other connection's active = 1 and the new config value.
    EXPECT_TRUE(read_all(value));
    EXPECT_EQ(value, next);
    ASSERT_EQ(sqlite3_exec(other, "UPDATE break_glass SET active = 0", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // A table that goes away fails the read; once it is back the kept statement serves again.
  ASSERT_EQ(sqlite3_exec(other, "DROP TABLE config", nullptr, nullptr, nullptr), SQLITE_OK);
  std::string value = "untouched";
  // The failed read returns nonzero and leaves the output string untouched.
  EXPECT_NE(store.GetConfig("a", value), 0);
  EXPECT_EQ(value, "untouched");
  ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE config (key TEXT PRIMARY KEY, value TEXT NOT NULL); "
                                "INSERT INTO config VALUES ('a', 'back')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(store.GetConfig("a", value), 0);
  EXPECT_EQ(value, "back");
  sqlite3_close(other);
  // Close ends the connection for real (the last one checkpoints and removes the log), kept
  // statements and all.
  store.Close();
  // No "-wal" file remains once the store's connection is closed.
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

}  // namespace
}  // namespace keelstone
