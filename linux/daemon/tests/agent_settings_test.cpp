// test-label: daemon
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "linux/daemon/agent_settings.h"

namespace {

// An empty object parses and leaves every checked member at its default. Only raw_json changes,
// and it now holds the exact text that was loaded.
TEST(AgentSettings, EmptyObjectKeepsDefaults) {
  AgentSettings s;
  ASSERT_TRUE(s.LoadFromJSON("{}"));
  EXPECT_EQ(s.working_mode, 0);
  // working_mode_set stays false because no document supplied a mode, even though working_mode
  // already holds 0.
  EXPECT_FALSE(s.working_mode_set);
  EXPECT_TRUE(s.break_glass_enabled);
  EXPECT_EQ(s.heartbeat_interval, 60);
  EXPECT_EQ(s.event_batch_size, 100);
  EXPECT_STREQ(s.log_level, "info");
  EXPECT_FALSE(s.local_policy_audit_upload);
  EXPECT_FALSE(s.event_rollup_enabled);
  EXPECT_EQ(s.event_rollup_min_count, 10);
  EXPECT_EQ(s.event_retention_days, 0);
  EXPECT_EQ(s.event_store_max_rows, 0);
  EXPECT_EQ(s.raw_json, "{}");
}

// Each row loads one document into fresh settings and reads one member back.
TEST(AgentSettings, RangesAndTypes) {
  // Each member pointer picks an int32_t field, so one table can cover several settings. The rows
  // give an inclusive range per member: heartbeat_interval 10 to 86400, event_batch_size 1 to
  // 2000, event_rollup_min_count from 2, working_mode 0 or 1, and event_retention_days 0 to 365. A
  // value outside its range, a float, a string or a boolean leaves the default.
  struct Case {
    const char* json;
    // 4294967306 is 2^32 + 10, so a plain 32-bit truncation would give the in-range 10. Its row
    // expects 60, so the value is refused rather than wrapped.
    int32_t AgentSettings::*member;
    int64_t expected;
  } cases[] = {
      {R"({"heartbeat_interval":9})", &AgentSettings::heartbeat_interval, 60},
      {R"({"heartbeat_interval":10})", &AgentSettings::heartbeat_interval, 10},
      {R"({"heartbeat_interval":86400})", &AgentSettings::heartbeat_interval, 86400},
      {R"({"heartbeat_interval":86401})", &AgentSettings::heartbeat_interval, 60},
      {R"({"heartbeat_interval":60.0})", &AgentSettings::heartbeat_interval, 60},
      {R"({"heartbeat_interval":"30"})", &AgentSettings::heartbeat_interval, 60},
      {R"({"heartbeat_interval":4294967306})", &AgentSettings::heartbeat_interval, 60},
      {R"({"event_batch_size":0})", &AgentSettings::event_batch_size, 100},
      {R"({"event_batch_size":1})", &AgentSettings::event_batch_size, 1},
      {R"({"event_batch_size":2000})", &AgentSettings::event_batch_size, 2000},
      {R"({"event_batch_size":2001})", &AgentSettings::event_batch_size, 100},
      {R"({"event_rollup_min_count":1})", &AgentSettings::event_rollup_min_count, 10},
      {R"({"event_rollup_min_count":2})", &AgentSettings::event_rollup_min_count, 2},
      {R"({"event_rollup_min_count":10000})", &AgentSettings::event_rollup_min_count, 10000},
      {R"({"working_mode":1})", &AgentSettings::working_mode, 1},
      {R"({"working_mode":2})", &AgentSettings::working_mode, 0},
      {R"({"working_mode":true})", &AgentSettings::working_mode, 0},
      {R"({"event_retention_days":0})", &AgentSettings::event_retention_days, 0},
      {R"({"event_retention_days":1})", &AgentSettings::event_retention_days, 1},
      {R"({"event_retention_days":365})", &AgentSettings::event_retention_days, 365},
      {R"({"event_retention_days":366})", &AgentSettings::event_retention_days, 0},
  };
  for (const Case& c : cases) {
    // Fresh settings for each row make a refused value show the default rather than whatever an
    // earlier row stored.
    AgentSettings s;
    ASSERT_TRUE(s.LoadFromJSON(c.json)) << c.json;
    EXPECT_EQ(s.*c.member, c.expected) << c.json;
  }
}

// The flag turns on only when a mode is accepted. 2 is refused and leaves it false, while a later
// 0 sets it even though the value equals the default.
TEST(AgentSettings, WorkingModeSetOnlyWhenAccepted) {
  AgentSettings s;
  ASSERT_TRUE(s.LoadFromJSON(R"({"working_mode":2})"));
  EXPECT_FALSE(s.working_mode_set);
  ASSERT_TRUE(s.LoadFromJSON(R"({"working_mode":0})"));
  EXPECT_TRUE(s.working_mode_set);
}

// Booleans must be JSON true or false, and log_level must be a known lowercase name. 0, "false",
// "INFO" and "trace" are all ignored, so true and "info" remain.
TEST(AgentSettings, BooleansStringsAndRows) {
  AgentSettings s;
  ASSERT_TRUE(s.LoadFromJSON(R"({"break_glass_enabled":0,"log_level":"INFO","event_store_max_rows":9999})"));
  EXPECT_TRUE(s.break_glass_enabled);
  EXPECT_STREQ(s.log_level, "info");
  // 9999 is refused for event_store_max_rows while 500000 below is kept, so here the member falls
  // back to 0.
  EXPECT_EQ(s.event_store_max_rows, 0);
  ASSERT_TRUE(s.LoadFromJSON(R"({"break_glass_enabled":"false","log_level":"trace"})"));
  EXPECT_TRUE(s.break_glass_enabled);
  EXPECT_STREQ(s.log_level, "info");
  ASSERT_TRUE(s.LoadFromJSON(
      R"({"break_glass_enabled":false,"log_level":"debug","local_policy_audit_upload":true,)"
      R"("event_rollup_enabled":true,"event_store_max_rows":500000})"));
  EXPECT_FALSE(s.break_glass_enabled);
  EXPECT_STREQ(s.log_level, "debug");
  EXPECT_TRUE(s.local_policy_audit_upload);
  EXPECT_TRUE(s.event_rollup_enabled);
  EXPECT_EQ(s.event_store_max_rows, 500000);
  // A later baseline without retention members clears the overrides.
  ASSERT_TRUE(s.LoadFromJSON("{}"));
  EXPECT_EQ(s.event_store_max_rows, 0);
}

// Each malformed text fails in both loaders: empty text, a non-object top level, a truncated
// object, trailing text, or two objects in a row. Each failure leaves heartbeat_interval and
// raw_json as the last good load set them.
TEST(AgentSettings, BadDocumentsChangeNothing) {
  AgentSettings s;
  ASSERT_TRUE(s.LoadFromJSON(R"({"heartbeat_interval":120})"));
  for (const char* bad : {"", "[]", "7", "{", R"({"heartbeat_interval":30} x)", R"({"a":1}{})"}) {
    EXPECT_FALSE(s.LoadFromJSON(bad)) << bad;
    EXPECT_FALSE(s.LoadOverrideFromJSON(bad)) << bad;
    EXPECT_EQ(s.heartbeat_interval, 120) << bad;
    EXPECT_EQ(s.raw_json, R"({"heartbeat_interval":120})") << bad;
  }
  // Whitespace around the object is accepted.
  EXPECT_TRUE(s.LoadFromJSON(" {} \n"));
}

// An override updates the members it names but ignores event_retention_days and leaves raw_json
// holding the baseline text.
TEST(AgentSettings, OverrideChangesItsKeysButNotRawJsonOrRetention) {
  AgentSettings s;
  const std::string baseline = R"({"heartbeat_interval":120,"event_retention_days":30,"event_store_max_rows":20000})";
  ASSERT_TRUE(s.LoadFromJSON(baseline));
  ASSERT_TRUE(s.LoadOverrideFromJSON(R"({"heartbeat_interval":30,"event_retention_days":7,"working_mode":1})"));
  EXPECT_EQ(s.heartbeat_interval, 30);
  EXPECT_EQ(s.working_mode, 1);
  EXPECT_EQ(s.event_retention_days, 30);
  // event_store_max_rows is absent from the override yet keeps 20000. LoadFromJSON, by contrast,
  // resets absent retention members to 0.
  EXPECT_EQ(s.event_store_max_rows, 20000);
  EXPECT_EQ(s.raw_json, baseline);
}

}  // namespace
