// test-label: service
#include "service/host/http_client.h"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "compat/win32/machine_prefix.h"
#include "tests/support/mgmt_standin.h"
#include "tests/support/network_test_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace keelstone::windows {
namespace {

using namespace std::chrono_literals;
using test::MgmtStandin;
using test::ScriptedReply;

// Every scripted reply in these tests is served on this path.
constexpr char kPath[] = "/api/agent/sync-policy";
// 4194304 bytes (4 MiB) is the reply size the tests treat as the limit: a body of exactly this
// many bytes succeeds, and one more byte fails.
constexpr int64_t kCap = 4194304;

// One machine prefix for the suite, whose trusted roots (<prefix>/trust/roots.pem) hold the test
// CA, as an installed machine's would hold the real roots.
class HttpClientTest : public ::testing::Test {
 protected:
  // Certificates and the prefix are made once per suite because generating the test certificates
  // is shared by every test. They are deleted in reverse order, certificates before the directory
  // that holds them.
  static void SetUpTestSuite() {
    prefix_ = new test::TempDir();
    std::filesystem::create_directories(prefix_->Path() / "certs");
    std::filesystem::create_directories(prefix_->Path() / "trust");
    certs_ = new test::TestCertificates((prefix_->Path() / "certs").string());
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete prefix_;
    certs_ = nullptr;
    prefix_ = nullptr;
  }

  // Pointing the machine root at the prefix makes clients read the roots file under it. The file
  // is rewritten for each test because TrustComesFromTheMachineRootsFile deletes and replaces it.
  void SetUp() override {
    keelstone::win32::SetMachineRootForTesting(prefix_->Path().string());
    test::WriteFile(RootsFile(), test::ReadFile(certs_->CaFile()));
    server_ = std::make_unique<MgmtStandin>(certs_->Server());
    ASSERT_TRUE(server_->Start());
    // Unless a test scripts otherwise, the endpoint answers 200 whatever the token.
    server_->SetReply(kPath, ScriptedReply::Json(200, "{}"));
  }
  // The server is stopped before the machine root is cleared, so no later test inherits this
  // prefix.
  void TearDown() override {
    server_.reset();
    keelstone::win32::SetMachineRootForTesting("");
  }

  static std::string RootsFile() { return (prefix_->Path() / "trust" / "roots.pem").string(); }
  // Pins the server certificate's public key with allow_empty_pin off, the normal production
  // shape.
  static HttpPinConfig ServerPin() {
    return HttpPinConfig{test::PublicKeyPin(certs_->Server().cert_file), false};
  }
  // This uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
  // returning void. Callers assert the result themselves.
  static std::unique_ptr<IHttpClient> PinnedClient() {
    auto client = LibcurlHttpClient::Create(ServerPin());
    EXPECT_NE(client, nullptr);
    return client;
  }

