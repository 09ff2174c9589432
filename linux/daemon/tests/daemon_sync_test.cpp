// test-label: daemon
// One sync of the daemon object in-process against the management-server stand-in: policy parts
// that do not load, settings overrides set and cleared, the batch-size rule for refused records,
// and the reconciliation of raw pulls with what the server says.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "linux/daemon/sentrion_daemon.h"
#include "linux/daemon/tests/fake_backend.h"
#include "tests/support/mgmt_standin.h"
#include "tests/support/network_test_env.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

using test::MgmtStandin;
using test::ScriptedReply;

// Sync endpoint that tests script replies for and whose request bodies they inspect.
constexpr const char* kSyncPath = "/api/agent/sync-policy";

class DaemonSync : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(standin_.Start()); }

  // Starts the daemon online against the stand-in with an agent token already in place.
  void InitOnline() {
    test::WriteFile(dir_ / "agent_token", standin_.AgentToken() + "\n");
    DaemonConfig config;
    config.server_url = standin_.BaseUrl();
    config.token_path = dir_ / "agent_token";
    config.db_path = dir_ / "ostrik.db";
    config.socket_path = "";
    config.state_dir = dir_.Path().string();
    config.announcements_check_enabled = false;
    // Init's log is captured and discarded; a non-zero return fails the test.
    testing::internal::CaptureStderr();
    const int rc = daemon_.Init(config);
    (void)testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0);
  }

  // One sync with the stand-in's next reply; the log lines it wrote.
  std::string SyncOnce(int* rc = nullptr) {
    // Captures only this sync's log. The optional rc lets a test check the return code as well.
    testing::internal::CaptureStderr();
    const int result = daemon_.DoSync(0);
    if (rc != nullptr) *rc = result;
    return testing::internal::GetCapturedStderr();
  }

  // Reads policy_version from the body of the index-th sync request. It returns -1 when fewer
  // requests were sent.
  int SentPolicyVersion(size_t index) {
    const auto syncs = standin_.RequestsFor(kSyncPath);
    if (index >= syncs.size()) return -1;
    rapidjson::Document doc;
    doc.Parse(syncs[index].body.c_str());
    return doc["policy_version"].GetInt();
  }

  test::TempDir dir_;
  MgmtStandin standin_;
  SentrionDaemon daemon_;
};

TEST_F(DaemonSync, OfflineSyncSendsNothing) {
  DaemonConfig config;
  config.offline_mode = true;
  config.db_path = dir_ / "ostrik.db";
  config.socket_path = "";
  config.announcements_check_enabled = false;
  testing::internal::CaptureStderr();
  ASSERT_EQ(daemon_.Init(config), 0);
  EXPECT_EQ(daemon_.DoSync(0), 0);
  EXPECT_EQ(daemon_.DoReport(), 0);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(standin_.RequestCount(), 0u);
}

// The reply parser keeps only JSON objects as policy parts; a part that still does not load fails
// the application while the other parts take effect.
TEST_F(DaemonSync, APolicyPartThatDoesNotLoadFailsTheApplicationAlone) {
  InitOnline();
  testing::internal::CaptureStderr();
  std::string network;
  // The arguments run process_acl, file_acl, agent settings, network, then the network
  // out-parameter. Here file_acl is a JSON array, so it fails alone: the result is false, yet
  // heartbeat 25 takes effect and the network text stays empty.
  const bool ok = daemon_.ApplyPolicy(R"({"rules":[]})", "[1,2]", R"({"heartbeat_interval":25})", "", &network);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "Error: file_acl: missing 'rules' array\nWarning: failed to load file_acl policy\n");
  EXPECT_EQ(daemon_.GetAgentSettings().heartbeat_interval, 25);
  EXPECT_EQ(network, "");
}

