// File handles: open with the Windows creation dispositions, read, write, flush, size and
// information queries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "compat/win32/fault_injection.h"
#include "compat/win32/file_object.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/overlapped_io.h"
#include "compat/win32/security_descriptor.h"
#include "compat/win32/share_modes.h"
#include "compat/win32/system_time.h"

namespace keelstone::win32 {

namespace {

// Completes an overlapped request that finished at once, as Windows does (event set too).
DWORD FinishSync(OVERLAPPED* ov, DWORD error, DWORD done) {
  // With an OVERLAPPED, the request is marked complete on it with the same error and byte count;
  // the error is returned either way, so the synchronous and overlapped paths report a result
  // identically.
  if (ov != nullptr) CompleteOverlapped(ov, error, done);
  return error;
}

}  // namespace

// The share-mode locks may live on fd_ itself. The inequality check keeps that one descriptor from
// being closed twice.
FileObject::~FileObject() {
  if (share_lock_fd_ >= 0 && share_lock_fd_ != fd_) close(share_lock_fd_);
  if (fd_ >= 0) close(fd_);
}

// Unlinks the path the handle was opened with, not any later name of the file. The descriptor
// stays open until the destructor, so the data remains reachable through it until then.
void FileObject::OnClose() {
  if (delete_on_close_) unlink(native_.c_str());
}

// A link-only handle (an O_PATH descriptor) refuses data access before the read hook runs.
// Otherwise the hook gets the path before every read attempt.
DWORD FileObject::Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) {
  *done = 0;
  if (link_only_) return ERROR_ACCESS_DENIED;
  RunFileReadHook(native_);
  ssize_t r;
  do {
    if (ov != nullptr) {
      // With an OVERLAPPED, the read goes to the 64-bit offset OffsetHigh:Offset through pread and
      // leaves the descriptor's position alone. For example, OffsetHigh 1 and Offset 16 give
      // 4294967312. Without one, read() uses and advances the shared position.
      off_t offset = static_cast<off_t>((static_cast<uint64_t>(ov->OffsetHigh) << 32) | ov->Offset);
      r = pread(fd_, buffer, size, offset);
    } else {
      r = read(fd_, buffer, size);
    }
  } while (r < 0 && errno == EINTR);
  // EISDIR comes from a folder handle opened with backup semantics, and it reports as
  // ERROR_INVALID_FUNCTION. Every other errno goes through the common mapping, with *done left at
  // 0.
  if (r < 0) return FinishSync(ov, errno == EISDIR ? ERROR_INVALID_FUNCTION : Win32ErrorFromErrno(errno), 0);
  *done = static_cast<DWORD>(r);
  // Only an overlapped read of a nonzero size at or past the end reports ERROR_HANDLE_EOF. A
  // synchronous read at the end succeeds with *done 0, and so does any zero-size read.
  if (ov != nullptr && r == 0 && size > 0) return FinishSync(ov, ERROR_HANDLE_EOF, 0);
  return FinishSync(ov, ERROR_SUCCESS, *done);
}

// Short writes are resumed: the pointer, the explicit offset and *done all advance by what each
// call wrote. On an error, *done still counts the bytes already written. Without an OVERLAPPED,
// the offset stays unused and write() follows the descriptor's position, or the end when the
// descriptor appends.
DWORD FileObject::Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) {
  *done = 0;
  if (link_only_) return ERROR_ACCESS_DENIED;
  const char* p = static_cast<const char*>(buffer);
  size_t left = size;
  off_t offset = ov ? static_cast<off_t>((static_cast<uint64_t>(ov->OffsetHigh) << 32) | ov->Offset) : 0;
  while (left > 0) {
    ssize_t w = ov ? pwrite(fd_, p, left, offset) : write(fd_, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return FinishSync(ov, Win32ErrorFromErrno(errno), *done);
    }
    p += w;
    left -= static_cast<size_t>(w);
    offset += w;
    *done += static_cast<DWORD>(w);
  }
  // Write-through syncs the data only after every byte is written, and it skips zero-length
  // writes. If the sync fails, the error is returned even though *done already counts the whole
  // buffer.
  if (write_through_ && size > 0 && fdatasync(fd_) != 0) {
    return FinishSync(ov, Win32ErrorFromErrno(errno), *done);
  }
  return FinishSync(ov, ERROR_SUCCESS, *done);
}

