// test-label: cloud
#include "core/announcements.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/mgmt_standin.h"
#include "tests/support/network_test_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace keelstone {
namespace {

using test::MgmtStandin;
using test::ReadFile;
using test::ScriptedReply;
using test::TempDir;
using test::WriteFile;

// The path the MgmtStandin server serves the feed on; Fetch uses it unless a test names another.
constexpr char kFeedPath[] = "/api/solo/announcements";
constexpr char kValidId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// lstat does not follow symlinks, so a path counts as present whenever its own directory entry
// exists.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Each case pairs a feed text with the exact error ParseAnnouncementJson must set. JSON syntax is
// judged first (trailing text, trailing comma, a NUL byte kept in the 21-byte string, a non-object
// root), then schema_version must be an integer that fits 32 bits and is at least 1, then banner
// severity must match one of three lowercase words, then solo_update must be an object or null.
TEST(AnnouncementParse, Failures) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "invalid JSON"},
      {"[]", "invalid JSON"},
      {"{\"schema_version\":1} x", "invalid JSON"},
      {"{\"schema_version\":1,}", "invalid JSON"},
      {std::string("{\"schema_version\":1}\0", 21), "invalid JSON"},
      {"{}", "missing or non-integer schema_version"},
      {"{\"schema_version\":1.0}", "missing or non-integer schema_version"},
      {"{\"schema_version\":\"1\"}", "missing or non-integer schema_version"},
      {"{\"schema_version\":2147483648}", "missing or non-integer schema_version"},
      {"{\"schema_version\":0}", "schema_version < 1"},
      {"{\"schema_version\":-3}", "schema_version < 1"},
      {"{\"schema_version\":1,\"banner\":{}}", "banner severity must be info|warning|critical"},
      {"{\"schema_version\":1,\"banner\":{\"severity\":\"Info\"}}",
       "banner severity must be info|warning|critical"},
      {"{\"schema_version\":1,\"solo_update\":[]}", "solo_update must be a JSON object or null"},
      {"{\"schema_version\":1,\"solo_update\":\"x\"}", "solo_update must be a JSON object or null"},
  };
  for (const auto& c : cases) {
    AnnouncementSnapshot snapshot;
    std::string error;
    EXPECT_FALSE(ParseAnnouncementJson(c.text, snapshot, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

// The accepted feed shows the lenient side: a leading UTF-8 byte-order mark is skipped, a wrongly
// typed minimum_recommended_version or link becomes empty, a text with an escaped NUL is cut at
// it, and solo_update is kept as compact JSON text with its key order and without the spaces.
TEST(AnnouncementParse, AcceptedFeeds) {
  AnnouncementSnapshot s;
  std::string error;
  ASSERT_TRUE(ParseAnnouncementJson(
      "\xEF\xBB\xBF{\"schema_version\":7,\"latest_version\":\"1.2.0\","
      "\"minimum_recommended_version\":5,\"banner\":{\"id\":\"b1\",\"severity\":\"warning\","
      "\"text\":\"Update\\u0000hidden\",\"link\":3,\"dismissable\":false},"
      "\"solo_update\": { \"version\" : \"1.2.0\", \"url\" : [ 1, 2 ] }}",
      s, error))
      << error;
  EXPECT_EQ(s.schema_version, 7);
  EXPECT_EQ(s.latest_version, "1.2.0");
  EXPECT_EQ(s.minimum_recommended_version, "");
  ASSERT_TRUE(s.banner.has_value());
  EXPECT_EQ(s.banner->id, "b1");
  EXPECT_EQ(s.banner->severity, "warning");
  EXPECT_EQ(s.banner->text, "Update");
  EXPECT_EQ(s.banner->link, "");
  EXPECT_FALSE(s.banner->dismissable);
  ASSERT_TRUE(s.solo_update.has_value());
  EXPECT_EQ(*s.solo_update, "{\"version\":\"1.2.0\",\"url\":[1,2]}");

  // A banner that is null, a string or an array counts as absent rather than an error, and a null
  // solo_update is absent as well.
  for (const char* banner : {"null", "\"text\"", "[1]"}) {
    AnnouncementSnapshot t;
    ASSERT_TRUE(ParseAnnouncementJson(
        std::string("{\"schema_version\":1,\"banner\":") + banner + ",\"solo_update\":null}", t,
        error));
    EXPECT_FALSE(t.banner.has_value());
    EXPECT_FALSE(t.solo_update.has_value());
  }
  // dismissable defaults to true both when it is missing and when it is not a boolean.
  for (const char* dismissable : {"", ",\"dismissable\":\"no\""}) {
    AnnouncementSnapshot t;
    ASSERT_TRUE(ParseAnnouncementJson(
        std::string("{\"schema_version\":1,\"banner\":{\"severity\":\"critical\"") +
            dismissable + "}}",
        t, error));
    ASSERT_TRUE(t.banner.has_value());
    EXPECT_TRUE(t.banner->dismissable);
  }
}

// The id goes out only for a lowercase id of the expected form on an https URL with a path on
// kFeedHost; an upper-case id, a different digit at the start of the third group, plain http, no
// path, an upper-case scheme, a host that merely begins with kFeedHost, or another host all refuse
// it.
TEST(AnnouncementRequest, UserAgentAndInstallIdRule) {
  // The agent puts the given version after a fixed product name and adds the platform in brackets.
  EXPECT_EQ(BuildFeedUserAgent("1.1.0"), "Ostrik/1.1.0 (linux)");
  const std::string host_url = std::string("https://") + kFeedHost + "/api/solo/announcements";
  struct Case {
    std::string url;
    std::string id;
    bool attach;
  } cases[] = {
      {host_url, kValidId, true},
      {host_url, "", false},
      {host_url, "0F8FAD5B-D9CB-469F-A165-70867728950E", false},
      {host_url, "0f8fad5b-d9cb-369f-a165-70867728950e", false},
      {std::string("http://") + kFeedHost + "/api/solo/announcements", kValidId, false},
      {std::string("https://") + kFeedHost, kValidId, false},
      {std::string("HTTPS://") + kFeedHost + "/x", kValidId, false},
      {std::string("https://") + kFeedHost + ".evil.example/x", kValidId, false},
      {"https://127.0.0.1/api/solo/announcements", kValidId, false},
  };
  for (const auto& c : cases) {
    FeedRequestOptions options;
    options.install_id = c.id;
    EXPECT_EQ(ShouldAttachInstallId(c.url, options), c.attach) << c.url << " " << c.id;
  }
}

// Each test gets a fresh server and temporary directory; the cache sits in a subdirectory that
// does not exist yet, so FetchAndCache has to create it.
class FeedFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    cache_ = dir_ / "cache/announcements_cache.json";
  }

  // error_ is set to a marker first so a test can tell that a successful fetch left the error
  // alone; a fresh AnnouncementClient is built for every call.
  bool Fetch(const std::string& path = kFeedPath, const FeedRequestOptions& options = {}) {
    error_ = "untouched";
    return AnnouncementClient().FetchAndCache(server_.Url(path), cache_, error_, options);
  }

  MgmtStandin server_;
  TempDir dir_;
  std::string cache_;
  std::string error_;
};

constexpr char kFeed[] = "{ \"schema_version\": 1,\n  \"latest_version\": \"1.1.0\" }\n";

TEST_F(FeedFetchTest, StoresTheBodyByteForByte) {
  server_.SetAnnouncements(kFeed);
  FeedRequestOptions options;
  options.user_agent = BuildFeedUserAgent("1.1.0");
  options.install_id = kValidId;  // not the maker's host: not sent
  ASSERT_TRUE(Fetch(kFeedPath, options)) << error_;
  EXPECT_EQ(error_, "untouched");
  EXPECT_EQ(ReadFile(cache_), kFeed);
  EXPECT_FALSE(Exists(cache_ + ".tmp"));
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  auto seen = server_.RequestsFor(kFeedPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].Header("User-Agent"), "Ostrik/1.1.0 (linux)");
  EXPECT_FALSE(seen[0].HasHeader("X-Ostrik-Install-Id"));
  EXPECT_EQ(seen[0].body, "");

  // Without a user agent the build's default goes out.
  ASSERT_TRUE(Fetch());
  EXPECT_EQ(server_.RequestsFor(kFeedPath)[1].Header("User-Agent"), "Ostrik/1.0 macOS");
}

