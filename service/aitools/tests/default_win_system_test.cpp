// test-label: service
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "compat/win32/machine_facts.h"
#include "service/aitools/tests/fixture_prefix.h"
#include "service/aitools/win_accounts.h"
#include "service/aitools/win_system.h"

namespace keelstone::aitools {
namespace {

constexpr wchar_t kValuesKey[] = L"SOFTWARE\\Ostrik\\ScanValues";

std::wstring Text(const RegistryValue& value) {
  std::wstring text(value.data.size() / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), value.data.data(), text.size() * sizeof(wchar_t));
  return text;
}

class aitools_DefaultWinSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!testing::UseFixturePrefix(&why)) GTEST_SKIP() << why;
  }
  void TearDown() override {
    win32::ClearInjectedFailures();
    win32::SetLocalGroupPageSize(0);
    win32::GrowRegistryValueAfterSizeQuery(L"Text", 0);
  }
  WinSystem& system_ = DefaultWinSystem();
};

TEST_F(aitools_DefaultWinSystem, OneInstancePerProcess) { EXPECT_EQ(&DefaultWinSystem(), &system_); }

TEST_F(aitools_DefaultWinSystem, ValuesComeBackWithTheirTypesAndRaw) {
  RegistryValue value = system_.QueryValue(kValuesKey, L"Text");
  EXPECT_EQ(value.open_status, 0u);
  EXPECT_EQ(value.query_status, 0u);
  EXPECT_EQ(value.type, kRegSz);
  EXPECT_EQ(Text(value), std::wstring(L"plain") + L'\0');

  value = system_.QueryValue(kValuesKey, L"Expandable");
  EXPECT_EQ(value.type, kRegExpandSz);
  EXPECT_EQ(Text(value), std::wstring(L"%SystemDrive%\\Tools") + L'\0');  // expansion is the caller's

  value = system_.QueryValue(kValuesKey, L"Number");
  ASSERT_EQ(value.data.size(), 4u);
  EXPECT_EQ(value.type, static_cast<uint32_t>(REG_DWORD));
  EXPECT_EQ(value.data[0], 7);

  value = system_.QueryValue(kValuesKey, L"Missing");
  EXPECT_EQ(value.open_status, 0u);
  EXPECT_EQ(value.query_status, kWinFileNotFound);
  EXPECT_TRUE(value.data.empty());

  value = system_.QueryValue(L"SOFTWARE\\Ostrik\\Absent", L"Text");
  EXPECT_EQ(value.open_status, kWinFileNotFound);
  // A key that exists only in the 32-bit view is not found in the 64-bit one.
  value = system_.QueryValue(L"SOFTWARE\\OnlyThirtyTwoBit", L"Text");
  EXPECT_EQ(value.open_status, kWinFileNotFound);
}

TEST_F(aitools_DefaultWinSystem, AValueThatKeepsGrowingIsReadAgainFourTimesAtMost) {
  win32::GrowRegistryValueAfterSizeQuery(L"Text", 3);
  RegistryValue value = system_.QueryValue(kValuesKey, L"Text");
  EXPECT_EQ(value.query_status, 0u);
  EXPECT_EQ(value.data.size(), (6 + 3) * sizeof(wchar_t));  // grown by one unit three times

  win32::GrowRegistryValueAfterSizeQuery(L"Text", 4);
  value = system_.QueryValue(kValuesKey, L"Text");
  EXPECT_EQ(value.query_status, kWinMoreData);
  EXPECT_TRUE(value.data.empty());
}

