// test-label: cloud tsan
#include "core/policy_sync.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "tests/support/mgmt_standin.h"
#include "tests/support/network_test_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace keelstone {
namespace {

using test::MgmtStandin;
using test::ScriptedReply;

// Request targets on the MgmtStandin server; tests script replies per target and read back the
// requests it recorded for each one.
constexpr char kSync[] = "/api/agent/sync-policy";
constexpr char kEvents[] = "/api/agent/report-events";
constexpr char kRollups[] = "/api/agent/report-rollups";

// Each test gets a freshly started MgmtStandin and a PolicySync initialised against its base URL
// and agent token. Init has to succeed before any sync or report call, because a PolicySync
// without Init fails every call, as WithoutHandlesEveryCallFails shows.
class PolicySyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    ASSERT_EQ(sync_.Init(server_.BaseUrl().c_str(), server_.AgentToken().c_str()), 0);
  }

  // Fills in the device uid and copies wait into wait_seconds, which travels in the request body.
  // The tests use 0 for the forced sync and 10 or 30 for long polls.
  SyncPolicyRequest Request(int wait = 0) {
    SyncPolicyRequest r;
    r.device_uid = "dev-1";
    r.wait_seconds = wait;
    return r;
  }

  MgmtStandin server_;
  PolicySync sync_;
};

// The server holds version 5 and the request says 4, so the reply carries a policy. Each ACL
// section comes back as the exact JSON text of its member, not as parsed values.
TEST_F(PolicySyncTest, SyncPostsTheRequestAndReturnsTheParsedParts) {
  server_.SetPolicy(5, R"({"process_acl":{"p":1},"file_acl":{"f":[1]},)"
                       R"("agent_settings":{"heartbeat_interval":30},"network_acl":{}})");
  server_.SetLongPoll(20);
  SyncPolicyRequest request = Request();
  request.policy_version = 4;
  SyncPolicyResponse response;
  ASSERT_EQ(sync_.SyncPolicy(request, response, nullptr), 0);
  EXPECT_TRUE(response.has_policy);
  EXPECT_EQ(response.policy_version, 5);
  EXPECT_EQ(response.process_acl, "{\"p\":1}");
  EXPECT_EQ(response.file_acl, "{\"f\":[1]}");
  EXPECT_EQ(response.agent_settings, "{\"heartbeat_interval\":30}");
  EXPECT_EQ(response.network_acl, "{}");
  EXPECT_TRUE(response.has_long_poll);
  EXPECT_EQ(response.long_poll_max_wait, 20);

  // The recorded POST body must equal ToJSON of the same request byte for byte, the bearer token
  // must be sent, and no User-Agent header may appear.
  auto seen = server_.RequestsFor(kSync);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, request.ToJSON());
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer " + server_.AgentToken());
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].HasHeader("User-Agent"));
}

// Sync returns 0 only for a 200 whose body parses as JSON, -2 for 401, and -3 for any other status
// or for an empty or broken body. Reports accept any 200 whatever the body. Either way they hand
// back the status, the included count and the raw reply, which is empty for 204.
TEST_F(PolicySyncTest, StatusMapping) {
  struct Case {
    int status;
    std::string body;
    int sync_result;
    int report_result;
  } cases[] = {
      {200, "", -3, 0},       {200, "{not json", -3, 0}, {200, "{}", 0, 0},
      {201, "{}", -3, -3},    {204, "", -3, -3},         {401, "{}", -2, -2},
      {413, "too big", -3, -3}, {400, "{\"index\":0}", -3, -3}, {500, "{}", -3, -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server_.Script(kSync, ScriptedReply::Json(c.status, c.body));
    SyncPolicyResponse response;
    // Sentinel value: on failure the response must not be written at all, not even partly.
    response.status = 99;
    EXPECT_EQ(sync_.SyncPolicy(Request(), response, nullptr), c.sync_result);
    if (c.sync_result != 0) EXPECT_EQ(response.status, 99) << "left untouched on failure";

    server_.Script(kRollups, ScriptedReply::Json(c.status, c.body));
    int included = -1;
    int status = -1;
    std::string reply = "stale";
    // With two default records, included reads 2 in every case, including refused replies.
    std::vector<RollupRecord> rollups(2);
    EXPECT_EQ(sync_.ReportRollups("dev-1", rollups, &included, &status, &reply), c.report_result);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(included, 2);
    EXPECT_EQ(reply, c.status == 204 ? "" : c.body);
  }
}

// Replies of up to 4194304 bytes are kept, and one byte more gives -1 with status 0. The limit
// holds whether the length is declared up front or arrives in chunks. After an overflow, reply may
// hold a partial prefix but never more than the cap.
TEST_F(PolicySyncTest, ReplyCapIsExactlyFourMebibytes) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    ScriptedReply exact;
    exact.generated_bytes = 4194304;
    exact.chunked = chunked;
    server_.Script(kEvents, exact);
    int status = -1;
    std::string reply;
    EXPECT_EQ(sync_.ReportEvents("dev-1", {}, nullptr, &status, &reply), 0);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(reply.size(), 4194304u);

    ScriptedReply over = exact;
    over.generated_bytes = 4194305;
    server_.Script(kEvents, over);
    EXPECT_EQ(sync_.ReportEvents("dev-1", {}, nullptr, &status, &reply), -1);
    EXPECT_EQ(status, 0);
    EXPECT_LE(reply.size(), 4194304u);

    // SyncPolicy applies the same cap and reports it as -1, the transport failure code, not as -3.
    server_.Script(kSync, over);
    SyncPolicyResponse response;
    EXPECT_EQ(sync_.SyncPolicy(Request(), response, nullptr), -1);
  }
}

