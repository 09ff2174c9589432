// test-label: service serial
// The status body: member order and presence as each source goes missing, the flood test, the
// verb list and the stream drop counters; and the verb over a real pipe with its providers.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "compat/win32/machine_prefix.h"
#include "core/event_record.h"
#include "core/sentrion_config.h"
#include "service/pipe/ctl_server.h"
#include "service/pipe/tests/pipe_test_client.h"
#include "tests/support/temp_dir.h"

namespace {

using keelstone::SentrionConfig;
using keelstone::windows::CtlServer;
using keelstone::windows::DaemonVitals;
using keelstone::windows::EventStreamHub;
using keelstone::windows::EventStreamSubscriber;
using keelstone::windows::ProducerStatus;
using keelstone::windows::UpdateFlags;

// The exact ctl_verbs member of 32 verbs, matched as a substring, so the order counts. Adding,
// removing or reordering a verb changes every expected body below and the verb list checked in the
// process test.
const std::string kVerbs =
    "\"ctl_verbs\":[\"status\",\"policy-dump\",\"break-glass\",\"heartbeat-now\",\"reload-vendor-defaults\","
    "\"get-local-policy\",\"set-local-policy\",\"get-merged-policy\",\"get-network-state\",\"get-events\","
    "\"analyze-noise\",\"get-watch-applist\",\"get-break-glass-status\",\"disable-break-glass\","
    "\"set-break-glass-settings\",\"tail-events\",\"get-update-info\",\"check-updates-now\","
    "\"set-update-install-result\",\"allow-unprotected-wsl\",\"block-unprotected-wsl\",\"set-event-retention\","
    "\"set-update-settings\",\"uninstalling\",\"delete-event-history\",\"rule-library-get\",\"rule-library-fetch\","
    "\"rule-library-add\",\"rule-library-remove\",\"rule-library-set-mode\",\"rule-library-reset-preview\","
    "\"rule-library-ack-notice\"]";

// Each test gets a fresh temporary store file at ostrik.db and an empty event hub. BuildStatusJson
// is static, so no server is started; the tests pass the store, hub and providers in directly.
class StatusBody : public ::testing::Test {
 protected:
  // Every test writes config or events through the store, so Init must succeed before the body
  // runs.
  void SetUp() override { ASSERT_EQ(store_.Init(db_path_), 0); }
  void TearDown() override { store_.Close(); }

