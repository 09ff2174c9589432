/*
 * Each test gets a store that SetUp opens on a database file in a new temporary folder. Through
 * DbHandleForTesting, tests also reach the store's SQLite handle, which lets them write rows with
 * Exec and read results with Column and One. Routine builds a minimal record for tests to alter
 * before Insert, which returns the new id. Ids reduces query results to ids for comparison.
 */
#pragma once

// A store in a fresh temporary folder, with direct SQL for setting up rows in states that only
// other components (rollups, the server) produce, and for reading back what the store did.

#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sentrion_config.h"
#include "tests/support/temp_dir.h"

namespace keelstone::test {

class EventStoreFixture : public ::testing::Test {
 protected:
  // If the store fails to open, the ASSERT stops the test before its body runs.
  void SetUp() override { ASSERT_EQ(store_.Init(path_), 0); }

  static EventRecord Routine(const std::string& type = "file_logged", const std::string& action = "logged") {
    EventRecord r;
    r.event_type = type;
    r.action = action;
    r.timestamp = "2026-01-01T00:00:00Z";
    r.target_path = "/tmp/x";
    return r;
  }

  int64_t Insert(const EventRecord& r) {
    int64_t id = 0;
    // A failed insert is recorded but does not stop the test, and the returned id is then 0.
    EXPECT_EQ(store_.InsertEvent(r, nullptr, &id), 0);
    return id;
  }

  void Exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(store_.DbHandleForTesting(), sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error != nullptr ? error : "");
    // sqlite3_free on a null pointer does nothing, so this is called whether or not an error was
    // set.
    sqlite3_free(error);
  }

  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(store_.DbHandleForTesting(), sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(s) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(s, 0);
      // A NULL column is reported as "<null>" so it can be told apart from an empty string.
      out.push_back(t != nullptr ? reinterpret_cast<const char*>(t) : "<null>");
    }
    sqlite3_finalize(s);
    return out;
  }

  std::string One(const std::string& sql) {
    auto values = Column(sql);
    return values.empty() ? "<none>" : values[0];
  }

  static std::vector<int64_t> Ids(const std::vector<EventRecord>& records) {
    std::vector<int64_t> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
  }

  TempDir dir_;
  // Members initialise in declaration order, so dir_ must come before path_, which is built from
  // it.
  std::string path_ = dir_ / "ostrik.db";
  SentrionConfig store_;
};

}  // namespace keelstone::test
