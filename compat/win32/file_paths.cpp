// Path-based file and folder functions over the machine prefix: CreateFileW routing, attributes,
// folders, delete, move, replace, copy, and path-name queries.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <winreg.h>

#include "compat/win32/device_namespace.h"
#include "compat/win32/fault_injection.h"
#include "compat/win32/file_object.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/named_pipe.h"
#include "compat/win32/security_descriptor.h"
#include "compat/win32/share_modes.h"
#include "compat/win32/system_time.h"
#include "compat/win32/text.h"

namespace keelstone::win32 {
DWORD AttributesOfPath(const std::string& native, struct stat* out);
}

using keelstone::win32::PathKind;
using keelstone::win32::ResolvePath;
using keelstone::win32::Win32ErrorFromErrno;

namespace {

// The Linux path of a Windows file path; false (ERROR_INVALID_NAME or ERROR_PATH_NOT_FOUND set)
// for anything that is not a file path.
bool FilePath(LPCWSTR path, std::string* native) {
  // A null or empty path reports ERROR_PATH_NOT_FOUND. Pipes, devices and names that cannot be
  // resolved report ERROR_INVALID_NAME.
  if (path == nullptr || *path == L'\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  auto resolved = ResolvePath(path);
  if (resolved.kind != PathKind::kFile) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  *native = std::move(resolved.native);
  return true;
}

// A file whose read-only attribute is set (no write permission bits).
bool IsReadOnlyFile(const std::string& native) {
  struct stat st;
  // lstat is used, so a link is never read-only, and neither is a folder.
  return lstat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0;
}

// Fails (with the error set) when an open of the file refuses to share `access`.
bool SharingAllows(const std::string& native, unsigned access) {
  DWORD error = keelstone::win32::CheckSharing(native, access);
  if (error == ERROR_SUCCESS) return true;
  SetLastError(error);
  return false;
}

// errno must still hold the failing call's error, so this is called right after that call.
BOOL FailErrno(const std::string& native) {
  SetLastError(Win32ErrorFromErrno(errno, native));
  return FALSE;
}

void SyncParentFolder(const std::string& native) {
  auto slash = native.find_last_of('/');
  // The parent of "/a/b" is "/a", of "/b" is "/", and of "b" is ".". Syncing the folder makes a
  // rename or new entry durable, and errors are ignored.
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : native.substr(0, slash);
  int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

bool CopyContent(const std::string& from, const std::string& to, bool fail_if_exists) {
  // Opening a folder read-only succeeds, so the fstat check is what rejects it, with EACCES.
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  if (fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EACCES : errno;
    close(in);
    errno = err;
    return false;
  }
  // fail_if_exists uses O_EXCL, so an existing target gives EEXIST. Otherwise the target is
  // truncated in place.
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (fail_if_exists ? O_EXCL : O_TRUNC),
                 st.st_mode & 0777);
  if (out < 0) {
    int err = errno;
    close(in);
    errno = err;
    return false;
  }
  char buffer[65536];
  bool ok = true;
  for (;;) {
    ssize_t r = read(in, buffer, sizeof(buffer));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ok = r == 0;
      break;
    }
    // Partial writes are resumed and EINTR is retried for both read and write. A 64 KiB chunk is
    // fully written before the next read.
    for (ssize_t off = 0; off < r;) {
      ssize_t w = write(out, buffer + off, static_cast<size_t>(r - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        ok = false;
        break;
      }
      off += w;
    }
    if (!ok) break;
  }
  // errno is saved before fchmod and close, which could overwrite it. The caller maps the error of
  // the step that failed.
  int err = errno;
  // fchmod reapplies the source's permission bits, because the umask reduced them at creation and
  // an existing target keeps its old mode under O_TRUNC. Times are not copied.
  fchmod(out, st.st_mode & 0777);
  close(in);
  if (close(out) != 0) ok = false;
  errno = err;
  return ok;
}

}  // namespace

extern "C" HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                     DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                     HANDLE hTemplateFile) {
  if (keelstone::win32::FailInjected("CreateFileW")) return INVALID_HANDLE_VALUE;
  if (lpFileName == nullptr || *lpFileName == L'\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // The null device, by its reserved name or its device path: reads see the end at once and
  // writes vanish.
  const std::wstring lower_name = keelstone::win32::AsciiLower(lpFileName);
  if (lower_name == L"nul" || lower_name == L"\\.\nul") {
    // The handle is an ordinary FileObject over /dev/null, so reads get 0 bytes and writes report
    // every byte written.
    const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    auto device = std::make_shared<keelstone::win32::FileObject>(fd, "/dev/null", false, false, false);
    HANDLE handle = keelstone::win32::InsertHandle(std::move(device));
    if (lpSecurityAttributes != nullptr && lpSecurityAttributes->bInheritHandle) {
      SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    return handle;
  }
  auto resolved = ResolvePath(lpFileName);
  switch (resolved.kind) {
    case PathKind::kPipe:
      // A pipe can only be opened as an existing one, by a client.
      if (dwCreationDisposition != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      return keelstone::win32::OpenPipeClient(resolved.name, dwDesiredAccess, dwFlagsAndAttributes);
    case PathKind::kDevice: {
      // Device names go to the current provider. With no provider the device does not exist, and a
      // provider that reports success without an object counts as not found.
      auto provider = keelstone::win32::CurrentDeviceProvider();
      if (!provider) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
      }
      std::shared_ptr<keelstone::win32::HandleObject> object;
      DWORD error = provider->Open(resolved.name, dwDesiredAccess, dwFlagsAndAttributes, &object);
      if (error != ERROR_SUCCESS || !object) {
        SetLastError(error != ERROR_SUCCESS ? error : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
      }
      SetLastError(ERROR_SUCCESS);
      return keelstone::win32::InsertHandle(std::move(object));
    }
    case PathKind::kFile:
      // OpenFileHandle sets the last error itself, on success too.
      return keelstone::win32::OpenFileHandle(resolved.native, dwDesiredAccess, dwShareMode,
                                              dwCreationDisposition, dwFlagsAndAttributes,
                                              lpSecurityAttributes);
    case PathKind::kInvalid:
      break;
  }
  SetLastError(ERROR_INVALID_NAME);
  return INVALID_HANDLE_VALUE;
}

extern "C" DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
  if (keelstone::win32::FailInjected("GetFileAttributesW")) return INVALID_FILE_ATTRIBUTES;
  std::string native;
  if (!FilePath(lpFileName, &native)) return INVALID_FILE_ATTRIBUTES;
  // On failure, errno is left by the lstat in AttributesOfPath and mapped here.
  DWORD attrs = keelstone::win32::AttributesOfPath(native, nullptr);
  if (attrs == INVALID_FILE_ATTRIBUTES) SetLastError(Win32ErrorFromErrno(errno, native));
  return attrs;
}

extern "C" BOOL WINAPI GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS level,
                                            LPVOID lpFileInformation) {
  // The level and the buffer are checked before the path is resolved.
  if (level != GetFileExInfoStandard || lpFileInformation == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string native;
  if (!FilePath(lpFileName, &native)) return FALSE;
  struct stat st;
  DWORD attrs = keelstone::win32::AttributesOfPath(native, &st);
  if (attrs == INVALID_FILE_ATTRIBUTES) return FailErrno(native);
  auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation);
  data->dwFileAttributes = attrs;
  data->ftCreationTime = keelstone::win32::ToFileTime(keelstone::win32::FileTimeFromTimespec(st.st_ctim));
  data->ftLastAccessTime = keelstone::win32::ToFileTime(keelstone::win32::FileTimeFromTimespec(st.st_atim));
  data->ftLastWriteTime = keelstone::win32::ToFileTime(keelstone::win32::FileTimeFromTimespec(st.st_mtim));
  // Only regular files report a size, and links report the link's own stat.
  uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
  return TRUE;
}

extern "C" BOOL WINAPI SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
  std::string native;
  if (!FilePath(lpFileName, &native)) return FALSE;
  struct stat st;
  if (lstat(native.c_str(), &st) != 0) return FailErrno(native);
  if (S_ISLNK(st.st_mode)) return TRUE;  // attributes of the link itself are not modelled
  // Only READONLY is modelled, and the other bits are ignored. Setting it clears every write bit.
  // Clearing it adds only the owner's write bit, and only for a non-folder, so 0444 becomes 0644
  // and 0644 becomes 0444.
  mode_t mode = st.st_mode & 07777;
  if (dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
    mode &= ~static_cast<mode_t>(0222);
  } else if (!S_ISDIR(st.st_mode)) {
    mode |= S_IWUSR;
  }
  // chmod runs only when the mode changes.
  if (mode != (st.st_mode & 07777) && chmod(native.c_str(), mode) != 0) return FailErrno(native);
  return TRUE;
}

