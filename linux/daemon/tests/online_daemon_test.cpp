// test-label: daemon
// ostrikd as a connected agent: the real daemon process against the management-server stand-in
// on loopback. Enrolment and the token file, policy delivery and caching, long polls and their
// abort by SIGHUP, event batches, the isolation of a refused record, raw pulls, repeated
// authentication failures and an unreachable server.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "linux/daemon/tests/online_daemon_fixture.h"
#include "tests/support/network_test_env.h"

namespace keelstone::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

rapidjson::Document ParseBody(const std::string& body) {
  rapidjson::Document doc;
  doc.Parse(body.c_str(), body.size());
  return doc;
}

TEST_F(OnlineDaemonTest, EnrolsSyncsCachesThePolicyAndLongPolls) {
  standin_.SetPolicy(3, R"({"process_acl":{"rules":[]},"file_acl":{"rules":[]},)"
                        R"("agent_settings":{"heartbeat_interval":10,"event_batch_size":7}})");
  standin_.SetLongPoll(10);
  WriteConfig(standin_.BaseUrl());
  auto daemon = StartDaemon({"--install-token", "install-abc"});

  ASSERT_TRUE(daemon->WaitForStderr("Policy updated to version 3\n", 20s)) << daemon->Stderr();
  // The next sync asks the server to hold it: a long poll of the heartbeat (10..50 seconds).
  ASSERT_TRUE(standin_.WaitForHeld(1, 10s)) << daemon->Stderr();

  // The token is the one the stand-in issued, in an owner-only file.
  EXPECT_EQ(ReadFile(TokenPath()).substr(0, standin_.AgentToken().size()), standin_.AgentToken());
  struct stat st {};
  ASSERT_EQ(stat(TokenPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(daemon->Stderr().find("enroll: agent token written to " + TokenPath() + "\n"), std::string::npos);

  const auto enrol = standin_.RequestsFor("/api/agent/enroll");
  ASSERT_EQ(enrol.size(), 1u);
  auto enrol_body = ParseBody(enrol[0].body);
  ASSERT_TRUE(enrol_body.IsObject());
  EXPECT_STREQ(enrol_body["install_token"].GetString(), "install-abc");
  const std::string device_uid = enrol_body["device_uid"].GetString();
  EXPECT_EQ(device_uid.size(), 36u);

  const auto syncs = standin_.RequestsFor(kSyncPath);
  ASSERT_GE(syncs.size(), 2u);
  EXPECT_EQ(syncs[0].Header("Authorization"), "Bearer " + standin_.AgentToken());
  auto first = ParseBody(syncs[0].body);
  ASSERT_TRUE(first.IsObject()) << syncs[0].body;
  EXPECT_EQ(std::string(first["device_uid"].GetString()), device_uid);
  EXPECT_EQ(first["policy_version"].GetInt(), 0);
  EXPECT_STREQ(first["agent_version"].GetString(), "1.1.0");
  EXPECT_FALSE(first.HasMember("wait_seconds") && first["wait_seconds"].GetInt() != 0);
  ASSERT_TRUE(first.HasMember("self_update_capabilities"));
  EXPECT_STREQ(first["self_update_capabilities"]["install_method"].GetString(), "dpkg");
  auto second = ParseBody(syncs[1].body);
  ASSERT_TRUE(second.IsObject());
  EXPECT_EQ(second["policy_version"].GetInt(), 3);
  EXPECT_EQ(second["wait_seconds"].GetInt(), 10);

  // A stop ends the held long poll at once and the daemon exits cleanly.
  const auto stop_sent = Clock::now();
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(10s), std::optional<int>(0)) << daemon->Stderr();
  EXPECT_LT(Clock::now() - stop_sent, 3s);
  EXPECT_EQ(daemon->Stderr().find("Sync failed"), std::string::npos) << daemon->Stderr();

  // The policy is cached: the next start reads it back.
  WithStore([](SentrionConfig& store) {
    std::string process_acl, file_acl, agent_settings, network_acl;
    bool has_network = false;
    int32_t version = 0;
    ASSERT_EQ(store.LoadCachedPolicy(process_acl, file_acl, agent_settings, network_acl, has_network, version), 0);
    EXPECT_EQ(version, 3);
    EXPECT_NE(agent_settings.find("\"event_batch_size\":7"), std::string::npos) << agent_settings;
    EXPECT_NE(file_acl.find("rules"), std::string::npos);
  });
}

TEST_F(OnlineDaemonTest, SighupDuringALongPollAbortsItWithoutASyncFailure) {
  standin_.SetPolicy(1, R"({"agent_settings":{"heartbeat_interval":10}})");
  standin_.SetLongPoll(50);
  WriteToken(standin_.AgentToken());
  WriteConfig(standin_.BaseUrl());
  auto daemon = StartDaemon();

  ASSERT_TRUE(standin_.WaitForHeld(1, 20s)) << daemon->Stderr();
  const size_t syncs_before = standin_.RequestsFor(kSyncPath).size();
  daemon->Signal(SIGHUP);

  // The held request is given up, the configuration is scanned again, and the next sync follows
  // at once rather than after a back-off.
  EXPECT_TRUE(WaitUntil([&] { return standin_.ClientsLeft() >= 1; }, 3s));
  EXPECT_TRUE(daemon->WaitForStderr("sighup: config reload scan complete", 3s)) << daemon->Stderr();
  EXPECT_TRUE(WaitUntil([&] { return standin_.RequestsFor(kSyncPath).size() > syncs_before; }, 3s));
  EXPECT_EQ(daemon->Stderr().find("Sync failed"), std::string::npos) << daemon->Stderr();
  EXPECT_TRUE(daemon->Running());

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(10s), std::optional<int>(0)) << daemon->Stderr();
}

