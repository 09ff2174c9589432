// test-label: win32
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "compat/win32/machine_prefix.h"
#include "tests/support/temp_dir.h"

namespace {

// The registry lives under a fresh temporary machine root, so each test starts with an empty
// HKEY_LOCAL_MACHINE.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override { keelstone::win32::SetMachineRootForTesting(dir_.Path().string()); }
  void TearDown() override {
    keelstone::win32::ClearInjectedFailures();
    keelstone::win32::SetMachineRootForTesting("");
  }
  keelstone::test::TempDir dir_;
};

TEST_F(Registry, ValuesRoundTripWithSizeQueriesAndMoreData) {
  HKEY key = nullptr;
  // Opening a key that does not exist fails; open never creates.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brantlow\\Ostrik", 0,
                          KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key),
            ERROR_FILE_NOT_FOUND);
  DWORD disposition = 0;
  // Every missing level of the path is created in one call, and the disposition reports a new key.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brantlow\\Ostrik", 0, nullptr, 0,
                            KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  const std::wstring token = L"tok-123";
  // The size is in bytes and counts the NUL: "tok-123" is 7 characters, so 16 bytes.
  ASSERT_EQ(RegSetValueExW(key, L"install_token", 0, REG_SZ, reinterpret_cast<const BYTE*>(token.c_str()),
                           static_cast<DWORD>((token.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);

  // Names compare case-insensitively; the value is read back with a size query first.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"software\\BRANTLOW\\ostrik", 0,
                          KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key),
            ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  // A null data pointer asks only for the type and the size, here 16 bytes.
  ASSERT_EQ(RegQueryValueExW(key, L"INSTALL_TOKEN", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, (token.size() + 1) * sizeof(wchar_t));
  std::wstring small(2, L'\0');
  DWORD small_size = 2 * sizeof(wchar_t);
  // The call fails with ERROR_MORE_DATA and sets small_size to the full 16 bytes, so the caller
  // can grow the buffer and try again.
  EXPECT_EQ(RegQueryValueExW(key, L"install_token", nullptr, &type,
                             reinterpret_cast<BYTE*>(small.data()), &small_size),
            ERROR_MORE_DATA);
  EXPECT_EQ(small_size, size);
  // Two spare characters: a buffer larger than the value is accepted.
  std::wstring read(token.size() + 2, L'\0');
  DWORD read_size = static_cast<DWORD>(read.size() * sizeof(wchar_t));
  ASSERT_EQ(RegQueryValueExW(key, L"install_token", nullptr, &type,
                             reinterpret_cast<BYTE*>(read.data()), &read_size),
            ERROR_SUCCESS);
  EXPECT_STREQ(read.c_str(), token.c_str());
  // A missing value fails with ERROR_FILE_NOT_FOUND even for a size-only query.
  EXPECT_EQ(RegQueryValueExW(key, L"missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // A handle opened for queries cannot delete.
  EXPECT_EQ(RegDeleteValueW(key, L"install_token"), ERROR_ACCESS_DENIED);
  RegCloseKey(key);

  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brantlow\\Ostrik", 0,
                          KEY_SET_VALUE | KEY_WOW64_64KEY, &key),
            ERROR_SUCCESS);
  // A handle opened with KEY_SET_VALUE may delete, but not read, as the query after the deletes
  // shows.
  EXPECT_EQ(RegDeleteValueW(key, L"install_token"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, L"install_token"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExW(key, L"install_token", nullptr, &type, nullptr, &size), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // Closing the same handle a second time reports ERROR_INVALID_HANDLE.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, MultiStringsKeysAndInjectedFailures) {
  HKEY key = nullptr;
  // No view flag is given here; the flagless open further down finds the same key.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The literal adds one more NUL, so sizeof counts every character plus that terminator. The
  // empty entries in the middle are part of the data.
  const wchar_t renames[] = L"\\??\\C:\\a\0\0\\??\\C:\\b\0C:\\c\0";  // entries, empty ones kept
  ASSERT_EQ(RegSetValueExW(key, L"PendingFileRenameOperations", 0, REG_MULTI_SZ,
                           reinterpret_cast<const BYTE*>(renames), sizeof(renames)),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                          KEY_READ, &key),
            ERROR_SUCCESS);
  wchar_t buffer[64];
  DWORD type = 0, size = sizeof(buffer);
  ASSERT_EQ(RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type,
                             reinterpret_cast<BYTE*>(buffer), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
  // The size read back equals the size written, with no terminator added, and the bytes match
  // exactly.
  ASSERT_EQ(size, sizeof(renames));
  EXPECT_EQ(std::memcmp(buffer, renames, size), 0);
  RegCloseKey(key);

  HKEY marker = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brantlow\\Ostrik\\DriverSwapPending", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &marker, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(marker);
  // RegDeleteKeyW refuses a key that still has subkeys.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brantlow"), ERROR_ACCESS_DENIED);  // has subkeys
  // The leaf was created without a view flag and is deleted through the 64-bit view. Because the
  // open that follows fails, the default view and the 64-bit view are the same tree.
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brantlow\\Ostrik\\DriverSwapPending",
                            KEY_WOW64_64KEY, 0),
            ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brantlow\\Ostrik\\DriverSwapPending", 0,
                          KEY_READ, &marker),
            ERROR_FILE_NOT_FOUND);
  // The 32-bit view is a separate tree.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brantlow", 0, KEY_READ | KEY_WOW64_32KEY, &marker),
            ERROR_FILE_NOT_FOUND);

  // Only the next open fails; the one after succeeds.
  keelstone::win32::InjectFailure("RegOpenKeyExW", ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &key), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
}

}  // namespace