extern "C" BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName,
                                        LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  if (keelstone::win32::FailInjected("CreateDirectoryW")) return FALSE;
  std::string native;
  if (!FilePath(lpPathName, &native)) return FALSE;
  keelstone::win32::SecurityModel described;
  DWORD model_error = ERROR_SUCCESS;
  const keelstone::win32::SecurityModel* model =
      lpSecurityAttributes != nullptr &&
              keelstone::win32::DescriptorModel(lpSecurityAttributes->lpSecurityDescriptor, geteuid(), &described,
                                                &model_error)
          ? &described
          : nullptr;
  if (model_error != ERROR_SUCCESS) {
    SetLastError(model_error);
    return FALSE;
  }
  // Without a model, the folder gets 0777 reduced by the umask.
  mode_t mode = model != nullptr ? keelstone::win32::ModeForModel(*model, true, geteuid()) : 0777;
  if (mkdir(native.c_str(), mode) != 0) {
    SetLastError(errno == EEXIST ? ERROR_ALREADY_EXISTS
                 : errno == ENOENT ? ERROR_PATH_NOT_FOUND
                                   : Win32ErrorFromErrno(errno, native));
    return FALSE;
  }
  if (model != nullptr) {
    DWORD error = keelstone::win32::ApplySecurityModel(native, *model);
    // A folder whose protection could not be applied is removed again, and the call fails.
    if (error != ERROR_SUCCESS) {
      rmdir(native.c_str());
      SetLastError(error);
      return FALSE;
    }
  }
  return TRUE;
}