TEST_F(OnlineDaemonTest, ThreeUnauthorisedRepliesDeleteTheTokenAndEndTheProcess) {
  SeedAgentSettings(R"({"heartbeat_interval":10})");
  WriteToken("a-token-the-server-no-longer-knows");
  WriteConfig(standin_.BaseUrl());
  auto daemon = StartDaemon();

  const std::optional<int> status = daemon->Wait(60s);
  ASSERT_TRUE(status.has_value()) << daemon->Stderr();
  EXPECT_EQ(*status, 0) << daemon->Stderr();
  EXPECT_NE(daemon->Stderr().find("Error: 3 consecutive auth failures, deleting token and exiting\n"),
            std::string::npos)
      << daemon->Stderr();
  EXPECT_NE(daemon->Stderr().find("Sentrion daemon stopped\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(TokenPath()));
  // The first sync before the loop, then three refused passes.
  EXPECT_EQ(standin_.RequestsFor(kSyncPath).size(), 4u);
}

TEST_F(OnlineDaemonTest, UnreachableServerBacksOffWhileTheDaemonWorksOffline) {
  // A port nobody listens on.
  standin_.Stop();
  SeedAgentSettings(R"({"heartbeat_interval":10})");
  WriteToken("agent-token");
  WriteConfig(standin_.BaseUrl());
  auto daemon = StartDaemon({}, {{"OSTRIKD_FAKE_EVENT_EVERY_MS", "100"}});

  // Each failure is followed by a random pause of 1 s up to the heartbeat interval.
  std::vector<Clock::time_point> failures;
  const std::string line = "Sync failed (rc=-1), using cached policy\n";
  const auto deadline = Clock::now() + 45s;
  while (failures.size() < 4 && Clock::now() < deadline) {
    const size_t seen = CountOf(daemon->Stderr(), line);
    while (failures.size() < seen) failures.push_back(Clock::now());
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(failures.size(), 4u) << daemon->Stderr();
  for (size_t i = 2; i < failures.size(); ++i) {
    const auto gap = failures[i] - failures[i - 1];
    EXPECT_GE(gap, 900ms) << "failure " << i;
    EXPECT_LE(gap, 11s) << "failure " << i;
  }

  // Meanwhile the control socket answers and events are stored, waiting for upload.
  const std::string reply = CtlRequest(R"({"cmd":"get_watch_applist"})");
  EXPECT_FALSE(reply.empty());
  EXPECT_EQ(reply.front(), '{') << reply;
  EXPECT_GT(QueryInt("SELECT COUNT(*) FROM event WHERE uploaded = 0 AND target_path LIKE '/fake/events/%'"), 10);
  EXPECT_TRUE(daemon->Running());

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(10s), std::optional<int>(0)) << daemon->Stderr();
}

TEST_F(OnlineDaemonTest, StoredEventsGoUpInBatchesAndAreMarkedUploaded) {
  SeedAgentSettings(R"({"heartbeat_interval":10,"event_batch_size":10})");
  WithStore([&](SentrionConfig& store) {
    for (int i = 1; i <= 25; ++i) ASSERT_EQ(store.InsertEvent(Event("/work/file-" + std::to_string(i))), 0);
    // A row kept local is never sent.
    ASSERT_EQ(store.InsertEvent(Event("/work/local-only", 2)), 0);
  });
  WriteToken(standin_.AgentToken());
  standin_.SetReply(kSyncPath, QuickLongPollReply());
  WriteConfig(standin_.BaseUrl());
  auto daemon = StartDaemon();

  auto reported = [&] {
    size_t n = 0;
    for (const auto& r : standin_.RequestsFor(kEventsPath)) n += ReportedTargetPaths(r.body).size();
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return reported() >= 25; }, 40s)) << daemon->Stderr();
  ASSERT_TRUE(WaitUntil([&] { return QueryInt("SELECT COUNT(*) FROM event WHERE uploaded = 0") == 0; }, 10s));
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(10s), std::optional<int>(0)) << daemon->Stderr();

  std::vector<size_t> sizes;
  std::vector<std::string> order;
  for (const auto& r : standin_.RequestsFor(kEventsPath)) {
    const auto paths = ReportedTargetPaths(r.body);
    sizes.push_back(paths.size());
    order.insert(order.end(), paths.begin(), paths.end());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5}));
  ASSERT_EQ(order.size(), 25u);
  for (int i = 1; i <= 25; ++i) EXPECT_EQ(order[static_cast<size_t>(i - 1)], "/work/file-" + std::to_string(i));

  const auto states = UploadStates();
  for (int i = 1; i <= 25; ++i) EXPECT_EQ(states.at("/work/file-" + std::to_string(i)), 1) << i;
  EXPECT_EQ(states.at("/work/local-only"), 2);
}

