// test-label: service
#include "service/aitools/win_accounts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace keelstone::aitools {
namespace {

// Builds a registry string value from text plus a terminating NUL, so the data holds size()+1 wide
// characters. For example, L"C:\\" gives 4 characters, which is 8 bytes where wchar_t is 2 bytes.
// The type defaults to kRegSz, and a caller can pass kRegExpandSz or any other type.
RegistryValue StringValue(const std::wstring& text, uint32_t type = kRegSz) {
  RegistryValue value;
  value.type = type;
  // The explicit NUL makes the bytes look like a stored registry string with its terminator. The
  // "embedded nul" case depends on this: its own NUL sits before this final one.
  const std::wstring with_nul = text + L'\0';
  value.data.resize(with_nul.size() * sizeof(wchar_t));
  std::memcpy(value.data.data(), with_nul.data(), value.data.size());
  return value;
}

// Only query_status is set, so the key opens but the value is absent. AccountFromProfileValues
// expects status 0 and no account for this value.
RegistryValue Missing() {
  RegistryValue value;
  value.query_status = kWinFileNotFound;
  return value;
}

// A machine whose profile list, environment and Administrators group the test scripts.
class ScriptedWinSystem : public WinSystem {
 public:
  // One subkey under the profile list, paired with the value that a ProfileImagePath query on that
  // subkey returns.
  struct Profile {
    std::wstring subkey;
    RegistryValue image_path;
  };
  std::vector<Profile> profiles;
  // Only SystemDrive is defined, so "%SystemDrive%" expands to "C:". Any other name, such as
  // "%systemroot%" or "%NoSuch%", is left in the text as written.
  std::map<std::wstring, std::wstring> environment{{L"SystemDrive", L"C:"}};
  // Each inner vector is one page of SIDs. AdminGroupMembers picks the page by using the resume
  // handle as its index.
  std::vector<std::vector<std::string>> admin_pages;
  // UINT32_MAX means no page fails, because no test builds that many pages.
  uint32_t admin_failure_at_page = UINT32_MAX;
  std::function<void(uint32_t)> on_enum;  // runs before subkey `index` is read
  // The index at which EnumProfileKey returns 5 instead of a name. UINT32_MAX leaves enumeration
  // unbroken.
  uint32_t enum_failure_at = UINT32_MAX;
  // Reported by ProfileListInfo. The "a subkey added mid-walk" case changes it from 100 to 200
  // during the walk and expects the result to be marked incomplete.
  uint64_t last_write = 100;

