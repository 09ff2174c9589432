// test-label: win32
#include <gtest/gtest.h>
#include <windows.h>

#include <lm.h>
#include <sddl.h>

#include <fstream>
#include <string>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "compat/win32/identity.h"
#include "compat/win32/machine_facts.h"
#include "compat/win32/machine_prefix.h"
#include "tests/support/temp_dir.h"

namespace {

// SetUp points the machine root at a temp folder and creates its facts folder so Write can create
// files there. TearDown restores the default page size and clears injected failures before
// dropping the root.
class MachineAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    keelstone::win32::SetMachineRootForTesting(dir_.Path().string());
    keelstone::win32::MakeDirectories(keelstone::win32::MachineFactsFolder());
  }
  void TearDown() override {
    keelstone::win32::SetLocalGroupPageSize(0);
    keelstone::win32::ClearInjectedFailures();
    keelstone::win32::SetMachineRootForTesting("");
  }
  // Replaces the named facts file under the current root with content.
  void Write(const char* file, const std::string& content) {
    std::ofstream(keelstone::win32::MachineFactsFile(file)) << content;
  }
  keelstone::test::TempDir dir_;
};

// Returns the S-1-... form of sid, or "?" if conversion fails. The text the conversion allocates
// is freed after it is copied.
std::string SidText(PSID sid) {
  LPSTR text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "?";
  std::string out = text;
  LocalFree(text);
  return out;
}

TEST_F(MachineAccounts, WellKnownSids) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(sid);
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size));
  EXPECT_EQ(SidText(sid), "S-1-5-32-544");
  // A SID is 8 bytes plus 4 per subauthority. Two subauthorities (32 and 544) give 16, and
  // LocalSystem's single one gives the 12 checked below.
  EXPECT_EQ(size, 16u);
  // 8 bytes is too small for LocalSystem's SID, so the call fails and sets size to what is needed.
  size = 8;
  EXPECT_FALSE(CreateWellKnownSid(WinLocalSystemSid, nullptr, sid, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(size, 12u);
}

TEST_F(MachineAccounts, LookupAccountSidNamesTheLocalizedGroupAndTheAccounts) {
  // The first line of admin-group names the administrators group as this machine calls it. Each
  // accounts line holds a uid, a SID and a name separated by tabs.
  Write("admin-group", "Administratoren\n");
  Write("accounts", "41001\tS-1-5-21-7-8-9-1001\talice\n");
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(admins);
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));
  DWORD name_length = 0, domain_length = 0;
  SID_NAME_USE use;
  // With no buffers, the call fails and reports each length in characters, including the NUL.
  EXPECT_FALSE(LookupAccountSidW(nullptr, admins, nullptr, &name_length, nullptr, &domain_length, &use));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(name_length, 16u);  // "Administratoren" and its NUL
  EXPECT_EQ(domain_length, 8u);
  std::wstring name(name_length, L'\0'), domain(domain_length, L'\0');
  // On success the lengths come back without the NUL, hence the substr by the returned lengths.
  ASSERT_TRUE(LookupAccountSidW(nullptr, admins, name.data(), &name_length, domain.data(), &domain_length, &use));
  EXPECT_EQ(name.substr(0, name_length), L"Administratoren");
  EXPECT_EQ(domain.substr(0, domain_length), L"BUILTIN");
  EXPECT_EQ(use, SidTypeAlias);

  keelstone::win32::SidBytes alice;
  ASSERT_TRUE(keelstone::win32::SidFromString("S-1-5-21-7-8-9-1001", &alice));
  name.assign(64, L'\0');
  domain.assign(64, L'\0');
  name_length = domain_length = 64;
  ASSERT_TRUE(LookupAccountSidW(nullptr, alice.data(), name.data(), &name_length, domain.data(), &domain_length, &use));
  EXPECT_EQ(name.substr(0, name_length), L"alice");
  EXPECT_EQ(use, SidTypeUser);
  // The same accounts line maps uid 41001 back to its SID string.
  EXPECT_EQ(keelstone::win32::SidStringForUid(41001), "S-1-5-21-7-8-9-1001");

  keelstone::win32::SidBytes unknown;
  ASSERT_TRUE(keelstone::win32::SidFromString("S-1-5-21-7-8-9-4242", &unknown));
  // A SID with no accounts line maps to no name, giving ERROR_NONE_MAPPED.
  EXPECT_FALSE(LookupAccountSidW(nullptr, unknown.data(), nullptr, &name_length, nullptr, &domain_length, &use));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NONE_MAPPED));
}

