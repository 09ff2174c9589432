// test-label: cloud
#include "core/enroll_client.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

constexpr char kEnroll[] = "/api/agent/enroll";

// Uses lstat so a symbolic link reports its own mode, and returns 0 for a missing path, a value
// that an expected mode such as 0600 never matches.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// lstat counts a dangling symbolic link as existing, so a stray link left at a temporary name is
// still reported.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

class EnrollTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  // Enrols against the stand-in; returns the result and keeps what went to stderr.
  int Enroll(const std::string& token_path, const std::string& install_token = "install-1",
             const std::string& device = "dev-1") {
    // A new client per call carries nothing over from an earlier enrolment; stderr is captured
    // around the call so tests can compare whole messages.
    EnrollClient client(install_token, EnrollConfig{server_.BaseUrl(), token_path});
    ::testing::internal::CaptureStderr();
    const int rc = client.Enroll(device, "host-a", "Linux", "6.1.0", "x86_64");
    stderr_ = ::testing::internal::GetCapturedStderr();
    return rc;
  }

  MgmtStandin server_;
  TempDir dir_;
  std::string stderr_;
};

TEST_F(EnrollTest, WritesExactlyTheTokenOwnerOnly) {
  // Mask 0277 would strip the owner's write bit from a new file, so the 0600 checked below shows
  // the client sets the mode itself rather than relying on the mask.
  const mode_t old_mask = umask(0277);  // would leave the owner without write access
  server_.SetAgentToken("agent-token-\xc3\xa9-42");
  const std::string path = dir_ / "agent_token";
  EXPECT_EQ(Enroll(path), 0);
  umask(old_mask);
  EXPECT_EQ(stderr_, "");
  // The stored token is exactly the reply's bytes, those above ASCII included, with no newline
  // added.
  EXPECT_EQ(ReadFile(path), "agent-token-\xc3\xa9-42");
  EXPECT_EQ(ModeOf(path), 0600u);
  // After a successful write no temporary is left beside the token.
  EXPECT_FALSE(Exists(path + ".tmp"));
  EXPECT_FALSE(EnrollClient::NeedsEnrollment(path));
  EXPECT_EQ(EnrollClient::ReadToken(path), "agent-token-\xc3\xa9-42");

  auto seen = server_.RequestsFor(kEnroll);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The body is compared as a string, so key order, the absence of spaces and the values handed to
  // Enroll all matter.
  EXPECT_EQ(seen[0].body,
            "{\"install_token\":\"install-1\",\"device_uid\":\"dev-1\",\"hostname\":\"host-a\","
            "\"os\":\"Linux\",\"os_version\":\"6.1.0\",\"arch\":\"x86_64\"}");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  // The install token travels only in the body; neither an Authorization nor a User-Agent header
  // is sent.
  EXPECT_FALSE(seen[0].HasHeader("Authorization"));
  EXPECT_FALSE(seen[0].HasHeader("User-Agent"));
}

