// test-label: service
#include "service/rulelib/catalog_fetch.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/mgmt_standin.h"
#include "tests/support/network_test_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace keelstone {
namespace {

using namespace std::chrono_literals;
using test::MgmtStandin;
using test::ScriptedReply;

constexpr char kPath[] = "/api/solo/rule-library-windows";
// The byte cap every test passes. Cases probe exactly this size and one byte over it.
constexpr uint64_t kCap = 524288;

// One machine prefix per suite: the test CA lives in its one roots file, as on a real machine
// the service's HTTP client trusts <prefix>/trust/roots.pem.
class CatalogFetchTest : public ::testing::Test {
 protected:
  // Builds one temp prefix per suite with certs and trust directories, generates the certificates,
  // and copies the test CA into roots.pem. Teardown deletes the certificates before the prefix
  // that holds them.
  static void SetUpTestSuite() {
    prefix_ = new test::TempDir();
    std::filesystem::create_directories(prefix_->Path() / "certs");
    std::filesystem::create_directories(prefix_->Path() / "trust");
    certs_ = new test::TestCertificates((prefix_->Path() / "certs").string());
    roots_ = (prefix_->Path() / "trust" / "roots.pem").string();
    test::WriteFile(roots_, test::ReadFile(certs_->CaFile()));
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete prefix_;
    certs_ = nullptr;
    prefix_ = nullptr;
  }

  // Each test gets a fresh server presenting the valid server certificate.
  void SetUp() override {
    server_ = std::make_unique<MgmtStandin>(certs_->Server());
    ASSERT_TRUE(server_->Start());
  }

  // Default options: the suite cap, a 10-second timeout, a user agent, and the suite's roots file.
  CatalogFetchOptions Options(const std::string& url) const {
    CatalogFetchOptions options;
    options.url = url;
    options.max_bytes = kCap;
    options.timeout_seconds = 10;
    options.user_agent = "Ostrik/1.0.47 (windows)";
    options.ca_file = roots_;
    return options;
  }

  // Seeds both outputs with "stale", so each test sees that FetchCatalog overwrote them, including
  // emptying the body on failure.
  CatalogFetchStatus Fetch(const CatalogFetchOptions& options) {
    body_ = "stale";
    detail_ = "stale";
    return FetchCatalog(options, body_, detail_);
  }

  static test::TempDir* prefix_;
  static test::TestCertificates* certs_;
  static std::string roots_;
  std::unique_ptr<MgmtStandin> server_;
  std::string body_;
  std::string detail_;
};

test::TempDir* CatalogFetchTest::prefix_ = nullptr;
test::TestCertificates* CatalogFetchTest::certs_ = nullptr;
std::string CatalogFetchTest::roots_;

// A reply of `bytes` filler characters, sent with a length or chunked.
ScriptedReply Generated(int64_t bytes, bool chunked) {
  ScriptedReply reply;
  reply.generated_bytes = bytes;
  reply.fill = 'c';
  reply.chunked = chunked;
  return reply;
}

TEST_F(CatalogFetchTest, AnswersSortIntoTheStatusVocabulary) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    CatalogFetchStatus status;
    std::string detail;  // exact; empty for ok
    size_t body_size;    // for ok
  };
  // Each case makes one fetch. detail must match exactly and is empty for ok. A 204 with an empty
  // body still counts as a server error, not ok.
  const std::vector<Case> cases = {
      {"cap exactly, length", Generated(kCap, false), CatalogFetchStatus::ok, "", kCap},
      {"cap exactly, chunked", Generated(kCap, true), CatalogFetchStatus::ok, "", kCap},
      {"small body", ScriptedReply::Json(200, "{\"schema\":1}"), CatalogFetchStatus::ok, "", 12},
      {"404", ScriptedReply::Json(404, "{}"), CatalogFetchStatus::not_published,
       "no rule library published (http 404)", 0},
      {"500", ScriptedReply::Json(500, "oops"), CatalogFetchStatus::server_error,
       "server error (http 500)", 0},
      {"204", ScriptedReply::Json(204, ""), CatalogFetchStatus::server_error,
       "server error (http 204)", 0},
      {"301", ScriptedReply::Redirect(301, "/elsewhere"), CatalogFetchStatus::unexpected_redirect,
       "unexpected redirect (http 301)", 0},
      {"302", ScriptedReply::Redirect(302, "/elsewhere"), CatalogFetchStatus::unexpected_redirect,
       "unexpected redirect (http 302)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing before each case makes the count of one request below refer to this case only.
    server_->ClearRequests();
    server_->Script(kPath, c.reply);
    const CatalogFetchStatus status = Fetch(Options(server_->Url(kPath)));
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(detail_, c.detail);
    if (c.status == CatalogFetchStatus::ok) {
      EXPECT_EQ(body_.size(), c.body_size);
    } else {
      EXPECT_EQ(body_, "");
    }
    EXPECT_EQ(server_->RequestsFor(kPath).size(), 1u);
    // Redirects are reported, not followed: the target path must never be requested.
    EXPECT_TRUE(server_->RequestsFor("/elsewhere").empty()) << "a redirect was followed";
  }
}

