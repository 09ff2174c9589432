// test-label: service
// The sync loop against the stand-in over HTTPS with the real store: the 401 count and the token
// wipe, a stop during a held long poll, what a tick caches, uploads and sends.
#include "service/host/sync_loop.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/sqlite_paths.h"
#include "core/sentrion_config.h"
#include "service/host/failure_backoff.h"
#include "service/host/http_client.h"
#include "service/host/policy_sync_win.h"
#include "service/host/tests/cloud_machine.h"
#include "tests/support/mgmt_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace keelstone::windows {
namespace {

namespace fs = std::filesystem;
using test::MgmtStandin;
using test::ScriptedReply;
using namespace std::chrono_literals;

constexpr char kSync[] = "/api/agent/sync-policy";
constexpr char kReport[] = "/api/agent/report-events";
constexpr char kToken[] = "agent-1";

class SyncLoopTest : public CloudMachineTest {
 protected:
  void SetUp() override {
    CloudMachineTest::SetUp();
    server_->SetAgentToken(kToken);
    // The Windows path resolves inside the machine prefix that CloudMachineTest set up.
    ASSERT_EQ(store_.Init("C:\\ProgramData\\Ostrik\\ostrik.db"), 0);
    http_ = LibcurlHttpClient::Create(HttpPinConfig{Pin(), false});
    ASSERT_NE(http_, nullptr);
    sync_ = std::make_unique<PolicySyncWin>(http_.get(), server_->BaseUrl(), kToken);
    // Every reading of the clock is 400 s after the one before, so a failure's back-off has
    // always lapsed by the next wait and the loop keeps its one-second rhythm.
    backoff_ = std::make_unique<FailureBackoff>(&store_, FailureBackoff::kDefaultWindowSeconds,
                                                [this] { return clock_ += 400; });
    // Manual reset: once set, the event stays signalled, so every later wait in Run sees the stop.
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    config_.device_uid = "device-7";
    config_.hostname = "host-a";
    config_.token_path = L"C:\\ProgramData\\Ostrik\\agent_token";
    config_.interval_seconds = 1;
    config_.instance_id = "instance-9";
    // The loop starts as a device that already holds an agent token.
    test::WriteFile(Native("agent_token").string(), kToken);
  }
  // Releases the client, store and event before the base fixture tears down.
  void TearDown() override {
    http_.reset();
    store_.Close();
    CloseHandle(stop_);
    CloudMachineTest::TearDown();
  }

  // A fresh loop starts its unauthorized count and versions over from config_.
  std::unique_ptr<SyncLoop> Loop() {
    return std::make_unique<SyncLoop>(sync_.get(), &store_, backoff_.get(), config_);
  }
  // Runs the loop on a thread; the result once it ended, or none after a generous limit.
  static std::optional<int> RunUntilEnd(SyncLoop* loop, HANDLE stop, std::future<int>* out) {
    *out = std::async(std::launch::async, [loop, stop] { return loop->Run(stop); });
    // On timeout the future stays in *out, because a std::async future's destructor waits for the
    // task to end.
    if (out->wait_for(60s) != std::future_status::ready) return std::nullopt;
    return out->get();
  }
  static void SeedInstallToken() { CloudMachineTest::SeedInstallToken(L"install-abc"); }
  static bool InstallTokenPresent() { return InstallToken().has_value(); }