  static test::TempDir* prefix_;
  static test::TestCertificates* certs_;
  std::unique_ptr<MgmtStandin> server_;
};

test::TempDir* HttpClientTest::prefix_ = nullptr;
test::TestCertificates* HttpClientTest::certs_ = nullptr;

// Generated makes a body of the given size, sent either with a length or chunked, so the cap is
// tested both ways.
ScriptedReply Generated(int64_t bytes, bool chunked) {
  ScriptedReply reply;
  reply.generated_bytes = bytes;
  reply.chunked = chunked;
  return reply;
}

TEST_F(HttpClientTest, RepliesMapToResultsStatusAndBody) {
  ScriptedReply unauthorized = ScriptedReply::Json(401, "{\"error\":\"token revoked\"}");
  ScriptedReply dropped;
  dropped.close_without_reply = true;
  ScriptedReply cut = Generated(100000, false);
  cut.close_after_bytes = 5000;
  struct Case {
    const char* name;
    ScriptedReply reply;
    int rc;
    int status;
    int64_t body_bytes;  // -1: the scripted body exactly
  };
  // The return codes seen here: 0 only for 200; -2 for 401; -3 for any other status, 201 and 204
  // included; -1 for transport failures, which report status 0. In body_bytes, -1 means the exact
  // scripted body, 0 or more an exact size, and -2 only "no larger than the cap".
  const std::vector<Case> cases = {
      {"200 with a body", ScriptedReply::Json(200, "{\"ok\":true}"), 0, 200, -1},
      {"401 with a body", unauthorized, -2, 401, -1},
      {"500", ScriptedReply::Json(500, "{\"error\":\"internal\"}"), -3, 500, -1},
      {"204", ScriptedReply::Json(204, ""), -3, 204, 0},
      {"404", ScriptedReply::Json(404, "missing"), -3, 404, -1},
      {"201 is not success", ScriptedReply::Json(201, "{}"), -3, 201, -1},
      {"exactly the cap, with length", Generated(kCap, false), 0, 200, kCap},
      {"exactly the cap, chunked", Generated(kCap, true), 0, 200, kCap},
      {"one byte over, with length", Generated(kCap + 1, false), -1, 0, -2},
      {"one byte over, chunked", Generated(kCap + 1, true), -1, 0, -2},
      {"closed without a reply", dropped, -1, 0, 0},
      {"closed mid-body", cut, -1, 0, -2},
  };
  // One client for the whole table: its handle is reused from request to request.
  auto client = PinnedClient();
  ASSERT_NE(client, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Script(kPath, c.reply);
    // The "stale" text and status -7 are sentinels. Every case expects them overwritten, e.g. a
    // dropped connection leaves an empty response and status 0.
    std::string response = "stale";
    int status = -7;
    HttpPostOptions options;
    options.status = &status;
    EXPECT_EQ(client->PostWithOptions(server_->Url(kPath), "{}", "tok", &response, options), c.rc);
    EXPECT_EQ(status, c.status);
    if (c.body_bytes == -1) {
      EXPECT_EQ(response, c.reply.body);
    } else if (c.body_bytes >= 0) {
      EXPECT_EQ(static_cast<int64_t>(response.size()), c.body_bytes);
    } else {
      // A failed transfer keeps what arrived before it failed, never more than the cap.
      EXPECT_LE(static_cast<int64_t>(response.size()), kCap);
    }
  }
  // One request per case reached the server, failures included, so nothing was retried.
  EXPECT_EQ(server_->RequestsFor(kPath).size(), cases.size());
}

TEST_F(HttpClientTest, PostSendsTheBodyAndHeaders) {
  auto client = PinnedClient();
  ASSERT_NE(client, nullptr);
  const std::string body = "{\"device_uid\":\"d-1\",\"text\":\"caf\xC3\xA9\"}";
  std::string response;
  ASSERT_EQ(client->Post(server_->Url(kPath), body, "agent-token-1", &response), 0);
  // The second call has an empty token, which the checks below show sends no Authorization header.
  ASSERT_EQ(client->Post(server_->Url(kPath), "{}", "", &response), 0);

  const auto requests = server_->RequestsFor(kPath);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer agent-token-1");
  // An empty token sends no Authorization header at all, not an empty bearer.
  EXPECT_EQ(requests[1].body, "{}");
  EXPECT_FALSE(requests[1].HasHeader("Authorization"));
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/json");
}

TEST_F(HttpClientTest, TokenThatWouldSplitTheHeaderIsNeverSent) {
  auto client = PinnedClient();
  ASSERT_NE(client, nullptr);
  // The cases are CR LF, bare LF and an embedded NUL; the third string is given length 5 so the
  // NUL is kept. Each must fail before connecting, leaving an empty response and a server that saw
  // no requests.
  for (const std::string& token : {std::string("tok\r\nX-Injected: 1"), std::string("tok\nX: 1"),
                                  std::string("tok\0x", 5)}) {
    std::string response = "stale";
    int status = -7;
    HttpPostOptions options;
    options.status = &status;
    EXPECT_EQ(client->PostWithOptions(server_->Url(kPath), "{}", token, &response, options), -1);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(response.empty());
  }
  EXPECT_EQ(server_->RequestCount(), 0u);
}

TEST_F(HttpClientTest, PlainHttpUrlSendsNothing) {
  MgmtStandin plain;
  ASSERT_TRUE(plain.Start());
  auto client = PinnedClient();
  ASSERT_NE(client, nullptr);
  std::string response;
  int status = -7;
  HttpPostOptions options;
  options.status = &status;
  EXPECT_EQ(client->PostWithOptions(plain.Url(kPath), "{\"secret\":1}", "tok", &response, options),
            -1);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(plain.RequestCount(), 0u);
}

TEST_F(HttpClientTest, RedirectIsAStatusAndItsTargetIsNeverRequested) {
  MgmtStandin plain;
  ASSERT_TRUE(plain.Start());
  struct Case {
    const char* name;
    int status;
    std::string location;
  };
  // The Location headers cover the same server, another path and a plain-http server. None may be
  // followed; the redirect's own status is reported with -3.
  const std::vector<Case> cases = {
      {"302 to a path of the same server", 302, "/elsewhere"},
      {"302 to plain http", 302, plain.Url("/elsewhere")},
      {"307 to the same server", 307, "/elsewhere"},
      {"301 to the same server", 301, "/elsewhere"},
  };
  auto client = PinnedClient();
  ASSERT_NE(client, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Script(kPath, ScriptedReply::Redirect(c.status, c.location));
    std::string response;
    int status = 0;
    HttpPostOptions options;
    options.status = &status;
    EXPECT_EQ(client->PostWithOptions(server_->Url(kPath), "{}", "tok", &response, options), -3);
    EXPECT_EQ(status, c.status);
  }
  // Neither the redirect target path nor the plain server was ever requested.
  EXPECT_TRUE(server_->RequestsFor("/elsewhere").empty());
  EXPECT_EQ(plain.RequestCount(), 0u);
}

TEST_F(HttpClientTest, PinsAndCertificates) {
  const std::string good_pin = test::PublicKeyPin(certs_->Server().cert_file);
  const std::string other_pin = test::PublicKeyPin(certs_->SelfSigned().cert_file);
  struct Case {
    const char* name;
    MgmtStandin::TlsFiles server;
    HttpPinConfig pin;
    int rc;
  };
  // A pin only narrows trust: a self-signed or expired server fails even with its own key pinned.
  // An empty pin with allow_empty_pin falls back to chain and name checks alone.
  const std::vector<Case> cases = {
      {"matching pin", certs_->Server(), {good_pin, false}, 0},
      {"matching pin, empty pin allowed too", certs_->Server(), {good_pin, true}, 0},
      {"wrong pin", certs_->Server(), {other_pin, false}, -1},
      {"wrong pin with allow_empty_pin", certs_->Server(), {other_pin, true}, -1},
      {"unpinned, trusted server", certs_->Server(), {"", true}, 0},
      {"unpinned, self-signed server", certs_->SelfSigned(), {"", true}, -1},
      {"unpinned, expired server", certs_->Expired(), {"", true}, -1},
      {"unpinned, wrong-name server", certs_->WrongName(), {"", true}, -1},
      // A pin narrows trust; it never replaces the chain and name checks.
      {"self-signed server with its own pin", certs_->SelfSigned(), {other_pin, false}, -1},
      {"expired server with its own pin", certs_->Expired(),
       {test::PublicKeyPin(certs_->Expired().cert_file), false}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MgmtStandin server(c.server);
    ASSERT_TRUE(server.Start());
    server.SetReply(kPath, ScriptedReply::Json(200, "{}"));
    auto client = LibcurlHttpClient::Create(c.pin);
    ASSERT_NE(client, nullptr);
    // Every call is checked, not just the first connection.
    for (int i = 0; i < 2; ++i) {
      std::string response;
      int status = -7;
      HttpPostOptions options;
      options.status = &status;
      // On failure the TLS check rejects the connection, so status stays 0 and no request reaches
      // the server.
      EXPECT_EQ(client->PostWithOptions(server.Url(kPath), "{}", "tok", &response, options), c.rc);
      EXPECT_EQ(status, c.rc == 0 ? 200 : 0);
    }
    client.reset();  // first: the stand-in's stop waits for open keep-alive connections
    server.Stop();
    if (c.rc != 0) {
      EXPECT_EQ(server.RequestCount(), 0u);
    }
  }
}

TEST_F(HttpClientTest, EmptyPinIsRefusedOrAllowedWithItsLine) {
  ::testing::internal::CaptureStderr();
  // An empty pin without allow_empty_pin makes both factories return null, after a fixed stderr
  // line that must match exactly.
  auto refused = LibcurlHttpClient::Create(HttpPinConfig{"", false});
  const std::string refused_line = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(LibcurlHttpClient::CreateQuickExit(HttpPinConfig{"", false}), nullptr);
  EXPECT_EQ(refused_line,
            "libcurl_http_client: missing-pin \xE2\x80\x94 pinned_spki_sha256_b64 is empty and "
            "allow_empty_pin is false. Refusing to run unpinned. Set allow_empty_pin=true only for "
            "dev against a self-signed backend.\n");

  ::testing::internal::CaptureStderr();
  // The same empty pin with allow_empty_pin on yields a client, but with a warning line.
  auto allowed = LibcurlHttpClient::Create(HttpPinConfig{"", true});
  const std::string allowed_line = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(allowed, nullptr);
  EXPECT_EQ(allowed_line,
            "libcurl_http_client: unpinned-sync-enabled \xE2\x80\x94 pinned_spki_sha256_b64 is "
            "empty and allow_empty_pin is true. Running UNPINNED. Production config must have a "
            "pin.\n");

  // A pinned client says nothing.
  ::testing::internal::CaptureStderr();
  auto pinned = LibcurlHttpClient::Create(ServerPin());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(pinned, nullptr);
}

TEST_F(HttpClientTest, TrustComesFromTheMachineRootsFile) {
  auto client = PinnedClient();
  ASSERT_NE(client, nullptr);
  std::string response;
  ASSERT_EQ(client->Post(server_->Url(kPath), "{}", "tok", &response), 0);

  // A client made while the machine trusts nothing cannot verify even the pinned server.
  std::filesystem::remove(RootsFile());
  // Only a client created after the file changes is checked, so the roots are taken as read when
  // the client is made.
  auto without_roots = PinnedClient();
  ASSERT_NE(without_roots, nullptr);
  EXPECT_EQ(without_roots->Post(server_->Url(kPath), "{}", "tok", &response), -1);
  // Another machine's roots: the same, when the CA is not among them.
  test::WriteFile(RootsFile(), test::ReadFile(certs_->SelfSigned().cert_file));
  auto other_roots = PinnedClient();
  ASSERT_NE(other_roots, nullptr);
  EXPECT_EQ(other_roots->Post(server_->Url(kPath), "{}", "tok", &response), -1);
}

TEST_F(HttpClientTest, CancelEventEndsAHeldLongPoll) {
  auto client = PinnedClient();
  ASSERT_NE(client, nullptr);
  // A manual-reset event stays signalled after SetEvent. That is why the later transfer with the
  // same options also fails at once.
  HANDLE cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(cancel, nullptr);

  // Not signalled: the event changes nothing.
  std::string response;
  HttpPostOptions options;
  options.cancel_event = cancel;
  server_->Script(kPath, ScriptedReply::Json(200, "{\"ok\":1}"));
  EXPECT_EQ(client->PostWithOptions(server_->Url(kPath), "{}", "tok", &response, options), 0);
  EXPECT_EQ(response, "{\"ok\":1}");

  ScriptedReply held;
  held.hold_until_client_leaves = true;
  server_->Script(kPath, held);
  int rc = 99;
  int status = -7;
  options.timeout_seconds = 600;
  options.status = &status;
  const auto begun = std::chrono::steady_clock::now();
  std::thread poller([&] {
    std::string held_response;
    rc = client->PostWithOptions(server_->Url(kPath), "{\"wait_seconds\":600}", "tok",
                                 &held_response, options);
  });
  // Waiting until the server holds the request ensures the cancel lands mid-transfer, not before
  // the request is sent.
  ASSERT_TRUE(server_->WaitForHeld(1, 30s));
  ASSERT_TRUE(SetEvent(cancel));
  poller.join();
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(status, 0);
  // The cancel ended it, not the 600-second time-out.
  EXPECT_LT(took, 120s);
  // Polls up to 600 times at 50 ms (30 s) for the server to see the client disconnect, showing the
  // cancel closed the connection.
  for (int i = 0; i < 600 && server_->ClientsLeft() < 1; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server_->ClientsLeft(), 1);

  // Still signalled: the next transfer ends before it gets anywhere.
  EXPECT_EQ(client->PostWithOptions(server_->Url(kPath), "{}", "tok", &response, options), -1);
  // Without the event the same client works again.
  EXPECT_EQ(client->Post(server_->Url(kPath), "{}", "tok", &response), 0);
  CloseHandle(cancel);
}

TEST_F(HttpClientTest, TimeOutIsATransferFailure) {
  auto client = PinnedClient();
  ASSERT_NE(client, nullptr);
  // The reply is held 4 s against a 1 s time-out, so the time-out fires first and reports -1 with
  // status 0.
  ScriptedReply slow = ScriptedReply::Json(200, "{}");
  slow.delay = 4s;
  server_->Script(kPath, slow);
  std::string response;
  int status = -7;
  HttpPostOptions options;
  options.timeout_seconds = 1;
  options.status = &status;
  EXPECT_EQ(client->PostWithOptions(server_->Url(kPath), "{}", "tok", &response, options), -1);
  EXPECT_EQ(status, 0);
}

TEST_F(HttpClientTest, QuickExitClientPostsLikeAnyOther) {
  auto client = LibcurlHttpClient::CreateQuickExit(ServerPin());
  ASSERT_NE(client, nullptr);
  server_->Script(kPath, ScriptedReply::Json(401, "no"));
  std::string response;
  // A 401 still hands back its body with -2, here "no".
  EXPECT_EQ(client->Post(server_->Url(kPath), "{}", "tok", &response), -2);
  EXPECT_EQ(response, "no");
}

// WriteBody follows libcurl's write-callback contract: it returns the bytes it accepted, and
// anything less than size * nmemb aborts the transfer. Starting 3 bytes under the cap, 2 bytes
// fit, the next 2 would overshoot and are refused whole, and 1 byte then fills it exactly.
TEST(HttpClientWriteBody, AppendsUpToTheCapAndNeverBeyond) {
  std::string response(LibcurlHttpClient::kMaxReplyBytes - 3, 'a');
  char piece[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
  EXPECT_EQ(LibcurlHttpClient::WriteBody(piece, 1, 2, &response), 2u);
  EXPECT_EQ(LibcurlHttpClient::WriteBody(piece, 1, 2, &response), 0u);
  EXPECT_EQ(LibcurlHttpClient::WriteBody(piece, 1, 1, &response), 1u);
  EXPECT_EQ(response.size(), LibcurlHttpClient::kMaxReplyBytes);
  EXPECT_EQ(LibcurlHttpClient::WriteBody(piece, 1, 1, &response), 0u);
  // A product that would wrap around is refused, not appended.
  std::string empty;
  // With a 64-bit size_t, 2^63 * 2 wraps to 0. The callback must refuse it rather than treat it as
  // an empty piece.
  EXPECT_EQ(LibcurlHttpClient::WriteBody(piece, static_cast<size_t>(1) << 63, 2, &empty), 0u);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace keelstone::windows