// The server refuses one record of a batch (a 400 naming its index, or a 413 when it is alone):
// the batch is halved until the record stands alone and becomes terminal; every other record
// goes up and the batch size comes back.
TEST_F(OnlineDaemonTest, ARefusedRecordIsIsolatedAndEveryOtherRowUploaded) {
  SeedAgentSettings(R"({"heartbeat_interval":10,"event_batch_size":4})");
  WithStore([&](SentrionConfig& store) {
    for (int i = 1; i <= 10; ++i) {
      ASSERT_EQ(store.InsertEvent(Event(i == 4 ? "/work/bad-record" : "/work/file-" + std::to_string(i))), 0);
    }
  });
  WriteToken(standin_.AgentToken());
  standin_.SetReply(kSyncPath, QuickLongPollReply());
  standin_.SetResponder(kEventsPath, [](const RecordedRequest& request) -> std::optional<ScriptedReply> {
    const auto paths = ReportedTargetPaths(request.body);
    const auto bad = std::find(paths.begin(), paths.end(), "/work/bad-record");
    if (bad == paths.end()) return std::nullopt;
    if (paths.size() == 1) return ScriptedReply::Json(413, R"({"error":"too large"})");
    return ScriptedReply::Json(400, R"({"error":"invalid event","index":)" + std::to_string(bad - paths.begin()) + "}");
  });
  WriteConfig(standin_.BaseUrl());
  auto daemon = StartDaemon();

  ASSERT_TRUE(WaitUntil([&] { return QueryInt("SELECT COUNT(*) FROM event WHERE uploaded = 0") == 0; }, 60s))
      << daemon->Stderr();
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(10s), std::optional<int>(0)) << daemon->Stderr();

  const auto states = UploadStates();
  EXPECT_EQ(states.at("/work/bad-record"), 4);
  for (int i = 1; i <= 10; ++i) {
    if (i != 4) EXPECT_EQ(states.at("/work/file-" + std::to_string(i)), 1) << i;
  }
  const std::string& err = daemon->Stderr();
  EXPECT_NE(err.find("rejected terminally (http 413), marking uploaded=4\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Event report failed (rc=-3, http_status=400), will retry\n"), std::string::npos) << err;

  std::vector<size_t> sizes;
  for (const auto& r : standin_.RequestsFor(kEventsPath)) sizes.push_back(ReportedTargetPaths(r.body).size());
  // Each refusal halves the next batch, each success restores it: [1-4] refused, [1-2] sent,
  // [3-6] refused, [3-4] refused, [3] sent, [4-7] refused, [4-5] refused, [4] alone and terminal,
  // then [5-8] and [9-10].
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 2, 4, 2, 1, 4, 2, 1, 4, 2})) << err;
}