TEST_F(CatalogFetchTest, OneByteOverTheCapIsRefusedWithoutABody) {
  // Both framings must be refused at cap + 1. The detail carries no "(http" suffix, unlike the
  // status-based details.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    server_->Script(kPath, Generated(kCap + 1, chunked));
    EXPECT_EQ(Fetch(Options(server_->Url(kPath))), CatalogFetchStatus::too_large);
    EXPECT_EQ(body_, "");
    EXPECT_FALSE(detail_.empty());
    EXPECT_EQ(detail_.find("(http"), std::string::npos) << detail_;
  }
  // The cap is the caller's, not a constant.
  CatalogFetchOptions small = Options(server_->Url(kPath));
  // With a cap of 10, a 10-byte body passes and an 11-byte body is refused, so the cap is
  // inclusive.
  small.max_bytes = 10;
  server_->Script(kPath, ScriptedReply::Json(200, "0123456789"));
  EXPECT_EQ(Fetch(small), CatalogFetchStatus::ok);
  EXPECT_EQ(body_, "0123456789");
  server_->Script(kPath, ScriptedReply::Json(200, "0123456789A"));
  EXPECT_EQ(Fetch(small), CatalogFetchStatus::too_large);
  EXPECT_EQ(body_, "");
}

TEST_F(CatalogFetchTest, OnlyHttpsUrlsGoToTheNetwork) {
  MgmtStandin plain;
  ASSERT_TRUE(plain.Start());
  const std::string https_upper = "HTTPS://localhost:" + std::to_string(server_->Port()) + kPath;
  // Plain http, uppercase HTTPS, empty, "https:/" and ftp are all refused before any connection.
  // Neither server receives a request.
  for (const std::string& url :
       {plain.Url(kPath), https_upper, std::string(), std::string("https:/"),
        std::string("ftp://localhost/")}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(Fetch(Options(url)), CatalogFetchStatus::bad_url);
    EXPECT_EQ(detail_, "catalog url must start with https://");
    EXPECT_EQ(body_, "");
  }
  EXPECT_EQ(plain.RequestCount(), 0u);
  EXPECT_EQ(server_->RequestCount(), 0u);
}

TEST_F(CatalogFetchTest, StopFlagEndsAHeldReply) {
  ScriptedReply held;
  held.hold_until_client_leaves = true;
  server_->Script(kPath, held);
  std::atomic<bool> stop{false};
  CatalogFetchOptions options = Options(server_->Url(kPath));
  options.abort = &stop;
  // The stopper sets the flag only after the server reports that it is holding the reply, so the
  // cancel hits a fetch already in progress.
  std::thread stopper([&] {
    EXPECT_TRUE(server_->WaitForHeld(1, 20s));
    stop = true;
  });
  EXPECT_EQ(Fetch(options), CatalogFetchStatus::cancelled);
  // Joined after Fetch so the thread's own expectation has finished before the test ends.
  stopper.join();
  EXPECT_EQ(body_, "");
  EXPECT_FALSE(detail_.empty());
  EXPECT_EQ(detail_.find("(http"), std::string::npos) << detail_;
}

TEST_F(CatalogFetchTest, StopFlagSetBeforeTheCallCancels) {
  server_->SetReply(kPath, ScriptedReply::Json(200, "{}"));
  // A flag that is already set cancels before any reply is used. The same options with the flag
  // cleared then succeed.
  std::atomic<bool> stop{true};
  CatalogFetchOptions options = Options(server_->Url(kPath));
  options.abort = &stop;
  EXPECT_EQ(Fetch(options), CatalogFetchStatus::cancelled);
  EXPECT_EQ(body_, "");
  // A flag that stays false changes nothing.
  stop = false;
  EXPECT_EQ(Fetch(options), CatalogFetchStatus::ok);
  EXPECT_EQ(body_, "{}");
}