extern "C" BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName) {
  std::string native;
  if (!FilePath(lpPathName, &native)) return FALSE;
  struct stat st;
  if (lstat(native.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // A directory junction is removed as the link, never its target's content.
    if (unlink(native.c_str()) != 0) return FailErrno(native);
    return TRUE;
  }
  if (rmdir(native.c_str()) != 0) {
    // ENOTDIR means the path names a file, and it reports ERROR_DIRECTORY.
    SetLastError(errno == ENOTDIR ? ERROR_DIRECTORY : Win32ErrorFromErrno(errno, native));
    return FALSE;
  }
  return TRUE;
}

extern "C" BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
  if (keelstone::win32::FailInjected("DeleteFileW")) return FALSE;
  std::string native;
  if (!FilePath(lpFileName, &native)) return FALSE;
  struct stat st;
  // The order matters: a folder is refused first, then a read-only file, then an open handle that
  // does not share delete, and only then is the name unlinked. lstat lets a link to a folder be
  // deleted as a link.
  if (lstat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (IsReadOnlyFile(native)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!SharingAllows(native, keelstone::win32::kShareAccessDelete)) return FALSE;
  if (unlink(native.c_str()) != 0) return FailErrno(native);
  return TRUE;
}

namespace {
BOOL ScheduleMoveAtRestart(LPCWSTR from, LPCWSTR to, DWORD flags);
}  // namespace

extern "C" BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName,
                                   DWORD dwFlags) {
  if (keelstone::win32::FailInjected("MoveFileExW")) return FALSE;
  // A delayed move goes to the registry without resolving either path here.
  if (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) return ScheduleMoveAtRestart(lpExistingFileName, lpNewFileName, dwFlags);
  std::string from, to;
  if (!FilePath(lpExistingFileName, &from) || !FilePath(lpNewFileName, &to)) return FALSE;
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return FailErrno(from);
  // The source must not be held open without delete sharing.
  if (!SharingAllows(from, keelstone::win32::kShareAccessDelete)) return FALSE;
  if (from == to) {
    // The same name but for letter case: the file takes the new spelling.
    std::string as_given = ResolvePath(lpNewFileName).native_as_given;
    // native_as_given keeps the caller's spelling. When it already equals the resolved name, there
    // is nothing to rename.
    if (as_given != to && rename(from.c_str(), as_given.c_str()) != 0) return FailErrno(from);
    if (dwFlags & MOVEFILE_WRITE_THROUGH) SyncParentFolder(as_given);
    return TRUE;
  }
  int r;
  // rename replaces the target atomically. It is refused over a folder, over a read-only file, or
  // when an open of the target does not share delete.
  if (dwFlags & MOVEFILE_REPLACE_EXISTING) {
    struct stat target;
    if (lstat(to.c_str(), &target) == 0 && (S_ISDIR(target.st_mode) || IsReadOnlyFile(to))) {
      SetLastError(ERROR_ACCESS_DENIED);  // never over a folder or a read-only file
      return FALSE;
    }
    if (!SharingAllows(to, keelstone::win32::kShareAccessDelete)) return FALSE;
    r = rename(from.c_str(), to.c_str());
  } else {
    // RENAME_NOREPLACE makes the rename fail with EEXIST instead of overwriting.
    r = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (r != 0 && errno == EINVAL) {
      // File systems without the no-replace flag: a hard link fails when the target exists.
      r = link(from.c_str(), to.c_str());
      if (r == 0) unlink(from.c_str());
    }
    if (r != 0 && errno == EEXIST) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return FALSE;
    }
  }
  // Across file systems, with copying allowed, a file is copied and then its source is removed. A
  // folder is not copied. Without the replace flag, the copy refuses an existing target.
  if (r != 0 && errno == EXDEV && (dwFlags & MOVEFILE_COPY_ALLOWED) && !S_ISDIR(st.st_mode)) {
    if (!CopyContent(from, to, !(dwFlags & MOVEFILE_REPLACE_EXISTING))) return FailErrno(to);
    unlink(from.c_str());
    r = 0;
  }
  // The source was just found with lstat, so ENOENT is blamed on the target path, for example a
  // missing destination folder.
  if (r != 0) return FailErrno(errno == ENOENT ? to : from);
  if (dwFlags & MOVEFILE_WRITE_THROUGH) SyncParentFolder(to);
  return TRUE;
}

