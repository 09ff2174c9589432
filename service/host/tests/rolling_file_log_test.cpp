// test-label: service
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <windows.h>

#include <string>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "compat/win32/machine_prefix.h"
#include "rapidjson/document.h"
#include "service/host/rolling_file_log.h"
#include "service/host/service_thread.h"
#include "tests/support/temp_dir.h"

namespace {

using keelstone::windows::RedactLogSecrets;
using keelstone::windows::RollingFileLog;

class RollingLog : public ::testing::Test {
 protected:
  void SetUp() override {
    keelstone::win32::SetMachineRootForTesting(dir_.Path().string());
    ASSERT_TRUE(keelstone::win32::MakeDirectories(dir_.Path().string() + "/c"));  // the drive
  }
  void TearDown() override {
    keelstone::win32::ClearInjectedFailures();
    keelstone::win32::SetMachineRootForTesting("");
  }
  std::string Native(const std::string& name) { return dir_.Path().string() + "/c/logs/" + name; }
  std::vector<std::string> Lines(const std::string& name) {
    std::vector<std::string> lines;
    std::string text = keelstone::test::ReadFile(Native(name)), line;
    for (char c : text) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line.push_back(c);
      }
    }
    return lines;
  }
  bool Exists(const std::string& name) {
    struct stat st;
    return stat(Native(name).c_str(), &st) == 0;
  }
  RollingFileLog::Options Options(uint32_t max_bytes = 10485760) {
    RollingFileLog::Options o;
    o.directory = L"C:\\logs";
    o.max_bytes = max_bytes;
    return o;
  }

  keelstone::test::TempDir dir_;
};

