// test-label: win32
// What the elevated control tool asks of the machine: the DACLs of files and folders made from
// owner, mode and POSIX ACL in their documented layout, an elevated run of a user, the tool's own
// path and the system folder, deletion at the next restart, and Windows programs that Linux
// programs registered in the prefix stand in for, with their full exit codes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <windows.h>
#include <aclapi.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "compat/win32/identity.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/text.h"
#include "tests/support/temp_dir.h"

namespace {

// Holds one DACL entry as the tests compare it: the ACE type byte, the access mask and the SID as
// a string.
struct Entry {
  BYTE type;
  DWORD mask;
  std::string sid;
};

// Copies a DACL into Entry values. Every ACE is read through the ACCESS_ALLOWED_ACE layout, but
// its type comes from the ACE's own header, so an entry of another type still shows up in the
// comparison.
std::vector<Entry> EntriesOf(PACL dacl) {
  std::vector<Entry> out;
  ACL_SIZE_INFORMATION size{};
  EXPECT_TRUE(GetAclInformation(dacl, &size, sizeof(size), AclSizeInformation));
  // The ACL must be exactly as large as the bytes its entries use, with no unused space at the
  // end.
  EXPECT_EQ(size.AclBytesInUse, dacl->AclSize);
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void* ace = nullptr;
    EXPECT_TRUE(GetAce(dacl, i, &ace));
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    out.push_back({allowed->Header.AceType, allowed->Mask,
                   keelstone::win32::SidToString(const_cast<DWORD*>(&allowed->SidStart))});
  }
  void* beyond = nullptr;
  // Asking for the entry one past the count must fail, so the reported count matches the entries
  // actually present.
  EXPECT_FALSE(GetAce(dacl, size.AceCount, &beyond));
  return out;
}

// Equality and printing let EXPECT_EQ compare whole vectors of entries and show the mask in hex
// when they differ.
bool operator==(const Entry& a, const Entry& b) { return a.type == b.type && a.mask == b.mask && a.sid == b.sid; }
std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << "{" << int(e.type) << ", 0x" << std::hex << e.mask << std::dec << ", " << e.sid << "}";
}

// Expected masks for permission bits: r gives kRead, rw gives kReadWrite and r-x gives
// kReadExecute. In the folder case, rwx gives FILE_ALL_ACCESS and --x gives FILE_GENERIC_EXECUTE.
constexpr DWORD kRead = FILE_GENERIC_READ;
constexpr DWORD kReadWrite = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
constexpr DWORD kReadExecute = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;

class FileSecurity : public ::testing::Test {
 protected:
  // Points the machine prefix at the temporary folder, so C:\Data resolves to its c/Data
  // subfolder, which is made here for every test.
  void SetUp() override {
    chmod(dir_.Path().c_str(), 0755);
    keelstone::win32::SetMachineRootForTesting(dir_.Path().string());
    ASSERT_TRUE(keelstone::win32::MakeDirectories(Native("Data")));
  }
  // Clearing injected failures keeps one that a test left unused from failing a call in the next
  // test.
  void TearDown() override {
    keelstone::win32::ClearInjectedFailures();
    keelstone::win32::SetMachineRootForTesting("");
  }
  std::string Native(const std::string& name) const { return (dir_.Path() / "c" / name).string(); }
  // The returned DACL points into the security descriptor, so its entries are copied before
  // LocalFree releases it. A null DACL gives an empty list.
  static std::vector<Entry> NamedDacl(const wchar_t* path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_EQ(
        GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
        static_cast<DWORD>(ERROR_SUCCESS));
    std::vector<Entry> entries = dacl != nullptr ? EntriesOf(dacl) : std::vector<Entry>{};
    LocalFree(sd);
    return entries;
  }
  keelstone::test::TempDir dir_;
};