  // Matches the full path, kProfileListKey plus a backslash plus the subkey name. A subkey that is
  // not scripted reports open_status kWinFileNotFound instead of returning a value. The EXPECT
  // checks that the code under test only ever asks for ProfileImagePath.
  RegistryValue QueryValue(const std::wstring& subkey, const std::wstring& value_name) override {
    EXPECT_EQ(value_name, L"ProfileImagePath");
    for (const Profile& p : profiles) {
      if (std::wstring(kProfileListKey) + L"\\" + p.subkey == subkey) return p.image_path;
    }
    RegistryValue value;
    value.open_status = kWinFileNotFound;
    return value;
  }
  // Runs the on_enum hook before anything else, so a test can change state just before a given
  // index is read. It then returns 5 at enum_failure_at, kWinNoMoreItems past the end, and
  // otherwise 0 with the subkey name. With two profiles, indexes 0 and 1 return names and index 2
  // ends the walk.
  uint32_t EnumProfileKey(uint32_t index, std::wstring* name) override {
    if (on_enum) on_enum(index);
    if (index == enum_failure_at) return 5;
    if (index >= profiles.size()) return kWinNoMoreItems;
    *name = profiles[index].subkey;
    return 0;
  }
  // Returns 0, the current profile count and last_write, in that order. A test that changes
  // last_write mid-walk makes a second call return a different snapshot.
  ProfileListSnapshot ProfileListInfo() override {
    return {0, static_cast<uint32_t>(profiles.size()), last_write};
  }
  std::optional<std::wstring> ProgramDataPath() override { return L"C:\\ProgramData"; }
  // Scans left to right. A '%' with a later '%' whose enclosed name is in environment is replaced
  // by that variable's value. Any other character, including an unmatched '%', is copied as it
  // stands. For example, "%SystemDrive%\\Users" becomes "C:\\Users", and "%NoSuch%\\Users" comes
  // back unchanged. The lookup in the std::map is case-sensitive.
  std::optional<std::wstring> ExpandEnvironment(const std::wstring& text) override {
    std::wstring out;
    size_t i = 0;
    while (i < text.size()) {
      // end stays npos when the current character is not '%' or when no closing '%' follows it.
      const size_t end = text[i] == L'%' ? text.find(L'%', i + 1) : std::wstring::npos;
      if (end != std::wstring::npos) {
        const auto it = environment.find(text.substr(i + 1, end - i - 1));
        if (it != environment.end()) {
          out += it->second;
          i = end + 1;
          continue;
        }
      }
      // Only one character is consumed here, so after an unknown name its closing '%' can open the
      // next match attempt.
      out += text[i++];
    }
    return out;
  }
  // The resume handle is the page number. Each call returns that page, advances the handle by one,
  // and reports kWinMoreData while later pages remain and kWinSuccess on the last one. With three
  // pages, handles 0 and 1 give kWinMoreData and handle 2 gives kWinSuccess. A failing page
  // returns 5 and leaves the handle unchanged.
  uint32_t AdminGroupMembers(uintptr_t* resume_handle, std::vector<std::string>* sids) override {
    // Cleared first so that a failing page hands back no SIDs from an earlier call.
    sids->clear();
    const uintptr_t page = *resume_handle;
    if (page == admin_failure_at_page) return 5;
    if (page < admin_pages.size()) *sids = admin_pages[page];
    *resume_handle = page + 1;
    return page + 1 < admin_pages.size() ? kWinMoreData : kWinSuccess;
  }
};

const wchar_t kBobSid[] = L"S-1-5-21-1-2-3-1001";
const wchar_t kAliceSid[] = L"S-1-5-21-1-2-3-1002";

// Expects the S-1-5-21- and S-1-12-1- prefixes to count as user profiles. S-1-5-18, -19 and -20 do
// not count, and neither do a bare "S-1-5-21" without the trailing dash, a lowercase "s-" or an
// empty name. A ".bak" suffix is refused in any letter case, while ".bakx" is still accepted.
TEST(aitools_WinAccounts, ProfileSubkeyNames) {
  const std::pair<std::wstring, bool> cases[] = {
      {kBobSid, true},          {L"S-1-12-1-42-7", true},         {L"S-1-5-18", false},
      {L"S-1-5-19", false},     {L"S-1-5-20", false},              {L"S-1-5-21-", true},
      {L"S-1-5-21", false},     {L"s-1-5-21-1-2", false},          {L"S-1-5-21-1-2.bak", false},
      {L"S-1-5-21-1-2.BaK", false}, {L"S-1-5-21-1-2.bakx", true},  {L"", false},
  };
  for (const auto& [name, user] : cases) {
    // Narrowing character by character is enough for the failure message because every name in the
    // table is ASCII.
    EXPECT_EQ(IsUserProfileSid(name), user) << std::string(name.begin(), name.end());
  }
}

// Each case feeds one ProfileImagePath value for Bob's SID. Success gives status 0 and an account,
// a missing value gives status 0 and no account, and every other failure gives status 2. Both
// string types are expanded, a trailing separator is trimmed, and UNC paths are kept. Drive roots,
// relative paths and a final name of 65 characters are refused.
TEST(aitools_WinAccounts, AccountFromProfileValues) {
  ScriptedWinSystem system;
  struct Case {
    const char* label;
    RegistryValue value;
    uint32_t status;
    std::string home;  // empty: no account
  };
  RegistryValue wrong_type = StringValue(L"C:\\Users\\bob");
  // A type number outside the two string types the helper uses, so the data is not accepted as
  // text.
  wrong_type.type = 4;
  // The explicit length 14 keeps the inner NUL: "C:\\Users\\bob" is 12 characters, followed by NUL
  // and 'x'.
  RegistryValue embedded_nul = StringValue(std::wstring(L"C:\\Users\\bob\0x", 14));
  RegistryValue open_denied;
  open_denied.open_status = 5;
  RegistryValue query_failed;
  query_failed.query_status = kWinMoreData;
  // A lone high surrogate with no low surrogate after it, so the text cannot be converted to a
  // valid narrow string.
  const wchar_t lone[] = {L'C', L':', L'\\', static_cast<wchar_t>(0xD800), 0};
  const Case cases[] = {
      {"expand", StringValue(L"%SystemDrive%\\Users\\bob\\", kRegExpandSz), 0, "C:\\Users\\bob"},
      {"plain sz expanded too", StringValue(L"%SystemDrive%\\Users\\bob"), 0, "C:\\Users\\bob"},
      {"unknown variable kept", StringValue(L"%NoSuch%\\Users\\bob"), 2, ""},
      {"slash trimmed", StringValue(L"D:/Profiles/carol/"), 0, "D:/Profiles/carol"},
      {"drive root", StringValue(L"C:\\"), 2, ""},
      {"relative", StringValue(L"Users\\bob"), 2, ""},
      {"unc", StringValue(L"\\\\srv\\profiles\\dave"), 0, "\\\\srv\\profiles\\dave"},
      {"wrong type", wrong_type, 2, ""},
      {"embedded nul", embedded_nul, 2, ""},
      {"bad text", StringValue(lone), 2, ""},
      {"name too long", StringValue(L"C:\\Users\\" + std::wstring(65, L'n')), 2, ""},
      {"value missing", Missing(), 0, ""},
      {"open denied", open_denied, 2, ""},
      {"read failed", query_failed, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ProfileAccount profile = AccountFromProfile(kBobSid, c.value, system);
    EXPECT_EQ(profile.status, c.status);
    // ASSERT rather than EXPECT, because the following lines dereference the account.
    ASSERT_EQ(profile.account.has_value(), !c.home.empty());
    if (!profile.account) continue;
    EXPECT_EQ(profile.account->home, c.home);
    // The SID comes back in narrow form even though it was passed as a wide string.
    EXPECT_EQ(profile.sid, "S-1-5-21-1-2-3-1001");
  }
  // The account name is the last component of the home. The id is 0 when AccountFromProfile is
  // called alone, while EnumerateWinAccounts numbers accounts from 1.
  const ProfileAccount bob = AccountFromProfile(kBobSid, StringValue(L"C:\\Users\\bob"), system);
  ASSERT_TRUE(bob.account);
  EXPECT_EQ(bob.account->name, "bob");
  EXPECT_EQ(bob.account->id, 0u);
}

TEST(aitools_WinAccounts, EnumeratesTheProfileList) {
  ScriptedWinSystem system;
  // Of the six subkeys, the test expects three to be kept. The service SID S-1-5-18 and the ".BAK"
  // copy are skipped by name, and the subkey whose value is missing is dropped.
  system.profiles = {
      {L"S-1-5-18", StringValue(L"%systemroot%\\system32\\config\\systemprofile", kRegExpandSz)},
      {kBobSid, StringValue(L"%SystemDrive%\\Users\\bob\\", kRegExpandSz)},
      {L"S-1-5-21-1-2-3-1001.BAK", StringValue(L"C:\\Users\\bob.old")},
      {L"S-1-12-1-9-9-9-9", StringValue(L"C:\\Users\\azure")},
      {L"S-1-5-21-1-2-3-1003", Missing()},
      {kAliceSid, StringValue(L"D:\\Users\\alice")},
  };
  // Only Alice's SID is given as an Administrators member, so only her owner record should be
  // marked as an administrator.
  const AccountEnumeration result =
      EnumerateWinAccounts(system, std::vector<std::string>{"S-1-5-21-1-2-3-1002"}, nullptr);
  // A skipped subkey or a missing value does not make the enumeration incomplete.
  EXPECT_FALSE(result.incomplete);
  ASSERT_EQ(result.accounts.size(), 3u);
  ASSERT_EQ(result.owner_records.size(), 3u);
  const std::pair<std::string, std::string> expected[] = {
      {"bob", "C:\\Users\\bob"}, {"azure", "C:\\Users\\azure"}, {"alice", "D:\\Users\\alice"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(result.accounts[i].name, expected[i].first);
    EXPECT_EQ(result.accounts[i].home, expected[i].second);
    // Ids are 1, 2 and 3 in the order the kept subkeys were enumerated, not in subkey order before
    // skipping.
    EXPECT_EQ(result.accounts[i].id, i + 1);
    EXPECT_EQ(result.owner_records[i].home, expected[i].second);
  }
  EXPECT_EQ(result.owner_records[0].sid, "S-1-5-21-1-2-3-1001");
  EXPECT_FALSE(result.owner_records[0].is_admin);
  EXPECT_EQ(result.owner_records[1].sid, "S-1-12-1-9-9-9-9");
  EXPECT_TRUE(result.owner_records[2].is_admin);
}

TEST(aitools_WinAccounts, IncompleteEnumerations) {
  // Each block takes a fresh copy of the Bob and Alice machine, so the hooks and failures it sets
  // do not leak into the next block.
  const auto base = [] {
    ScriptedWinSystem system;
    system.profiles = {{kBobSid, StringValue(L"C:\\Users\\Bob")},
                       {kAliceSid, StringValue(L"C:\\Users\\alice")}};
    return system;
  };
  {
    SCOPED_TRACE("names equal but for case");
    ScriptedWinSystem system = base();
    // Its final name "bob" equals Bob's "Bob" apart from case. The first account is kept, this one
    // is dropped, and the result is marked incomplete.
    system.profiles.push_back({L"S-1-5-21-1-2-3-1003", StringValue(L"D:\\users\\bob")});
    const AccountEnumeration result = EnumerateWinAccounts(system, std::nullopt, nullptr);
    EXPECT_TRUE(result.incomplete);
    ASSERT_EQ(result.accounts.size(), 2u);
    EXPECT_EQ(result.accounts[0].home, "C:\\Users\\Bob");
    EXPECT_EQ(result.accounts[1].id, 2u);
  }
  {
    SCOPED_TRACE("drive root profile");
    ScriptedWinSystem system = base();
    // A drive-root profile makes the whole enumeration incomplete, even though the two good
    // accounts are still returned.
    system.profiles.push_back({L"S-1-5-21-1-2-3-1003", StringValue(L"C:\\")});
    const AccountEnumeration result = EnumerateWinAccounts(system, std::nullopt, nullptr);
    EXPECT_TRUE(result.incomplete);
    EXPECT_EQ(result.accounts.size(), 2u);
  }
  {
    SCOPED_TRACE("a subkey added mid-walk");
    ScriptedWinSystem system = base();
    // The write time changes just before index 1 is read, so the snapshots taken during the walk
    // differ. Both accounts are still expected.
    system.on_enum = [&system](uint32_t index) {
      if (index == 1) system.last_write = 200;
    };
    const AccountEnumeration result = EnumerateWinAccounts(system, std::nullopt, nullptr);
    EXPECT_TRUE(result.incomplete);
    EXPECT_EQ(result.accounts.size(), 2u);
  }
  {
    SCOPED_TRACE("enumeration error");
    ScriptedWinSystem system = base();
    // Index 0 (Bob) is read before the failure, so exactly one account survives.
    system.enum_failure_at = 1;
    const AccountEnumeration result = EnumerateWinAccounts(system, std::nullopt, nullptr);
    EXPECT_TRUE(result.incomplete);
    EXPECT_EQ(result.accounts.size(), 1u);
  }
  {
    SCOPED_TRACE("budget exhausted during the walk");
    ScriptedWinSystem system = base();
    int checks = 0;
    // The callback answers false on its first two calls and true from the third on. The test
    // expects the walk to stop after Bob.
    const AccountEnumeration result =
        EnumerateWinAccounts(system, std::nullopt, [&checks] { return ++checks > 2; });
    EXPECT_TRUE(result.incomplete);
    EXPECT_EQ(result.accounts.size(), 1u);
  }
  {
    SCOPED_TRACE("budget exhausted before");
    ScriptedWinSystem system = base();
    // A budget that is exhausted from the first check yields no accounts at all.
    const AccountEnumeration result = EnumerateWinAccounts(system, std::nullopt, [] { return true; });
    EXPECT_TRUE(result.incomplete);
    EXPECT_TRUE(result.accounts.empty());
  }
}

TEST(aitools_WinAccounts, AdministratorsArePagedAndDirectOnly) {
  ScriptedWinSystem system;
  // Three pages, the last of them empty. CollectAdminSids is expected to concatenate the pages in
  // order.
  system.admin_pages = {{"S-1-5-21-1-2-3-500"}, {"S-1-5-21-1-2-3-1002", "S-1-5-21-1-2-3-513"}, {}};
  const auto sids = CollectAdminSids(system, nullptr);
  ASSERT_TRUE(sids);
  EXPECT_EQ(*sids, (std::vector<std::string>{"S-1-5-21-1-2-3-500", "S-1-5-21-1-2-3-1002",
                                             "S-1-5-21-1-2-3-513"}));
  // Bob is an administrator only through a nested group (…-513): not a direct member.
  system.profiles = {{kBobSid, StringValue(L"C:\\Users\\bob")}, {kAliceSid, StringValue(L"C:\\Users\\alice")}};
  const AccountEnumeration result = EnumerateWinAccounts(system, sids, nullptr);
  ASSERT_EQ(result.owner_records.size(), 2u);
  EXPECT_FALSE(result.owner_records[0].is_admin);
  EXPECT_TRUE(result.owner_records[1].is_admin);

  // A failure on the second page makes the whole result nullopt rather than returning the first
  // page alone.
  system.admin_failure_at_page = 1;
  EXPECT_FALSE(CollectAdminSids(system, nullptr).has_value());
  system.admin_failure_at_page = UINT32_MAX;
  int pages = 0;
  // The budget runs out after the first page, which also yields nullopt.
  EXPECT_FALSE(CollectAdminSids(system, [&pages] { return ++pages > 1; }).has_value());
}

}  // namespace
}  // namespace keelstone::aitools