extern "C" BOOL WINAPI ReplaceFileW(LPCWSTR lpReplacedFileName, LPCWSTR lpReplacementFileName,
                                    LPCWSTR lpBackupFileName, DWORD dwReplaceFlags, LPVOID, LPVOID) {
  if (keelstone::win32::FailInjected("ReplaceFileW")) return FALSE;
  std::string target, replacement;
  if (!FilePath(lpReplacedFileName, &target) || !FilePath(lpReplacementFileName, &replacement)) {
    return FALSE;
  }
  struct stat old_st, new_st;
  if (lstat(target.c_str(), &old_st) != 0) return FailErrno(target);
  if (lstat(replacement.c_str(), &new_st) != 0) return FailErrno(replacement);
  if (S_ISDIR(old_st.st_mode) || S_ISDIR(new_st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Any old backup is removed first, and then the backup becomes a second name of the current
  // target. The rename below leaves it holding the old content.
  if (lpBackupFileName != nullptr) {
    std::string backup;
    if (!FilePath(lpBackupFileName, &backup)) return FALSE;
    unlink(backup.c_str());
    if (link(target.c_str(), backup.c_str()) != 0) return FailErrno(backup);
  }
  // The replaced file keeps its owner and permissions, as Windows keeps its security.
  if (S_ISREG(new_st.st_mode)) {
    // A failed chown fails the call only for root. Other users keep the replacement's owner.
    if (lchown(replacement.c_str(), old_st.st_uid, old_st.st_gid) != 0 && geteuid() == 0) {
      return FailErrno(replacement);
    }
    chmod(replacement.c_str(), old_st.st_mode & 07777);
  }
  // rename swaps the content in atomically. Flags other than write-through are ignored.
  if (rename(replacement.c_str(), target.c_str()) != 0) return FailErrno(target);
  if (dwReplaceFlags & REPLACEFILE_WRITE_THROUGH) SyncParentFolder(target);
  return TRUE;
}

extern "C" BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName,
                                 BOOL bFailIfExists) {
  if (keelstone::win32::FailInjected("CopyFileW")) return FALSE;
  std::string from, to;
  if (!FilePath(lpExistingFileName, &from) || !FilePath(lpNewFileName, &to)) return FALSE;
  struct stat existing;
  // When overwriting is allowed, an existing read-only target is refused before any sharing check.
  if (!bFailIfExists && lstat(to.c_str(), &existing) == 0 && IsReadOnlyFile(to)) {
    SetLastError(ERROR_ACCESS_DENIED);  // an existing read-only copy is never overwritten
    return FALSE;
  }
  // Opens of the source must share read. When overwriting, opens of the target must also share
  // write.
  if (!SharingAllows(from, keelstone::win32::kShareAccessRead) ||
      (!bFailIfExists && !SharingAllows(to, keelstone::win32::kShareAccessWrite))) {
    return FALSE;
  }
  if (!CopyContent(from, to, bFailIfExists != FALSE)) {
    int err = errno;
    struct stat st;
    // If the source cannot be found, the error names the source path. Otherwise EEXIST becomes
    // ERROR_FILE_EXISTS and any other error names the target.
    if (stat(from.c_str(), &st) != 0) return FailErrno(from);
    errno = err;
    if (err == EEXIST) {
      SetLastError(ERROR_FILE_EXISTS);
      return FALSE;
    }
    return FailErrno(to);
  }
  return TRUE;
}

namespace {

// Windows' absolute form of a path: drive, backslashes, "." and ".." resolved. A relative path
// is taken from the working folder's Windows form.
std::wstring FullWindowsPath(std::wstring_view path) {
  std::wstring input(path);
  for (auto& c : input) {
    if (c == L'/') c = L'\\';
  }
  std::wstring prefix;
  std::wstring_view rest = input;
  if (rest.size() >= 4 && rest.substr(0, 4) == L"\\\\?\\") {
    prefix = L"\\\\?\\";
    rest.remove_prefix(4);
  }
  std::wstring drive;
  if (rest.size() >= 2 && rest[1] == L':') {
    drive = std::wstring(rest.substr(0, 2));
    rest.remove_prefix(2);
  } else if (!rest.empty() && rest[0] == L'\\') {
    drive = L"C:";
  } else {
    // A working folder outside every drive falls back to C:\. For example, "x\y" in a working
    // folder of C:\Work gives C:\Work\x\y.
    char cwd[4096];
    std::wstring base = getcwd(cwd, sizeof(cwd)) ? keelstone::win32::WindowsPathFromNative(cwd) : L"C:\\";
    if (base.size() < 2 || base[1] != L':') base = L"C:\\";
    drive = base.substr(0, 2);
    input = base.substr(2) + L"\\" + std::wstring(rest);
    rest = input;
  }
  std::vector<std::wstring> parts;
  std::wstring current;
  // "." and empty parts are dropped, and ".." removes the previous part but never goes above the
  // root. So C:\a\.\b\..\c becomes C:\a\c.
  auto flush = [&] {
    if (current == L"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!current.empty() && current != L".") {
      parts.push_back(current);
    }
    current.clear();
  };
  for (wchar_t c : rest) {
    if (c == L'\\') {
      flush();
    } else {
      current.push_back(c);
    }
  }
  bool trailing = !rest.empty() && rest.back() == L'\\';
  flush();
  std::wstring out = prefix + drive + L"\\";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += L"\\";
    out += parts[i];
  }
  // A trailing backslash is kept, unless the result is the drive's root, which already ends in
  // one.
  if (trailing && !parts.empty()) out += L"\\";
  return out;
}

DWORD CopyOut(const std::wstring& text, LPWSTR buffer, DWORD size) {
  // A missing or too small buffer gets the size needed with the NUL. Success returns the length
  // without it.
  if (buffer == nullptr || size < text.size() + 1) return static_cast<DWORD>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  return static_cast<DWORD>(text.size());
}

}  // namespace