// The first fetch fills the cache with the server's default feed; every later failure must return
// false, set its error, keep that content and leave no temporary.
TEST_F(FeedFetchTest, FailuresLeaveTheCacheAsItWas) {
  ASSERT_TRUE(Fetch());
  const std::string good = ReadFile(cache_);

  // Two 2 MiB bodies, one chunked and one with a declared length, expect curl's write-failure and
  // maximum-file-size errors, so the size limit holds whether or not the length is known in
  // advance.
  ScriptedReply two_mib;
  two_mib.generated_bytes = 2 * 1024 * 1024;
  two_mib.chunked = true;
  ScriptedReply two_mib_sized = two_mib;
  two_mib_sized.chunked = false;
  // The server closes the connection without sending any reply.
  ScriptedReply dropped;
  dropped.close_without_reply = true;
  struct Case {
    ScriptedReply reply;
    std::string error;
  } cases[] = {
      {ScriptedReply::Json(404, kFeed), "HTTP 404"},
      {ScriptedReply::Json(204, ""), "HTTP 204"},
      {ScriptedReply::Json(200, ""), "invalid JSON"},
      {ScriptedReply::Json(200, "{\"schema_version\":0}"), "schema_version < 1"},
      {two_mib, "curl: Failed writing received data to disk/application"},
      {two_mib_sized, "curl: Maximum file size exceeded"},
      {dropped, "curl: Server returned nothing (no headers, no data)"},
  };
  for (const auto& c : cases) {
    server_.Script(kFeedPath, c.reply);
    EXPECT_FALSE(Fetch());
    EXPECT_EQ(error_, c.error);
    EXPECT_EQ(ReadFile(cache_), good);
    EXPECT_FALSE(Exists(cache_ + ".tmp"));
  }
}