TEST_F(RollingLog, RotatesAfterTheFortyFirstLineAndKeepsFive) {
  ASSERT_TRUE(keelstone::win32::MakeDirectories(Native("")));
  const std::string line(99, 'x');  // 100 bytes with the line feed
  for (int round = 0; round < 7; ++round) {
    RollingFileLog log;
    ASSERT_EQ(log.Open(Options(4096)), 0u);
    for (int i = 0; i < 41; ++i) log.AppendLine(std::to_string(round) + line.substr(1));
    log.Close();
    // 41 lines reach 4100 >= 4096 bytes: the file rotated and the current one is empty.
    EXPECT_EQ(Lines("ostrik.log").size(), 0u) << round;
    EXPECT_EQ(Lines("ostrik.log.1").size(), 41u) << round;
    EXPECT_EQ(Lines("ostrik.log.1")[0][0], static_cast<char>('0' + round));
  }
  // Seven rotations with five kept: the two oldest are gone.
  for (int n = 1; n <= 5; ++n) {
    EXPECT_EQ(Lines("ostrik.log." + std::to_string(n))[0][0], static_cast<char>('0' + 7 - n)) << n;
  }
  EXPECT_FALSE(Exists("ostrik.log.6"));
  struct stat st;
  ASSERT_EQ(stat(Native("ostrik.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RollingLog, LinesAreJsonWithRedactedEscapedMessages) {
  RollingFileLog log;
  ASSERT_EQ(log.Open(Options()), 0u);
  EXPECT_EQ(log.Open(Options()), static_cast<DWORD>(ERROR_ALREADY_INITIALIZED));
  const std::string token(40, 't');
  struct Case {
    int level;
    const char* component;
    std::string message;
    const char* level_text;
    std::string logged;
  } cases[] = {
      {0, "orchestrator", "plain", "info", "plain"},
      {1, "rule-library", "Authorization: Bearer " + token, "warn", "Authorization: [REDACTED:47chars]"},
      {2, "q\"uo\\te", "tab\there\nnew \x01 ctl \xc3\xa9t\xc3\xa9", "error",
       "tab\there\nnew \x01 ctl \xc3\xa9t\xc3\xa9"},
      {7, nullptr, "", "info", ""},
  };
  for (const auto& c : cases) log.Log(c.level, c.component, c.message.c_str());
  log.AppendLine("{\"evt\":\"x\"}\n");
  log.AppendLine("{\"evt\":\"y\"}");
  log.AppendLine("");
  log.Close();
  auto lines = Lines("ostrik.log");
  ASSERT_EQ(lines.size(), std::size(cases) + 2);
  for (size_t i = 0; i < std::size(cases); ++i) {
    rapidjson::Document doc;
    doc.Parse(lines[i].c_str());
    ASSERT_FALSE(doc.HasParseError()) << lines[i];
    ASSERT_EQ(doc.MemberCount(), 4u);
    auto it = doc.MemberBegin();
    EXPECT_STREQ(it->name.GetString(), "ts");
    EXPECT_EQ(std::string(it->value.GetString()).size(), 20u);
    EXPECT_STREQ((++it)->name.GetString(), "level");
    EXPECT_STREQ(it->value.GetString(), cases[i].level_text);
    EXPECT_STREQ((++it)->name.GetString(), "component");
    EXPECT_EQ(std::string(it->value.GetString()), cases[i].component ? cases[i].component : "");
    EXPECT_STREQ((++it)->name.GetString(), "msg");
    EXPECT_EQ(std::string(it->value.GetString(), it->value.GetStringLength()), cases[i].logged);
  }
  EXPECT_NE(lines[2].find("\\u0001"), std::string::npos);
  EXPECT_EQ(lines[4], "{\"evt\":\"x\"}");
  EXPECT_EQ(lines[5], "{\"evt\":\"y\"}");
}

TEST(RedactLogSecretsTest, MasksEachCredentialKind) {
  const std::string a36(36, 'a');
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Bearer " + std::string(40, 'A'), "[REDACTED:47chars]"},
      {"bearer \t x.y_z-0123456789abcdefghij end", "[REDACTED:35chars] end"},
      {"Bearer short", "Bearer short"},
      {"BEARER " + std::string(40, 'A'), "BEARER " + std::string(40, 'A')},
      {"id AKIAABCDEFGHIJKLMNOP!", "id [REDACTED:20chars]!"},
      {"AKIAABCDEFGHIJKLMNOp", "AKIAABCDEFGHIJKLMNOp"},
      {"key sk-" + std::string(20, '9'), "key [REDACTED:23chars]"},
      {"Basic dXNlcjpwYXNzd29yZA==", "[REDACTED:26chars]"},
      {"ghu_" + a36, "[REDACTED:40chars]"},
      {"ghs_" + a36 + "b", "[REDACTED:41chars]"},
      // The commonest GitHub tokens: personal, OAuth, refresh and fine-grained ones.
      {"ghp_" + a36, "[REDACTED:40chars]"},
      {"x=gho_" + a36, "x=[REDACTED:40chars]"},
      {"ghr_" + a36, "[REDACTED:40chars]"},
      {"github_pat_" + std::string(22, 'A') + "_" + std::string(59, 'b'), "[REDACTED:93chars]"},
      {"ghp_" + std::string(35, 'a'), "ghp_" + std::string(35, 'a')},
      {"github_pat_short", "github_pat_short"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactLogSecrets(c.in), c.out) << c.in;
}

TEST_F(RollingLog, QueueDropsTheOldestBeyondItsLimit) {
  RollingFileLog log;
  // Lines queued before the writer runs: the first ones give way to the newest.
  for (int i = 0; i < 5000; ++i) log.AppendLine("{\"n\":" + std::to_string(i) + "}");
  ASSERT_EQ(log.Open(Options()), 0u);
  log.Close();
  auto lines = Lines("ostrik.log");
  ASSERT_EQ(lines.size(), RollingFileLog::kQueueLimit);
  EXPECT_EQ(lines.front(), "{\"n\":904}");
  EXPECT_EQ(lines.back(), "{\"n\":4999}");
}

TEST_F(RollingLog, OpenFailuresAndAnUnopenableFileGettingItsDaclReset) {
  RollingFileLog log;
  EXPECT_EQ(log.Open(RollingFileLog::Options()), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A file the service may not open: its DACL is replaced, then the log appends to it.
  ASSERT_TRUE(keelstone::win32::MakeDirectories(Native("")));
  keelstone::test::WriteFile(Native("ostrik.log"), "old\n");
  chmod(Native("ostrik.log").c_str(), 0644);
  keelstone::win32::InjectFailure("CreateFileW", ERROR_ACCESS_DENIED);
  ASSERT_EQ(log.Open(Options()), 0u);
  log.AppendLine("{\"new\":1}");
  log.Close();
  EXPECT_EQ(keelstone::test::ReadFile(Native("ostrik.log")), "old\n{\"new\":1}\n");
  struct stat st;
  ASSERT_EQ(stat(Native("ostrik.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A writer that cannot start fails the open: the service goes on without disk logging.
  RollingFileLog other;
  keelstone::windows::FailNextServiceThreadStarts(1);
  EXPECT_NE(other.Open(Options()), 0u);
  other.Close();
  keelstone::win32::InjectFailure("CreateFileW", ERROR_SHARING_VIOLATION);
  EXPECT_EQ(other.Open(Options()), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

}  // namespace
