// test-label: win32
// The Event Log stand-in: each report is one JSON line in the machine's Application log.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <windows.h>

#include <fstream>
#include <string>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "compat/win32/machine_prefix.h"
#include "tests/support/temp_dir.h"

namespace {

class EventLogTest : public ::testing::Test {
 protected:
  // Each test points the machine root at a fresh temporary directory, so the Application log
  // starts absent. TearDown clears the injected failures and the root so the next test starts
  // clean.
  void SetUp() override { keelstone::win32::SetMachineRootForTesting(root_.Path().string()); }
  void TearDown() override {
    keelstone::win32::ClearInjectedFailures();
    keelstone::win32::SetMachineRootForTesting("");
  }
  // Returns the log's lines in file order. A log that was never written gives an empty vector.
  std::vector<std::string> Lines() {
    std::ifstream in(root_.Path() / "eventlog" / "Application.jsonl");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  keelstone::test::TempDir root_;
};

TEST_F(EventLogTest, EachReportIsOneJsonLine) {
  HANDLE source = RegisterEventSourceW(nullptr, L"Ostrik");
  ASSERT_NE(source, nullptr);
  // The strings hold backslashes, a non-ASCII letter and double quotes, so the test checks both
  // JSON escaping and the conversion to UTF-8.
  LPCWSTR strings[] = {L"\\\\.\\ostrikfs", L"2", L"s\u00e9 \"q\""};
  ASSERT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0xC0000064u, nullptr, 3, 0, strings, nullptr));
  ASSERT_TRUE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0x40000065u, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_TRUE(DeregisterEventSource(source));

  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  rapidjson::Document first;
  ASSERT_FALSE(first.Parse(lines[0].c_str()).HasParseError()) << lines[0];
  EXPECT_STREQ(first["source"].GetString(), "Ostrik");
  // EVENTLOG_ERROR_TYPE is 1 and EVENTLOG_INFORMATION_TYPE is 4. The event id is kept as the full
  // 32-bit value.
  EXPECT_EQ(first["type"].GetUint(), 1u);
  EXPECT_EQ(first["id"].GetUint(), 0xC0000064u);
  ASSERT_EQ(first["strings"].Size(), 3u);
  EXPECT_STREQ(first["strings"][0].GetString(), "\\\\.\\ostrikfs");
  // The letter é arrives as its two UTF-8 bytes.
  EXPECT_STREQ(first["strings"][2].GetString(), "s\xC3\xA9 \"q\"");
  rapidjson::Document second;
  ASSERT_FALSE(second.Parse(lines[1].c_str()).HasParseError());
  EXPECT_EQ(second["type"].GetUint(), 4u);
  EXPECT_EQ(second["strings"].Size(), 0u);
}

TEST_F(EventLogTest, RefusedRegistrationsAndStaleHandles) {
  // Three refusals follow: the injected failure, a remote server name and a null source name. None
  // of them returns a handle.
  keelstone::win32::InjectFailure("RegisterEventSourceW", ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegisterEventSourceW(nullptr, L"Ostrik"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegisterEventSourceW(L"\\\\elsewhere", L"Ostrik"), nullptr);
  EXPECT_EQ(RegisterEventSourceW(nullptr, nullptr), nullptr);

  HANDLE source = RegisterEventSourceW(nullptr, L"Ostrik");
  ASSERT_NE(source, nullptr);
  // The report claims one string but passes no array, so it is refused with
  // ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  ASSERT_TRUE(DeregisterEventSource(source));
  // After deregistration the handle is stale. Reports fail with ERROR_INVALID_HANDLE, and a second
  // deregistration fails too.
  EXPECT_FALSE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(DeregisterEventSource(source));
  // No refused report leaves a line in the log.
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