// A link-only handle cannot be flushed. fsync reports EINVAL for special files that cannot be
// synchronized, such as the null device, so that case counts as success.
DWORD FileObject::Flush() {
  if (link_only_) return ERROR_ACCESS_DENIED;
  if (fsync(fd_) != 0 && errno != EINVAL) return Win32ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

// Any offset in the OVERLAPPED is ignored, because a stream has no position to seek. Zero bytes at
// the end of input is success, not ERROR_HANDLE_EOF as in FileObject::Read.
DWORD StdStreamObject::Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) {
  ssize_t r;
  do {
    r = read(fd_, buffer, size);
  } while (r < 0 && errno == EINTR);
  *done = r > 0 ? static_cast<DWORD>(r) : 0;
  return FinishSync(ov, r < 0 ? Win32ErrorFromErrno(errno) : ERROR_SUCCESS, *done);
}

// Loops until the whole buffer is out, retrying on EINTR. There is no link-only or write-through
// handling here.
DWORD StdStreamObject::Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) {
  const char* p = static_cast<const char*>(buffer);
  *done = 0;
  while (*done < size) {
    ssize_t w = write(fd_, p + *done, size - *done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return FinishSync(ov, Win32ErrorFromErrno(errno), *done);
    }
    *done += static_cast<DWORD>(w);
  }
  return FinishSync(ov, ERROR_SUCCESS, *done);
}

