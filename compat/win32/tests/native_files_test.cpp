// test-label: win32
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "compat/win32/identity.h"
#include "compat/win32/machine_facts.h"
#include "compat/win32/machine_prefix.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Fixture that points the machine root at a fresh temporary folder, so the C: the tests open is
// the "c" folder inside it. At teardown it closes every handle Open succeeded with.
class NativeFiles : public ::testing::Test {
 protected:
  // SetMachineRootForTesting runs first so the later lookups resolve under dir_. The tree is the
  // Docs folder, Notes.txt with five bytes, Link as a symlink to Docs, and Second.txt as a hard
  // link to Notes.txt.
  void SetUp() override {
    keelstone::win32::SetMachineRootForTesting(dir_.Path().string());
    fs::create_directories(dir_ / "c/Users/Alice/Docs");
    keelstone::test::WriteFile(dir_ / "c/Users/Alice/Notes.txt", "hello");
    fs::create_symlink(dir_ / "c/Users/Alice/Docs", dir_ / "c/Users/Alice/Link");
    // A fatal failure here stops SetUp, and gtest then skips the test body instead of running it
    // on a half-built tree.
    ASSERT_EQ(link((dir_ / "c/Users/Alice/Notes.txt").c_str(), (dir_ / "c/Users/Alice/Second.txt").c_str()), 0);
  }
  // Resetting injected failures and the root here keeps a failure a test injected but never
  // triggered, or its temporary root, from reaching the next test.
  void TearDown() override {
    for (HANDLE h : handles_) CloseHandle(h);
    keelstone::win32::ClearInjectedFailures();
    keelstone::win32::SetMachineRootForTesting("");
  }

  // NtCreateFile as the scanner calls it; the status, and the handle on success.
  NTSTATUS Open(HANDLE root, const std::wstring& name, HANDLE* out, ULONG attributes = OBJ_CASE_INSENSITIVE,
                ULONG options = FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT) {
    // UNICODE_STRING lengths count bytes, not characters, and no terminating NUL is counted:
    // "users" gives 10 for both Length and MaximumLength.
    UNICODE_STRING us{static_cast<USHORT>(name.size() * sizeof(WCHAR)),
                      static_cast<USHORT>(name.size() * sizeof(WCHAR)), const_cast<PWSTR>(name.c_str())};
    OBJECT_ATTRIBUTES oa{sizeof(OBJECT_ATTRIBUTES), root, &us, attributes, nullptr, nullptr};
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    // FILE_OPEN only opens what exists, so a missing name fails instead of being created; a status
    // of 0 means success.
    const NTSTATUS status = NtCreateFile(&handle, 0x120081, &oa, &io, nullptr, 0, 7, FILE_OPEN, options, nullptr, 0);
    // Failed opens record nothing, so TearDown closes exactly the handles that were opened.
    if (status == 0) handles_.push_back(handle);
    *out = handle;
    return status;
  }

  // A non-zero status is reported as a test failure, but whatever handle Open gave back is still
  // returned so the test can go on.
  HANDLE OpenOk(HANDLE root, const std::wstring& name) {
    HANDLE h = nullptr;
    EXPECT_EQ(Open(root, name, &h), 0);
    return h;
  }

  keelstone::test::TempDir dir_;
  // Filled only by Open and closed only in TearDown, so tests never close the handles they opened.
  std::vector<HANDLE> handles_;
};

// Statuses the checks below compare NtCreateFile results with, under the names the tests give
// them.
constexpr NTSTATUS kNameNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS kNameInvalid = static_cast<NTSTATUS>(0xC0000033);

TEST_F(NativeFiles, OpensOneComponentAtATimeFromADriveRoot) {
  HANDLE root = OpenOk(nullptr, L"\\??\\C:\\");
  HANDLE users = OpenOk(root, L"users");  // a name equal but for case
  HANDLE h = nullptr;
  EXPECT_EQ(Open(root, L"users", &h, 0), kNameNotFound);  // exact names only without OBJ_CASE_INSENSITIVE
  HANDLE alice = OpenOk(users, L"Alice");
  // Each of these is refused as a name instead of being resolved: two hold a separator, and the
  // others are the dot names and the empty name.
  for (const wchar_t* bad : {L"..", L".", L"Alice\\Docs", L"a/b", L""}) {
    EXPECT_EQ(Open(users, bad, &h), kNameInvalid) << bad;
  }
  EXPECT_EQ(Open(users, L"Bob", &h), kNameNotFound);
  // No Q: drive exists under the machine root, so even its root answers not found.
  EXPECT_EQ(Open(nullptr, L"\\??\\Q:\\", &h), kNameNotFound);
  // The upper-case name still finds Notes.txt, and reading back the five bytes SetUp wrote shows
  // the handle is the file itself.
  HANDLE notes = OpenOk(alice, L"NOTES.TXT");
  char buffer[16] = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(notes, buffer, sizeof(buffer), &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "hello");
  // A file handle is no folder to open names in.
  EXPECT_NE(Open(notes, L"x", &h), 0);
  // Alice exists but is a folder, so demanding a non-folder fails with this exact status rather
  // than kNameNotFound.
  EXPECT_EQ(Open(users, L"Alice", &h, OBJ_CASE_INSENSITIVE, FILE_NON_DIRECTORY_FILE), static_cast<NTSTATUS>(0xC00000BA));
}