// Alike routine events of a closed minute travel as rollups with their exemplars; a rollup the
// server refuses is isolated the same way as an event, then gives its rows back to raw upload.
TEST_F(OnlineDaemonTest, RollupsGoUpAndARefusedOneReturnsItsRowsToRawUpload) {
  SeedAgentSettings(R"({"heartbeat_interval":10,"event_batch_size":50,"event_rollup_enabled":true,)"
                    R"("event_rollup_min_count":10})");
  WithStore([&](SentrionConfig& store) {
    for (const char* group : {"a", "b", "c"}) {
      for (int i = 0; i < 12; ++i) {
        EventRecord record = Event("/work/" + std::string(group) + "/x/y/file-" + std::to_string(i));
        record.action = "allowed";
        record.timestamp = "2026-06-01T10:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "Z";
        ASSERT_EQ(store.InsertEvent(record), 0);
      }
    }
  });
  WriteToken(standin_.AgentToken());
  standin_.SetReply(kSyncPath, QuickLongPollReply());
  std::mutex mutex;
  std::vector<std::string> rollup_bodies;
  standin_.SetResponder("/api/agent/report-rollups", [&](const RecordedRequest& request) -> std::optional<ScriptedReply> {
    std::lock_guard<std::mutex> lock(mutex);
    rollup_bodies.push_back(request.body);
    if (request.body.find("/work/b/") == std::string::npos) return std::nullopt;
    if (CountOf(request.body, "\"rollup_uid\"") == 1) return ScriptedReply::Json(413, R"({"error":"too large"})");
    return ScriptedReply::Json(400, R"({"error":"bad rollup","index":1})");
  });
  WriteConfig(standin_.BaseUrl());
  auto daemon = StartDaemon();

  ASSERT_TRUE(daemon->WaitForStderr("rejected terminally (http 413); reverting covered rows to raw\n", 60s))
      << daemon->Stderr();
  ASSERT_TRUE(WaitUntil([&] { return QueryInt("SELECT COUNT(*) FROM event WHERE uploaded = 0") == 0; }, 30s))
      << daemon->Stderr();
  ASSERT_TRUE(WaitUntil([&] { return QueryInt("SELECT COUNT(*) FROM rollup WHERE uploaded = 0") == 0; }, 30s));
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(10s), std::optional<int>(0)) << daemon->Stderr();

  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM rollup WHERE uploaded = 1"), 2);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM rollup WHERE uploaded = 4 AND path_bucket = '/work/b/x/y'"), 1);
  // The refused rollup's rows all went up one by one; of the others only the exemplars did.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM event WHERE target_path LIKE '/work/b/%' AND uploaded = 1"), 12);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM event WHERE target_path NOT LIKE '/work/b/%' AND uploaded = 1"), 6);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM event WHERE uploaded = 3"), 18);

  std::vector<size_t> sizes;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& body : rollup_bodies) sizes.push_back(CountOf(body, "\"rollup_uid\""));
  }
  // [a b c] refused, [a] sent, [b c] refused, [b] alone and terminal, [c] sent.
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 1, 2, 1, 1})) << daemon->Stderr();
}