namespace {

// Creates or opens a key under HKEY_LOCAL_MACHINE in the 64-bit view with full access; the caller
// closes it.
HKEY CreateKey(const wchar_t* path) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  return key;
}

// Asks for index 0, 1, 2 and so on until a call fails, which must be with ERROR_NO_MORE_ITEMS.
// length goes in as room for 256 characters and comes back as the name's length without the NUL.
// It is reset on each pass because the call overwrites it.
std::vector<std::wstring> SubkeyNames(HKEY key) {
  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD length = 256;
    const LSTATUS status = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) {
      EXPECT_EQ(status, ERROR_NO_MORE_ITEMS);
      return names;
    }
    names.emplace_back(name, length);
  }
}

TEST_F(Registry, EnumerationGivesKeysTheSpellingTheyWereCreatedWith) {
  RegCloseKey(CreateKey(L"SOFTWARE\\Profiles\\S-1-5-21-1-2-3-1001"));
  RegCloseKey(CreateKey(L"software\\profiles\\S-1-5-21-1-2-3-1001.bak"));
  RegCloseKey(CreateKey(L"SOFTWARE\\Profiles\\Mixed.Case@Name"));
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\PROFILES", 0, KEY_READ, &key), ERROR_SUCCESS);
  // The second key's parents were named in lower case, but the parents already existed, and the
  // new leaf keeps the spelling it was given. Names come back in the order shown.
  EXPECT_EQ(SubkeyNames(key),
            (std::vector<std::wstring>{L"Mixed.Case@Name", L"S-1-5-21-1-2-3-1001", L"S-1-5-21-1-2-3-1001.bak"}));
  WCHAR small[4];
  DWORD length = 4;
  // Four characters hold no full name here, so the call fails with ERROR_MORE_DATA.
  EXPECT_EQ(RegEnumKeyExW(key, 0, small, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  // The first creation names the key: creating it again in another case changes nothing.
  RegCloseKey(CreateKey(L"SOFTWARE\\PROFILES\\mixed.case@name"));
  EXPECT_EQ(SubkeyNames(key).front(), L"Mixed.Case@Name");
  // Deleting a key removes its spelling with it, and it can be created again.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Profiles\\mixed.case@NAME"), ERROR_SUCCESS);
  // Only the two keys in the S-1-5-21 spelling remain.
  EXPECT_EQ(SubkeyNames(key).size(), 2u);
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Profiles", 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
  // A handle opened with KEY_QUERY_VALUE may not list subkeys.
  EXPECT_EQ(RegEnumKeyExW(key, 0, small, &length, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
  RegCloseKey(key);
}

TEST_F(Registry, KeysWrittenBeforeSpellingsWereKeptAnswerTheirFolderName) {
  // A prefix made by an earlier stand-in holds only the lower-cased, escaped folders.
  std::filesystem::create_directories(dir_.Path() / "registry/HKEY_LOCAL_MACHINE/software/old/s-1-5-18%2ebak");
  HKEY key = nullptr;
  // The folder name's %2e comes back as a dot. The name stays in lower case because no other
  // spelling was ever recorded for it.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Old", 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(SubkeyNames(key), (std::vector<std::wstring>{L"s-1-5-18.bak"}));
  RegCloseKey(key);
}

TEST_F(Registry, InfoKeyCountsSubkeysAndItsTimeMovesWithThem) {
  HKEY key = CreateKey(L"SOFTWARE\\List");
  RegCloseKey(CreateKey(L"SOFTWARE\\List\\One"));
  const std::wstring value = L"abc";
  ASSERT_EQ(RegSetValueExW(key, L"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
  DWORD subkeys = 0, values = 0, max_value = 0;
  FILETIME before{};
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                             &max_value, nullptr, &before),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 1u);
  EXPECT_EQ(values, 1u);
  // The longest value data is counted in bytes: "abc" plus its NUL is 4 WCHARs, 8 bytes.
  EXPECT_EQ(max_value, 4 * sizeof(WCHAR));
  RegCloseKey(CreateKey(L"SOFTWARE\\List\\Two"));
  FILETIME after{};
  // Creating a subkey changes the parent's last-write time. Only the change is checked, not its
  // direction.
  ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, &after),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 2u);
  EXPECT_NE(std::make_pair(after.dwHighDateTime, after.dwLowDateTime),
            std::make_pair(before.dwHighDateTime, before.dwLowDateTime));
  RegCloseKey(key);
}

TEST_F(Registry, AValueCanGrowBetweenItsSizeQueryAndTheRead) {
  HKEY key = CreateKey(L"SOFTWARE\\Grow");
  const std::wstring value = L"abc";
  ASSERT_EQ(RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
  // Test hook: after the next size query of a value named PATH, matched regardless of case, the
  // value grows by one character, as if another writer had changed it in between.
  keelstone::win32::GrowRegistryValueAfterSizeQuery(L"PATH", 1);
  DWORD type = 0, size = 0;
  ASSERT_EQ(RegQueryValueExW(key, L"Path", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  std::vector<BYTE> data(size);
  DWORD read = size;
  // The buffer sized by the query is now short, so the read fails with ERROR_MORE_DATA and reports
  // the new size. For "abc" that is 8 plus 2, 10 bytes.
  EXPECT_EQ(RegQueryValueExW(key, L"Path", nullptr, &type, data.data(), &read), ERROR_MORE_DATA);
  EXPECT_EQ(read, size + sizeof(WCHAR));
  // Only once: the next size query sees the grown value and the read fits.
  ASSERT_EQ(RegQueryValueExW(key, L"Path", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  data.resize(size);
  read = size;
  EXPECT_EQ(RegQueryValueExW(key, L"Path", nullptr, &type, data.data(), &read), ERROR_SUCCESS);
  RegCloseKey(key);
}

}  // namespace
