/*
 * Tests UpdateSettingsStore: Load reads the update-check and usage-ping switches from a
 * ConfigRowStore, Get returns them from memory, and Set writes back only the unmanaged switches.
 * Load takes one allow flag per switch, update check first; a false flag forces that switch off
 * and marks it managed. MemoryRows keeps rows in a map and fails reads or writes on demand.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/update_settings.h"

namespace keelstone {
namespace {

// Rows in memory with the store's read semantics, and switchable failures.
class MemoryRows : public ConfigRowStore {
 public:
  // A missing key returns 0 and leaves value untouched, so the caller's default stands.
  int GetConfig(const std::string& key, std::string& value) override {
    if (fail_reads) return 1;
    const auto it = rows.find(key);
    if (it != rows.end()) value = it->second;
    return 0;
  }
  int SetConfig(const std::string& key, const std::string& value) override {
    if (fail_writes) return 1;
    rows[key] = value;
    // Counts successful writes only.
    ++writes;
    return 0;
  }
  std::map<std::string, std::string> rows;
  bool fail_reads = false;
  bool fail_writes = false;
  int writes = 0;
};

TEST(UpdateSettings, NoRowsAndBothAllowedGiveBothEnabled) {
  MemoryRows rows;
  UpdateSettingsStore store;
  store.Load(&rows, true, true);
  const UpdateSettings s = store.Get();
  EXPECT_TRUE(s.update_check_enabled);
  EXPECT_TRUE(s.usage_ping_enabled);
  EXPECT_FALSE(s.update_check_managed);
  EXPECT_FALSE(s.usage_ping_managed);
}

// 00, false and empty text all leave the switch on.
TEST(UpdateSettings, OnlyZeroTurnsASwitchOff) {
  struct Case {
    const char* value;
    bool enabled;
  } cases[] = {{"0", false}, {"1", true}, {"", true}, {"false", true}, {"x", true}, {"00", true}};
  for (const Case& c : cases) {
    MemoryRows rows;
    rows.rows["usage_ping_enabled"] = c.value;
    rows.rows["update_check_enabled"] = c.value;
    UpdateSettingsStore store;
    store.Load(&rows, true, true);
    EXPECT_EQ(store.Get().usage_ping_enabled, c.enabled) << c.value;
    EXPECT_EQ(store.Get().update_check_enabled, c.enabled) << c.value;
  }
}

// Failing reads give different defaults, update check on and usage ping off, unlike having no
// store at all, where usage ping reads on.
TEST(UpdateSettings, FailedReadsTakeTheDefaults) {
  MemoryRows rows;
  rows.fail_reads = true;
  UpdateSettingsStore store;
  store.Load(&rows, true, true);
  EXPECT_TRUE(store.Get().update_check_enabled);
  EXPECT_FALSE(store.Get().usage_ping_enabled);
}

TEST(UpdateSettings, ConfigurationLockWinsOverTheRow) {
  MemoryRows rows;
  rows.rows["usage_ping_enabled"] = "1";
  UpdateSettingsStore store;
  // Usage ping is not allowed, so it reads off and managed even though its row says 1.
  store.Load(&rows, true, false);
  EXPECT_FALSE(store.Get().usage_ping_enabled);
  EXPECT_TRUE(store.Get().usage_ping_managed);
  EXPECT_TRUE(store.Get().update_check_enabled);
}

TEST(UpdateSettings, SetWritesOnlyUnmanagedSwitches) {
  MemoryRows rows;
  UpdateSettingsStore store;
  store.Load(&rows, false, true);
  // update_check is managed, so Set writes no row for it and it stays off; usage ping is written
  // as 0.
  ASSERT_TRUE(store.Set(&rows, true, false));
  EXPECT_EQ(rows.rows.count("update_check_enabled"), 0u);
  EXPECT_EQ(rows.rows["usage_ping_enabled"], "0");
  const UpdateSettings s = store.Get();
  EXPECT_FALSE(s.update_check_enabled);
  EXPECT_TRUE(s.update_check_managed);
  EXPECT_FALSE(s.usage_ping_enabled);
}

TEST(UpdateSettings, FailedWriteKeepsMemoryAndNoStoreFails) {
  MemoryRows rows;
  UpdateSettingsStore store;
  store.Load(&rows, true, true);
  rows.fail_writes = true;
  // A failed write returns false and keeps the in-memory value; a null store also fails.
  EXPECT_FALSE(store.Set(&rows, false, false));
  EXPECT_TRUE(store.Get().update_check_enabled);
  EXPECT_FALSE(store.Set(nullptr, false, false));

  // Without a store every switch that is allowed reads as on.
  UpdateSettingsStore bare;
  bare.Load(nullptr, true, true);
  EXPECT_TRUE(bare.Get().usage_ping_enabled);
}

}  // namespace
}  // namespace keelstone
