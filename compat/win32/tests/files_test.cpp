// test-label: win32
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <shlobj.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <set>
#include <string>

#include "compat/win32/fault_injection.h"
#include "compat/win32/machine_prefix.h"
#include "tests/support/temp_dir.h"

namespace {

// Short names for reading and writing native files directly, without going through the emulated
// Windows calls.
std::string Get(const std::string& p) { return keelstone::test::ReadFile(p); }
using keelstone::test::TempDir;
void Put(const std::string& p, const std::string& c) { keelstone::test::WriteFile(p, c); }
using keelstone::win32::PathKind;
using keelstone::win32::ResolvePath;

class Files : public ::testing::Test {
 protected:
  // C: maps to the c subfolder of the temporary prefix, and c/data is made here as the working
  // folder of every test.
  void SetUp() override {
    keelstone::win32::SetMachineRootForTesting(dir_.Path().string());
    mkdir((dir_ / "c").c_str(), 0755);
    mkdir((dir_ / "c/data").c_str(), 0755);
  }
  // Clearing injected failures keeps one that a test left unused from failing a call in a later
  // test.
  void TearDown() override {
    keelstone::win32::ClearInjectedFailures();
    keelstone::win32::SetMachineRootForTesting("");
  }
  std::string Native(const std::string& rel) { return dir_ / rel; }