// Three redirects of mixed codes (302, 301, 307) still reach the feed; a fourth hop added in front
// through /r0 fails with curl's redirect-limit error.
TEST_F(FeedFetchTest, FollowsAtMostThreeRedirects) {
  server_.SetReply("/r1", ScriptedReply::Redirect(302, "/r2"));
  server_.SetReply("/r2", ScriptedReply::Redirect(301, "/r3"));
  server_.SetReply("/r3", ScriptedReply::Redirect(307, kFeedPath));
  ASSERT_TRUE(Fetch("/r1")) << error_;
  EXPECT_EQ(server_.RequestsFor(kFeedPath).size(), 1u);

  server_.SetReply("/r0", ScriptedReply::Redirect(302, "/r1"));
  EXPECT_FALSE(Fetch("/r0"));
  EXPECT_EQ(error_, "curl: Number of redirects hit maximum amount");
}

TEST_F(FeedFetchTest, CacheDirectoryRules) {
  // An existing directory is opened up to 0755.
  const std::string existing = dir_ / "private";
  // Made 0700 first, so the check below proves FetchAndCache changes the mode of a directory that
  // already exists.
  ASSERT_EQ(mkdir(existing.c_str(), 0700), 0);
  cache_ = existing + "/feed.json";
  ASSERT_TRUE(Fetch()) << error_;
  struct stat st {};
  ASSERT_EQ(stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Only one level is created.
  cache_ = dir_ / "a/b/feed.json";
  // Only the last directory is created: a is missing too, so making a/b fails and the error quotes
  // that path and the system message.
  EXPECT_FALSE(Fetch());
  EXPECT_EQ(error_, "cannot mkdir " + (dir_ / "a/b") + ": No such file or directory");

  // A path without a folder is taken from the working directory.
  char cwd[4096];
  // The working directory is saved so the chdir below can be undone before the test ends.
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(dir_.Path().c_str()), 0);
  cache_ = "plain.json";
  EXPECT_TRUE(Fetch()) << error_;
  EXPECT_TRUE(Exists(dir_ / "plain.json"));
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(FeedFetchTest, UnwritableTemporaryIsReported) {
  ASSERT_TRUE(Fetch());
  const std::string good = ReadFile(cache_);
  // The temporary's name is taken by a directory: it cannot be opened.
  ASSERT_EQ(mkdir((cache_ + ".tmp").c_str(), 0700), 0);
  EXPECT_FALSE(Fetch());
  // The error names the temporary, not the cache file, and the existing cache is left untouched.
  EXPECT_EQ(error_, "cannot write " + cache_ + ".tmp");
  EXPECT_EQ(ReadFile(cache_), good);
  rmdir((cache_ + ".tmp").c_str());

  // A write that fails half-way (the file-size limit stands in for a full disk) never replaces
  // the cache, and the short temporary is removed.
  server_.SetAnnouncements("{\"schema_version\":1,\"latest_version\":\"" + std::string(8192, '9') +
                           "\"}");
  // Ignoring SIGXFSZ makes a write past RLIMIT_FSIZE fail with an error instead of ending the test
  // process.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // 1000 bytes is far below the body of more than 8 KiB, so the temporary's write fails part-way
  // through.
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool ok = Fetch();
  // The limit is restored before any assertion so an early return cannot leave the process unable
  // to write files.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error_, "cannot write " + cache_ + ".tmp");
  EXPECT_EQ(ReadFile(cache_), good);
  EXPECT_FALSE(Exists(cache_ + ".tmp"));
}

// With the test CA as ca_file, a server with a valid certificate succeeds, while one with an
// expired certificate fails with a curl-prefixed error and no cache file is written.
TEST(FeedFetchTls, VerifiesTheServer) {
  TempDir dir;
  test::TestCertificates certs(dir.Path().string());
  FeedRequestOptions options;
  options.ca_file = certs.CaFile();
  {
    MgmtStandin server(certs.Server());
    ASSERT_TRUE(server.Start());
    std::string error;
    EXPECT_TRUE(AnnouncementClient().FetchAndCache(server.Url(kFeedPath), dir / "c.json", error,
                                                   options))
        << error;
  }
  {
    MgmtStandin server(certs.Expired());
    ASSERT_TRUE(server.Start());
    std::string error;
    EXPECT_FALSE(AnnouncementClient().FetchAndCache(server.Url(kFeedPath), dir / "d.json", error,
                                                    options));
    // rfind from position 0 returns 0 only when the error begins with "curl: ".
    EXPECT_EQ(error.rfind("curl: ", 0), 0u) << error;
    EXPECT_FALSE(Exists(dir / "d.json"));
  }
}

}  // namespace
}  // namespace keelstone