struct Page {
  NET_API_STATUS status;
  std::vector<std::string> sids;
};

// Makes one NetLocalGroupGetMembers call at level 0, turns each returned entry into its SID text
// or "invalid", then frees the buffer. resume is passed through, so successive calls walk the
// pages.
Page GetMembers(const wchar_t* group, DWORD_PTR* resume) {
  LPBYTE buffer = nullptr;
  DWORD read = 0, total = 0;
  Page page;
  page.status = NetLocalGroupGetMembers(nullptr, group, 0, &buffer, MAX_PREFERRED_LENGTH, &read, &total, resume);
  const auto* members = reinterpret_cast<LOCALGROUP_MEMBERS_INFO_0*>(buffer);
  for (DWORD i = 0; i < read; ++i) {
    page.sids.push_back(IsValidSid(members[i].lgrmi0_sid) ? SidText(members[i].lgrmi0_sid) : "invalid");
  }
  NetApiBufferFree(buffer);
  return page;
}

TEST_F(MachineAccounts, GroupMembersArePagedWithAResumeHandle) {
  // After the group name, each line is a member. "not a sid" still comes back as an entry, but one
  // that fails IsValidSid.
  Write("admin-group", "Administratoren\nS-1-5-21-7-8-9-500\nS-1-5-21-7-8-9-1001\nnot a sid\n");
  DWORD_PTR resume = 0;
  // The lower-case name still finds the group. With the default page size all three members fit,
  // so resume stays 0.
  Page all = GetMembers(L"administratoren", &resume);
  EXPECT_EQ(all.status, static_cast<NET_API_STATUS>(NERR_Success));
  EXPECT_EQ(all.sids, (std::vector<std::string>{"S-1-5-21-7-8-9-500", "S-1-5-21-7-8-9-1001", "invalid"}));
  EXPECT_EQ(resume, 0u);

  // With two per page, the three members split 2 + 1. The first call returns ERROR_MORE_DATA and a
  // nonzero resume handle, and the second returns the remaining member with NERR_Success.
  keelstone::win32::SetLocalGroupPageSize(2);
  Page first = GetMembers(L"Administratoren", &resume);
  EXPECT_EQ(first.status, static_cast<NET_API_STATUS>(ERROR_MORE_DATA));
  EXPECT_EQ(first.sids.size(), 2u);
  EXPECT_NE(resume, 0u);
  Page second = GetMembers(L"Administratoren", &resume);
  EXPECT_EQ(second.status, static_cast<NET_API_STATUS>(NERR_Success));
  EXPECT_EQ(second.sids, (std::vector<std::string>{"invalid"}));

  resume = 0;
  // Only the name from admin-group matches, so the English name is not found.
  EXPECT_EQ(GetMembers(L"Administrators", &resume).status, static_cast<NET_API_STATUS>(NERR_GroupNotFound));
}

TEST_F(MachineAccounts, EnvironmentExpansion) {
  // Variables come from the environment file. Names not in it, such as systemroot, fall back to
  // defaults.
  Write("environment", "SystemDrive=D:\nTOOLS=%SystemDrive%\\Tools\n");
  struct Case {
    const wchar_t* text;
    const wchar_t* expanded;
  };
  const Case cases[] = {
      {L"%SystemDrive%\\Users\\bob", L"D:\\Users\\bob"},
      {L"%systemroot%\\x", L"C:\\Windows\\x"},        // a default
      {L"%Nope%\\x", L"%Nope%\\x"},                   // unknown names stay
      {L"100%", L"100%"},
      {L"%Nope%SystemDrive%", L"%NopeD:"},           // the unknown name's closing % may open the next
      {L"%TOOLS%", L"%SystemDrive%\\Tools"},         // values are not expanded again
      {L"", L""},
  };
  for (const Case& c : cases) {
    // A null buffer returns the size needed in WCHARs, including the NUL. For the empty text that
    // size is 1.
    const DWORD needed = ExpandEnvironmentStringsW(c.text, nullptr, 0);
    std::wstring out(needed, L'\0');
    ASSERT_EQ(ExpandEnvironmentStringsW(c.text, out.data(), needed), needed) << c.text;
    // Drop the NUL so the text compares with the expected string.
    out.resize(needed - 1);
    EXPECT_EQ(out, c.expanded) << c.text;
  }
}

}  // namespace
