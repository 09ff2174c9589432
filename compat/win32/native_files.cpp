// NtCreateFile as the scanner uses it: open one existing object, either a "\??\X:\..." path or one
// name relative to an opened folder. Relative names are looked up in that folder only (exact
// spelling first, then, with OBJ_CASE_INSENSITIVE, a name equal but for ASCII letter case), so
// nothing outside the folder is reached; FILE_OPEN_REPARSE_POINT opens a symbolic link itself.
// Only FILE_OPEN is modelled: the stand-in creates nothing through this call.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <winternl.h>

#include <cerrno>
#include <string>

#include "compat/win32/fault_injection.h"
#include "compat/win32/file_object.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/share_modes.h"
#include "compat/win32/text.h"

namespace keelstone::win32 {

namespace {

constexpr NTSTATUS Status(uint32_t value) { return static_cast<NTSTATUS>(value); }

const NTSTATUS kStatusUnsuccessful = Status(0xC0000001);
const NTSTATUS kStatusNotImplemented = Status(0xC0000002);
const NTSTATUS kStatusInvalidHandle = Status(0xC0000008);
const NTSTATUS kStatusInvalidParameter = Status(0xC000000D);
const NTSTATUS kStatusAccessDenied = Status(0xC0000022);
const NTSTATUS kStatusObjectNameInvalid = Status(0xC0000033);
const NTSTATUS kStatusObjectNameNotFound = Status(0xC0000034);
const NTSTATUS kStatusObjectPathNotFound = Status(0xC000003A);
const NTSTATUS kStatusSharingViolation = Status(0xC0000043);
const NTSTATUS kStatusFileIsADirectory = Status(0xC00000BA);
const NTSTATUS kStatusNotADirectory = Status(0xC0000103);
const NTSTATUS kStatusStoppedOnSymlink = Status(0x8000002D);

// Maps the errno from fstatat or openat to the status NtCreateFile returns; any errno not listed
// becomes kStatusUnsuccessful. ENOTDIR means a component of the path is not a folder, so it
// reports the path as missing, not the name.
NTSTATUS StatusFromErrno(int err) {
  switch (err) {
    case ENOENT:
      return kStatusObjectNameNotFound;
    case ENOTDIR:
      return kStatusObjectPathNotFound;
    case EACCES:
    case EPERM:
      return kStatusAccessDenied;
    case ELOOP:
      return kStatusStoppedOnSymlink;
    default:
      return kStatusUnsuccessful;
  }
}

// Folds only A to Z. Every other byte, including each byte of a multi-byte UTF-8 character, must
// match exactly: "Readme.TXT" equals "README.txt", but "É" and "é" differ.
bool AsciiEqualIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 0x20);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 0x20);
    if (x != y) return false;
  }
  return true;
}

// The entry of the folder `dir_fd` named `name`; empty when there is none.
std::string FindEntry(int dir_fd, const std::string& name, bool case_insensitive) {
  struct stat st;
  // The exact spelling is tried first, without following links. An entry spelled exactly as asked
  // therefore wins over one that differs only in case, and a dangling link still counts as found.
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
  if (!case_insensitive) return std::string();
  // fdopendir takes over the descriptor it is given and closedir closes it. The folder is reopened
  // through "." so that dir_fd, which the caller's handle still owns, stays open.
  const int copy = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return std::string();
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    close(copy);
    return std::string();
  }
  std::string found;
  // The first case-insensitive match in readdir order is taken, so when several names differ only
  // in case, the folder's listing order decides.
  while (dirent* entry = readdir(dir)) {
    if (AsciiEqualIgnoringCase(entry->d_name, name)) {
      found = entry->d_name;
      break;
    }
  }
  closedir(dir);
  return found;
}

// Keeps a relative open inside its folder. It refuses an empty name, ".", "..", and any name with
// a backslash, a slash or an embedded NUL (which c_str would cut short), such as "sub\x".
bool IsSingleName(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  for (wchar_t c : name) {
    if (c == L'\\' || c == L'/' || c == L'\0') return false;
  }
  return true;
}

// dir_fd stays AT_FDCWD for drive paths, whose name is then absolute. For a relative open it is
// the parent handle's descriptor, used but never closed here.
struct Target {
  int dir_fd = AT_FDCWD;
  std::string name;    // relative to dir_fd (absolute when dir_fd is AT_FDCWD)
  std::string native;  // the object's Linux path
};

