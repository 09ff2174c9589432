// Console logons, logon-session principal names and the raw SMBIOS table, as the service reads
// them for its host facts. Byte counts are in this platform's WCHAR (4 bytes), never 2.
#include <gtest/gtest.h>
#include <ntsecapi.h>
#include <windows.h>
#include <wtsapi32.h>

#include <cstring>
#include <string>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "compat/win32/logon_sessions.h"
#include "compat/win32/machine_facts.h"
#include "compat/win32/machine_prefix.h"
#include "tests/support/temp_dir.h"

namespace keelstone::win32 {
namespace {

// Each test points the machine root at its own temporary folder, so the facts it writes, such as
// the smbios file, land in that folder.
class LogonFactsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetMachineRootForTesting(prefix_.Path().string()); }
  // Pinned logons, injected failures and the machine root are all reset here, so no pin or failure
  // carries into the next test.
  void TearDown() override {
    ClearLogonOverrides();
    ClearInjectedFailures();
    SetMachineRootForTesting("");
  }
  test::TempDir prefix_;
};

constexpr DWORD kRsmb = 0x52534D42;  // 'RSMB'

// Copies the returned wide string into text before WTSFreeMemory releases it. On failure it
// returns false and leaves text unchanged. bytes gets the size the call reports, which counts the
// final NUL.
bool QueryText(DWORD session, WTS_INFO_CLASS info, std::wstring* text, DWORD* bytes) {
  LPWSTR buffer = nullptr;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, info, &buffer, bytes)) return false;
  *text = buffer;
  WTSFreeMemory(buffer);
  return true;
}

TEST_F(LogonFactsTest, SessionUserDomainAndTokenFollowThePins) {
  SetActiveConsoleSession(3);
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 3u);
  // The logon id 0x1234567890 comes back from the token below split into LowPart 0x34567890 and
  // HighPart 0x12.
  SetSessionLogon(3, SessionLogon{L"alice", L"CORP", 0x1234567890ull});

  std::wstring text;
  DWORD bytes = 0;
  ASSERT_TRUE(QueryText(3, WTSUserName, &text, &bytes));
  EXPECT_EQ(text, L"alice");
  // alice is five WCHARs, and the NUL makes six.
  EXPECT_EQ(bytes, 6 * sizeof(WCHAR));  // with the final NUL
  ASSERT_TRUE(QueryText(3, WTSDomainName, &text, &bytes));
  EXPECT_EQ(text, L"CORP");

  HANDLE token = nullptr;
  ASSERT_TRUE(WTSQueryUserToken(3, &token));
  TOKEN_STATISTICS stats;
  DWORD needed = 0;
  // An 8-byte buffer is too small, so the call fails but still reports the 56 bytes needed in
  // `needed`.
  EXPECT_FALSE(GetTokenInformation(token, TokenStatistics, &stats, 8, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(needed, 56u);
  ASSERT_TRUE(GetTokenInformation(token, TokenStatistics, &stats, sizeof(stats), &needed));
  EXPECT_EQ(stats.AuthenticationId.LowPart, 0x34567890u);
  EXPECT_EQ(stats.AuthenticationId.HighPart, 0x12);
  EXPECT_EQ(stats.TokenType, TokenPrimary);
  CloseHandle(token);
}

// Session 7 has no logon pinned. The query still succeeds, giving an empty string whose byte count
// is just its NUL, but no token can be had.
TEST_F(LogonFactsTest, SessionWithoutUserHasEmptyTextsAndNoToken) {
  std::wstring text = L"x";
  DWORD bytes = 0;
  ASSERT_TRUE(QueryText(7, WTSUserName, &text, &bytes));
  EXPECT_EQ(text, L"");
  EXPECT_EQ(bytes, sizeof(WCHAR));
  HANDLE token = nullptr;
  EXPECT_FALSE(WTSQueryUserToken(7, &token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
  // A pinned console session id of 0xFFFFFFFF is returned unchanged.
  SetActiveConsoleSession(0xFFFFFFFF);
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 0xFFFFFFFFu);
}

TEST_F(LogonFactsTest, LogonSessionPrincipalNameEmptyUnlessPinned) {
  LUID id{0x42, 0};
  PSECURITY_LOGON_SESSION_DATA data = nullptr;
  // Status 0 is success. Until a principal name is pinned for this LUID, the Upn is empty.
  ASSERT_EQ(LsaGetLogonSessionData(&id, &data), 0);
  EXPECT_EQ(data->Upn.Length, 0);
  LsaFreeReturnBuffer(data);

  SetLogonUpn(0x42, L"alice@corp.example");
  ASSERT_EQ(LsaGetLogonSessionData(&id, &data), 0);
  // Length counts bytes without a NUL: the 18 characters of the name times sizeof(WCHAR).
  EXPECT_EQ(data->Upn.Length, 18 * sizeof(WCHAR));
  EXPECT_EQ(std::wstring(data->Upn.Buffer, data->Upn.Length / sizeof(WCHAR)), L"alice@corp.example");
  LsaFreeReturnBuffer(data);

  // With a failure injected, the call returns a nonzero status.
  InjectFailure("LsaGetLogonSessionData", ERROR_ACCESS_DENIED);
  EXPECT_NE(LsaGetLogonSessionData(&id, &data), 0);
}

TEST_F(LogonFactsTest, RawSmbiosFromThePrefixFile) {
  const std::vector<uint8_t> table = {1, 8, 0, 0, 0, 0, 0, 0, 'A', 0, 0, 127, 4, 1, 0, 0, 0};
  std::filesystem::create_directories(MachineFactsFolder());
  // The table bytes go into the prefix's smbios file, which the firmware table call reads back.
  test::WriteFile(MachineFactsFile("smbios"), std::string(table.begin(), table.end()));
  const UINT size = GetSystemFirmwareTable(kRsmb, 0, nullptr, 0);
  // The returned block is an 8-byte header followed by the file's 17 bytes, so 17 + 8 = 25.
  ASSERT_EQ(size, table.size() + 8);
  std::vector<uint8_t> raw(size);
  // A buffer smaller than the block makes the call return the full size rather than 0, so a caller
  // can size a retry.
  EXPECT_EQ(GetSystemFirmwareTable(kRsmb, 0, raw.data(), 4), size);  // too small: the size
  ASSERT_EQ(GetSystemFirmwareTable(kRsmb, 0, raw.data(), size), size);
  DWORD length = 0;
  // Bytes 4 to 7 of the header hold the table's length.
  std::memcpy(&length, raw.data() + 4, sizeof(length));
  EXPECT_EQ(length, table.size());
  EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 8, raw.end()), table);
  // Any other provider signature yields 0.
  EXPECT_EQ(GetSystemFirmwareTable(kRsmb + 1, 0, nullptr, 0), 0u);
}

}  // namespace
}  // namespace keelstone::win32