  TempDir dir_;
};

// Each case maps a Windows path to a kind and, for files only, to a native path. A drive letter
// picks a lowercase subfolder, and a rooted path with no drive goes to C:. Forward slashes and .
// are accepted. .. stops at the drive root, so C:\a\..\..\..\etc\passwd ends at root/c/etc/passwd.
// A relative path stays relative, and a UNC server share is invalid.
TEST_F(Files, PathsMapIntoThePrefixAndNeverClimbOutOfIt) {
  std::string root = dir_.Path().string();
  struct Case {
    const wchar_t* path;
    PathKind kind;
    std::string native;
  } cases[] = {
      {L"C:\\ProgramData\\Ostrik\\ostrik.db", PathKind::kFile, root + "/c/ProgramData/Ostrik/ostrik.db"},
      {L"d:/x/./y", PathKind::kFile, root + "/d/x/y"},
      {L"\\updates\\a.exe", PathKind::kFile, root + "/c/updates/a.exe"},
      {L"\\\\?\\C:\\a\\..\\..\\..\\etc\\passwd", PathKind::kFile, root + "/c/etc/passwd"},
      {L"rel\\file.txt", PathKind::kFile, "rel/file.txt"},
      {L"\\\\.\\pipe\\ostrikctl", PathKind::kPipe, ""},
      {L"\\\\.\\ostrikfs", PathKind::kDevice, ""},
      {L"\\\\server\\share\\x", PathKind::kInvalid, ""},
  };
  for (const auto& c : cases) {
    auto r = ResolvePath(c.path);
    EXPECT_EQ(r.kind, c.kind) << r.native;
    if (c.kind == PathKind::kFile) {
      EXPECT_EQ(r.native, c.native);
    }
  }
  // Pipes and devices carry the name after their prefix instead of a native path.
  EXPECT_EQ(ResolvePath(L"\\\\.\\pipe\\ostrikctl").name, L"ostrikctl");
  EXPECT_EQ(ResolvePath(L"\\\\.\\ostrikfs").name, L"ostrikfs");
  // WindowsPathFromNative reverses the mapping for a path inside the prefix.
  EXPECT_EQ(keelstone::win32::WindowsPathFromNative(root + "/c/a/b"), L"C:\\a\\b");
}

TEST_F(Files, CreationDispositionsAndNotFoundCodes) {
  HANDLE h = CreateFileW(L"C:\\data\\a.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(h, "hello", 5, &written, nullptr));
  EXPECT_EQ(written, 5u);
  ASSERT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);
  EXPECT_EQ(Get(Native("c/data/a.txt")), "hello");

  EXPECT_EQ(CreateFileW(L"C:\\data\\a.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));

  // OPEN_ALWAYS on an existing file succeeds but sets ERROR_ALREADY_EXISTS. Append access writes
  // at the end, so 5 + 6 bytes gives a size of 11.
  h = CreateFileW(L"C:\\data\\a.txt", FILE_APPEND_DATA | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  ASSERT_TRUE(WriteFile(h, " world", 6, &written, nullptr));
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 11);
  CloseHandle(h);

  h = CreateFileW(L"C:\\data\\a.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                  nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buffer[32] = {};
  DWORD got = 0;
  // A single read into the 32-byte buffer returns all 11 bytes.
  ASSERT_TRUE(::ReadFile(h, buffer, sizeof(buffer), &got, nullptr));
  EXPECT_EQ(std::string(buffer, got), "hello world");
  ASSERT_TRUE(::ReadFile(h, buffer, sizeof(buffer), &got, nullptr));  // end of file: TRUE, 0
  EXPECT_EQ(got, 0u);
  CloseHandle(h);

  // A missing last component reports ERROR_FILE_NOT_FOUND, while a missing parent reports
  // ERROR_PATH_NOT_FOUND, for CreateFileW and GetFileAttributesW alike. a.txt\below counts as a
  // missing path because a.txt is a file.
  EXPECT_EQ(CreateFileW(L"C:\\data\\missing.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(CreateFileW(L"C:\\nofolder\\x.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesW(L"C:\\data\\missing.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesW(L"C:\\nofolder\\x"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesW(L"C:\\data\\a.txt\\below"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(CreateFileW(L"\\\\.\\nodevice", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Files, MoveWithoutReplaceRefusesAnExistingTarget) {
  Put(Native("c/data/tmp"), "new");
  Put(Native("c/data/target"), "old");
  // Without MOVEFILE_REPLACE_EXISTING an existing target is refused with ERROR_ALREADY_EXISTS and
  // keeps its content.
  EXPECT_FALSE(MoveFileExW(L"C:\\data\\tmp", L"C:\\data\\target", MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(Get(Native("c/data/target")), "old");

  ASSERT_TRUE(MoveFileExW(L"C:\\data\\tmp", L"C:\\data\\fresh", MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(Get(Native("c/data/fresh")), "new");
  EXPECT_EQ(GetFileAttributesW(L"C:\\data\\tmp"), INVALID_FILE_ATTRIBUTES);

  ASSERT_TRUE(MoveFileExW(L"C:\\data\\fresh", L"C:\\data\\target",
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(Get(Native("c/data/target")), "new");
}

TEST_F(Files, ReplaceKeepsTheReplacedFilesPermissions) {
  Put(Native("c/data/target"), "old");
  chmod(Native("c/data/target").c_str(), 0600);
  Put(Native("c/data/target.tmp"), "new content");
  chmod(Native("c/data/target.tmp").c_str(), 0644);
  // The replacement has mode 0644 and the target 0600. After the swap the target holds the new
  // content but keeps 0600.
  ASSERT_TRUE(ReplaceFileW(L"C:\\data\\target", L"C:\\data\\target.tmp", nullptr,
                           REPLACEFILE_WRITE_THROUGH, nullptr, nullptr));
  EXPECT_EQ(Get(Native("c/data/target")), "new content");
  struct stat st;
  ASSERT_EQ(stat(Native("c/data/target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A missing file to replace fails with ERROR_FILE_NOT_FOUND.
  EXPECT_FALSE(ReplaceFileW(L"C:\\data\\absent", L"C:\\data\\target", nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Files, SymbolicLinksAreReparsePointsAndNeverWrittenThrough) {
  Put(Native("c/elsewhere.txt"), "precious");
  // The link stands where a temporary file would be created and points at a file outside the data
  // folder.
  ASSERT_EQ(symlink(Native("c/elsewhere.txt").c_str(), Native("c/data/policy.json.tmp").c_str()), 0);
  // Exclusive creation of the temporary refuses the planted link instead of following it.
  EXPECT_EQ(CreateFileW(L"C:\\data\\policy.json.tmp", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(Get(Native("c/elsewhere.txt")), "precious");

  // Opened as a reparse point, the handle reports the link itself and carries no data.
  HANDLE h = CreateFileW(L"C:\\data\\policy.json.tmp", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(h, &info));
  EXPECT_TRUE(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  char buffer[8];
  DWORD got;
  // Reading through the link's own handle fails instead of reading the target.
  EXPECT_FALSE(::ReadFile(h, buffer, sizeof(buffer), &got, nullptr));
  CloseHandle(h);

  mkdir(Native("c/realdir").c_str(), 0755);
  // A link to a folder reports both the directory and reparse-point attributes, while the folder
  // it points at reports no reparse point.
  ASSERT_EQ(symlink(Native("c/realdir").c_str(), Native("c/junction").c_str()), 0);
  DWORD attrs = GetFileAttributesW(L"C:\\junction");
  EXPECT_EQ(attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT),
            static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
  EXPECT_EQ(GetFileAttributesW(L"C:\\realdir") & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
}

// Each SDDL string becomes the mode of a new file or folder. Granting only SY and BA, or SY and
// the owner (OW), leaves owner bits alone: 0700 for a folder and 0600 for a file. Read and write
// for Everyone (WD) gives 0666.
TEST_F(Files, FoldersWithSecurityDescriptorsGetOwnerOnlyModes) {
  struct Case {
    const wchar_t* sddl;
    bool folder;
    unsigned mode;
  } cases[] = {
      {L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true, 0700},
      {L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", false, 0600},
      {L"D:P(A;;FA;;;SY)(A;;FA;;;OW)", false, 0600},
      {L"D:P(A;;GA;;;SY)(A;;GRGW;;;WD)", false, 0666},
  };
  int n = 0;
  for (const auto& c : cases) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa = {sizeof(sa), sd, FALSE};
    // name and native use the same n, which is increased only after native is built, giving obj0,
    // obj1 and so on.
    std::wstring name = L"C:\\data\\obj" + std::to_wstring(n);
    std::string native = Native("c/data/obj" + std::to_string(n++));
    if (c.folder) {
      ASSERT_TRUE(CreateDirectoryW(name.c_str(), &sa));
    } else {
      HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, 0, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      CloseHandle(h);
    }
    struct stat st;
    ASSERT_EQ(stat(native.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode) << native;
    LocalFree(sd);
  }
  // obj0 already exists as the first case's folder.
  EXPECT_FALSE(CreateDirectoryW(L"C:\\data\\obj0", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  PSECURITY_DESCRIPTOR bad = nullptr;
  // An unknown SID abbreviation makes the conversion fail.
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;XX)", SDDL_REVISION_1, &bad, nullptr));
}

TEST_F(Files, ProtectedDaclRelocksAnExistingFolderAndKeepsItsOwner) {
  // chmod follows mkdir because the mode given to mkdir is reduced by the umask.
  mkdir(Native("c/data/state").c_str(), 0777);
  chmod(Native("c/data/state").c_str(), 0777);
  chown(Native("c/data/state").c_str(), 65534, 65534);
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = TRUE;
  PACL dacl = nullptr;
  // SetNamedSecurityInfoW takes a bare DACL, so it is pulled out of the converted descriptor. dacl
  // points into sd and stays usable until sd is freed.
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  wchar_t path[] = L"C:\\data\\state";
  // The protected DACL replaces the folder's permissions in full instead of adding to the old
  // 0777.
  EXPECT_EQ(SetNamedSecurityInfoW(path, SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  struct stat st;
  ASSERT_EQ(stat(Native("c/data/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);          // owner untouched
  EXPECT_EQ(st.st_mode & 0777, 0000u);   // only SYSTEM and Administrators (root) get in
  // The injected error comes back as the return value, since this function reports its status
  // directly.
  keelstone::win32::InjectFailure("SetNamedSecurityInfoW", ERROR_ACCESS_DENIED);
  EXPECT_EQ(SetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  dacl, nullptr),
            static_cast<DWORD>(ERROR_ACCESS_DENIED));
  LocalFree(sd);
}

TEST_F(Files, ListingCopyDeleteAndInjectedFailures) {
  mkdir(Native("c/data/updates").c_str(), 0755);
  mkdir(Native("c/data/updates/sub").c_str(), 0755);
  Put(Native("c/data/updates/a.exe"), "A");
  Put(Native("c/data/updates/B.msi"), "BB");
  WIN32_FIND_DATAW data;
  // The loop ends when FindNextFileW fails, and the last error shows that this was the end of the
  // listing. The * pattern also lists . and .. as folders.
  HANDLE find = FindFirstFileW(L"C:\\data\\updates\\*", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  std::set<std::wstring> files, folders;
  do {
    (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? folders : files).insert(data.cFileName);
  } while (FindNextFileW(find, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  ASSERT_TRUE(FindClose(find));
  EXPECT_EQ(files, (std::set<std::wstring>{L"a.exe", L"B.msi"}));
  EXPECT_EQ(folders, (std::set<std::wstring>{L".", L"..", L"sub"}));
  // Patterns match without regard to letter case, so *.MSI finds B.msi.
  find = FindFirstFileW(L"C:\\data\\updates\\*.MSI", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(data.cFileName, L"B.msi");
  FindClose(find);
  EXPECT_EQ(FindFirstFileW(L"C:\\data\\nowhere\\*", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  // With bFailIfExists FALSE the copy overwrites. With TRUE an existing target gives
  // ERROR_FILE_EXISTS.
  ASSERT_TRUE(CopyFileW(L"C:\\data\\updates\\a.exe", L"C:\\data\\copy.exe", FALSE));
  EXPECT_EQ(Get(Native("c/data/copy.exe")), "A");
  EXPECT_FALSE(CopyFileW(L"C:\\data\\updates\\a.exe", L"C:\\data\\copy.exe", TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_FALSE(CopyFileW(L"C:\\data\\nothing", L"C:\\data\\x", FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // Without a count, the injection fails only the next call. The file is then really deleted, and
  // a third delete finds nothing.
  keelstone::win32::InjectFailure("DeleteFileW", ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFileW(L"C:\\data\\copy.exe"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(DeleteFileW(L"C:\\data\\copy.exe"));
  EXPECT_FALSE(DeleteFileW(L"C:\\data\\copy.exe"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// The read completes before ReadFile returns, so ReadFile returns TRUE instead of reporting
// pending I/O. Offset 4 and length 3 of 0123456789 give 456.
TEST_F(Files, OverlappedFileReadCompletesAtOnce) {
  Put(Native("c/data/f"), "0123456789");
  HANDLE h = CreateFileW(L"C:\\data\\f", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED ov = {};
  ov.Offset = 4;
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  char buffer[16];
  DWORD got = 0;
  ASSERT_TRUE(::ReadFile(h, buffer, 3, nullptr, &ov));
  // lpNumberOfBytesRead was null, so the count comes from GetOverlappedResult, which needs no wait
  // because the read is already done.
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &got, FALSE));
  EXPECT_EQ(std::string(buffer, got), "456");
  // The manual-reset event stays signalled after completion.
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
  CloseHandle(ov.hEvent);
  CloseHandle(h);
}

TEST_F(Files, FullPathNames) {
  wchar_t buffer[MAX_PATH];
  wchar_t* part = nullptr;
  // Separators may be mixed, . is dropped and x\.. is removed. part points at the last component
  // inside buffer.
  DWORD n = GetFullPathNameW(L"C:/ProgramData\\.\\x\\..\\Ostrik\\a.msi", MAX_PATH, buffer, &part);
  EXPECT_EQ(std::wstring(buffer, n), L"C:\\ProgramData\\Ostrik\\a.msi");
  ASSERT_NE(part, nullptr);
  EXPECT_STREQ(part, L"a.msi");
  // C:\abc has 6 characters, 7 with the NUL, which is more than the 3 allowed.
  EXPECT_EQ(GetFullPathNameW(L"C:\\abc", 3, buffer, nullptr), 7u);  // size needed, with the NUL
}

TEST_F(Files, FinalPathNamesFollowLinksToTheirTarget) {
  mkdir(Native("c/data/Real").c_str(), 0755);
  mkdir(Native("d").c_str(), 0755);
  mkdir(Native("d/Elsewhere").c_str(), 0755);
  ASSERT_EQ(symlink(Native("d/Elsewhere").c_str(), Native("c/data/link").c_str()), 0);
  Put(Native("c/data/Real/File.txt"), "x");
  // Opened through a link (and a name in another case), the final name is the target's.
  struct Case {
    const wchar_t* open;
    DWORD flags;
    std::wstring final_name;
  } cases[] = {
      {L"C:\\DATA\\real", VOLUME_NAME_DOS, L"\\\\?\\C:\\data\\Real"},
      {L"C:\\data\\real\\file.TXT", VOLUME_NAME_DOS, L"\\\\?\\C:\\data\\Real\\File.txt"},
      {L"C:\\data\\link", VOLUME_NAME_DOS, L"\\\\?\\D:\\Elsewhere"},
      {L"C:\\data\\link", VOLUME_NAME_NONE, L"\\Elsewhere"},
      {L"C:\\data\\link", FILE_NAME_OPENED, L"\\\\?\\C:\\data\\link"},
      {L"C:\\", VOLUME_NAME_DOS, L"\\\\?\\C:\\"},
  };
  for (const auto& c : cases) {
    // Access 0 opens for metadata only, and FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open
    // folders.
    HANDLE h = CreateFileW(c.open, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    // Too small a buffer gives the size needed with the NUL; a fitting one the length without.
    const DWORD needed = GetFinalPathNameByHandleW(h, nullptr, 0, c.flags);
    // For \\?\C:\data\Real, 16 characters, needed is 17. A 16-character buffer then returns 17
    // again, and a 17-character one returns 16.
    EXPECT_EQ(needed, c.final_name.size() + 1);
    std::wstring buffer(needed, L'#');
    EXPECT_EQ(GetFinalPathNameByHandleW(h, buffer.data(), needed - 1, c.flags), needed);
    EXPECT_EQ(GetFinalPathNameByHandleW(h, buffer.data(), needed, c.flags), needed - 1);
    EXPECT_EQ(std::wstring(buffer.c_str()), c.final_name);
    // VOLUME_NAME_NT is refused with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(GetFinalPathNameByHandleW(h, buffer.data(), needed, VOLUME_NAME_NT), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The failure is injected in each row and used by the next call, so the following row starts
    // clean.
    keelstone::win32::InjectFailure("GetFinalPathNameByHandleW", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(GetFinalPathNameByHandleW(h, buffer.data(), needed, c.flags), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    CloseHandle(h);
  }
  // The profile folder is a known folder too.
  PWSTR profile = nullptr;
  ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &profile), S_OK);
  // The profile path is only checked to lie on C:.
  EXPECT_EQ(std::wstring(profile).rfind(L"C:\\", 0), 0u);
  CoTaskMemFree(profile);
}

// Opens C:\data\shared.txt (created if missing) with an access and share mode.
HANDLE OpenShared(DWORD access, DWORD share, DWORD disposition = OPEN_ALWAYS) {
  // The default disposition, OPEN_ALWAYS, creates the file for the first open of a row and reuses
  // it for the second.
  return CreateFileW(L"C:\\data\\shared.txt", access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

TEST_F(Files, ShareModesDecideSecondOpensDeletesAndMoves) {
  // Each row opens the file, tries a second open, then tries a replacing move onto it and a delete
  // while the first handle is still open. A second open must share the first handle's access, and
  // its own share mode must allow that access. Moving or deleting needs delete sharing.
  // FILE_READ_ATTRIBUTES takes no data access, so it passes even against share mode 0.
  constexpr DWORD R = FILE_SHARE_READ, W = FILE_SHARE_WRITE, D = FILE_SHARE_DELETE;
  struct Case {
    DWORD first_access, first_share, second_access, second_share;
    bool second_opens, delete_works, move_works;
  } cases[] = {
      // Nothing shared: no second open of any data access, no delete, no move.
      {GENERIC_READ, 0, GENERIC_READ, R | W | D, false, false, false},
      // Readers sharing reading with each other.
      {GENERIC_READ, R, GENERIC_READ, R, true, false, false},
      // The second asks to write, which the first does not share.
      {GENERIC_READ, R, GENERIC_WRITE, R | W, false, false, false},
      // The second refuses to share the first's write access.
      {GENERIC_WRITE, R | W, GENERIC_READ, R, false, false, false},
      // Everything shared: the log file's own mode.
      {FILE_APPEND_DATA | SYNCHRONIZE, R | W | D, GENERIC_READ | GENERIC_WRITE, R | W | D, true, true, true},
      // Attribute-only opens take no data access.
      {GENERIC_READ, 0, FILE_READ_ATTRIBUTES, 0, true, false, false},
      // Delete access needs delete sharing.
      {GENERIC_READ, R | W, DELETE, R | W | D, false, false, false},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(row++);
    HANDLE first = OpenShared(c.first_access, c.first_share);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE second = OpenShared(c.second_access, c.second_share);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.second_opens);
    if (second == INVALID_HANDLE_VALUE) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    } else {
      CloseHandle(second);
    }
    // The move source is remade in each row, because a successful move uses it up.
    Put(Native("c/data/other.txt"), "x");
    EXPECT_EQ(MoveFileExW(L"C:\\data\\other.txt", L"C:\\data\\shared.txt", MOVEFILE_REPLACE_EXISTING) != FALSE,
              c.move_works);
    if (!c.move_works) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    EXPECT_EQ(DeleteFileW(L"C:\\data\\shared.txt") != FALSE, c.delete_works);
    // Closing the first handle before the cleanup deletes lets them succeed whatever the row was.
    CloseHandle(first);
    DeleteFileW(L"C:\\data\\shared.txt");
    DeleteFileW(L"C:\\data\\other.txt");
  }
  // A file held without delete sharing can be neither deleted nor moved away; closed, it can.
  HANDLE held = OpenShared(GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteFileW(L"C:\\data\\shared.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(MoveFileExW(L"C:\\data\\shared.txt", L"C:\\data\\moved.txt", 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // Truncation waits for the share check: a refused CREATE_ALWAYS leaves the content alone.
  Put(Native("c/data/shared.txt"), "content");
  // Put writes natively, so the held handle does not stop it. The emulated open then fails its
  // share check, and content remains.
  EXPECT_EQ(OpenShared(GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(Get(Native("c/data/shared.txt")), "content");
  CloseHandle(held);
  // With the handle closed, the same move succeeds.
  EXPECT_TRUE(MoveFileExW(L"C:\\data\\shared.txt", L"C:\\data\\moved.txt", 0));
  EXPECT_TRUE(DeleteFileW(L"C:\\data\\moved.txt"));
}

TEST_F(Files, ReadOnlyFilesAreNotWrittenDeletedOrReplaced) {
  Put(Native("c/data/ro.txt"), "keep");
  ASSERT_TRUE(SetFileAttributesW(L"C:\\data\\ro.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(GetFileAttributesW(L"C:\\data\\ro.txt") & FILE_ATTRIBUTE_READONLY);
  Put(Native("c/data/new.txt"), "new");
  // Every call runs, in order, while the array is initialised and before any check. Only the last
  // call's error, from CREATE_ALWAYS, is read afterwards.
  struct Case {
    const char* what;
    bool ok;
  } results[] = {
      {"delete", DeleteFileW(L"C:\\data\\ro.txt") != FALSE},
      {"move over", MoveFileExW(L"C:\\data\\new.txt", L"C:\\data\\ro.txt", MOVEFILE_REPLACE_EXISTING) != FALSE},
      {"copy over", CopyFileW(L"C:\\data\\new.txt", L"C:\\data\\ro.txt", FALSE) != FALSE},
      {"open for writing",
       CreateFileW(L"C:\\data\\ro.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr) != INVALID_HANDLE_VALUE},
      {"create always",
       CreateFileW(L"C:\\data\\ro.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr) != INVALID_HANDLE_VALUE},
  };
  for (const auto& r : results) EXPECT_FALSE(r.ok) << r.what;
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(Get(Native("c/data/ro.txt")), "keep");
  // Reading still works, and so does moving the read-only file itself.
  HANDLE h = CreateFileW(L"C:\\data\\ro.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // The read-only attribute protects the file's content but not its name, so the file itself may
  // be moved.
  EXPECT_TRUE(MoveFileExW(L"C:\\data\\ro.txt", L"C:\\data\\ro2.txt", 0));
  // FILE_ATTRIBUTE_NORMAL clears read-only, which the delete needs.
  ASSERT_TRUE(SetFileAttributesW(L"C:\\data\\ro2.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileW(L"C:\\data\\ro2.txt"));
}

TEST_F(Files, NamesCompareWithoutLetterCaseAndKeepTheirOwnCase) {
  mkdir(Native("c/data/Logs").c_str(), 0755);
  Put(Native("c/data/Logs/Ostrik.Log"), "log");
  // Lookups in any case reach the file as it is named on disk.
  EXPECT_EQ(ResolvePath(L"C:\\DATA\\logs\\OSTRIK.LOG").native, Native("c/data/Logs/Ostrik.Log"));
  EXPECT_NE(GetFileAttributesW(L"c:\\Data\\LOGS\\ostrik.log"), INVALID_FILE_ATTRIBUTES);
  HANDLE h = CreateFileW(L"C:\\data\\logs\\ostrik.log", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // A create-new under another case is a conflict; create-always rewrites the one file.
  EXPECT_EQ(CreateFileW(L"C:\\data\\LOGS\\OSTRIK.LOG", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  // CREATE_ALWAYS under another letter case rewrites the existing file instead of making a second
  // one. The listing therefore holds only Ostrik.Log, spelled as before.
  h = CreateFileW(L"C:\\data\\logs\\OSTRIK.log", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  std::set<std::string> names;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(L"C:\\data\\logs\\*", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  do {
    // Names are narrowed by copying each wide character into a char, which is enough for these
    // ASCII names.
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.insert(std::string(data.cFileName, data.cFileName + wcslen(data.cFileName)));
  } while (FindNextFileW(find, &data));
  FindClose(find);
  EXPECT_EQ(names, std::set<std::string>{"Ostrik.Log"});
  // A move onto the same name under another case is a move onto an existing file.
  Put(Native("c/data/Logs/other.txt"), "o");
  // Without replace, ostrik.LOG counts as the existing Ostrik.Log, so the move is refused.
  EXPECT_FALSE(MoveFileExW(L"C:\\data\\logs\\other.txt", L"C:\\data\\logs\\ostrik.LOG", 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // Renaming a file to its own name in another case changes only the spelling.
  ASSERT_TRUE(MoveFileExW(L"C:\\data\\logs\\ostrik.log", L"C:\\data\\logs\\OSTRIK.LOG", 0));
  // Only the new spelling exists on disk afterwards.
  EXPECT_EQ(access(Native("c/data/Logs/OSTRIK.LOG").c_str(), F_OK), 0);
  EXPECT_NE(access(Native("c/data/Logs/Ostrik.Log").c_str(), F_OK), 0);
  // A new file keeps the case it was created with.
  h = CreateFileW(L"C:\\data\\logs\\NewFile.TXT", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(access(Native("c/data/Logs/NewFile.TXT").c_str(), F_OK), 0);
}

}  // namespace