TEST_F(NativeFiles, AttributeTagsStandardInfoAndReparsePoints) {
  HANDLE alice = OpenOk(OpenOk(OpenOk(nullptr, L"\\??\\C:\\"), L"Users"), L"Alice");
  FILE_ATTRIBUTE_TAG_INFO tag{};
  // The handle is on the link, so the mask sees both the reparse and the directory bits of a link
  // to a folder, plus the symlink tag.
  HANDLE link = OpenOk(alice, L"Link");  // FILE_OPEN_REPARSE_POINT: the link itself
  ASSERT_TRUE(GetFileInformationByHandleEx(link, FileAttributeTagInfo, &tag, sizeof(tag)));
  EXPECT_EQ(tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY),
            static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(tag.ReparseTag, static_cast<DWORD>(IO_REPARSE_TAG_SYMLINK));
  char byte;
  DWORD read = 0;
  // A handle on the link itself gives no data to read.
  EXPECT_FALSE(ReadFile(link, &byte, 1, &read, nullptr));

  HANDLE followed = nullptr;
  // Without FILE_OPEN_REPARSE_POINT the open follows Link to Docs. The full equality, not a mask,
  // shows that no reparse bit comes through.
  ASSERT_EQ(Open(alice, L"Link", &followed, OBJ_CASE_INSENSITIVE, FILE_SYNCHRONOUS_IO_NONALERT), 0);
  ASSERT_TRUE(GetFileInformationByHandleEx(followed, FileAttributeTagInfo, &tag, sizeof(tag)));
  EXPECT_EQ(tag.FileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));

  FILE_STANDARD_INFO standard{};
  // EndOfFile 5 is the length of "hello". NumberOfLinks 2 counts Notes.txt and its hard link
  // Second.txt.
  ASSERT_TRUE(GetFileInformationByHandleEx(OpenOk(alice, L"Notes.txt"), FileStandardInfo, &standard, sizeof(standard)));
  EXPECT_EQ(standard.EndOfFile.QuadPart, 5);
  EXPECT_EQ(standard.NumberOfLinks, 2u);
  EXPECT_FALSE(standard.Directory);

  // Facts Linux cannot hold: an offline file, a junction, cloud files.
  keelstone::win32::MakeDirectories(keelstone::win32::MachineFactsFolder());
  // Each row is tab-separated: attribute bits in hex, a reparse tag in hex, then a Windows path.
  // The link row is written in lower case and still applies to Link, so paths match regardless of
  // case.
  std::ofstream(keelstone::win32::MachineFactsFile("path-facts"))
      << "1000\t0\tC:\\Users\\Alice\\Notes.txt\n0\ta0000003\tc:\\users\\alice\\link\n0\t9000701a\tC:\\Users\\Alice\\Docs\n";
  ASSERT_TRUE(GetFileInformationByHandleEx(OpenOk(alice, L"Notes.txt"), FileAttributeTagInfo, &tag, sizeof(tag)));
  // Equality, not a mask: the row's bits are all that Notes.txt now reports.
  EXPECT_EQ(tag.FileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_OFFLINE));
  ASSERT_TRUE(GetFileInformationByHandleEx(OpenOk(alice, L"Link"), FileAttributeTagInfo, &tag, sizeof(tag)));
  // The row replaces the symlink tag seen earlier for the same link.
  EXPECT_EQ(tag.ReparseTag, static_cast<DWORD>(IO_REPARSE_TAG_MOUNT_POINT));
  ASSERT_TRUE(GetFileInformationByHandleEx(OpenOk(alice, L"Docs"), FileAttributeTagInfo, &tag, sizeof(tag)));
  // Docs, a plain folder before, now reports the reparse bit. Its tag comes back exactly as
  // written in the row, even though it is not one of the named constants.
  EXPECT_EQ(tag.FileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
  EXPECT_EQ(tag.ReparseTag, 0x9000701Au);
}