// Only texts the rule sets accepted reach the backend, at start as after a sync, and the
// organisation report shows the texts in force.
TEST(DaemonRuleTexts, OnlyAcceptedTextsReachTheBackend) {
  // A plain TEST with its own directory and daemon, because the database must be seeded before
  // Init.
  test::TempDir dir;
  const std::string good_files = R"({"rules":[{"id":3,"process":{"path":"/a"},"denied_paths":[{"path":"/b","access":"w"}]}]})";
  {
    // The cached policy is seeded with an invalid process part ("rules" is a string) and a valid
    // file part at version 2. The store is closed before the daemon opens the same database.
    SentrionConfig store;
    ASSERT_EQ(store.Init(dir / "ostrik.db"), 0);
    ASSERT_EQ(store.SaveCachedPolicy(R"({"rules":"x"})", good_files.c_str(), nullptr, nullptr, 2), 0);
    store.Close();
  }
  SentrionDaemon daemon;
  auto owned = std::make_unique<test::FakeBackend>();
  test::FakeBackend* backend = owned.get();
  daemon.SetBackend(std::move(owned));
  DaemonConfig config;
  config.offline_mode = true;
  config.db_path = dir / "ostrik.db";
  config.socket_path = "";
  config.announcements_check_enabled = false;
  testing::internal::CaptureStderr();
  ASSERT_EQ(daemon.Init(config), 0);
  // The invalid cached process text never reaches the backend, while the valid file text does.
  EXPECT_EQ(backend->ProcessAcl(), "");
  EXPECT_EQ(backend->FileAcl(), good_files);

  const std::string good_processes = R"({"rules":[{"id":4,"parent":{"path":"/a"},"allowed_children":[]}]})";
  // A valid process text is applied and replaces the empty one.
  EXPECT_TRUE(daemon.ApplyPolicy(good_processes.c_str(), nullptr, nullptr, nullptr));
  // Both texts are invalid: rule 5 has no parent, and default_action "no" is refused. The call
  // returns false and the backend keeps the texts it already had.
  EXPECT_FALSE(daemon.ApplyPolicy(R"({"rules":[{"id":5}]})", R"({"rules":[],"default_action":"no"})", nullptr,
                                  nullptr));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error: process_acl: rule 5 missing parent object, rejecting\n"
                     "Warning: failed to load process_acl policy\n"
                     "Error: file_acl: invalid default_action 'no'\n"
                     "Warning: failed to load file_acl policy\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(backend->ProcessAcl(), good_processes);
  EXPECT_EQ(backend->FileAcl(), good_files);
  // The report is built from the texts in force, with file_acl listed before process_acl.
  EXPECT_EQ(daemon.OnGetOrgPolicy(), R"({"file_acl":)" + good_files + R"(,"process_acl":)" + good_processes + "}");
}

TEST_F(DaemonSync, ASyncedPolicyIsAppliedCachedAndItsVersionSentNextTime) {
  InitOnline();
  standin_.Script(kSyncPath, ScriptedReply::Json(200, R"({"policy":{"version":4,"process_acl":{"rules":[]},)"
                                                      R"("agent_settings":{"heartbeat_interval":25}}})"));
  // One reply carries version 4, a process part and settings. Applying it logs exactly one line.
  EXPECT_EQ(SyncOnce(), "Policy updated to version 4\n");
  EXPECT_EQ(daemon_.GetAgentSettings().heartbeat_interval, 25);
  EXPECT_EQ(daemon_.PolicyVersion(), 4);
  std::string p, f, a, n;
  bool has_network = false;
  int32_t version = -1;
  // The policy is cached with version 4. has_network is set even though the reply had no network
  // part.
  ASSERT_EQ(daemon_.Store().LoadCachedPolicy(p, f, a, n, has_network, version), 0);
  EXPECT_EQ(version, 4);
  EXPECT_EQ(p, R"({"rules":[]})");
  EXPECT_TRUE(has_network);
  SyncOnce();
  // The first request sent 0, because nothing was applied yet; the next one sends 4.
  EXPECT_EQ(SentPolicyVersion(0), 0);
  EXPECT_EQ(SentPolicyVersion(1), 4);
}

// An organisation network policy that cannot be read is recorded and leaves the previous one in
// force.
TEST_F(DaemonSync, AnUnreadableNetworkPolicyIsRecordedAndTheOldOneKept) {
  InitOnline();
  const std::string good = R"({"default_action":"allow","rules":[]})";
  std::string network;
  testing::internal::CaptureStderr();
  // A readable network policy is applied and reported back through the out-parameter.
  EXPECT_TRUE(daemon_.ApplyPolicy(nullptr, nullptr, nullptr, good.c_str(), &network));
  EXPECT_EQ(network, good);
  // ApplyPolicy still returns true here, but network keeps the previous text and one rejection
  // event is stored, not yet uploaded.
  EXPECT_TRUE(daemon_.ApplyPolicy(nullptr, nullptr, nullptr, R"({"rules":"nope"})", &network));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(network, good);
  EXPECT_NE(err.find("org network_acl rejected: code=parse detail="), std::string::npos) << err;
  std::vector<EventRecord> rows;
  ASSERT_EQ(daemon_.Store().GetRecentEvents(10, rows), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event_type, "network_policy_rejected");
  EXPECT_EQ(rows[0].source, "org_network_policy_rejected");
  EXPECT_EQ(rows[0].action, "parse");
  EXPECT_EQ(rows[0].uploaded, 0);
}