// The old content is longer and world-readable; reading back exactly "new" with mode 0600 shows
// the file is replaced whole, since writing over it without truncating would leave the old tail.
TEST_F(EnrollTest, ReplacesAnExistingTokenWhole) {
  const std::string path = dir_ / "agent_token";
  WriteFile(path, "old-token-that-is-longer-than-the-new-one");
  chmod(path.c_str(), 0644);
  server_.SetAgentToken("new");
  ASSERT_EQ(Enroll(path), 0);
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST_F(EnrollTest, SendsNothingWhenTheTokenCannotBeStored) {
  // The paths below cannot take the token: a directory, a dangling link, a link to an existing
  // empty file, a file under a missing directory, a name ending in a slash and an empty path.
  const std::string directory = dir_ / "is_a_dir";
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  const std::string dangling = dir_ / "dangling";
  ASSERT_EQ(symlink((dir_ / "nowhere").c_str(), dangling.c_str()), 0);
  const std::string empty_target = dir_ / "empty";
  WriteFile(empty_target, "");
  const std::string link_to_empty = dir_ / "link_to_empty";
  // A link is refused for writing even though its target is a plain empty file, while ReadToken
  // does follow a link to a regular file.
  ASSERT_EQ(symlink(empty_target.c_str(), link_to_empty.c_str()), 0);

  for (const std::string& path :
       {directory, dangling, link_to_empty, dir_ / "missing/agent_token", dir_ / "ends_in/",
        std::string()}) {
    SCOPED_TRACE(path);
    // NeedsEnrollment holds for each of them, and Enroll fails with the same refusal, compared
    // byte for byte, dash included.
    EXPECT_TRUE(EnrollClient::NeedsEnrollment(path));
    EXPECT_EQ(Enroll(path), -1);
    EXPECT_EQ(stderr_, "enroll_client: token path '" + path +
                           "' is not writable \u2014 refusing to consume install_token on a "
                           "device that cannot persist the agent_token (disk full, perms wrong, "
                           "RO filesystem?)\n");
  }
  // The server saw no request at all, so the install token was never spent on a path that could
  // not keep the result.
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_FALSE(Exists(directory + ".tmp"));
}

TEST_F(EnrollTest, ReadOnlyFileSystemIsRefusedBeforeSending) {
  // A read-only mount in a private mount namespace of a child process; root alone can make one.
  const std::string mount_point = dir_ / "ro";
  ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Unsharing the mount namespace and marking / recursively private keep the read-only mount
    // from propagating; if any step fails, as it does without root, the child exits 77, which the
    // parent turns into a skip.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mount_point.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0) {
      _exit(77);
    }
    const std::string path = mount_point + "/agent_token";
    // The child reports through its exit code: 1 when preflight does not fail with EROFS, 2 when
    // Enroll succeeds, 0 when both refuse. _exit skips the atexit handlers and buffered stdio
    // inherited from the parent.
    if (EnrollClient::PreflightTokenPath(path) != -1 || errno != EROFS) _exit(1);
    EnrollClient client("install", EnrollConfig{server_.BaseUrl(), path});
    _exit(client.Enroll("dev", "h", "Linux", "6", "x86_64") == -1 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private read-only mount (needs root)";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(EnrollTest, PreflightReportsTheReason) {
  const std::string directory = dir_ / "d";
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  // errno is cleared first so a value left by earlier calls cannot satisfy the check.
  errno = 0;
  EXPECT_EQ(EnrollClient::PreflightTokenPath(directory), -1);
  EXPECT_EQ(errno, EISDIR);
  const std::string link = dir_ / "l";
  // The link is not followed: it fails with ELOOP, not with the error its missing target would
  // give.
  ASSERT_EQ(symlink("/nonexistent", link.c_str()), 0);
  EXPECT_EQ(EnrollClient::PreflightTokenPath(link), -1);
  EXPECT_EQ(errno, ELOOP);
  // A trailing slash and an empty path both fail with EINVAL; a missing parent directory fails
  // with ENOENT.
  EXPECT_EQ(EnrollClient::PreflightTokenPath(dir_ / "x/"), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(EnrollClient::PreflightTokenPath(""), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(EnrollClient::PreflightTokenPath(dir_ / "none/t"), -1);
  EXPECT_EQ(errno, ENOENT);
  // A left-over probe is cleared; an existing token file is fine and untouched.
  const std::string token = dir_ / "t";
  WriteFile(token, "keep");
  WriteFile(token + ".tmp", "left over");
  // A successful preflight removes the left-over token path plus .tmp and leaves the existing
  // token content untouched.
  EXPECT_EQ(EnrollClient::PreflightTokenPath(token), 0);
  EXPECT_FALSE(Exists(token + ".tmp"));
  EXPECT_EQ(ReadFile(token), "keep");
}

TEST_F(EnrollTest, RefusesBadRepliesAndKeepsTheTokenFile) {
  struct Case {
    ScriptedReply reply;
    std::string message;
  };
  ScriptedReply huge;
  // The reply is sent chunked, so no length is announced up front; the expected message is the
  // libcurl write error, which libcurl reports when the receiving callback does not take the data.
  huge.generated_bytes = 4194305;
  huge.chunked = true;
  // Statuses 201 and 204 fail like 401; an empty body, a non-object and trailing text are invalid
  // JSON; a missing or non-string field is missing; a token that starts with an escaped NUL counts
  // as empty, so nothing after the NUL is kept.
  const Case cases[] = {
      {ScriptedReply::Json(201, "{\"agent_token\":\"t\"}"),
       "enroll_client: server returned HTTP 201\n"},
      {ScriptedReply::Json(204, ""), "enroll_client: server returned HTTP 204\n"},
      {ScriptedReply::Json(401, "{}"), "enroll_client: server returned HTTP 401\n"},
      {ScriptedReply::Json(200, ""), "enroll_client: invalid response JSON\n"},
      {ScriptedReply::Json(200, "[\"agent_token\"]"), "enroll_client: invalid response JSON\n"},
      {ScriptedReply::Json(200, "{\"agent_token\":\"t\"} x"),
       "enroll_client: invalid response JSON\n"},
      {ScriptedReply::Json(200, "{\"token\":\"t\"}"),
       "enroll_client: response missing agent_token field\n"},
      {ScriptedReply::Json(200, "{\"agent_token\":42}"),
       "enroll_client: response missing agent_token field\n"},
      {ScriptedReply::Json(200, "{\"agent_token\":\"\"}"),
       "enroll_client: empty agent_token in response\n"},
      {ScriptedReply::Json(200, "{\"agent_token\":\"\\u0000rest\"}"),
       "enroll_client: empty agent_token in response\n"},
      {huge, "enroll_client: curl error: Failed writing received data to disk/application\n"},
  };
  const std::string path = dir_ / "agent_token";
  // A previous token is in place before every reply and must survive each failure unchanged, with
  // no temporary left.
  WriteFile(path, "previous");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    server_.Script(kEnroll, c.reply);
    EXPECT_EQ(Enroll(path), -1);
    EXPECT_EQ(stderr_, c.message);
    EXPECT_EQ(ReadFile(path), "previous");
    EXPECT_FALSE(Exists(path + ".tmp"));
  }
}

TEST_F(EnrollTest, RefusesTokensThatWouldNotReadBackIntact) {
  const std::string path = dir_ / "agent_token";
  // 4096 bytes is one more than ReadToken returns, a trailing blank would be stripped on reading,
  // and control characters, DEL included, are refused; the escapes in these strings are JSON
  // escapes that the client decodes.
  const std::string message =
      "enroll_client: agent_token in response cannot be stored intact (over 4095 bytes, control "
      "characters or trailing blanks)\n";
  for (const std::string& token :
       {std::string(4096, 'a'), std::string("abc\\ndef"), std::string("abc "),
        std::string("abc\\t"), std::string("a\\u007fb")}) {
    SCOPED_TRACE(token.substr(0, 20));
    server_.Script(kEnroll, ScriptedReply::Json(200, "{\"agent_token\":\"" + token + "\"}"));
    EXPECT_EQ(Enroll(path), -1);
    EXPECT_EQ(stderr_, message);
    // The check comes before any write, so no token file is created.
    EXPECT_FALSE(Exists(path));
  }
  // The longest token that reads back is accepted.
  server_.Script(kEnroll,
                 ScriptedReply::Json(200, "{\"agent_token\":\"" + std::string(4095, 'z') + "\"}"));
  // 4095 bytes, the most ReadToken returns, is stored and read back whole.
  EXPECT_EQ(Enroll(path), 0);
  EXPECT_EQ(EnrollClient::ReadToken(path), std::string(4095, 'z'));
}

TEST_F(EnrollTest, ArgumentsAreCheckedBeforeAnythingElse) {
  const std::string path = dir_ / "agent_token";
  // Each empty argument is refused with its own message and no request; the empty hostname, OS,
  // version and arch passed to no_server do not change that message.
  EXPECT_EQ(Enroll(path, ""), -1);
  EXPECT_EQ(stderr_, "enroll_client: empty install token\n");
  EXPECT_EQ(Enroll(path, "i", ""), -1);
  EXPECT_EQ(stderr_, "enroll_client: server_url or device_uid empty\n");
  EnrollClient no_server("i", EnrollConfig{"", path});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(no_server.Enroll("d", "", "", "", ""), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "enroll_client: server_url or device_uid empty\n");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// ReadToken keeps at most 4095 bytes and drops line ends and trailing blanks, but keeps leading
// blanks and control bytes. NeedsEnrollment is true for an empty file but false for one holding
// only blanks, even though that token reads back empty.
TEST(EnrollTokenFile, ReadBackRules) {
  TempDir dir;
  struct Case {
    std::string content;
    bool needs_enrollment;
    std::string token;
  } cases[] = {
      {"", true, ""},
      {"tok\n", false, "tok"},
      {"tok\r\n", false, "tok"},
      {"  tok \t\r\n", false, "  tok"},
      {" \n\t", false, ""},
      {"a\x01" "b\n", false, "a\x01" "b"},
      {std::string(5000, 'q'), false, std::string(4095, 'q')},
  };
  const std::string path = dir / "t";
  for (const auto& c : cases) {
    WriteFile(path, c.content);
    EXPECT_EQ(EnrollClient::NeedsEnrollment(path), c.needs_enrollment) << c.content.size();
    EXPECT_EQ(EnrollClient::ReadToken(path), c.token);
    // FileExists holds for every regular file here, empty ones included.
    EXPECT_TRUE(EnrollClient::FileExists(path));
  }
  // Reading follows a link to a regular file, unlike the write path, which refuses links.
  const std::string link = dir / "link";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(EnrollClient::NeedsEnrollment(link));
  EXPECT_EQ(EnrollClient::ReadToken(link), std::string(4095, 'q'));
  EXPECT_TRUE(EnrollClient::NeedsEnrollment(dir / "missing"));
  EXPECT_EQ(EnrollClient::ReadToken(dir / "missing"), "");
  // FileExists is false for a directory and for an empty path.
  EXPECT_FALSE(EnrollClient::FileExists(dir.Path().string()));
  EXPECT_FALSE(EnrollClient::FileExists(""));
}

// Each case plants an entry at the temporary name, the token path plus .tmp, and WriteFileAtomic
// must refuse it without changing what it points to or creating the token.
TEST(EnrollTokenFile, WriteRefusesATemporaryThatIsNotItsOwn) {
  TempDir dir;
  const std::string path = dir / "agent_token";
  const std::string victim = dir / "victim";
  WriteFile(victim, "precious");

  // A symbolic link in the temporary's place is not followed.
  ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  EXPECT_EQ(EnrollClient::WriteFileAtomic(path, "secret", 0600), -1);
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_FALSE(Exists(path));
  // Each case removes its planted entry so the next one starts clean.
  unlink((path + ".tmp").c_str());

  // A hard link is neither written nor emptied.
  ASSERT_EQ(link(victim.c_str(), (path + ".tmp").c_str()), 0);
  EXPECT_EQ(EnrollClient::WriteFileAtomic(path, "secret", 0600), -1);
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_FALSE(Exists(path));
  unlink((path + ".tmp").c_str());

  // A FIFO does not block the write.
  ASSERT_EQ(mkfifo((path + ".tmp").c_str(), 0600), 0);
  EXPECT_EQ(EnrollClient::WriteFileAtomic(path, "secret", 0600), -1);
  unlink((path + ".tmp").c_str());

  // A file of another owner is refused (needs root to make one).
  if (geteuid() == 0) {
    WriteFile(path + ".tmp", "theirs");
    // 4321 is simply an owner other than this process.
    ASSERT_EQ(chown((path + ".tmp").c_str(), 4321, 4321), 0);
    EXPECT_EQ(EnrollClient::WriteFileAtomic(path, "secret", 0600), -1);
    EXPECT_EQ(ReadFile(path + ".tmp"), "theirs");
    unlink((path + ".tmp").c_str());
  }

  // A stale private temporary is reused and left behind as nothing.
  WriteFile(path + ".tmp", "stale content much longer than the secret");
  chmod((path + ".tmp").c_str(), 0644);
  EXPECT_EQ(EnrollClient::WriteFileAtomic(path, "secret", 0600), 0);
  EXPECT_EQ(ReadFile(path), "secret");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_FALSE(Exists(path + ".tmp"));

  // A trailing slash or a missing directory fails; empty content is a valid write that leaves an
  // empty file.
  EXPECT_EQ(EnrollClient::WriteFileAtomic(dir / "sub/", "x", 0600), -1);
  EXPECT_EQ(EnrollClient::WriteFileAtomic(dir / "none/t", "x", 0600), -1);
  EXPECT_EQ(EnrollClient::WriteFileAtomic(path, "", 0600), 0);
  EXPECT_EQ(ReadFile(path), "");
}

TEST(EnrollTls, VerifiesTheServer) {
  TempDir dir;
  test::TestCertificates certs(dir.Path().string());
  for (bool trusted : {true, false}) {
    // The untrusted round serves the WrongName certificate and must fail with a curl error before
    // any token file is written.
    MgmtStandin server(trusted ? certs.Server() : certs.WrongName());
    ASSERT_TRUE(server.Start());
    const std::string path = dir / (trusted ? "good" : "bad");
    EnrollClient client("install", EnrollConfig{server.BaseUrl(), path});
    client.SetCaFile(certs.CaFile());
    ::testing::internal::CaptureStderr();
    const int rc = client.Enroll("dev", "h", "Linux", "6", "x86_64");
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (trusted) {
      EXPECT_EQ(rc, 0) << err;
      EXPECT_EQ(ReadFile(path), server.AgentToken());
    } else {
      EXPECT_EQ(rc, -1);
      // rfind at position 0 is a starts-with check; the rest of the curl message is not compared.
      EXPECT_EQ(err.rfind("enroll_client: curl error: ", 0), 0u) << err;
      EXPECT_FALSE(Exists(path));
    }
  }
}

}  // namespace
}  // namespace keelstone