TEST_F(FileSecurity, DaclsComeFromOwnerModeAndPosixAcl) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files owners needs root";
  const std::string file = Native("Data/notes.txt");
  keelstone::test::WriteFile(file, "x");
  // Owner uid 41001 maps to S-1-22-1-41001 and group 0 maps to Administrators, S-1-5-32-544. With
  // mode 0640 the owner's rw gives kReadWrite and the group's r gives kRead. Others hold no bits
  // and get no entry at all.
  ASSERT_EQ(chown(file.c_str(), 41001, 0), 0);
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  const std::vector<Entry> file_entries = {{ACCESS_ALLOWED_ACE_TYPE, kReadWrite, "S-1-22-1-41001"},
                                           {ACCESS_ALLOWED_ACE_TYPE, kRead, "S-1-5-32-544"}};
  EXPECT_EQ(NamedDacl(L"C:\\Data\\notes.txt"), file_entries);

  // By handle the same, with the owner in the same block.
  HANDLE h = CreateFileW(L"C:\\Data\\notes.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The owner SID and the DACL come back inside the one descriptor sd, which is freed only after
  // both were read.
  ASSERT_EQ(GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                            &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(keelstone::win32::SidToString(owner), "S-1-22-1-41001");
  EXPECT_EQ(EntriesOf(dacl), file_entries);
  LocalFree(sd);

  // A folder: rwx is every right; others are Everyone; the root owner is LocalSystem.
  ASSERT_EQ(chmod(Native("Data").c_str(), 0751), 0);
  // Data was made in SetUp by this process running as root, so its owner entry is LocalSystem.
  // Mode 0751 gives the owner's rwx as FILE_ALL_ACCESS, the group's r-x as kReadExecute and the
  // others' --x to Everyone, S-1-1-0.
  EXPECT_EQ(NamedDacl(L"C:\\Data"), (std::vector<Entry>{{ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, "S-1-5-18"},
                                                        {ACCESS_ALLOWED_ACE_TYPE, kReadExecute, "S-1-5-32-544"},
                                                        {ACCESS_ALLOWED_ACE_TYPE, FILE_GENERIC_EXECUTE, "S-1-1-0"}}));

  // Named users and groups of a POSIX ACL, limited by its mask; the owning group from its entry.
  std::string acl(4, '\0');
  // The attribute value is a 4-byte version followed by 8-byte entries. Each entry is a 16-bit
  // tag, 16-bit permission bits and a 32-bit id, copied in host byte order. Entries that name no
  // particular id carry 0xFFFFFFFF.
  const uint32_t version = 2;
  std::memcpy(acl.data(), &version, 4);
  auto add = [&acl](uint16_t tag, uint16_t perm, uint32_t id) {
    char entry[8];
    std::memcpy(entry, &tag, 2);
    std::memcpy(entry + 2, &perm, 2);
    std::memcpy(entry + 4, &id, 4);
    acl.append(entry, 8);
  };
  add(0x01, 6, 0xFFFFFFFF);
  add(0x02, 7, 0);  // user root, limited to rw- by the mask
  add(0x04, 0, 0xFFFFFFFF);
  add(0x08, 4, 41002);  // group 41002 r--
  add(0x10, 6, 0xFFFFFFFF);
  add(0x20, 0, 0xFFFFFFFF);
  ASSERT_EQ(setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0) << std::strerror(errno);
  // Entries with permission 0 give no ACE, so the owning group and others vanish. The mask's 6
  // cuts the named root's 7 down to 6, rw-, which appears as kReadWrite for S-1-5-18. Group
  // 41002's 4 appears as kRead.
  EXPECT_EQ(NamedDacl(L"C:\\Data\\notes.txt"),
            (std::vector<Entry>{{ACCESS_ALLOWED_ACE_TYPE, kReadWrite, "S-1-22-1-41001"},
                                {ACCESS_ALLOWED_ACE_TYPE, kReadWrite, "S-1-5-18"},
                                {ACCESS_ALLOWED_ACE_TYPE, kRead, "S-1-22-2-41002"}}));
  CloseHandle(h);
}

// These calls report errors through the return value, not the last error.
TEST_F(FileSecurity, FailuresAndNullDaclsCanBeInjected) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_EQ(GetNamedSecurityInfoW(L"C:\\Data\\missing", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  keelstone::win32::InjectFailure("GetNamedSecurityInfoW", ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetNamedSecurityInfoW(L"C:\\Data", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &sd),
            static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The NullDacl variant makes the next call succeed with no DACL. dacl is first set to a non-null
  // pointer, so the check proves the call wrote null into it.
  keelstone::win32::InjectFailure("GetNamedSecurityInfoW NullDacl", 0);
  dacl = reinterpret_cast<PACL>(&sd);
  ASSERT_EQ(GetNamedSecurityInfoW(L"C:\\Data", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(dacl, nullptr);
  LocalFree(sd);
  // A request for the SACL is refused with ERROR_NOT_SUPPORTED.
  EXPECT_EQ(GetNamedSecurityInfoW(L"C:\\Data", SE_FILE_OBJECT, SACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                  nullptr, &sd),
            static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

// Runs `body` in a child process whose real uid is `real` and effective uid `effective`; its
// exit status.
template <class F>
int AsUser(uid_t real, uid_t effective, F body) {
  // The child leaves through _exit, which skips atexit handlers and the flushing of stdio buffers
  // copied from the parent. A gtest failure inside the child would not reach the parent, so
  // results travel only as the exit code. Code 100 means setresuid failed, and 101 means the child
  // did not exit normally.
  const pid_t pid = fork();
  if (pid == 0) {
    if (setresuid(real, effective, 0) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// Returns a bit set: 1 when the token user is S-1-22-1-41001, 2 when it is LocalSystem, 4 at high
// integrity and 8 when elevated. The failure codes 90 to 92 are larger than 15, the largest bit
// set, so they cannot be mistaken for one.
int TokenFacts() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return 90;
  BYTE buffer[256];
  DWORD size = 0;
  int code = 0;
  // One 256-byte buffer first holds the TOKEN_USER and is then reused for the
  // TOKEN_MANDATORY_LABEL, whose SID lies in the same buffer.
  if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) return 91;
  const std::string sid = keelstone::win32::SidToString(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
  if (sid == "S-1-22-1-41001") code |= 1;
  if (sid == "S-1-5-18") code |= 2;
  if (!GetTokenInformation(token, TokenIntegrityLevel, buffer, sizeof buffer, &size)) return 92;
  PSID label = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer)->Label.Sid;
  // The first subauthority of the mandatory label SID is the integrity level.
  if (*GetSidSubAuthority(label, 0) == SECURITY_MANDATORY_HIGH_RID) code |= 4;
  TOKEN_ELEVATION elevation{};
  if (GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) && elevation.TokenIsElevated) {
    code |= 8;
  }
  CloseHandle(token);
  return code;
}

TEST(ElevatedRun, AUserWithEffectiveRootIsThatUserAtHighIntegrity) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change uids";
  // Real uid 41001 with effective root gives that user at high integrity and elevated: 1|4|8 = 13.
  // All-root gives LocalSystem: 2|4|8 = 14. With no root uid only the user bit, 1, remains.
  EXPECT_EQ(AsUser(41001, 0, TokenFacts), 1 | 4 | 8);
  EXPECT_EQ(AsUser(0, 0, TokenFacts), 2 | 4 | 8);
  EXPECT_EQ(AsUser(41001, 41001, TokenFacts), 1);
}

TEST_F(FileSecurity, OwnPathAndSystemFolder) {
  wchar_t buffer[300];
  SetLastError(0);
  // This test program lives outside the machine.
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, 300), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // C:\Windows\System32 is 19 characters. A fitting buffer returns 19, the length without the NUL.
  // A 19-character buffer is one short, so the call returns 20, the size needed with the NUL.
  EXPECT_EQ(GetSystemDirectoryW(buffer, 300), 19u);
  EXPECT_EQ(std::wstring(buffer), L"C:\\Windows\\System32");
  EXPECT_EQ(GetSystemDirectoryW(buffer, 19), 20u);
  EXPECT_TRUE(SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32));
  // LOAD_LIBRARY_SEARCH_SYSTEM32 is accepted, while the value 0x1 is rejected with
  // ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(SetDefaultDllDirectories(0x1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Reads PendingFileRenameOperations into a buffer of 1024 wide characters. It returns the value
// whole, NULs between and after the strings included, because size counts bytes. A missing key or
// a value of another type gives an empty string.
std::wstring PendingRenames() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_QUERY_VALUE,
                    &key) != ERROR_SUCCESS) {
    return std::wstring();
  }
  std::vector<WCHAR> data(1024, L'\0');
  DWORD size = static_cast<DWORD>(data.size() * sizeof(WCHAR));
  DWORD type = 0;
  RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
  RegCloseKey(key);
  return type == REG_MULTI_SZ ? std::wstring(data.data(), size / sizeof(WCHAR)) : std::wstring();
}

TEST_F(FileSecurity, MovesAtRestartAreListedForTheSessionManager) {
  if (geteuid() != 0) GTEST_SKIP() << "only an elevated caller schedules them";
  ASSERT_TRUE(MoveFileExW(L"C:\\Data\\old.exe", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  ASSERT_TRUE(MoveFileExW(L"C:\\Data\\new.sys", L"C:\\Data\\live.sys",
                          MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
  const std::wstring expected = std::wstring(L"\\??\\C:\\Data\\old.exe") + L'\0' + L'\0' + L"\\??\\C:\\Data\\new.sys" +
                                L'\0' + L"!\\??\\C:\\Data\\live.sys" + L'\0' + L'\0';
  EXPECT_EQ(PendingRenames(), expected);
  // A delayed move cannot also ask to copy.
  EXPECT_FALSE(MoveFileExW(L"C:\\Data\\a", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // An unprivileged user in a child process is refused. The unchanged list afterwards shows that
  // the refused call added nothing.
  EXPECT_EQ(AsUser(65534, 65534,
                   [] {
                     return !MoveFileExW(L"C:\\Data\\a", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) &&
                                    GetLastError() == ERROR_ACCESS_DENIED
                                ? 0
                                : 1;
                   }),
            0);
  EXPECT_EQ(PendingRenames(), expected);
}

TEST_F(FileSecurity, WindowsImagesRunTheirRegisteredStandIn) {
  // Both images hold the same bytes, so only the registration in the programs list tells them
  // apart.
  keelstone::test::WriteFile(Native("Data/setup.exe"), "MZ\x90");
  keelstone::test::WriteFile(Native("Data/other.exe"), "MZ\x90");
  const std::string script = (dir_.Path() / "setup.sh").string();
  const std::string log = (dir_.Path() / "setup.log").string();
  keelstone::test::WriteFile(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\" >> " + log +
                                         "; done\nmkdir -p \"$OSTRIK_WIN_ROOT/processes\"\necho 3010 > \"$OSTRIK_WIN_ROOT/processes/exit-$$\"\nexit 194\n");
  chmod(script.c_str(), 0755);
  keelstone::win32::MakeDirectories(dir_.Path().string() + "/machine");
  // Each line of the programs list is a Windows path, a tab and the native program. The path here
  // is written in a different letter case from the one started.
  std::ofstream(dir_.Path() / "machine/programs") << "c:\\DATA\\Setup.exe\t" << script << "\n";

  auto start = [](std::wstring line, PROCESS_INFORMATION* info) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    // CreateProcessW may write into its command line, so it gets the buffer of a local copy rather
    // than a literal.
    return CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, info);
  };
  PROCESS_INFORMATION info{};
  // The command line splits into /quiet, then a b with its quotes removed, then c"d, where the
  // backslash escapes the quote.
  ASSERT_TRUE(start(L"\"C:\\Data\\setup.exe\" /quiet \"a b\" c\\\"d", &info));
  ASSERT_EQ(WaitForSingleObject(info.hProcess, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, 3010u);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  EXPECT_EQ(keelstone::test::ReadFile(log), "[/quiet]\n[a b]\n[c\"d]\n");

  EXPECT_FALSE(start(L"\"C:\\Data\\other.exe\"", &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
}

}  // namespace