HANDLE OpenFileHandle(const std::string& native, DWORD access, DWORD share_mode, DWORD disposition,
                      DWORD flags, LPSECURITY_ATTRIBUTES security) {
  // Any right that changes the file, including attributes or the DAC, makes the descriptor
  // writable. Only the data rights on the next line decide whether the open is append-only.
  const bool wants_write = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA |
                                      FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | WRITE_DAC)) != 0;
  const bool wants_data_write = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0;
  // FILE_APPEND_DATA without FILE_WRITE_DATA, GENERIC_WRITE or GENERIC_ALL opens with O_APPEND.
  // For example, FILE_APPEND_DATA | FILE_READ_DATA becomes O_RDWR | O_APPEND.
  const bool append_only = !wants_data_write && (access & FILE_APPEND_DATA) != 0;
  const bool wants_read = (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
  const bool backup = (flags & FILE_FLAG_BACKUP_SEMANTICS) != 0;
  const bool no_follow = (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0;

  struct stat before;
  // lstat runs before open, so a name that is a symbolic link to a folder is not taken as a folder
  // here. It goes down the file path below. The existed flag later decides ERROR_ALREADY_EXISTS,
  // the read-only refusal, and whether the security model is applied.
  const bool existed = lstat(native.c_str(), &before) == 0;
  if (existed && S_ISDIR(before.st_mode)) {
    // Folders open only with backup semantics, and never for writing data.
    if (!backup || disposition == CREATE_NEW || disposition == CREATE_ALWAYS ||
        disposition == TRUNCATE_EXISTING) {
      SetLastError(disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    // Folder handles are read-only descriptors without share-mode locks. Write-through and
    // delete-on-close are dropped for them whatever the flags say.
    int fd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
    if (fd < 0) {
      SetLastError(Win32ErrorFromErrno(errno, native));
      return INVALID_HANDLE_VALUE;
    }
    // OPEN_ALWAYS on an existing folder succeeds but leaves ERROR_ALREADY_EXISTS as the last
    // error, as it does for files.
    SetLastError(disposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return InsertHandle(std::make_shared<FileObject>(fd, native, false, false, false));
  }

  int oflags = O_CLOEXEC;
  if (append_only) {
    oflags |= O_WRONLY | O_APPEND;
    if (wants_read) oflags = (oflags & ~O_WRONLY) | O_RDWR;
  } else if (wants_write && wants_read) {
    oflags |= O_RDWR;
  } else if (wants_write) {
    oflags |= O_WRONLY;
  } else {
    oflags |= O_RDONLY;
  }
  // Only the five Windows dispositions are accepted. Any other value fails with
  // ERROR_INVALID_PARAMETER before anything is opened.
  switch (disposition) {
    case CREATE_NEW:
      oflags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
      oflags |= O_CREAT | O_TRUNC;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      oflags |= O_CREAT;
      break;
    case TRUNCATE_EXISTING:
      // TRUNCATE_EXISTING needs some write right. Without one, the call fails before touching the
      // file.
      if (!wants_write) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      oflags |= O_TRUNC;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  if (no_follow) oflags |= O_NOFOLLOW;
  // The truncation below is done with ftruncate, which needs a writable descriptor. So
  // CREATE_ALWAYS or TRUNCATE_EXISTING with read-only access is opened write-only.
  if ((oflags & O_TRUNC) && (oflags & O_ACCMODE) == O_RDONLY) oflags = (oflags & ~O_ACCMODE) | O_WRONLY;
  // A read-only file opens for reading only, whoever asks (root too), as on Windows.
  if (existed && S_ISREG(before.st_mode) && (before.st_mode & 0222) == 0 &&
      ((oflags & O_ACCMODE) != O_RDONLY || (oflags & O_TRUNC))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // Truncation waits until the share modes allowed the open.
  const bool truncate = (oflags & O_TRUNC) != 0;
  oflags &= ~O_TRUNC;

  SecurityModel described;
  DWORD model_error = ERROR_SUCCESS;
  // The descriptor is turned into a model only when security attributes are passed. model_error is
  // checked even when no model results, so a descriptor that cannot be translated fails the open
  // before anything is created.
  const SecurityModel* model =
      security != nullptr && DescriptorModel(security->lpSecurityDescriptor, geteuid(), &described, &model_error)
          ? &described
          : nullptr;
  if (model_error != ERROR_SUCCESS) {
    SetLastError(model_error);
    return INVALID_HANDLE_VALUE;
  }
  // The creation mode matters only when O_CREAT actually creates the file, and the process umask
  // still applies to it. A model supplies its own mode, computed for a file rather than a folder.
  mode_t create_mode = 0666;
  if (model != nullptr) create_mode = ModeForModel(*model, false, geteuid());

  bool link_only = false;
  int fd = open(native.c_str(), oflags, create_mode);
  // ELOOP with O_NOFOLLOW means the last component is a symbolic link. The retry is made only for
  // a plain open, because creating or truncating through the link must fail instead.
  if (fd < 0 && errno == ELOOP && no_follow && !(oflags & (O_CREAT | O_TRUNC))) {
    // The final component is a symbolic link: open the link itself, as Windows opens a reparse
    // point with FILE_FLAG_OPEN_REPARSE_POINT. Data cannot be read or written through it.
    fd = open(native.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    link_only = fd >= 0;
  }
  if (fd < 0) {
    int err = errno;
    DWORD error = Win32ErrorFromErrno(err, native);
    // A create that meets a final symbolic link reports access denied. EEXIST (CREATE_NEW on an
    // existing name) becomes ERROR_FILE_EXISTS.
    if (err == ELOOP && (oflags & O_CREAT)) error = ERROR_ACCESS_DENIED;
    if (err == EEXIST) error = ERROR_FILE_EXISTS;
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  int share_lock_fd = -1;
  if (!link_only) {
    struct stat opened;
    // Share-mode locks are taken only for regular files. Delete-on-close adds delete access to
    // what the open claims, so others that do not share delete will conflict with it.
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
      DWORD error = AcquireShareLocks(fd, oflags, ShareAccessOf(access) |
                                                      ((flags & FILE_FLAG_DELETE_ON_CLOSE) ? kShareAccessDelete : 0u),
                                      share_mode, &share_lock_fd);
      if (error != ERROR_SUCCESS) {
        close(fd);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
      }
    }
    // Truncation happens only after the share locks are granted, so an open refused for sharing
    // leaves the contents intact. A failure closes both descriptors.
    if (truncate && ftruncate(fd, 0) != 0) {
      DWORD error = Win32ErrorFromErrno(errno, native);
      if (share_lock_fd >= 0 && share_lock_fd != fd) close(share_lock_fd);
      close(fd);
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
  }
  auto close_all = [&] {
    if (share_lock_fd >= 0 && share_lock_fd != fd) close(share_lock_fd);
    close(fd);
  };
  // The security model is applied only to a file this call created. If that fails, the new file is
  // closed and removed, so no file with the wrong protection is left behind.
  if (!existed && model != nullptr) {
    DWORD error = ApplySecurityModel(native, *model);
    if (error != ERROR_SUCCESS) {
      close_all();
      unlink(native.c_str());
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
  }
  // OPEN_ALWAYS and CREATE_ALWAYS succeed on an existing file but set ERROR_ALREADY_EXISTS. Every
  // other success clears the last error.
  SetLastError(existed && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS)
                   ? ERROR_ALREADY_EXISTS
                   : ERROR_SUCCESS);
  auto object = std::make_shared<FileObject>(
      fd, native, (flags & FILE_FLAG_WRITE_THROUGH) != 0, (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0,
      link_only);
  object->set_share_lock_fd(share_lock_fd);
  return InsertHandle(std::move(object));
}

}  // namespace keelstone::win32

using keelstone::win32::FileObject;
using keelstone::win32::HandleKind;

namespace {

// ARCHIVE is reported only when no other attribute applies. A regular file with mode 0444 gives
// READONLY, mode 0644 gives ARCHIVE, and a link to a folder gives REPARSE_POINT | DIRECTORY.
// Folders and links are never read-only.
DWORD AttributesFromStat(const struct stat& st, bool is_link, bool target_is_dir) {
  DWORD attrs = 0;
  if (is_link) {
    attrs |= FILE_ATTRIBUTE_REPARSE_POINT;
    if (target_is_dir) attrs |= FILE_ATTRIBUTE_DIRECTORY;
  } else if (S_ISDIR(st.st_mode)) {
    attrs |= FILE_ATTRIBUTE_DIRECTORY;
  }
  if (!S_ISDIR(st.st_mode) && !is_link && (st.st_mode & 0222) == 0) attrs |= FILE_ATTRIBUTE_READONLY;
  if (attrs == 0) attrs = FILE_ATTRIBUTE_ARCHIVE;
  return attrs;
}

}  // namespace

namespace keelstone::win32 {

// On failure, errno still holds lstat's error for the caller to map. For a link, stat follows it
// only to learn whether the target is a folder, so a dangling link is a plain reparse point. The
// stat passed out describes the link itself.
DWORD AttributesOfPath(const std::string& native, struct stat* out) {
  struct stat st;
  if (lstat(native.c_str(), &st) != 0) return INVALID_FILE_ATTRIBUTES;
  bool is_link = S_ISLNK(st.st_mode);
  bool target_dir = false;
  if (is_link) {
    struct stat target;
    target_dir = stat(native.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
  }
  if (out != nullptr) *out = st;
  return AttributesFromStat(st, is_link, target_dir);
}

}  // namespace keelstone::win32

namespace {

// The status of the file behind a file handle; false with the last error set otherwise.
bool StatFileHandle(HANDLE handle, std::shared_ptr<FileObject>* file, struct stat* st) {
  *file = keelstone::win32::LookupHandleAs<FileObject>(handle, HandleKind::kFile);
  // An unknown handle or one of another kind gives an empty pointer, and the function returns
  // false.
  if (!*file) return false;
  if (fstat((*file)->fd(), st) != 0) {
    SetLastError(keelstone::win32::Win32ErrorFromErrno(errno));
    return false;
  }
  return true;
}

}  // namespace

extern "C" BOOL WINAPI GetFileInformationByHandle(HANDLE hFile,
                                                  LPBY_HANDLE_FILE_INFORMATION info) {
  if (keelstone::win32::FailInjected("GetFileInformationByHandle")) return FALSE;
  std::shared_ptr<FileObject> file;
  struct stat st;
  if (!StatFileHandle(hFile, &file, &st)) return FALSE;
  bool is_link = S_ISLNK(st.st_mode);
  struct stat target;
  // fstat sees a link only for a link-only handle. The target check then resolves the stored path
  // again, so its result reflects the link's target at the time of the call.
  bool target_dir = is_link && stat(file->native().c_str(), &target) == 0 && S_ISDIR(target.st_mode);
  info->dwFileAttributes = AttributesFromStat(st, is_link, target_dir);
  // The creation time comes from st_ctim, the last status change. It therefore moves whenever
  // permissions, owner or link count change.
  info->ftCreationTime = keelstone::win32::ToFileTime(keelstone::win32::FileTimeFromTimespec(st.st_ctim));
  info->ftLastAccessTime = keelstone::win32::ToFileTime(keelstone::win32::FileTimeFromTimespec(st.st_atim));
  info->ftLastWriteTime = keelstone::win32::ToFileTime(keelstone::win32::FileTimeFromTimespec(st.st_mtim));
  // The device number is cut to 32 bits for the serial. The 64-bit inode is split into the high
  // and low halves of the file index.
  info->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
  info->nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
  info->nFileSizeLow = static_cast<DWORD>(st.st_size);
  info->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  info->nFileIndexHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_ino) >> 32);
  info->nFileIndexLow = static_cast<DWORD>(st.st_ino);
  return TRUE;
}

extern "C" BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
  if (keelstone::win32::FailInjected("GetFileSizeEx")) return FALSE;
  std::shared_ptr<FileObject> file;
  struct stat st;
  if (!StatFileHandle(hFile, &file, &st)) return FALSE;
  // This is the raw st_size, so a folder handle reports the folder's size as the file system gives
  // it, not 0 as FileStandardInfo does.
  lpFileSize->QuadPart = st.st_size;
  return TRUE;
}

// The path of the open object: normalised, the one the links led to (the kernel's name of the
// descriptor), or as it was opened. Only objects on the prefix's drives have a Windows name.
// "\\?\C:\..." with the drive (VOLUME_NAME_DOS), "\..." without it (VOLUME_NAME_NONE); the
// volume GUID and NT device forms are not modelled. A buffer too small gives the size needed,
// NUL included; success gives the length without the NUL.
extern "C" DWORD WINAPI GetFinalPathNameByHandleW(HANDLE hFile, LPWSTR lpszFilePath, DWORD cchFilePath,
                                                  DWORD dwFlags) {
  if (keelstone::win32::FailInjected("GetFinalPathNameByHandleW")) return 0;
  auto file = keelstone::win32::LookupHandleAs<FileObject>(hFile, HandleKind::kFile);
  if (!file) return 0;
  // The low three bits choose the volume form, and bit 8 is FILE_NAME_OPENED. Any higher bit, or a
  // volume form other than DOS or NONE, is rejected. Flags 0 mean a DOS volume with a normalised
  // name.
  const DWORD volume = dwFlags & 0x7;
  if ((dwFlags & ~DWORD{0xF}) != 0 || (volume != VOLUME_NAME_DOS && volume != VOLUME_NAME_NONE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string native = file->native();
  if ((dwFlags & FILE_NAME_OPENED) == 0) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(file->fd());
    // readlink does not add a NUL, so only the returned length n is copied. The kernel's name has
    // every link already resolved.
    const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n < 0) {
      SetLastError(keelstone::win32::Win32ErrorFromErrno(errno));
      return 0;
    }
    native.assign(target, static_cast<size_t>(n));
    // The descriptor names the object by its canonical Linux path; the prefix may be reached
    // through links of its own.
    const std::string root = keelstone::win32::MachineRoot();
    char canonical_root[4096];
    if (realpath(root.c_str(), canonical_root) != nullptr) {
      const std::string canonical = std::string(canonical_root) + "/";
      // The prefix root as configured replaces its canonical form, so WindowsPathFromNative
      // recognises the path. For example, with root /p linked to /data/p, the kernel name
      // /data/p/a/b becomes /p/a/b.
      if (native.compare(0, canonical.size(), canonical) == 0) native = root + "/" + native.substr(canonical.size());
    }
  }
  const std::wstring windows = keelstone::win32::WindowsPathFromNative(native);
  if (windows.size() < 3 || windows[1] != L':' || windows[2] != L'\\') {
    SetLastError(ERROR_PATH_NOT_FOUND);  // outside every drive of the machine
    return 0;
  }
  // For C:\Work\a.txt, the DOS form is \\?\C:\Work\a.txt (17 characters) and the NONE form is
  // \Work\a.txt.
  const std::wstring answer = volume == VOLUME_NAME_NONE ? windows.substr(2) : L"\\\\?\\" + windows;
  // The buffer must be longer than the answer to hold the NUL. With a 17-character answer, a size
  // of 17 returns 18 and copies nothing, while a size of 18 copies and returns 17. A null buffer
  // always gets the needed size.
  if (lpszFilePath == nullptr || cchFilePath <= answer.size()) return static_cast<DWORD>(answer.size() + 1);
  std::copy(answer.begin(), answer.end(), lpszFilePath);
  lpszFilePath[answer.size()] = L'\0';
  return static_cast<DWORD>(answer.size());
}

// The file's times and identity as the kernel stand-in reports the same file to the drivers
// (last-write time from the modification time, volume serial from the device, file id from the
// inode), so an identity measured here equals the one in a driver's record.
extern "C" BOOL WINAPI GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                                   LPFILETIME lpLastWriteTime) {
  if (keelstone::win32::FailInjected("GetFileTime")) return FALSE;
  std::shared_ptr<FileObject> file;
  struct stat st;
  if (!StatFileHandle(hFile, &file, &st)) return FALSE;
  using keelstone::win32::FileTimeFromTimespec;
  using keelstone::win32::ToFileTime;
  // Each time is filled only when its pointer is non-null. The creation time again comes from the
  // status change time.
  if (lpCreationTime) *lpCreationTime = ToFileTime(FileTimeFromTimespec(st.st_ctim));
  if (lpLastAccessTime) *lpLastAccessTime = ToFileTime(FileTimeFromTimespec(st.st_atim));
  if (lpLastWriteTime) *lpLastWriteTime = ToFileTime(FileTimeFromTimespec(st.st_mtim));
  return TRUE;
}

extern "C" BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove,
                                        PLARGE_INTEGER lpNewFilePointer, DWORD dwMoveMethod) {
  auto file = keelstone::win32::LookupHandleAs<FileObject>(hFile, HandleKind::kFile);
  if (!file) return FALSE;
  // Any move method other than FILE_BEGIN or FILE_CURRENT is taken as FILE_END. The position is
  // the descriptor's own, the one that Read and Write without an OVERLAPPED use.
  int whence = dwMoveMethod == FILE_BEGIN ? SEEK_SET : dwMoveMethod == FILE_CURRENT ? SEEK_CUR : SEEK_END;
  off_t pos = lseek(file->fd(), liDistanceToMove.QuadPart, whence);
  if (pos < 0) {
    // lseek gives EINVAL when the resulting position would be negative, which maps to
    // ERROR_NEGATIVE_SEEK. Seeking past the end is allowed.
    SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : keelstone::win32::Win32ErrorFromErrno(errno));
    return FALSE;
  }
  if (lpNewFilePointer != nullptr) lpNewFilePointer->QuadPart = pos;
  return TRUE;
}

extern "C" BOOL WINAPI SetEndOfFile(HANDLE hFile) {
  auto file = keelstone::win32::LookupHandleAs<FileObject>(hFile, HandleKind::kFile);
  if (!file) return FALSE;
  // The file is cut or extended to the current position, and that position is left unchanged.
  off_t pos = lseek(file->fd(), 0, SEEK_CUR);
  if (pos < 0 || ftruncate(file->fd(), pos) != 0) {
    SetLastError(keelstone::win32::Win32ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

extern "C" HANDLE WINAPI GetStdHandle(DWORD nStdHandle) {
  static std::once_flag once;
  static HANDLE handles[3];
  // The three handles are created once even when several threads call at the same time. Every
  // later call returns the same HANDLE values, which wrap descriptors 0, 1 and 2.
  std::call_once(once, [] {
    for (int fd = 0; fd < 3; ++fd) {
      handles[fd] = keelstone::win32::InsertHandle(std::make_shared<keelstone::win32::StdStreamObject>(fd));
    }
  });
  switch (nStdHandle) {
    case STD_INPUT_HANDLE:
      return handles[0];
    case STD_OUTPUT_HANDLE:
      return handles[1];
    case STD_ERROR_HANDLE:
      return handles[2];
    default:
      SetLastError(ERROR_INVALID_HANDLE);
      return INVALID_HANDLE_VALUE;
  }
}