// The steps are: a clear with no baseline, which caches "{}" at version 0; baseline v2 with
// heartbeat 30; override v7 with heartbeat 45; and a clear back to 30.
TEST_F(DaemonSync, OverrideIsAppliedCachedAndClearedBackToTheBaseline) {
  InitOnline();
  // Cleared before any baseline was cached.
  standin_.Script(kSyncPath, ScriptedReply::Json(200, R"({"override":{"version":0}})"));
  EXPECT_NE(SyncOnce().find("Override cleared (no cached baseline; m_settings unchanged)\n"), std::string::npos);
  std::string text;
  int32_t version = -1;
  ASSERT_EQ(daemon_.Store().LoadCachedOverride(text, version), 0);
  EXPECT_EQ(text, "{}");
  EXPECT_EQ(version, 0);

  standin_.Script(kSyncPath, ScriptedReply::Json(200, R"({"policy":{"version":2,)"
                                                      R"("agent_settings":{"heartbeat_interval":30}}})"));
  SyncOnce();
  standin_.Script(kSyncPath, ScriptedReply::Json(200, R"({"override":{"version":7,)"
                                                      R"("policy_json":{"heartbeat_interval":45}}})"));
  EXPECT_NE(SyncOnce().find("Override applied (version 7)\n"), std::string::npos);
  EXPECT_EQ(daemon_.GetAgentSettings().heartbeat_interval, 45);
  EXPECT_EQ(daemon_.OverrideVersion(), 7);
  ASSERT_EQ(daemon_.Store().LoadCachedOverride(text, version), 0);
  EXPECT_EQ(version, 7);

  standin_.Script(kSyncPath, ScriptedReply::Json(200, R"({"override":{"version":0}})"));
  EXPECT_NE(SyncOnce().find("Override cleared; baseline agent_settings restored\n"), std::string::npos);
  EXPECT_EQ(daemon_.GetAgentSettings().heartbeat_interval, 30);
  EXPECT_EQ(daemon_.OverrideVersion(), 0);
}

TEST_F(DaemonSync, FailedSyncIsLoggedButAnAbortedOneIsNot) {
  InitOnline();
  // A 500 reply makes DoSync return -3 and log the fallback to the cached policy.
  standin_.Script(kSyncPath, ScriptedReply::Json(500, "{}"));
  int rc = 0;
  EXPECT_EQ(SyncOnce(&rc), "Sync failed (rc=-3), using cached policy\n");
  EXPECT_EQ(rc, -3);

  // A held long poll that a stop request ends: -4 and not a word.
  standin_.SetLongPoll(30);
  // The first reply sets the long-poll wait, so that NextSyncWaitSeconds gives the next sync a
  // wait.
  standin_.Script(kSyncPath, ScriptedReply::Json(200, R"({"long_poll":{"max_wait":30}})"));
  SyncOnce();
  ScriptedReply held;
  held.hold_until_client_leaves = true;
  // The held reply keeps the request open until the client leaves. The stopper waits up to 10 s
  // for that hold, then calls Stop.
  standin_.Script(kSyncPath, held);
  std::thread stopper([&] {
    standin_.WaitForHeld(1, std::chrono::seconds(10));
    daemon_.Stop();
  });
  testing::internal::CaptureStderr();
  // Expected to return -4 with an empty log. The stopper is joined only after the sync returns.
  rc = daemon_.DoSync(daemon_.NextSyncWaitSeconds());
  const std::string err = testing::internal::GetCapturedStderr();
  stopper.join();
  EXPECT_EQ(rc, -4);
  EXPECT_EQ(err, "");
}