TEST_F(CatalogFetchTest, TransportFailuresAreNetworkErrorsWithoutAnHttpSuffix) {
  struct Case {
    const char* name;
    const MgmtStandin::TlsFiles* tls;
  };
  // A wrong host name, an expired certificate and a self-signed certificate each fail the
  // handshake. The result is network_error with a single-line detail, and no request reaches the
  // path.
  for (const Case& c : {Case{"wrong name", &certs_->WrongName()}, Case{"expired", &certs_->Expired()},
                        Case{"self-signed", &certs_->SelfSigned()}}) {
    SCOPED_TRACE(c.name);
    MgmtStandin bad(*c.tls);
    ASSERT_TRUE(bad.Start());
    bad.SetReply(kPath, ScriptedReply::Json(200, "{}"));
    EXPECT_EQ(Fetch(Options(bad.Url(kPath))), CatalogFetchStatus::network_error);
    EXPECT_EQ(body_, "");
    EXPECT_FALSE(detail_.empty());
    EXPECT_EQ(detail_.find("(http"), std::string::npos) << detail_;
    EXPECT_EQ(detail_.find('\n'), std::string::npos);
    EXPECT_TRUE(bad.RequestsFor(kPath).empty());
  }

  // Without a roots file the system's roots decide, and they do not know the test CA.
  server_->SetReply(kPath, ScriptedReply::Json(200, "{}"));
  CatalogFetchOptions system_roots = Options(server_->Url(kPath));
  // An empty ca_file leaves trust to the system's roots.
  system_roots.ca_file.clear();
  EXPECT_EQ(Fetch(system_roots), CatalogFetchStatus::network_error);
  EXPECT_EQ(body_, "");

  MgmtStandin gone(certs_->Server());
  ASSERT_TRUE(gone.Start());
  const std::string url = gone.Url(kPath);
  // The server is stopped after taking its URL, so the fetch targets a port nobody listens on.
  gone.Stop();
  EXPECT_EQ(Fetch(Options(url)), CatalogFetchStatus::network_error);
  EXPECT_FALSE(detail_.empty());
  EXPECT_EQ(detail_.find("(http"), std::string::npos) << detail_;
}

TEST_F(CatalogFetchTest, ShortTimeOutEndsADelayedReply) {
  ScriptedReply slow = ScriptedReply::Json(200, "{}");
  slow.delay = 30s;
  server_->Script(kPath, slow);
  CatalogFetchOptions options = Options(server_->Url(kPath));
  // A 1-second timeout against a 30-second delay must end as network_error, not wait for the
  // reply.
  options.timeout_seconds = 1;
  EXPECT_EQ(Fetch(options), CatalogFetchStatus::network_error);
  EXPECT_EQ(body_, "");
  EXPECT_EQ(detail_.find("(http"), std::string::npos) << detail_;
}

TEST_F(CatalogFetchTest, SendsTheUserAgent) {
  server_->SetReply(kPath, ScriptedReply::Json(200, "{}"));
  ASSERT_EQ(Fetch(Options(server_->Url(kPath))), CatalogFetchStatus::ok);
  CatalogFetchOptions plain = Options(server_->Url(kPath));
  // An empty user_agent does not drop the header: the fetcher sends its own default string
  // instead.
  plain.user_agent.clear();
  ASSERT_EQ(Fetch(plain), CatalogFetchStatus::ok);
  const auto requests = server_->RequestsFor(kPath);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].Header("User-Agent"), "Ostrik/1.0.47 (windows)");
  EXPECT_EQ(requests[1].Header("User-Agent"), "Ostrik/1.0");
}

TEST(CatalogFetchStatusNameTest, NamesEveryStatus) {
  // Covers every status value 0 through 7. The out-of-range values 8 and -1 both map to "unknown".
  const std::vector<std::pair<int, const char*>> names = {
      {0, "ok"},          {1, "no rule library published"}, {2, "server error"},
      {3, "too large"},   {4, "unexpected redirect"},       {5, "network error"},
      {6, "cancelled"},   {7, "bad url"},                   {8, "unknown"},
      {-1, "unknown"}};
  for (const auto& [value, name] : names) {
    EXPECT_STREQ(CatalogFetchStatusName(static_cast<CatalogFetchStatus>(value)), name) << value;
  }
}

}  // namespace
}  // namespace keelstone