extern "C" DWORD WINAPI GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                                         LPWSTR* lpFilePart) {
  if (lpFileName == nullptr || *lpFileName == L'\0') {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  std::wstring full = FullWindowsPath(lpFileName);
  DWORD r = CopyOut(full, lpBuffer, nBufferLength);
  if (lpFilePart != nullptr) {
    *lpFilePart = nullptr;
    // r is below nBufferLength only on success, since a too-small buffer returns at least one more
    // than its size. The file part points after the last backslash inside the caller's buffer and
    // stays null for a path ending in a backslash.
    if (r < nBufferLength && lpBuffer != nullptr) {
      auto slash = full.find_last_of(L'\\');
      if (slash != std::wstring::npos && slash + 1 < full.size()) *lpFilePart = lpBuffer + slash + 1;
    }
  }
  return r;
}

extern "C" DWORD WINAPI GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath,
                                         DWORD cchBuffer) {
  // There are no short (8.3) names here: the long name is the path itself, when it exists.
  std::string native;
  if (!FilePath(lpszShortPath, &native)) return 0;
  struct stat st;
  if (lstat(native.c_str(), &st) != 0) {
    SetLastError(Win32ErrorFromErrno(errno, native));
    return 0;
  }
  // The input is returned exactly as given, not normalised. The path only has to exist.
  return CopyOut(lpszShortPath, lpszLongPath, cchBuffer);
}