// A lone event refused with a 400 is terminal only when the reply names an "index" (quoted);
// otherwise it is retried.
TEST_F(DaemonSync, ALoneEventIsTerminalOnlyForA413OrA400NamingAnIndex) {
  InitOnline();
  EventRecord record;
  record.event_type = "file_access";
  record.timestamp = "2026-01-01T12:00:00Z";
  record.target_path = "/work/one";
  int64_t id = 0;
  // One pending event, whose id the terminal log line names.
  ASSERT_EQ(daemon_.Store().InsertEvent(record, nullptr, &id), 0);
  const char* path = "/api/agent/report-events";

  // Here "index" appears only inside the error text, not as a member. The event is retried: -3 is
  // returned and it stays pending.
  standin_.Script(path, ScriptedReply::Json(400, R"({"error":"bad index 0"})"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(daemon_.DoReport(), -3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Event report failed (rc=-3, http_status=400), will retry\n");
  EXPECT_EQ(daemon_.Store().PendingEventCount(), 1);

  // An "index" member makes the refusal terminal: 0 is returned and nothing is left pending.
  standin_.Script(path, ScriptedReply::Json(400, R"({"error":"bad","index":0})"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(daemon_.DoReport(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Event " + std::to_string(id) + " rejected terminally (http 400), marking uploaded=4\n");
  EXPECT_EQ(daemon_.Store().PendingEventCount(), 0);
  EXPECT_EQ(standin_.RequestsFor(path).size(), 2u);
  // Nothing is left to send.
  EXPECT_EQ(daemon_.DoReport(), 0);
  // No third request is sent, because there was nothing left to report.
  EXPECT_EQ(standin_.RequestsFor(path).size(), 2u);
}

// How the start-up (no information), a sync without a raw pull and a sync naming one treat the
// active pulls, expired or not.
TEST_F(DaemonSync, RawPullsAreReconciledWithWhatTheServerSays) {
  InitOnline();
  SentrionConfig& store = daemon_.Store();
  const int64_t now = static_cast<int64_t>(time(nullptr));
  struct Case {
    SentrionDaemon::RawPullSyncView view;
    std::string server_id;
    bool expired;
    const char* status;
    const char* line;
  };
  // An expired pull is always logged as expiring locally, whatever the view. Otherwise no
  // information keeps the pull, no pull in the reply withdraws it, the same name keeps it, and
  // another name supersedes it.
  const Case cases[] = {
      {SentrionDaemon::kRawPullNoInfo, "", false, "active", nullptr},
      {SentrionDaemon::kRawPullNoInfo, "", true, "expired", "raw_pull expired locally: p\n"},
      {SentrionDaemon::kRawPullNone, "", false, "expired", "raw_pull withdrawn by server: p\n"},
      {SentrionDaemon::kRawPullNone, "", true, "expired", "raw_pull expired locally: p\n"},
      {SentrionDaemon::kRawPullNamed, "p", false, "active", nullptr},
      {SentrionDaemon::kRawPullNamed, "p", true, "expired", "raw_pull expired locally: p\n"},
      {SentrionDaemon::kRawPullNamed, "q", false, "expired", "raw_pull superseded: p\n"},
      {SentrionDaemon::kRawPullNamed, "q", true, "expired", "raw_pull expired locally: p\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.view) + " " + c.server_id + (c.expired ? " expired" : ""));
    // Deleting "p" first gives each case a fresh pull.
    ASSERT_EQ(store.DeleteRawPull("p"), 0);
    bool accepted = false;
    int64_t held = 0;
    // The expiry is one second in the past, or an hour ahead.
    ASSERT_EQ(store.AcceptRawPull("p", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z", c.expired ? now - 1 : now + 3600,
                                  accepted, held, 10000),
              0);
    ASSERT_TRUE(accepted);
    testing::internal::CaptureStderr();
    daemon_.ReconcileRawPullState(now, c.view, c.server_id);
    const std::string err = testing::internal::GetCapturedStderr();
    std::vector<SentrionConfig::RawPullRecord> pulls;
    ASSERT_EQ(store.GetRawPulls(pulls), 0);
    ASSERT_EQ(pulls.size(), 1u);
    EXPECT_EQ(pulls[0].status, c.status);
    if (c.line == nullptr) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.line), std::string::npos) << err;
    }
  }
}

// Rows held for a pull that ends go back to the normal upload spool.
TEST_F(DaemonSync, AnEndedRawPullReturnsItsRowsToTheSpool) {
  InitOnline();
  SentrionConfig& store = daemon_.Store();
  // Three rows are inserted with uploaded=3, and AcceptRawPull counts exactly these as held.
  for (int i = 0; i < 3; ++i) {
    EventRecord record;
    record.event_type = "file_access";
    record.timestamp = "2026-01-01T12:00:00Z";
    record.target_path = "/covered/" + std::to_string(i);
    record.uploaded = 3;
    ASSERT_EQ(store.InsertEvent(record), 0);
  }
  bool accepted = false;
  int64_t held = 0;
  const int64_t now = static_cast<int64_t>(time(nullptr));
  ASSERT_EQ(store.AcceptRawPull("p", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z", now + 3600, accepted, held, 10000),
            0);
  ASSERT_EQ(held, 3);
  testing::internal::CaptureStderr();
  // Once the server withdraws the pull, the three held rows are returned to the spool and none are
  // left for replay.
  daemon_.ReconcileRawPullState(now, SentrionDaemon::kRawPullNone, "");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("raw_pull withdrawn by server: p\n"), std::string::npos);
  EXPECT_NE(err.find("raw_pull revert: 3 rows returned to spool\n"), std::string::npos) << err;
  std::vector<EventRecord> replay;
  ASSERT_EQ(store.GetReplayEvents(10, replay), 0);
  EXPECT_TRUE(replay.empty());
}

}  // namespace
}  // namespace keelstone
