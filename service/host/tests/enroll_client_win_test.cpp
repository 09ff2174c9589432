// test-label: service
#include "service/host/enroll_client_win.h"

#include <sys/stat.h>
#include <windows.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compat/win32/fault_injection.h"
#include "compat/win32/machine_prefix.h"
#include "service/host/http_client.h"
#include "service/host/tests/cloud_machine.h"
#include "tests/support/mgmt_standin.h"
#include "tests/support/network_test_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace keelstone::windows {
namespace {

namespace fs = std::filesystem;
using test::MgmtStandin;
using test::ScriptedReply;

constexpr char kEnroll[] = "/api/agent/enroll";
// The Windows name of the token file; Native("agent_token") is the same file on the host.
constexpr wchar_t kTokenPath[] = L"C:\\ProgramData\\Ostrik\\agent_token";

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// The client pinned to the stand-in's key on a fresh machine.
class EnrollClientWinTest : public CloudMachineTest {
 protected:
  void SetUp() override {
    CloudMachineTest::SetUp();
    // Unless a test scripts another reply, a successful enrol gets this agent token, which is why
    // the token files below hold it.
    server_->SetAgentToken("agent-from-server-42");
    http_ = LibcurlHttpClient::Create(HttpPinConfig{Pin(), false});
    ASSERT_NE(http_, nullptr);
  }
  void TearDown() override {
    http_.reset();
    CloudMachineTest::TearDown();
  }

  EnrollClientWinConfig Config() const {
    EnrollClientWinConfig config;
    config.server_url = Wide(server_->BaseUrl());
    config.token_path = kTokenPath;
    config.registry_key = kInstallTokenKey;
    config.value_name = kInstallTokenValue;
    return config;
  }
  int Enroll(const EnrollClientWinConfig& config) {
    // A new client per call, so no state carries from one enrolment to the next within a test.
    EnrollClientWin client(config, http_.get());
    return client.Enroll("device-7", "host-a", "10.0");
  }
  int Enroll() { return Enroll(Config()); }

  bool TokenFileExists() const { return fs::exists(Native("agent_token")); }
  std::string TokenFile() const { return test::ReadFile(Native("agent_token").string()); }
  // Both the write temporary and the preflight probe count as leftovers. No outcome, success or
  // failure, may leave either.
  bool LeftoversExist() const {
    return fs::exists(Native("agent_token.tmp")) || fs::exists(Native("agent_token.preflight"));
  }