// Three transport failures, all giving -1: the connection closed with no reply, a reply cut after
// 10 of its 1000 bytes (status then reads 0), and a connection to a port with no listener.
TEST_F(PolicySyncTest, TransportFailuresGiveMinusOne) {
  ScriptedReply dropped;
  dropped.close_without_reply = true;
  server_.Script(kSync, dropped);
  SyncPolicyResponse response;
  EXPECT_EQ(sync_.SyncPolicy(Request(), response, nullptr), -1);

  ScriptedReply cut;
  cut.generated_bytes = 1000;
  cut.close_after_bytes = 10;
  server_.Script(kEvents, cut);
  int status = -1;
  EXPECT_EQ(sync_.ReportEvents("dev-1", {}, nullptr, &status, nullptr), -1);
  EXPECT_EQ(status, 0);

  // Nobody listens on a port that was just released.
  int dead_port;
  {
    // gone takes a port the OS just handed out and releases it when its scope ends, so dead_port
    // points at nothing.
    MgmtStandin gone;
    ASSERT_TRUE(gone.Start());
    dead_port = gone.Port();
  }
  PolicySync nowhere;
  ASSERT_EQ(nowhere.Init(("http://127.0.0.1:" + std::to_string(dead_port)).c_str(), "t"), 0);
  EXPECT_EQ(nowhere.SyncPolicy(Request(), response, nullptr), -1);
}

// A default-constructed PolicySync fails every call with -1 and resets the report outputs to 0, 0
// and an empty string. Init rejects a null URL or a null token. After Close, calls fail again just
// as they do before Init.
TEST(PolicySync, WithoutHandlesEveryCallFails) {
  PolicySync sync;
  SyncPolicyResponse response;
  SyncPolicyRequest request;
  EXPECT_EQ(sync.SyncPolicy(request, response, nullptr), -1);
  request.wait_seconds = 10;
  EXPECT_EQ(sync.SyncPolicy(request, response, nullptr), -1);
  int included = 7;
  int status = 7;
  std::string reply = "x";
  EXPECT_EQ(sync.ReportEvents("d", {EventRecord{}}, &included, &status, &reply), -1);
  EXPECT_EQ(included, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(reply, "");
  EXPECT_EQ(sync.Init(nullptr, "t"), -1);
  EXPECT_EQ(sync.Init("http://127.0.0.1:1", nullptr), -1);

  ASSERT_EQ(sync.Init("http://127.0.0.1:1", "t"), 0);
  sync.Close();
  EXPECT_EQ(sync.ReportRollups("d", {}, &included, &status, &reply), -1);
  EXPECT_EQ(sync.SyncPolicy(request, response, nullptr), -1);
  sync.Close();  // twice is harmless
}

// The base URL is joined to the path as given, so a trailing slash yields a double slash in the
// request target. The call's result is not checked, only what the server received.
TEST_F(PolicySyncTest, ServerUrlIsNotNormalised) {
  PolicySync slash;
  ASSERT_EQ(slash.Init((server_.BaseUrl() + "/").c_str(), server_.AgentToken().c_str()), 0);
  SyncPolicyResponse response;
  slash.SyncPolicy(Request(), response, nullptr);
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "//api/agent/sync-policy");
}