// Walks a FILE_FULL_DIR_INFO chain from the start of buffer until an entry's NextEntryOffset is 0.
// Each FileName is taken by its byte length, since it is not NUL-terminated: a length of 18 gives
// the 9 characters "Notes.txt". The buffer must hold at least one entry, which holds whenever the
// query succeeded.
std::vector<std::wstring> Names(const unsigned char* buffer) {
  std::vector<std::wstring> names;
  size_t offset = 0;
  while (true) {
    const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buffer + offset);
    names.emplace_back(entry->FileName, entry->FileNameLength / sizeof(WCHAR));
    if (entry->NextEntryOffset == 0) return names;
    // Only a test failure: a misaligned offset is still followed.
    EXPECT_EQ(entry->NextEntryOffset % 8, 0u);
    offset += entry->NextEntryOffset;
  }
}

// FileFullDirectoryRestartInfo starts the listing from the first entry. FileFullDirectoryInfo
// continues from where the last call on the same handle stopped.
TEST_F(NativeFiles, FolderListingsInPieces) {
  HANDLE alice = OpenOk(OpenOk(OpenOk(nullptr, L"\\??\\C:\\"), L"Users"), L"Alice");
  alignas(32) unsigned char buffer[4096];
  ASSERT_TRUE(GetFileInformationByHandleEx(alice, FileFullDirectoryRestartInfo, buffer, sizeof(buffer)));
  // All six entries fit in 4096 bytes, so one call returns the whole listing, with the dot entries
  // first.
  EXPECT_EQ(Names(buffer), (std::vector<std::wstring>{L".", L"..", L"Docs", L"Link", L"Notes.txt", L"Second.txt"}));
  // The listing is used up, so continuing fails with ERROR_NO_MORE_FILES instead of starting over.
  EXPECT_FALSE(GetFileInformationByHandleEx(alice, FileFullDirectoryInfo, buffer, sizeof(buffer)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  // A buffer for one entry at a time, restarted.
  alignas(32) unsigned char small[128];  // one entry fits, not two
  std::vector<std::wstring> names;
  // The first call restarts the listing used up above. Every later call continues, so six names in
  // total show nothing was lost or repeated between pieces.
  FILE_INFO_BY_HANDLE_CLASS cls = FileFullDirectoryRestartInfo;
  while (GetFileInformationByHandleEx(alice, cls, small, sizeof(small))) {
    for (auto& n : Names(small)) names.push_back(n);
    cls = FileFullDirectoryInfo;
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_EQ(names.size(), 6u);
  // 40 bytes is smaller than the fixed part of one FILE_FULL_DIR_INFO. The call fails with
  // ERROR_MORE_DATA instead of returning an empty piece.
  EXPECT_FALSE(GetFileInformationByHandleEx(alice, FileFullDirectoryRestartInfo, small, 40));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
}

TEST_F(NativeFiles, DrivesAndVolumesFollowThePrefixFacts) {
  EXPECT_EQ(GetDriveTypeW(L"C:\\"), static_cast<UINT>(DRIVE_FIXED));
  EXPECT_EQ(GetDriveTypeW(L"Q:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
  // D: needs a real folder under the machine root before it can be opened; the facts row only
  // describes it.
  fs::create_directories(dir_ / "d/share");
  keelstone::win32::MakeDirectories(keelstone::win32::MachineFactsFolder());
  // Each row holds a drive letter, a type number, a file-system name and two more numbers. Types 4
  // and 2 come back as DRIVE_REMOTE and DRIVE_REMOVABLE, and the lower-case e: still matches its
  // row.
  std::ofstream(keelstone::win32::MachineFactsFile("drives")) << "D\t4\tNTFS\t20\t16\nE\t2\tFAT32\t7\t0\n";
  EXPECT_EQ(GetDriveTypeW(L"D:\\"), static_cast<UINT>(DRIVE_REMOTE));
  EXPECT_EQ(GetDriveTypeW(L"e:\\"), static_cast<UINT>(DRIVE_REMOVABLE));

  HANDLE c = OpenOk(nullptr, L"\\??\\C:\\");
  HANDLE d = OpenOk(OpenOk(nullptr, L"\\??\\D:\\"), L"share");
  WCHAR fs_name[MAX_PATH + 1];
  // C: has no row in the facts file and still reports NTFS.
  ASSERT_TRUE(GetVolumeInformationByHandleW(c, nullptr, 0, nullptr, nullptr, nullptr, fs_name, MAX_PATH + 1));
  EXPECT_STREQ(fs_name, L"NTFS");
  // Two characters cannot hold "NTFS" and its NUL, so the call fails instead of truncating.
  EXPECT_FALSE(GetVolumeInformationByHandleW(c, nullptr, 0, nullptr, nullptr, nullptr, fs_name, 2));
  FILE_FS_DEVICE_INFORMATION device{};
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(NtQueryVolumeInformationFile(c, &io, &device, sizeof(device), FileFsDeviceInformation), 0);
  EXPECT_EQ(device.DeviceType, static_cast<DWORD>(FILE_DEVICE_DISK));
  EXPECT_EQ(device.Characteristics, 0u);
  // D:'s row makes it remote, which shows here as the network file-system device with
  // FILE_REMOTE_DEVICE set.
  ASSERT_EQ(NtQueryVolumeInformationFile(d, &io, &device, sizeof(device), FileFsDeviceInformation), 0);
  EXPECT_EQ(device.DeviceType, static_cast<DWORD>(FILE_DEVICE_NETWORK_FILE_SYSTEM));
  EXPECT_EQ(device.Characteristics, static_cast<ULONG>(FILE_REMOTE_DEVICE));
  // Four bytes is less than FILE_FS_DEVICE_INFORMATION's two ULONGs, so the query fails.
  EXPECT_NE(NtQueryVolumeInformationFile(c, &io, &device, 4, FileFsDeviceInformation), 0);
}

// Returns h's owner in string form. The owner pointer points into sd, so the string is copied out
// before sd is freed. Both buffers are freed with LocalFree.
std::string OwnerOf(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_EQ(GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  LPSTR text = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidA(owner, &text));
  std::string out = text;
  LocalFree(text);
  LocalFree(sd);
  return out;
}

// chown to other uids needs root. Each accounts row is uid, SID string and account name,
// tab-separated.
TEST_F(NativeFiles, OwnersComeFromTheAccountsTable) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files owners needs root";
  keelstone::win32::MakeDirectories(keelstone::win32::MachineFactsFolder());
  std::ofstream(keelstone::win32::MachineFactsFile("accounts"))
      << "41001\tS-1-5-21-7-8-9-1001\talice\n41544\tS-1-5-32-544\tAdministrators\n";
  const std::string notes = dir_ / "c/Users/Alice/Notes.txt";
  HANDLE alice = OpenOk(OpenOk(OpenOk(nullptr, L"\\??\\C:\\"), L"Users"), L"Alice");
  EXPECT_EQ(OwnerOf(alice), "S-1-5-18");  // root is LocalSystem
  // A gid of -1 leaves the group as it is, so only the owner changes.
  ASSERT_EQ(chown(notes.c_str(), 41001, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(OwnerOf(OpenOk(alice, L"Notes.txt")), "S-1-5-21-7-8-9-1001");
  ASSERT_EQ(chown(notes.c_str(), 41544, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(OwnerOf(OpenOk(alice, L"Notes.txt")), "S-1-5-32-544");
  ASSERT_EQ(chown(notes.c_str(), 42000, static_cast<gid_t>(-1)), 0);
  // An uid with no row comes back with the uid itself as the last part of the SID.
  EXPECT_EQ(OwnerOf(OpenOk(alice, L"Notes.txt")), "S-1-22-1-42000");  // unlisted uids map as before
  // The mapping runs both ways: setting the Administrators owner gives the file their uid.
  keelstone::win32::SidBytes admins;
  // The SID string is turned into bytes first, and then looked up in the same table to give back
  // the row's uid.
  ASSERT_TRUE(keelstone::win32::SidFromString("S-1-5-32-544", &admins));
  uint32_t uid = 0;
  ASSERT_TRUE(keelstone::win32::UidFromSid(admins.data(), &uid));
  EXPECT_EQ(uid, 41544u);
  // Asking for the system ACL is refused with ERROR_NOT_SUPPORTED instead of returning an empty
  // one.
  EXPECT_EQ(GetSecurityInfo(alice, SE_FILE_OBJECT, SACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                            nullptr),
            static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

// The module is found by the upper-case "NTDLL.DLL". Exported names resolve to the very functions
// linked here. A name that is not exported gives null with ERROR_PROC_NOT_FOUND.
TEST_F(NativeFiles, NtdllEntryPointsByName) {
  HMODULE ntdll = GetModuleHandleW(L"NTDLL.DLL");
  ASSERT_NE(ntdll, nullptr);
  EXPECT_EQ(reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtCreateFile")),
            reinterpret_cast<void (*)()>(&NtCreateFile));
  EXPECT_NE(GetProcAddress(ntdll, "NtQueryVolumeInformationFile"), nullptr);
  EXPECT_EQ(GetProcAddress(ntdll, "NtOpenFile"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  // The injected failure takes only the next matching lookup: the first call fails and the one
  // after succeeds. The key pairs the function with the looked-up name.
  keelstone::win32::InjectFailure("GetProcAddress NtCreateFile", ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(GetProcAddress(ntdll, "NtCreateFile"), nullptr);
  EXPECT_NE(GetProcAddress(ntdll, "NtCreateFile"), nullptr);
  EXPECT_EQ(GetModuleHandleW(L"kernel32.dll"), nullptr);
}

}  // namespace