TEST_F(aitools_DefaultWinSystem, ProfileListEnumerationKeepsTheSpellingAndNotesChanges) {
  std::vector<std::wstring> names;
  std::wstring name;
  uint32_t status = 0;
  for (uint32_t i = 0; (status = system_.EnumProfileKey(i, &name)) == 0; ++i) names.push_back(name);
  EXPECT_EQ(status, kWinNoMoreItems);
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(names[0], L"S-1-12-1-2000000001-2000000002-2000000003-2000000004");
  EXPECT_EQ(names[5], L"S-1-5-21-1004336348-1177238915-682003330-1002");

  const ProfileListSnapshot before = system_.ProfileListInfo();
  EXPECT_EQ(before.status, 0u);
  EXPECT_EQ(before.subkey_count, 6u);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kProfileListKey) + L"\\S-1-5-21-9-9-9-1100").c_str(),
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  const ProfileListSnapshot after = system_.ProfileListInfo();
  EXPECT_EQ(after.subkey_count, 7u);
  EXPECT_NE(after.last_write_time, before.last_write_time);
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, (std::wstring(kProfileListKey) + L"\\S-1-5-21-9-9-9-1100").c_str()),
            ERROR_SUCCESS);
}

TEST_F(aitools_DefaultWinSystem, EnvironmentAndProgramData) {
  EXPECT_EQ(system_.ExpandEnvironment(L"%SystemDrive%\\Users\\%UNKNOWN%\\x"), L"C:\\Users\\%UNKNOWN%\\x");
  EXPECT_EQ(system_.ExpandEnvironment(L""), L"");
  win32::InjectFailure("ExpandEnvironmentStringsW", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(system_.ExpandEnvironment(L"%SystemDrive%"), std::nullopt);
  EXPECT_EQ(system_.ProgramDataPath(), L"C:\\ProgramData");
  win32::InjectFailure("SHGetKnownFolderPath", ERROR_ACCESS_DENIED);
  EXPECT_EQ(system_.ProgramDataPath(), std::nullopt);
}

TEST_F(aitools_DefaultWinSystem, AdministratorsArePagedUnderTheLocalizedGroupName) {
  win32::SetLocalGroupPageSize(2);
  std::vector<std::string> all;
  std::vector<uint32_t> statuses;
  uintptr_t resume = 0;
  std::vector<std::string> page;
  do {
    statuses.push_back(system_.AdminGroupMembers(&resume, &page));
    all.insert(all.end(), page.begin(), page.end());
  } while (statuses.back() == kWinMoreData && statuses.size() < 10);
  EXPECT_EQ(statuses, (std::vector<uint32_t>{kWinMoreData, kWinMoreData, 0}));
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[2], "S-1-12-1-2000000001-2000000002-2000000003-2000000004");

  // Failures of the name lookup and of the member call come back as their statuses.
  resume = 0;
  win32::InjectFailure("LookupAccountSidW", ERROR_NONE_MAPPED, 1);
  EXPECT_EQ(system_.AdminGroupMembers(&resume, &page), static_cast<uint32_t>(ERROR_NONE_MAPPED));
  win32::InjectFailure("CreateWellKnownSid", 0, 1);
  EXPECT_EQ(system_.AdminGroupMembers(&resume, &page), kWinInvalidData);
  win32::InjectFailure("NetLocalGroupGetMembers", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(system_.AdminGroupMembers(&resume, &page), static_cast<uint32_t>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(page.empty());
}

TEST_F(aitools_DefaultWinSystem, AccountsOfTheManifestMachine) {
  const auto admins = CollectAdminSids(system_, nullptr);
  ASSERT_TRUE(admins.has_value());
  const AccountEnumeration result = EnumerateWinAccounts(system_, admins, nullptr);
  EXPECT_FALSE(result.incomplete);
  ASSERT_EQ(result.accounts.size(), 3u);  // .bak and the service accounts are skipped
  ASSERT_EQ(result.owner_records.size(), 3u);
  EXPECT_EQ(result.owner_records[0].sid, "S-1-12-1-2000000001-2000000002-2000000003-2000000004");
  EXPECT_EQ(result.owner_records[0].home, "C:\\Users\\AzureAD");
  EXPECT_TRUE(result.owner_records[0].is_admin);
  EXPECT_EQ(result.owner_records[1].home, "C:\\Users\\alice");  // %SystemDrive% expanded
  EXPECT_FALSE(result.owner_records[1].is_admin);
  EXPECT_EQ(result.accounts[1].name, "alice");
  EXPECT_TRUE(result.owner_records[2].is_admin);  // bob is a direct member
}

}  // namespace
}  // namespace keelstone::aitools