  SentrionConfig store_;
  std::unique_ptr<IHttpClient> http_;
  std::unique_ptr<PolicySyncWin> sync_;
  // Atomic because the back-off's clock lambda runs on the loop's thread in RunUntilEnd.
  std::atomic<int64_t> clock_{1700000000};
  std::unique_ptr<FailureBackoff> backoff_;
  HANDLE stop_ = nullptr;
  SyncLoopConfig config_;
};

// -2 stands for a 401. A 401 from either call raises the count, and the third one in a row asks
// for a wipe. Only a sync that returns 0 resets the count, even when its upload failed. In the
// last case the count goes -2→1, stays 1 through -1/-1 and -3, goes -2→2, and a report 401 beside
// a sync transport error makes 3.
TEST_F(SyncLoopTest, UnauthorizedAnswersCountOnEitherCallAndOnlyASuccessfulSyncResets) {
  struct Tick {
    int sync_rc, report_rc;
    int count;
    bool wipe;
  };
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
  } cases[] = {
      {"sync only", {{-2, 0, 1, false}, {-2, 0, 2, false}, {-2, 0, 3, true}}},
      {"report only", {{0, -2, 1, false}, {0, -2, 2, false}, {0, -2, 3, true}}},
      {"both", {{-2, -2, 1, false}, {-2, -2, 2, false}, {-2, -2, 3, true}}},
      {"both ok resets", {{-2, 0, 1, false}, {-2, 0, 2, false}, {0, 0, 0, false}, {-2, 0, 1, false}}},
      {"a sync ok with a failed upload resets", {{-2, 0, 1, false}, {0, -1, 0, false}}},
      {"transport errors and statuses neither count nor reset",
       {{-2, 0, 1, false}, {-1, -1, 1, false}, {-3, 0, 1, false}, {-2, 0, 2, false}, {-1, -2, 3, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loop = Loop();
    for (size_t i = 0; i < c.ticks.size(); ++i) {
      const Tick& t = c.ticks[i];
      // CountUnauthorized returns whether this tick triggers the wipe.
      EXPECT_EQ(loop->CountUnauthorized(t.sync_rc, t.report_rc), t.wipe) << "tick " << i;
      EXPECT_EQ(loop->unauthorized_count(), t.count) << "tick " << i;
    }
  }
}

TEST_F(SyncLoopTest, ThreeUnauthorizedTicksWipeTheTokenAndEndTheLoop) {
  struct Case {
    const char* name;
    int delete_failures;
    int create_failures;
    bool file_left;       // the file is still there (emptied, or untouched when all failed)
    // Deletion is tried three times and truncation is the fallback, which the cases follow: two
    // failures still delete, three truncate, and a failed truncation leaves the file untouched and
    // prints the failure line.
    bool wipe_failed_line;
  } cases[] = {
      {"deleted", 0, 0, false, false},
      {"deleted on the third try", 2, 0, false, false},
      {"truncated when it cannot be deleted", 3, 0, true, false},
      {"both fail", 3, 1, true, true},
  };
  server_->SetReply(kSync, ScriptedReply::Json(401, "{\"error\":\"unauthorized\"}"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case deleted or emptied the file, so it is rewritten.
    test::WriteFile(Native("agent_token").string(), kToken);
    server_->ClearRequests();
    auto loop = Loop();
    // Armed after the third sync arrived, so the tick's own file checks are not the ones failing.
    server_->SetResponder(kSync, [&](const test::RecordedRequest&) -> std::optional<ScriptedReply> {
      if (server_->RequestsFor(kSync).size() == 3) {
        if (c.delete_failures > 0) win32::InjectFailure("DeleteFileW", ERROR_ACCESS_DENIED, c.delete_failures);
        if (c.create_failures > 0) win32::InjectFailure("CreateFileW", ERROR_ACCESS_DENIED, c.create_failures);
      }
      return std::nullopt;
    });
    testing::internal::CaptureStderr();
    std::future<int> run;
    const std::optional<int> rc = RunUntilEnd(loop.get(), stop_, &run);
    const std::string printed = testing::internal::GetCapturedStderr();
    // Cleared before the asserts, so a failure that was not used up cannot spill into the next
    // case.
    win32::ClearInjectedFailures();
    ASSERT_EQ(rc, 0) << printed;
    // Exactly three syncs shows the loop ended right after the third 401.
    EXPECT_EQ(server_->RequestsFor(kSync).size(), 3u);
    EXPECT_NE(printed.find("sync_loop: 3 consecutive HTTP 401s \u2014 wiping agent_token and exiting\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(fs::exists(Native("agent_token")), c.file_left);
    if (c.file_left && !c.wipe_failed_line) {
      EXPECT_EQ(fs::file_size(Native("agent_token")), 0u);
    }
    EXPECT_EQ(printed.find("sync_loop: agent_token wipe failed") != std::string::npos, c.wipe_failed_line)
        << printed;
  }
}

TEST_F(SyncLoopTest, AStopEndsAHeldLongPollAtOnceAndTheCancelledSyncCountsForNothing) {
  server_->SetLongPoll(50);
  // With the cancel event set, the stop also aborts an HTTP request that is in flight.
  sync_->set_cancel_event(stop_);
  auto loop = Loop();
  auto run = std::async(std::launch::async, [&] { return loop->Run(stop_); });
  // The first sync fetches the policy and the offer; the second asks to be held and is.
  ASSERT_TRUE(server_->WaitForHeld(1, 30s));
  SetEvent(stop_);
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  const auto syncs = server_->RequestsFor(kSync);
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(syncs[0].body.find("wait_seconds"), std::string::npos);
  // Only a sync that comes after a successful one asks to be held.
  EXPECT_NE(syncs[1].body.find("\"wait_seconds\":"), std::string::npos) << syncs[1].body;
  // One upload, from the first tick. The cancelled sync is not followed by one.
  EXPECT_EQ(server_->RequestsFor(kReport).size(), 1u);  // no upload after the cancelled sync
  // A cancelled sync is not counted as a failure.
  EXPECT_EQ(backoff_->consecutive_failures(), 0);
  EXPECT_EQ(loop->policy_version(), 1);
}

TEST_F(SyncLoopTest, ADeliveredPolicyIsCachedAsSentAndAFailedCacheWriteKeepsTheVersion) {
  const std::string parts =
      "{\"process_acl\":{\"rules\":[1]},\"file_acl\":{},\"agent_settings\":{\"heartbeat_interval\":45},"
      "\"network_acl\":{\"rules\":[]}}";
  server_->SetPolicy(4, parts);
  {
    auto loop = Loop();
    // 9 is a sentinel showing that Tick wrote both results.
    int sync_rc = 9, report_rc = 9;
    loop->Tick(&sync_rc, &report_rc);
    EXPECT_EQ(sync_rc, 0);
    EXPECT_EQ(report_rc, 0);
    EXPECT_EQ(loop->policy_version(), 4);
    // Nothing is left to cache, because the save succeeded.
    EXPECT_FALSE(loop->cache_pending());
    std::string process, file, settings, network;
    bool has_network = false;
    int32_t version = 0;
    ASSERT_EQ(store_.LoadCachedPolicy(process, file, settings, network, has_network, version), 0);
    // No hook rewrites anything yet: the texts are the server's, privacy flags and all.
    EXPECT_EQ(process, "{\"rules\":[1]}");
    EXPECT_EQ(settings, "{\"heartbeat_interval\":45}");
    EXPECT_EQ(network, "{\"rules\":[]}");
    EXPECT_EQ(version, 4);
    std::string enrolled;
    store_.GetConfig("enrolled", enrolled);
    // A delivered policy also marks the device enrolled.
    EXPECT_EQ(enrolled, "1");
  }
  {
    server_->SetPolicy(5, parts);
    auto loop = Loop();  // starts from the configured version 0
    store_.Close();      // every store write now fails
    testing::internal::CaptureStderr();
    int sync_rc = 9, report_rc = 9;
    loop->Tick(&sync_rc, &report_rc);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sync_rc, 0);
    // The failed save keeps the version at 0 and marks the cache as pending, so the next sync asks
    // for version 5 again.
    EXPECT_EQ(loop->policy_version(), 0);
    EXPECT_TRUE(loop->cache_pending());
    EXPECT_NE(printed.find("sync_loop: SaveCachedPolicy failed (rc="), std::string::npos) << printed;
    EXPECT_NE(printed.find(") \u2014 NOT advancing policy_version (staying at 0, server offered 5); next tick "
                           "re-requests\n"),
              std::string::npos)
        << printed;
  }
}

TEST_F(SyncLoopTest, AnOverrideIsCachedWithVersionZeroStoredAsAnEmptyObject) {
  struct Case {
    const char* reply;
    const char* stored;
    int32_t version;
  } cases[] = {
      {"{\"status\":\"ok\",\"override\":{\"version\":3,\"policy_json\":{\"a\":1}}}", "{\"a\":1}", 3},
      {"{\"status\":\"ok\",\"override\":{\"version\":0,\"policy_json\":{\"a\":1}}}", "{}", 0},
  };
  // Each fresh loop starts from override version 7; both replies replace it.
  config_.override_version = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // An override with version 0 is stored as "{}" with version 0, whatever its policy_json holds.
    server_->Script(kSync, ScriptedReply::Json(200, c.reply));
    auto loop = Loop();
    int sync_rc = 9, report_rc = 9;
    loop->Tick(&sync_rc, &report_rc);
    EXPECT_EQ(sync_rc, 0);
    EXPECT_EQ(loop->override_version(), c.version);
    std::string text;
    int32_t version = -1;
    ASSERT_EQ(store_.LoadCachedOverride(text, version), 0);
    EXPECT_EQ(text, c.stored);
    EXPECT_EQ(version, c.version);
  }
}

// An upload blanks the matched rule id when rule_id is not 0 and source is not "org_policy". Rule
// 0 matched nothing, so its id is sent as it is.
TEST_F(SyncLoopTest, UploadsBlankRuleIdsThatAreNotTheOrgsAndKeepTheRows) {
  struct Row {
    int32_t rule_id;
    const char* source;
    const char* matched;
    bool sent;
  } rows[] = {
      {5, "local_user", "m-local", false},
      {6, "org_policy", "m-org", true},
      {7, "vendor", "m-vendor", false},
      {0, "local_user", "m-none", true},  // no rule matched: nothing to hide
  };
  for (const Row& r : rows) {
    EventRecord record;
    record.event_type = "exec";
    record.timestamp = "2026-01-01T00:00:00Z";
    record.rule_id = r.rule_id;
    record.source = r.source;
    record.matched_rule_id = r.matched;
    record.action = "deny";
    ASSERT_EQ(store_.InsertEvent(record), 0);
  }
  auto loop = Loop();
  int sync_rc = 9, report_rc = 9;
  loop->Tick(&sync_rc, &report_rc);
  EXPECT_EQ(report_rc, 0);
  const auto reports = server_->RequestsFor(kReport);
  ASSERT_EQ(reports.size(), 1u);
  for (const Row& r : rows) {
    EXPECT_EQ(reports[0].body.find(r.matched) != std::string::npos, r.sent) << r.matched;
  }
  std::vector<EventRecord> stored;
  ASSERT_EQ(store_.GetRecentEvents(10, stored), 0);
  ASSERT_EQ(stored.size(), 4u);
  // The blanking applies only to the upload; stored rows keep their ids.
  for (const EventRecord& e : stored) EXPECT_FALSE(e.matched_rule_id.empty());
  std::vector<EventRecord> pending;
  store_.GetPendingEvents(10, pending);
  // Every row was sent, so none is left pending.
  EXPECT_TRUE(pending.empty());

  // A failed upload leaves them pending and does not feed the back-off.
  ASSERT_EQ(store_.InsertEvent(EventRecord{}), 0);
  server_->Script(kReport, ScriptedReply::Json(500, "{}"));
  loop->Tick(&sync_rc, &report_rc);
  EXPECT_EQ(report_rc, -3);
  store_.GetPendingEvents(10, pending);
  EXPECT_EQ(pending.size(), 1u);
  // Upload failures leave the rows pending but do not feed the back-off.
  EXPECT_EQ(backoff_->consecutive_failures(), 0);
}

TEST_F(SyncLoopTest, ALeftoverInstallTokenGoesOnlyOnceTheDeviceHoldsAnAgentToken) {
  // Without an agent_token file the install token stays; once the file exists, the tick removes
  // it.
  for (bool token_file : {false, true}) {
    SCOPED_TRACE(token_file);
    if (token_file) {
      test::WriteFile(Native("agent_token").string(), kToken);
    } else {
      fs::remove(Native("agent_token"));
    }
    SeedInstallToken();
    auto loop = Loop();
    int sync_rc = 9, report_rc = 9;
    loop->Tick(&sync_rc, &report_rc);
    EXPECT_EQ(InstallTokenPresent(), !token_file);
  }
}

TEST_F(SyncLoopTest, WindowsMembersAreTrimmedOrLeftOutAndAnUnnamedReasonIsOther) {
  auto loop = Loop();
  SyncLoopHooks hooks;
  // States 0, 1 and 2 go out as "on", "off" and "not_available". A plane that is not on and has no
  // reason gets "other".
  hooks.protection = [](void*) {
    ProtectionReport report;
    report.exec.state = 0;
    report.file.state = 1;
    report.file.reason = "driver_stopped";
    report.network.state = 2;
    report.learning = true;
    return report;
  };
  hooks.host_facts = [](void*) {
    HostFactsReport facts;
    // The user is trimmed of spaces, tabs, CR and LF, and the backslash is escaped in the JSON. A
    // model that is only whitespace is left out.
    facts.console_user = " \tCORP\\alice \r\n";
    facts.serial_number = "SN-1";
    facts.model = "   ";
    return facts;
  };
  int successes = 0;
  hooks.user = &successes;
  // on_success gets hooks.user and runs once per successful tick.
  hooks.on_success = [](void* user) { ++*static_cast<int*>(user); };
  loop->set_hooks(hooks);
  int sync_rc = 9, report_rc = 9;
  loop->Tick(&sync_rc, &report_rc);
  ASSERT_EQ(sync_rc, 0);
  EXPECT_EQ(successes, 1);
  const auto syncs = server_->RequestsFor(kSync);
  ASSERT_EQ(syncs.size(), 1u);
  const std::string& body = syncs[0].body;
  EXPECT_NE(body.find("\"instance_id\":\"instance-9\",\"protection\":{\"planes\":{\"exec\":{\"state\":\"on\"},"
                      "\"file\":{\"state\":\"off\",\"reason\":\"driver_stopped\"},"
                      "\"network\":{\"state\":\"not_available\",\"reason\":\"other\"}},"
                      "\"mode\":\"learning\",\"break_glass\":false},"
                      "\"console_user\":\"CORP\\\\alice\",\"serial_number\":\"SN-1\""),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("\"model\""), std::string::npos);
  EXPECT_EQ(body.find("\"console_user_upn\""), std::string::npos);
  EXPECT_EQ(body.find("\"boot_time\""), std::string::npos);
  EXPECT_NE(body.find("\"os\":\"windows\""), std::string::npos);
  // ip goes out as an empty string rather than being left out.
  EXPECT_NE(body.find("\"ip\":\"\""), std::string::npos) << body;
}

TEST_F(SyncLoopTest, SyncRepliesThatCannotBeReadAreUnexpectedStatusesAndNeverCrash) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    int rc;
    bool parse_line;
  } cases[] = {
      {"not JSON", ScriptedReply::Json(200, "<html>"), -3, true},
      {"not an object", ScriptedReply::Json(200, "[1,2]"), -3, true},
      {"empty", ScriptedReply::Json(200, ""), -3, true},
      {"nested 200,000 deep", ScriptedReply::Json(200, std::string(200000, '[') + std::string(200000, ']')), -3,
       true},
      {"unauthorized", ScriptedReply::Json(401, "{}"), -2, false},
      {"server error", ScriptedReply::Json(500, "{}"), -3, false},
      {"over 4 MiB", [] {
         ScriptedReply r;
         // 4 MiB is 4194304 bytes, so this reply is one byte over the limit and is refused as a
         // transport error, -1.
         r.generated_bytes = 4194305;
         return r;
       }(), -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Script(kSync, c.reply);
    SyncPolicyRequest request;
    request.device_uid = "device-7";
    SyncPolicyResponse response;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sync_->SyncPolicy(request, &response), c.rc);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed.find("policy_sync_win: sync-policy response JSON parse failed\n") != std::string::npos,
              c.parse_line)
        << printed;
  }
  const auto syncs = server_->RequestsFor(kSync);
  ASSERT_FALSE(syncs.empty());
  EXPECT_EQ(syncs[0].Header("Authorization"), std::string("Bearer ") + kToken);

  // With no client, both calls return -1 without sending anything.
  PolicySyncWin detached(nullptr, server_->BaseUrl(), kToken);
  SyncPolicyResponse response;
  EXPECT_EQ(detached.SyncPolicy(SyncPolicyRequest(), &response), -1);
  EXPECT_EQ(detached.ReportEvents("device-7", {}, false), -1);
  EXPECT_EQ(server_->RequestsFor(kSync).size(), syncs.size());
}

TEST_F(SyncLoopTest, TransportErrorsAndStatusesFeedTheBackOffAnUnauthorizedSyncDoesNot) {
  struct Step {
    const char* name;
    std::optional<ScriptedReply> reply;  // none: the stand-in's own answer
    int sync_rc;
    int failures_after;
  };
  ScriptedReply dropped;
  dropped.close_without_reply = true;
  // Step by step, the streak goes to 1 after the dropped connection and to 2 after the 500. The
  // 401 leaves it at 2, the unreadable reply makes 3, and the success resets it to 0.
  const Step steps[] = {
      // First, on the client's first connection: libcurl silently sends a POST again when a
      // reused keep-alive connection closes without a reply.
      {"connection dropped", dropped, -1, 1},
      {"server error", ScriptedReply::Json(500, "{}"), -3, 2},
      {"unauthorized", ScriptedReply::Json(401, "{}"), -2, 2},
      {"unreadable reply", ScriptedReply::Json(200, "nope"), -3, 3},
      {"success", std::nullopt, 0, 0},
  };
  // A clock that stands still keeps the streak inside its window.
  backoff_ = std::make_unique<FailureBackoff>(&store_, FailureBackoff::kDefaultWindowSeconds,
                                              [] { return int64_t{1700000000}; });
  auto loop = Loop();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.reply) server_->Script(kSync, *step.reply);
    int sync_rc = 9, report_rc = 9;
    testing::internal::CaptureStderr();
    loop->Tick(&sync_rc, &report_rc);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(sync_rc, step.sync_rc);
    EXPECT_EQ(backoff_->consecutive_failures(), step.failures_after);
  }
  std::string state;
  store_.GetConfig("failure_state", state);
  // The reset streak is also written to the store.
  EXPECT_EQ(state, "0,0");
  std::string last_sync;
  store_.GetConfig("last_sync_at", last_sync);
  // Twenty characters is the length of a UTC stamp such as "2026-01-01T00:00:00Z".
  EXPECT_EQ(last_sync.size(), 20u) << last_sync;
}

TEST_F(SyncLoopTest, ALoopWithoutClientStoreOrStopEventEndsAtOnce) {
  // A missing client, store or stop event makes Run return -1 before any request is sent.
  SyncLoop no_client(nullptr, &store_, backoff_.get(), config_);
  EXPECT_EQ(no_client.Run(stop_), -1);
  SyncLoop no_store(sync_.get(), nullptr, backoff_.get(), config_);
  EXPECT_EQ(no_store.Run(stop_), -1);
  EXPECT_EQ(Loop()->Run(nullptr), -1);
  EXPECT_EQ(server_->RequestCount(), 0u);
}

}  // namespace
}  // namespace keelstone::windows