// The long poll runs on its own thread with a predicate that reads stop. WaitForHeld confirms the
// server is holding the poll before the other calls start; without it they could finish before the
// poll is even sent and prove nothing.
TEST_F(PolicySyncTest, HeldLongPollIsAbortedWhileAForcedSyncCompletes) {
  ScriptedReply hold;
  hold.hold_until_client_leaves = true;
  server_.Script(kSync, hold);

  std::atomic<bool> stop{false};
  auto long_poll = std::async(std::launch::async, [&] {
    SyncPolicyResponse response;
    return sync_.SyncPolicy(Request(30), response, [&] { return stop.load(); });
  });
  ASSERT_TRUE(server_.WaitForHeld(1, std::chrono::seconds(30)));

  // A forced sync on the primary handle is not held up by the long poll.
  SyncPolicyResponse forced;
  EXPECT_EQ(sync_.SyncPolicy(Request(0), forced, nullptr), 0);
  // A zero wait only checks state: the poll must still be pending after the forced sync has
  // returned.
  EXPECT_EQ(long_poll.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Reports share the primary handle and run meanwhile too.
  EXPECT_EQ(sync_.ReportRollups("dev-1", {}, nullptr, nullptr, nullptr), 0);

  const auto abort_at = std::chrono::steady_clock::now();
  stop = true;
  // The abort ends the poll long before its 30 seconds; the limits are generous for a loaded machine.
  ASSERT_EQ(long_poll.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // -4 is the result for a poll ended by its predicate, distinct from the transport failure -1.
  EXPECT_EQ(long_poll.get(), -4);
  EXPECT_LT(std::chrono::steady_clock::now() - abort_at, std::chrono::seconds(20));

  // The request carried the wait; the stand-in saw its client leave.
  auto seen = server_.RequestsFor(kSync);
  // There are at least two sync requests, the held poll and the forced sync. The poll was sent
  // first, so index 0 carries its wait.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_NE(seen[0].body.find("\"wait_seconds\":30"), std::string::npos);
  // Polls for up to 1500 × 20 ms = 30 s for the server to notice that the aborted client closed
  // its connection.
  for (int i = 0; i < 1500 && server_.ClientsLeft() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(server_.ClientsLeft(), 1);
}

// An empty std::function predicate is accepted for a long poll, and the call simply waits out the
// 300 ms delay. Status 1 is read from the JSON body.
TEST_F(PolicySyncTest, LongPollWithoutPredicateCompletes) {
  ScriptedReply slow = ScriptedReply::Json(200, "{\"status\":1}");
  slow.delay = std::chrono::milliseconds(300);
  server_.Script(kSync, slow);
  SyncPolicyResponse response;
  EXPECT_EQ(sync_.SyncPolicy(Request(10), response, {}), 0);
  EXPECT_EQ(response.status, 1);
}

// Makes count deny events whose target paths differ by index and carry path_bytes bytes of
// padding, so each event's size grows with path_bytes.
std::vector<EventRecord> ManyEvents(int count, size_t path_bytes) {
  std::vector<EventRecord> events(count);
  for (int i = 0; i < count; ++i) {
    events[i].event_type = "file_deny";
    events[i].timestamp = "2026-12-17T06:00:00Z";
    events[i].action = "denied";
    events[i].target_path = "/home/dev/" + std::to_string(i) + std::string(path_bytes, 'p');
  }
  return events;
}

// Report bodies are capped at 1572864 bytes (1.5 MiB). With about 4 KiB per event only some of the
// 400 fit into the single POST, and included tells how many went. The body must parse as an object
// holding exactly that many events.
TEST_F(PolicySyncTest, ReportBodiesStayWithinTheirCap) {
  // 400 events of about 4 KiB are more than one body may hold.
  const auto events = ManyEvents(400, 4000);
  int included = 0;
  int status = 0;
  ASSERT_EQ(sync_.ReportEvents("dev-1", events, &included, &status, nullptr), 0);
  EXPECT_EQ(status, 200);
  EXPECT_GT(included, 300);
  EXPECT_LT(included, 400);
  auto seen = server_.RequestsFor(kEvents);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_LE(seen[0].body.size(), 1572864u);
  rapidjson::Document doc;
  doc.Parse(seen[0].body.c_str());
  ASSERT_TRUE(doc.IsObject());
  EXPECT_STREQ(doc["device_uid"].GetString(), "dev-1");
  EXPECT_EQ(doc["events"].Size(), static_cast<rapidjson::SizeType>(included));
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer " + server_.AgentToken());

  // Rollups use the same cap: 3000 records of about 1 KB each overflow it, so between 1000 and
  // 3000 of them are sent.
  std::vector<RollupRecord> rollups(3000);
  for (auto& r : rollups) {
    r.rollup_uid = "u";
    r.path_bucket = std::string(1000, 'b');
  }
  ASSERT_EQ(sync_.ReportRollups("dev-1", rollups, &included, nullptr, nullptr), 0);
  auto rollup_posts = server_.RequestsFor(kRollups);
  ASSERT_EQ(rollup_posts.size(), 1u);
  EXPECT_LE(rollup_posts[0].body.size(), 1572864u);
  EXPECT_GT(included, 1000);
  EXPECT_LT(included, 3000);

  // A single record larger than the cap still goes, alone.
  const auto huge = ManyEvents(2, 2000000);
  // Each of the two records exceeds the cap on its own; the first is sent alone and the second is
  // not added.
  ASSERT_EQ(sync_.ReportEvents("dev-1", huge, &included, nullptr, nullptr), 0);
  EXPECT_EQ(included, 1);
}

// A token the server does not know yields -2 for both sync and reports, and reports still expose
// the 401 status.
TEST_F(PolicySyncTest, WrongTokenIsRefusedAsUnauthorised) {
  PolicySync stranger;
  ASSERT_EQ(stranger.Init(server_.BaseUrl().c_str(), "not-the-token"), 0);
  SyncPolicyResponse response;
  EXPECT_EQ(stranger.SyncPolicy(Request(), response, nullptr), -2);
  int status = 0;
  EXPECT_EQ(stranger.ReportEvents("dev-1", ManyEvents(1, 1), nullptr, &status, nullptr), -2);
  EXPECT_EQ(status, 401);
}

// The certificates are generated once per suite inside a temporary directory. certs_ is deleted
// before dir_, the directory it was created in.
class PolicySyncTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    certs_ = new test::TestCertificates(dir_->Path().string());
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
  }

  // The result of one sync against a stand-in that presents `files`.
  int SyncAgainst(const MgmtStandin::TlsFiles& files, bool by_address = false,
                  const std::string& ca_file = certs_->CaFile()) {
    // Setup failures return 100 and 101 so they cannot be mistaken for a sync result. SetCaFile is
    // called before Init. ca_file defaults to the test CA, and an empty string leaves only the
    // system trust store, as the last refused case relies on.
    MgmtStandin server(files);
    if (!server.Start()) return 100;
    PolicySync sync;
    sync.SetCaFile(ca_file);
    // by_address switches to a URL with the numeric address, so the certificate is checked against
    // the address instead of the host name.
    const std::string url = by_address ? server.AddressUrl() : server.BaseUrl();
    if (sync.Init(url.c_str(), server.AgentToken().c_str()) != 0) return 101;
    SyncPolicyRequest request;
    SyncPolicyResponse response;
    return sync.SyncPolicy(request, response, nullptr);
  }

  static test::TempDir* dir_;
  static test::TestCertificates* certs_;
};

test::TempDir* PolicySyncTlsTest::dir_ = nullptr;
test::TestCertificates* PolicySyncTlsTest::certs_ = nullptr;

TEST_F(PolicySyncTlsTest, TrustedCertificateWorksByNameAndAddress) {
  EXPECT_EQ(SyncAgainst(certs_->Server()), 0);
  EXPECT_EQ(SyncAgainst(certs_->Server(), true), 0);
}

// A wrong host name, a self-signed certificate and an expired one all fail the TLS handshake, so
// they surface as -1, the transport failure code, never as an HTTP status.
TEST_F(PolicySyncTlsTest, BadCertificatesAreRefused) {
  EXPECT_EQ(SyncAgainst(certs_->WrongName()), -1);
  EXPECT_EQ(SyncAgainst(certs_->SelfSigned()), -1);
  EXPECT_EQ(SyncAgainst(certs_->Expired()), -1);
  // Without the test CA the system's trust store does not know the server.
  EXPECT_EQ(SyncAgainst(certs_->Server(), false, ""), -1);
}

}  // namespace
}  // namespace keelstone