  std::unique_ptr<IHttpClient> http_;
};

TEST_F(EnrollClientWinTest, EnrolsKeepsTheTokenOwnerOnlyThenDeletesTheInstallToken) {
  SeedInstallToken(L"install-\u00e9-123");
  // What the server sees at the moment it answers: the install token must still be there and
  // no token file written yet.
  bool value_present_at_request = false;
  bool file_present_at_request = true;
  server_->SetResponder(kEnroll, [&](const test::RecordedRequest&) -> std::optional<ScriptedReply> {
    value_present_at_request = InstallToken().has_value();
    file_present_at_request = TokenFileExists();
    return std::nullopt;
  });
  EnrollClientWin client(Config(), http_.get());
  // The hostname holds a quote and a backslash so the body shows how the client escapes JSON
  // strings.
  ASSERT_EQ(client.Enroll("device-7", "host \"a\"\\", "10.0"), 0);

  const auto requests = server_->RequestsFor(kEnroll);
  ASSERT_EQ(requests.size(), 1u);
  // The install token arrives as UTF-8 and the hostname's quote and backslash are escaped. os and
  // arch are filled in by the client, not taken from the arguments.
  EXPECT_EQ(requests[0].body,
            "{\"install_token\":\"install-\xC3\xA9-123\",\"device_uid\":\"device-7\","
            "\"hostname\":\"host \\\"a\\\"\\\\\",\"os\":\"windows\",\"os_version\":\"10.0\","
            "\"arch\":\"x86_64\"}");
  // The enrol request carries no Authorization header; the install token travels only in the body.
  EXPECT_FALSE(requests[0].HasHeader("Authorization"));
  EXPECT_TRUE(value_present_at_request);
  EXPECT_FALSE(file_present_at_request);

  EXPECT_EQ(TokenFile(), "agent-from-server-42");
  struct stat st {};
  ASSERT_EQ(stat(Native("agent_token").c_str(), &st), 0);
  // No group or other permission bits may be set on the written token file.
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
  EXPECT_FALSE(LeftoversExist());
  // The value is deleted only after the token file exists; the responder showed it was still
  // present while the request was out.
  EXPECT_FALSE(InstallToken().has_value());
  // Only the value goes; the key stays for the installer.
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kInstallTokenKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(EnrollClientWinTest, InstallTokensThatAreNotThereSendNothing) {
  // A high surrogate with no low surrogate after it, which cannot be turned into UTF-8.
  const std::vector<WCHAR> unpaired = {L'a', static_cast<WCHAR>(0xD800), L'b', L'\0'};
  const DWORD number = 42;
  const std::wstring empty;
  const std::wstring nul_first(L"\0abc", 4);
  const std::wstring too_long(16384 / sizeof(WCHAR), L't');  // with its NUL: 16,384 + one WCHAR
  struct Case {
    const char* name;
    std::function<void()> seed;
  };
  // Each case leaves the value absent, of the wrong type, empty, too long or not convertible. All
  // must return -4 with the same log line.
  const std::vector<Case> cases = {
      {"no key", [] {}},
      {"key without the value",
       [] {
         HKEY key = nullptr;
         ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kInstallTokenKey, 0, nullptr, 0,
                                   KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
                   ERROR_SUCCESS);
         RegCloseKey(key);
       }},
      {"a DWORD", [&] { SetInstallTokenValue(REG_DWORD, &number, sizeof(number)); }},
      {"an expandable string", [] {
         const std::wstring text = L"tok";
         SetInstallTokenValue(REG_EXPAND_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
       }},
      {"an empty string", [&] { SeedInstallToken(empty); }},
      {"zero bytes", [] { SetInstallTokenValue(REG_SZ, nullptr, 0); }},
      {"a NUL first", [&] {
         SetInstallTokenValue(REG_SZ, nul_first.c_str(), static_cast<DWORD>((nul_first.size() + 1) * sizeof(WCHAR)));
       }},
      {"over 16,384 bytes", [&] { SeedInstallToken(too_long); }},
      {"an unpaired surrogate", [&] {
         SetInstallTokenValue(REG_SZ, unpaired.data(), static_cast<DWORD>(unpaired.size() * sizeof(WCHAR)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is deleted before each seed so no earlier case's value lingers.
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kInstallTokenKey, KEY_WOW64_64KEY, 0);
    c.seed();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Enroll(), -4);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(lines.find("enroll_client_win: install_token missing or empty in registry\n"),
              std::string::npos)
        << lines;
  }
  // Counted after all cases: none of them sent a request.
  EXPECT_EQ(server_->RequestCount(), 0u);
  EXPECT_FALSE(TokenFileExists());
  EXPECT_FALSE(LeftoversExist());
}

TEST_F(EnrollClientWinTest, InstallTokensThatAreRead) {
  // The largest accepted size; the previous test shows one character more is rejected.
  const std::wstring longest(16384 / sizeof(WCHAR) - 1, L'k');  // with its NUL: 16,384 bytes
  const std::wstring unterminated = L"no-terminator";
  struct Case {
    const char* name;
    std::function<void()> seed;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"16,384 bytes with the NUL", [&] { SeedInstallToken(longest); }, std::string(longest.size(), 'k')},
      {"stored without its NUL",
       [&] {
         // A value stored without its terminating NUL is still read whole.
         SetInstallTokenValue(REG_SZ, unterminated.c_str(), static_cast<DWORD>(unterminated.size() * sizeof(WCHAR)));
       },
       "no-terminator"},
      {"text after an inner NUL is not part of it",
       [] {
         // Reading stops at the first NUL, so only "abc" is sent.
         const std::wstring text(L"abc\0def", 7);
         SetInstallTokenValue(REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
       },
       "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The token file and the recorded requests are reset each case, so every enrolment starts
    // clean and its request is counted on its own.
    fs::remove(Native("agent_token"));
    server_->ClearRequests();
    c.seed();
    EnrollClientWin client(Config(), http_.get());
    // ReadInstallToken returns the UTF-8 text that the request body then carries.
    EXPECT_EQ(client.ReadInstallToken(), c.sent);
    ASSERT_EQ(client.Enroll("device-7", "host-a", "10.0"), 0);
    const auto requests = server_->RequestsFor(kEnroll);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find("\"install_token\":\"" + c.sent + "\""), std::string::npos);
    // Each successful enrolment deletes the value, and the next case seeds it again.
    EXPECT_FALSE(InstallToken().has_value());
  }
}

TEST_F(EnrollClientWinTest, ServerRefusalsKeepTheInstallToken) {
  ScriptedReply dropped;
  // A reply that closes the connection without answering.
  dropped.close_without_reply = true;
  std::string deep;
  // 100,000 nested array openers must end in a parse error (-5), not a crash.
  for (int i = 0; i < 100000; ++i) deep += "[";
  // 4097 characters, one more than the 4096 accepted in RepliesThatAreAccepted.
  const std::string long_token = "{\"agent_token\":\"" + std::string(4097, 't') + "\"}";
  struct Case {
    const char* name;
    ScriptedReply reply;
    int rc;
    const char* line;  // expected on stderr, or nullptr
  };
  // The dropped connection comes first, on the client's first connection: libcurl sends a
  // request again by itself when a connection it reused dies before any reply.
  const std::vector<Case> cases = {
      {"connection dropped", dropped, -1, nullptr},
      {"401", ScriptedReply::Json(401, "{\"agent_token\":\"never\"}"), -2, nullptr},
      {"500", ScriptedReply::Json(500, "{}"), -3, nullptr},
      {"302", ScriptedReply::Redirect(302, "/api/agent/enroll2"), -3, nullptr},
      {"not JSON", ScriptedReply::Json(200, "agent_token=abc"), -5,
       "enroll_client_win: response JSON parse error\n"},
      {"an array", ScriptedReply::Json(200, "[\"agent_token\"]"), -5,
       "enroll_client_win: response JSON parse error\n"},
      {"nested 100,000 deep", ScriptedReply::Json(200, deep), -5,
       "enroll_client_win: response JSON parse error\n"},
      {"no agent_token", ScriptedReply::Json(200, "{\"token\":\"abc\"}"), -5,
       "enroll_client_win: response missing agent_token field\n"},
      {"a numeric agent_token", ScriptedReply::Json(200, "{\"agent_token\":12345}"), -5,
       "enroll_client_win: response missing agent_token field\n"},
      {"a null agent_token", ScriptedReply::Json(200, "{\"agent_token\":null}"), -5,
       "enroll_client_win: response missing agent_token field\n"},
      {"an empty agent_token", ScriptedReply::Json(200, "{\"agent_token\":\"\"}"), -5,
       "enroll_client_win: agent_token is empty\n"},
      {"a line break in the agent_token",
       ScriptedReply::Json(200, "{\"agent_token\":\"abc\\r\\nX-Evil: 1\"}"), -5, nullptr},
      {"a NUL in the agent_token", ScriptedReply::Json(200, "{\"agent_token\":\"ab\\u0000c\"}"),
       -5, nullptr},
      {"a trailing blank", ScriptedReply::Json(200, "{\"agent_token\":\"abc \"}"), -5, nullptr},
      {"over 4096 bytes", ScriptedReply::Json(200, long_token), -5, nullptr},
  };
  // The cases show how outcomes map to results: a dropped connection gives -1, 401 gives -2, other
  // non-success statuses including a redirect give -3, and any unusable body gives -5. Control
  // characters, a NUL or a trailing blank in the token also give -5. After each case the install
  // token, the token file and the leftovers are checked.
  SeedInstallToken(L"install-1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the scripted reply on the same endpoint.
    server_->Script(kEnroll, c.reply);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Enroll(), c.rc);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    if (c.line != nullptr) {
      EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
    }
    EXPECT_EQ(InstallToken(), std::optional<std::wstring>(L"install-1"));
    EXPECT_FALSE(TokenFileExists());
    EXPECT_FALSE(LeftoversExist());
  }
  // Exactly one request per case, so no case was retried, and the redirect target was never
  // requested.
  EXPECT_EQ(server_->RequestsFor(kEnroll).size(), cases.size());
  EXPECT_TRUE(server_->RequestsFor("/api/agent/enroll2").empty());
}

TEST_F(EnrollClientWinTest, RepliesThatAreAccepted) {
  // 4096 bytes, the longest agent token that is accepted.
  const std::string longest(4096, 'L');
  struct Case {
    const char* name;
    std::string body;
    std::string saved;
  };
  // Other members beside agent_token are ignored. A leading blank is kept, while a trailing one is
  // refused in the previous test. JSON escapes are decoded before saving.
  const std::vector<Case> cases = {
      {"other members beside it", "{\"agent_token\":\"tok-1\",\"expires\":0,\"x\":{}}", "tok-1"},
      {"a leading blank stays", "{\"agent_token\":\" tok-2\"}", " tok-2"},
      {"4096 bytes", "{\"agent_token\":\"" + longest + "\"}", longest},
      {"escaped characters", "{\"agent_token\":\"a\\/b\\u0041\"}", "a/bA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded again every case because each success deletes the value.
    SeedInstallToken(L"install-2");
    server_->Script(kEnroll, ScriptedReply::Json(200, c.body));
    ASSERT_EQ(Enroll(), 0);
    EXPECT_EQ(TokenFile(), c.saved);
    EXPECT_FALSE(InstallToken().has_value());
  }
}

TEST_F(EnrollClientWinTest, DirectoryAtTheTokenPathIsRefusedBeforeSending) {
  SeedInstallToken(L"install-3");
  // A directory at the token path is found by the preflight, before any request spends the install
  // token.
  fs::create_directories(Native("agent_token"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Enroll(), -1);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("enroll_client_win: preflight found directory at "
                       "'C:\\ProgramData\\Ostrik\\agent_token' \xE2\x80\x94 refusing to burn "
                       "install_token\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(server_->RequestCount(), 0u);
  EXPECT_EQ(InstallToken(), std::optional<std::wstring>(L"install-3"));
  EXPECT_FALSE(LeftoversExist());
}

TEST_F(EnrollClientWinTest, UnwritableFolderIsFoundBeforeSending) {
  SeedInstallToken(L"install-4");
  EnrollClientWinConfig config = Config();
  // A token path in a folder that does not exist makes the preflight probe fail with err=3, and
  // nothing is sent.
  config.token_path = L"C:\\ProgramData\\Missing\\agent_token";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Enroll(config), -1);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("enroll_client_win: preflight CreateFileW(C:\\ProgramData\\Missing\\"
                       "agent_token.preflight) failed (err=3)\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(server_->RequestCount(), 0u);
  EXPECT_EQ(InstallToken(), std::optional<std::wstring>(L"install-4"));
}

TEST_F(EnrollClientWinTest, TokenFileThatCannotBeMovedInPlaceKeepsTheInstallToken) {
  SeedInstallToken(L"install-5");
  // The token is received but the final move into place fails. The server saw one request, yet the
  // install token stays, no token file exists and no leftover remains.
  keelstone::win32::InjectFailure("MoveFileExW", ERROR_ACCESS_DENIED);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Enroll(), -1);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("enroll_client_win: MoveFileExW failed (err=5)\n"), std::string::npos)
      << lines;
  EXPECT_EQ(server_->RequestCount(), 1u);
  EXPECT_EQ(InstallToken(), std::optional<std::wstring>(L"install-5"));
  EXPECT_FALSE(TokenFileExists());
  EXPECT_FALSE(LeftoversExist());
}

TEST_F(EnrollClientWinTest, RegistryCleanUpProblemsDoNotUndoTheEnrolment) {
  // The key vanishes while the request is out: nothing to delete, nothing to say.
  SeedInstallToken(L"install-6");
  // Deleting the whole key while the request is out leaves nothing to delete afterwards. The
  // enrolment still succeeds and nothing is logged.
  server_->SetResponder(kEnroll, [](const test::RecordedRequest&) -> std::optional<ScriptedReply> {
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kInstallTokenKey, KEY_WOW64_64KEY, 0);
    return std::nullopt;
  });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Enroll(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(TokenFile(), "agent-from-server-42");

  // The value cannot be deleted: logged, the enrolment stands.
  server_->ClearReplies();
  // The first part's token file is removed so the second enrolment must write it anew.
  fs::remove(Native("agent_token"));
  SeedInstallToken(L"install-7");
  // With RegDeleteValueW failing, Enroll still returns 0 and logs only that failure. The token
  // file is written and the value stays.
  keelstone::win32::InjectFailure("RegDeleteValueW", ERROR_ACCESS_DENIED);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Enroll(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "enroll_client_win: RegDeleteValueW(install_token) failed (err=5)\n");
  EXPECT_EQ(TokenFile(), "agent-from-server-42");
  EXPECT_EQ(InstallToken(), std::optional<std::wstring>(L"install-7"));
}

TEST_F(EnrollClientWinTest, PreconditionsSendNothing) {
  SeedInstallToken(L"install-8");
  EnrollClientWinConfig no_url = Config();
  no_url.server_url.clear();
  EnrollClientWinConfig no_path = Config();
  no_path.token_path.clear();
  MgmtStandin plain;
  ASSERT_TRUE(plain.Start());
  EnrollClientWinConfig clear_text = Config();
  clear_text.server_url = Wide(plain.BaseUrl());

  // Each precondition failure returns -1: no HTTP client, an empty URL, an empty token path, an
  // empty device identifier, or a plain-http server. None reaches either server, and the install
  // token is untouched.
  EXPECT_EQ(EnrollClientWin(Config(), nullptr).Enroll("device-7", "h", "10.0"), -1);
  EXPECT_EQ(EnrollClientWin(no_url, http_.get()).Enroll("device-7", "h", "10.0"), -1);
  EXPECT_EQ(EnrollClientWin(no_path, http_.get()).Enroll("device-7", "h", "10.0"), -1);
  EXPECT_EQ(EnrollClientWin(Config(), http_.get()).Enroll("", "h", "10.0"), -1);
  // An http:// server is never told the one-time token.
  EXPECT_EQ(EnrollClientWin(clear_text, http_.get()).Enroll("device-7", "h", "10.0"), -1);
  EXPECT_EQ(server_->RequestCount(), 0u);
  EXPECT_EQ(plain.RequestCount(), 0u);
  EXPECT_EQ(InstallToken(), std::optional<std::wstring>(L"install-8"));
}

TEST_F(EnrollClientWinTest, WriteTokenFileReplacesAndCleansUp) {
  const std::wstring path = kTokenPath;
  EXPECT_EQ(EnrollClientWin::WriteTokenFile(path, "first"), 0);
  // A second write replaces the first content.
  EXPECT_EQ(EnrollClientWin::WriteTokenFile(path, "second"), 0);
  EXPECT_EQ(TokenFile(), "second");
  // Empty content and an empty path are both refused and leave the existing file alone.
  EXPECT_EQ(EnrollClientWin::WriteTokenFile(path, ""), -1);
  EXPECT_EQ(EnrollClientWin::WriteTokenFile(L"", "x"), -1);
  EXPECT_EQ(TokenFile(), "second");

  struct Case {
    const char* function;
    const char* line;
  };
  // Each call in the write sequence is failed in turn. Every time the write returns -1, logs
  // exactly one line naming the call with err=5, keeps the previous token and removes its
  // temporary.
  const std::vector<Case> failures = {
      {"CreateFileW", "enroll_client_win: CreateFileW(C:\\ProgramData\\Ostrik\\agent_token.tmp) "
                      "failed (err=5)\n"},
      {"WriteFile", "enroll_client_win: WriteFile failed (err=5)\n"},
      {"FlushFileBuffers", "enroll_client_win: FlushFileBuffers failed (err=5)\n"},
      {"MoveFileExW", "enroll_client_win: MoveFileExW failed (err=5)\n"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.function);
    keelstone::win32::InjectFailure(c.function, ERROR_ACCESS_DENIED);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(EnrollClientWin::WriteTokenFile(path, "third"), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    // Cleared before reading back, so the checks run without an injected failure.
    keelstone::win32::ClearInjectedFailures();
    EXPECT_EQ(TokenFile(), "second");
    EXPECT_FALSE(LeftoversExist());
  }
  // The security descriptor cannot be built: no file, no line.
  keelstone::win32::InjectFailure("ConvertStringSecurityDescriptorToSecurityDescriptorW",
                                  ERROR_NOT_ENOUGH_MEMORY);
  // This failure returns -1 with no log line and keeps the previous token.
  EXPECT_EQ(EnrollClientWin::WriteTokenFile(path, "third"), -1);
  EXPECT_EQ(TokenFile(), "second");
}

TEST_F(EnrollClientWinTest, TokenFileMissingOrEmptyTable) {
  fs::create_directories(Native("folder"));
  test::WriteFile(Native("empty").string(), "");
  test::WriteFile(Native("blanks").string(), " \r\n");
  test::WriteFile(Native("token").string(), "tok");
  struct Case {
    const wchar_t* path;
    bool missing_or_empty;
  };
  // Missing or empty covers an empty path, an absent file, a missing folder, a directory and a
  // zero-byte file. The last case finds the token file through a path in other letter case.
  const std::vector<Case> cases = {
      {L"", true},
      {L"C:\\ProgramData\\Ostrik\\absent", true},
      {L"C:\\ProgramData\\Nowhere\\absent", true},
      {L"C:\\ProgramData\\Ostrik\\folder", true},
      {L"C:\\ProgramData\\Ostrik\\empty", true},
      // Only blanks is a file with content; its loader, not this check, finds no token in it.
      {L"C:\\ProgramData\\Ostrik\\blanks", false},
      {L"C:\\ProgramData\\Ostrik\\token", false},
      {L"C:\\PROGRAMDATA\\ostrik\\TOKEN", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TokenFileMissingOrEmpty(c.path), c.missing_or_empty)
        << std::string(c.path, c.path + wcslen(c.path));
  }
}

TEST_F(EnrollClientWinTest, DeleteInstallTokenValueTable) {
  // An empty key name or an empty value name is rejected with false.
  EXPECT_FALSE(DeleteInstallTokenValue(HKEY_LOCAL_MACHINE, L"", kInstallTokenValue));
  EXPECT_FALSE(DeleteInstallTokenValue(HKEY_LOCAL_MACHINE, kInstallTokenKey, L""));
  // No key, then a key without the value: both already clean.
  EXPECT_TRUE(DeleteInstallTokenValue(HKEY_LOCAL_MACHINE, kInstallTokenKey, kInstallTokenValue));
  SeedInstallToken(L"x");
  EXPECT_TRUE(DeleteInstallTokenValue(HKEY_LOCAL_MACHINE, kInstallTokenKey, kInstallTokenValue));
  EXPECT_FALSE(InstallToken().has_value());
  // Deleting again after success also returns true, because a missing value counts as already
  // deleted.
  EXPECT_TRUE(DeleteInstallTokenValue(HKEY_LOCAL_MACHINE, kInstallTokenKey, kInstallTokenValue));

  SeedInstallToken(L"y");
  // A key that exists but cannot be opened is an error: false, one log line naming the key, and
  // the value is left in place.
  keelstone::win32::InjectFailure("RegOpenKeyExW", ERROR_ACCESS_DENIED);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(DeleteInstallTokenValue(HKEY_LOCAL_MACHINE, kInstallTokenKey, kInstallTokenValue));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "enroll_client_win: RegOpenKeyExW(SOFTWARE\\Brantlow\\Ostrik) failed (err=5)\n");
  EXPECT_EQ(InstallToken(), std::optional<std::wstring>(L"y"));
}

}  // namespace
}  // namespace keelstone::windows