TEST_F(OnlineDaemonTest, RawPullIsReplayedReportedDoneAndReleasedAfterAcknowledgement) {
  SeedAgentSettings(R"({"heartbeat_interval":10,"event_batch_size":4})");
  // Rows a rollup covered: never uploaded one by one unless the server pulls them.
  WithStore([&](SentrionConfig& store) {
    for (int i = 1; i <= 6; ++i) ASSERT_EQ(store.InsertEvent(Event("/work/covered-" + std::to_string(i), 3)), 0);
    ASSERT_EQ(store.InsertEvent(Event("/outside/window", 3)), 0);
  });
  {
    // The last row lies outside the pulled window.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Db().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE event SET timestamp='2026-07-01T00:00:00Z' WHERE target_path='/outside/window'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  WriteToken(standin_.AgentToken());

  std::mutex mutex;
  bool acknowledged = false;
  std::string reported_result;
  standin_.SetResponder(kSyncPath, [&](const RecordedRequest& request) -> std::optional<ScriptedReply> {
    std::lock_guard<std::mutex> lock(mutex);
    auto body = ParseBody(request.body);
    if (body.IsObject() && body.HasMember("raw_pull_result")) {
      rapidjson::StringBuffer buffer;
      rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
      body["raw_pull_result"].Accept(writer);
      reported_result = buffer.GetString();
      acknowledged = true;
      return QuickLongPollReply(R"(,"raw_pull_result_stored":true)");
    }
    if (acknowledged) return QuickLongPollReply();
    return QuickLongPollReply(
        R"(,"raw_pull":{"request_uid":"pull-1","from":"2026-06-01T00:00:00Z","to":"2026-06-02T00:00:00Z"})");
  });
  WriteConfig(standin_.BaseUrl());
  auto daemon = StartDaemon();

  ASSERT_TRUE(daemon->WaitForStderr("raw_pull complete: pull-1 rows=6\n", 40s)) << daemon->Stderr();
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return acknowledged;
      },
      20s));
  // One more pass after the acknowledgement releases the record.
  const size_t syncs = standin_.RequestsFor(kSyncPath).size();
  ASSERT_TRUE(WaitUntil([&] { return standin_.RequestsFor(kSyncPath).size() > syncs + 1; }, 20s));
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->Wait(10s), std::optional<int>(0)) << daemon->Stderr();

  const std::string& err = daemon->Stderr();
  EXPECT_NE(err.find("raw_pull accepted: pull-1 window=[2026-06-01T00:00:00Z..2026-06-02T00:00:00Z] marked=6\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(CountOf(err, "raw_pull accepted:"), 1u) << err;
  EXPECT_EQ(reported_result, R"({"request_uid":"pull-1","status":"done","rows":6})");

  std::vector<std::string> replayed;
  for (const auto& r : standin_.RequestsFor(kEventsPath)) {
    for (const auto& path : ReportedTargetPaths(r.body)) replayed.push_back(path);
  }
  std::sort(replayed.begin(), replayed.end());
  std::vector<std::string> expected;
  for (int i = 1; i <= 6; ++i) expected.push_back("/work/covered-" + std::to_string(i));
  EXPECT_EQ(replayed, expected);

  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM raw_pull"), 0);
  const auto states = UploadStates();
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(states.at("/work/covered-" + std::to_string(i)), 1) << i;
  EXPECT_EQ(states.at("/outside/window"), 3);
}

}  // namespace
}  // namespace keelstone::test