// Opens the object found at `target` as the options ask; fills *handle.
NTSTATUS OpenTarget(const Target& target, ACCESS_MASK access, ULONG share, ULONG options,
                    HANDLE* handle) {
  struct stat st;
  if (fstatat(target.dir_fd, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return StatusFromErrno(errno);
  }
  const bool open_link = S_ISLNK(st.st_mode) && (options & FILE_OPEN_REPARSE_POINT) != 0;
  // A link that is not opened as a link is checked again through the link, so the type checks
  // below see its target. A dangling link fails here with ENOENT and is reported as name not
  // found.
  if (S_ISLNK(st.st_mode) && !open_link &&
      fstatat(target.dir_fd, target.name.c_str(), &st, 0) != 0) {
    return StatusFromErrno(errno);
  }
  int fd = -1;
  bool link_only = false;
  // A link opened as such, or anything that is neither a folder nor a regular file, gets an O_PATH
  // descriptor flagged link_only. FILE_DIRECTORY_FILE and FILE_NON_DIRECTORY_FILE are not checked
  // on this branch.
  if (open_link || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))) {
    // The link itself, or a special file: attributes only, no data.
    fd = openat(target.dir_fd, target.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    link_only = true;
  } else if (S_ISDIR(st.st_mode)) {
    if (options & FILE_NON_DIRECTORY_FILE) return kStatusFileIsADirectory;
    fd = openat(target.dir_fd, target.name.c_str(),
                O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else {
    if (options & FILE_DIRECTORY_FILE) return kStatusNotADirectory;
    const bool write = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    fd = openat(target.dir_fd, target.name.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  }
  if (fd < 0) return StatusFromErrno(errno);
  int lock_fd = -1;
  // Share locks are taken only for regular files. On any refusal the new descriptor is closed and
  // kStatusSharingViolation is returned instead of the lock call's own error.
  if (!link_only && S_ISREG(st.st_mode)) {
    const bool write = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    if (AcquireShareLocks(fd, write ? O_RDWR : O_RDONLY, ShareAccessOf(access), share, &lock_fd) !=
        ERROR_SUCCESS) {
      close(fd);
      return kStatusSharingViolation;
    }
  }
  auto object = std::make_shared<FileObject>(fd, target.native, false, false, link_only);
  // lock_fd stays -1 for folders, links and special files, which take no share locks.
  object->set_share_lock_fd(lock_fd);
  *handle = InsertHandle(std::move(object));
  return 0;
}

}  // namespace

std::wstring WindowsPathOf(const FileObject& file) { return WindowsPathFromNative(file.native()); }

}  // namespace keelstone::win32

using namespace keelstone::win32;

extern "C" NTSTATUS NTAPI NtCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                       POBJECT_ATTRIBUTES ObjectAttributes,
                                       PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER, ULONG,
                                       ULONG ShareAccess, ULONG CreateDisposition,
                                       ULONG CreateOptions, PVOID, ULONG) {
  DWORD injected;
  // A fault queued for this call by name is returned as the status itself, before any argument is
  // checked.
  if (TakeInjectedFailure("NtCreateFile", &injected)) return static_cast<NTSTATUS>(injected);
  // Length counts bytes, so it must be a whole number of WCHARs. A zero length may come with a
  // null Buffer; it yields an empty name, which the checks below reject.
  if (FileHandle == nullptr || IoStatusBlock == nullptr || ObjectAttributes == nullptr ||
      ObjectAttributes->ObjectName == nullptr ||
      ObjectAttributes->ObjectName->Length % sizeof(WCHAR) != 0 ||
      (ObjectAttributes->ObjectName->Length != 0 && ObjectAttributes->ObjectName->Buffer == nullptr)) {
    return kStatusInvalidParameter;
  }
  *FileHandle = nullptr;
  // Only opening an existing object is supported; any other disposition fails before the name is
  // read.
  if (CreateDisposition != FILE_OPEN) return kStatusNotImplemented;
  const std::wstring name(ObjectAttributes->ObjectName->Buffer,
                          ObjectAttributes->ObjectName->Length / sizeof(WCHAR));
  const bool case_insensitive = (ObjectAttributes->Attributes & OBJ_CASE_INSENSITIVE) != 0;
  Target target;
  std::shared_ptr<FileObject> parent;
  if (ObjectAttributes->RootDirectory == nullptr) {
    // "\??\X:\..." only: the NT form of a drive path.
    if (name.size() < 7 || name.compare(0, 4, L"\\??\\") != 0 || name[5] != L':' || name[6] != L'\\') {
      return kStatusObjectPathNotFound;
    }
    const wchar_t letter = name[4];
    if (!((letter >= L'A' && letter <= L'Z') || (letter >= L'a' && letter <= L'z'))) {
      return kStatusObjectPathNotFound;
    }
    const ResolvedPath resolved = ResolvePath(std::wstring_view(name).substr(4));
    if (resolved.kind != PathKind::kFile) return kStatusObjectPathNotFound;
    target.name = target.native = resolved.native;
  } else {
    // The root must be a file handle on a folder. A link-only root gives path not found, and a
    // non-folder root gives kStatusInvalidParameter.
    parent = LookupHandleAs<FileObject>(ObjectAttributes->RootDirectory, HandleKind::kFile);
    if (!parent) return kStatusInvalidHandle;
    if (parent->link_only()) return kStatusObjectPathNotFound;
    if (!IsSingleName(name)) return kStatusObjectNameInvalid;
    struct stat st;
    if (fstat(parent->fd(), &st) != 0 || !S_ISDIR(st.st_mode)) return kStatusInvalidParameter;
    target.dir_fd = parent->fd();
    // The entry keeps its on-disk spelling. With OBJ_CASE_INSENSITIVE, a request for "readme.txt"
    // under "/srv/data" may open and record "/srv/data/README.TXT".
    target.name = FindEntry(parent->fd(), ToUtf8(name), case_insensitive);
    if (target.name.empty()) return kStatusObjectNameNotFound;
    target.native = parent->native() + "/" + target.name;
  }
  HANDLE handle = nullptr;
  const NTSTATUS status = OpenTarget(target, DesiredAccess, ShareAccess, CreateOptions, &handle);
  // The status block is filled on failure too, with Information left at 0. *FileHandle is set only
  // when the open succeeded.
  IoStatusBlock->Status = status;
  IoStatusBlock->Information = status == 0 ? FILE_OPENED : 0;
  if (status == 0) *FileHandle = handle;
  return status;
}