namespace {

// A move or deletion at the next restart is a pair of entries appended to the Session Manager's
// PendingFileRenameOperations (REG_MULTI_SZ): the source as "\??\" and its full path, then the
// target the same way ("!" before it when it may be replaced), or an empty entry for a deletion.
// Only an elevated caller may write there.
BOOL ScheduleMoveAtRestart(LPCWSTR from, LPCWSTR to, DWORD flags) {
  // Copying cannot be combined with a delayed move, and only an effective root user is treated as
  // elevated.
  if (from == nullptr || (flags & MOVEFILE_COPY_ALLOWED)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (geteuid() != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::wstring entries = L"\\??\\" + FullWindowsPath(from);
  entries.push_back(L'\0');
  if (to != nullptr && *to != L'\0') {
    if (flags & MOVEFILE_REPLACE_EXISTING) entries.push_back(L'!');
    entries += L"\\??\\" + FullWindowsPath(to);
  }
  entries.push_back(L'\0');
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                               nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  const wchar_t* const kValue = L"PendingFileRenameOperations";
  std::vector<WCHAR> value;
  DWORD type = 0, size = 0;
  // The size is queried first and the buffer gets one extra WCHAR. A missing value, or one of
  // another type, is started afresh.
  if (RegQueryValueExW(key, kValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_MULTI_SZ &&
      size >= sizeof(WCHAR)) {
    value.resize(size / sizeof(WCHAR) + 1, L'\0');
    DWORD got = size;
    if (RegQueryValueExW(key, kValue, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &got) != ERROR_SUCCESS) {
      value.clear();
    } else {
      value.resize(got / sizeof(WCHAR));
    }
    // Drop the empty entry that ends the list; the new pairs go before a new one.
    if (!value.empty() && value.back() == L'\0') value.pop_back();
    if (!value.empty() && value.back() != L'\0') value.push_back(L'\0');
  }
  value.insert(value.end(), entries.begin(), entries.end());
  value.push_back(L'\0');
  rc = RegSetValueExW(key, kValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(value.data()),
                      static_cast<DWORD>(value.size() * sizeof(WCHAR)));
  // The key is closed before the result is checked, so it is released on failure too.
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
  }
  return TRUE;
}

}  // namespace