  // Adds one logged event row created `age_seconds` ago.
  void AddRowAged(int age_seconds) {
    // Only created_at decides a row's age here; the timestamp field plays no part in it.
    keelstone::EventRecord record;
    record.event_type = "file_logged";
    record.timestamp = "2026-01-01T00:00:00Z";
    record.action = "logged";
    record.source = "local_rule";
    ASSERT_EQ(store_.InsertEvent(record), 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path_.c_str(), &db), SQLITE_OK);
    // The UPDATE has no WHERE clause, so it ages every row in the table, not just the one just
    // inserted. For example, age_seconds 10800 makes all rows three hours old.
    const std::string sql = "UPDATE event SET created_at = datetime('now', '-" + std::to_string(age_seconds) +
                            " seconds')";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  keelstone::test::TempDir dir_;
  std::string db_path_ = dir_ / "ostrik.db";
  SentrionConfig store_;
  EventStreamHub hub_;
};

// With every source null or empty, the optional members are absent: the update flags, pid and
// other vitals, drivers and applist. ctl_verbs and both tail drop counters are still present.
TEST_F(StatusBody, WithoutAnySourceEveryMemberTakesItsDefault) {
  EXPECT_EQ(CtlServer::BuildStatusJson(nullptr, nullptr, "", hub_, "", nullptr, nullptr),
            "{\"service\":\"running\",\"device_uid\":\"\",\"edition\":\"fleet\",\"enrolled\":false,\"last_sync_at\":"
            "\"\",\"break_glass\":false,\"break_glass_default_minutes\":15,\"break_glass_max_minutes\":60,"
            "\"applist_block_unsupported\":\"\",\"allow_unprotected_wsl\":true,\"pending_events\":0,\"db_flooded\":"
            "false,\"db_retention_window_seconds\":-1,\"event_queue_drops\":0,\"db_max_rows\":0,"
            "\"db_retention_days_limit\":0,\"policy_version\":0,\"uncovered_count\":0,\"bad_response_count\":0,"
            "\"enforce_count\":0,\"daemon_version\":\"1.0.47\"," +
                kVerbs + ",\"tail_events_drops\":0,\"tail_events_oversized_drops\":0}");
}

// Store config fills device_uid (its quotes escaped), edition, enrolled and the other store
// members. The cached policy gives policy_version 9. The producer's uncovered_count of 5 wins over
// the stored 12.
TEST_F(StatusBody, EverySourcePresentFillsEveryMemberInOrder) {
  store_.SetConfig("device_uid", "dev-\"1\"");
  store_.SetConfig("edition", "solo");
  store_.SetConfig("enrolled", "1");
  store_.SetConfig("last_sync_at", "2026-12-17T10:00:00Z");
  store_.SetConfig("applist_block_unsupported", "warn");
  store_.SetConfig("allow_unprotected_wsl", "0");
  store_.SetConfig("uncovered_count", "12");
  store_.SaveCachedPolicy("{}", "{}", "{}", "", 9);
  // Its 100, 30, 4, 5, 6 and 7 reappear as db_max_rows, db_retention_days_limit,
  // event_queue_drops, uncovered_count, bad_response_count and enforce_count.
  ProducerStatus producer{10, 100, 30, 4, 5, 6, 7};
  // The vitals come out after daemon_version. The four update flags come out, in this order, right
  // after break_glass_max_minutes.
  DaemonVitals vitals{4242, 1700000000000000000ull, 3, 0, "ok"};
  UpdateFlags flags{true, false, true, false};
  EXPECT_EQ(CtlServer::BuildStatusJson(&store_, &producer, "{\"d\":1}", hub_, "{\"a\":2}", &vitals, &flags),
            "{\"service\":\"running\",\"device_uid\":\"dev-\\\"1\\\"\",\"edition\":\"solo\",\"enrolled\":true,"
            "\"last_sync_at\":\"2026-12-17T10:00:00Z\",\"break_glass\":false,\"break_glass_default_minutes\":15,"
            "\"break_glass_max_minutes\":60,\"update_check_enabled\":true,\"usage_ping_enabled\":false,"
            "\"update_check_managed\":true,\"usage_ping_managed\":false,\"applist_block_unsupported\":\"warn\","
            "\"allow_unprotected_wsl\":false,\"pending_events\":0,\"db_flooded\":false,"
            "\"db_retention_window_seconds\":-1,\"event_queue_drops\":4,\"db_max_rows\":100,"
            "\"db_retention_days_limit\":30,\"policy_version\":9,\"uncovered_count\":5,\"bad_response_count\":6,"
            "\"enforce_count\":7,\"daemon_version\":\"1.0.47\",\"pid\":4242,\"daemon_epoch_ns\":1700000000000000000,"
            "\"blocked_24h\":3,\"logged_24h\":0,\"local_policy_status\":\"ok\"," +
                kVerbs + ",\"tail_events_drops\":0,\"tail_events_oversized_drops\":0,\"drivers\":{\"d\":1},"
                         "\"applist\":{\"a\":2}}");
}

// Only "1" makes enrolled true, and only "0" makes allow_unprotected_wsl false. An empty edition
// falls back to fleet. Counts keep their leading digits, so "12abc" gives 12, while negatives and
// non-numbers give 0.
TEST_F(StatusBody, StoreValuesAreReadAsTheirMembersSay) {
  struct Row {
    const char* key;
    const char* value;  // nullptr: not stored
    std::string member;
  };
  const Row rows[] = {
      {"enrolled", "1", "\"enrolled\":true"},
      {"enrolled", "true", "\"enrolled\":false"},
      {"allow_unprotected_wsl", "0", "\"allow_unprotected_wsl\":false"},
      {"allow_unprotected_wsl", "1", "\"allow_unprotected_wsl\":true"},
      {"allow_unprotected_wsl", "no", "\"allow_unprotected_wsl\":true"},
      {"edition", "", "\"edition\":\"fleet\""},
      {"uncovered_count", "12abc", "\"uncovered_count\":12"},
      {"bad_response_count", "-5", "\"bad_response_count\":0"},
      {"enforce_count", "x", "\"enforce_count\":0"},
  };
  for (const Row& row : rows) {
    // The store is not reset between rows, so settings pile up. Each checked member depends only
    // on its own key.
    store_.SetConfig(row.key, row.value);
    const std::string body = CtlServer::BuildStatusJson(&store_, nullptr, "", hub_, "", nullptr, nullptr);
    EXPECT_NE(body.find(row.member), std::string::npos) << row.key << "=" << row.value << ": " << body;
  }
}

// Only pid and logged_24h are set. The unset blocked_24h is left out, but logged_24h at 0 is
// written, so zero is a value here. daemon_epoch_ns is written as 0.
TEST_F(StatusBody, VitalsBelowZeroAndEmptyTextsLeaveTheirMembersOut) {
  DaemonVitals vitals;
  vitals.pid = 7;
  vitals.logged_24h = 0;
  const std::string body = CtlServer::BuildStatusJson(nullptr, nullptr, "", hub_, "", &vitals, nullptr);
  EXPECT_NE(body.find("\"daemon_version\":\"1.0.47\",\"pid\":7,\"daemon_epoch_ns\":0,\"logged_24h\":0,\"ctl_verbs\""),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("blocked_24h"), std::string::npos);
  EXPECT_EQ(body.find("local_policy_status"), std::string::npos);
  EXPECT_EQ(body.find("\"applist\""), std::string::npos);
  EXPECT_EQ(body.find("\"drivers\""), std::string::npos);
  EXPECT_EQ(body.find("update_check_enabled"), std::string::npos);
}

// The flood rule needs stored rows of at least 90% of max_rows (90000 of 100000) and an event row
// younger than six hours. A row at 3 h with 89999 stored is not flooded, and neither is a row at
// exactly 6 h.
TEST_F(StatusBody, FloodNeedsNinetyPercentOfTheCapWithinSixHours) {
  struct Row {
    int age_seconds;  // -1: no qualifying row
    int64_t stored;
    bool flooded;
  };
  const Row rows[] = {
      {3 * 3600, 90000, true},
      {3 * 3600, 89999, false},
      {6 * 3600, 90000, false},
      {-1, 90000, false},
  };
  for (const Row& row : rows) {
    // The file is recreated for each row so that rows left by earlier rows cannot qualify.
    store_.Close();
    std::remove(db_path_.c_str());
    ASSERT_EQ(store_.Init(db_path_), 0);
    if (row.age_seconds >= 0) AddRowAged(row.age_seconds);
    // Only the two counts the flood rule reads are set; the rest keep their defaults.
    ProducerStatus producer;
    producer.stored_rows = row.stored;
    producer.max_rows = 100000;
    const std::string body = CtlServer::BuildStatusJson(&store_, &producer, "", hub_, "", nullptr, nullptr);
    EXPECT_NE(body.find(std::string("\"db_flooded\":") + (row.flooded ? "true" : "false")), std::string::npos)
        << row.age_seconds << " " << row.stored << ": " << body;
  }
  // No producer: never flooded, however full the store looks.
  AddRowAged(60);
  // The 60-second row would qualify, but without a producer there is no cap to compare against.
  EXPECT_NE(CtlServer::BuildStatusJson(&store_, nullptr, "", hub_, "", nullptr, nullptr).find("\"db_flooded\":false"),
            std::string::npos);
}

TEST_F(StatusBody, StreamDropsSumDepartedAndLiveSubscribers) {
  // Neither subscriber has a pipe to write to, so every broadcast queues until the queue is full.
  auto live = std::make_shared<EventStreamSubscriber>(INVALID_HANDLE_VALUE, nullptr, keelstone::windows::EventViewScope{});
  auto leaving =
      std::make_shared<EventStreamSubscriber>(INVALID_HANDLE_VALUE, nullptr, keelstone::windows::EventViewScope{});
  ASSERT_TRUE(hub_.Subscribe(live));
  ASSERT_TRUE(hub_.Subscribe(leaving));
  keelstone::EventRecord record;
  // 8194 broadcasts fill each queue's 8192 slots with two to spare, giving two drops per
  // subscriber and four in all.
  for (int i = 0; i < 8192 + 2; ++i) hub_.BroadcastEvent(record);  // no writer: each queue drops 2
  // The leaving subscriber's two drops must still count after it has gone. It is released before
  // the oversized event so that only the live one sees that event.
  hub_.Unsubscribe(leaving);
  leaving.reset();
  // A 70000-byte path makes the record oversized. It counts once in tail_events_oversized_drops
  // and is not added to tail_events_drops.
  record.target_path.assign(70000, 'p');
  hub_.BroadcastEvent(record);
  const std::string body = CtlServer::BuildStatusJson(nullptr, nullptr, "", hub_, "", nullptr, nullptr);
  EXPECT_NE(body.find("\"tail_events_drops\":4,\"tail_events_oversized_drops\":1"), std::string::npos) << body;
  hub_.Unsubscribe(live);
}

// A real server under a temporary machine root. Hooks set after Start apply to the next request
// without a restart: the first reply has no pid, the second has pid 99.
TEST(StatusVerb, ProvidersFeedTheReplyOverThePipe) {
  keelstone::test::TempDir dir;
  keelstone::win32::SetMachineRootForTesting(dir.Path().string());
  {
    // With a null store, the store-derived members keep their defaults.
    CtlServer server(nullptr);
    ASSERT_EQ(server.Start(), 0);
    auto first = keelstone::windows::test::CallPipe("{\"cmd\":\"status\"}", 0, 20000).text;
    EXPECT_EQ(first.rfind("{\"status\":0,\"body\":{\"service\":\"running\",", 0), 0u) << first;
    EXPECT_EQ(first.find("\"pid\""), std::string::npos);
    server.SetVitalsHook([] {
      DaemonVitals vitals;
      vitals.pid = 99;
      return vitals;
    });
    server.SetDriverStatusHook([] { return std::string("{\"exec\":\"ok\"}"); });
    // An empty admissions text leaves out the applist member. That is why drivers closes the body
    // in the last check.
    server.SetAdmissionsStatusHook([] { return std::string(); });
    // Only the second hook of the pair, the one returning the flags, is supplied; the first is
    // left null.
    server.SetUpdateSettingsHooks({nullptr, [] { return UpdateFlags{true, true, false, false}; }});
    auto second = keelstone::windows::test::CallPipe("{\"cmd\":\"status\"}", 0, 20000).text;
    EXPECT_NE(second.find("\"break_glass_max_minutes\":60,\"update_check_enabled\":true,\"usage_ping_enabled\":true,"
                          "\"update_check_managed\":false,\"usage_ping_managed\":false,"),
              std::string::npos)
        << second;
    EXPECT_NE(second.find("\"pid\":99,\"daemon_epoch_ns\":0,\"ctl_verbs\""), std::string::npos) << second;
    EXPECT_NE(second.find("\"tail_events_oversized_drops\":0,\"drivers\":{\"exec\":\"ok\"}}}"), std::string::npos)
        << second;
  }
  // The root is cleared only after the block has destroyed the server.
  keelstone::win32::SetMachineRootForTesting("");
}

}  // namespace
