// GetFileInformationByHandleEx: the standard information (size and links from the file), the
// attribute tag (a symbolic link is a reparse point with the symbolic-link tag; the prefix's path
// facts add offline, recall and cloud attributes and tags), and folder listings with "." and
// ".." first, then the entries in byte order of their names.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "compat/win32/fault_injection.h"
#include "compat/win32/file_object.h"
#include "compat/win32/machine_facts.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/system_time.h"
#include "compat/win32/text.h"

namespace keelstone::win32 {

namespace {

// ARCHIVE is reported only as the sole attribute. A link is a reparse point, plus DIRECTORY when
// its target is a folder, and is never read-only. A regular file with no write bit is read-only.
DWORD PlainAttributes(const struct stat& st, bool target_is_dir) {
  DWORD attributes = 0;
  if (S_ISLNK(st.st_mode)) {
    attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    if (target_is_dir) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  } else if (S_ISDIR(st.st_mode)) {
    attributes |= FILE_ATTRIBUTE_DIRECTORY;
  } else if ((st.st_mode & 0222) == 0) {
    attributes |= FILE_ATTRIBUTE_READONLY;
  }
  return attributes == 0 ? FILE_ATTRIBUTE_ARCHIVE : attributes;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

LARGE_INTEGER Large(int64_t value) {
  LARGE_INTEGER out;
  out.QuadPart = value;
  return out;
}

// st_blocks counts 512-byte units, so 8 blocks give an allocation of 4096 bytes. Folders report
// zero size and allocation. A buffer smaller than the structure fails with ERROR_BAD_LENGTH, and
// nothing is written to it.
BOOL StandardInfo(const FileObject& file, void* buffer, DWORD size) {
  if (size < sizeof(FILE_STANDARD_INFO)) return Fail(ERROR_BAD_LENGTH);
  struct stat st;
  if (fstat(file.fd(), &st) != 0) return Fail(Win32ErrorFromErrno(errno));
  FILE_STANDARD_INFO info{};
  const bool directory = S_ISDIR(st.st_mode);
  info.AllocationSize = Large(directory ? 0 : static_cast<int64_t>(st.st_blocks) * 512);
  info.EndOfFile = Large(directory ? 0 : st.st_size);
  info.NumberOfLinks = static_cast<DWORD>(st.st_nlink);
  info.Directory = directory ? TRUE : FALSE;
  std::memcpy(buffer, &info, sizeof(info));
  return TRUE;
}

// The identity the kernel stand-in reports for the same file: the device as the volume serial,
// the inode in the id's first eight bytes.
BOOL IdInfo(const FileObject& file, void* buffer, DWORD size) {
  // The identifier's remaining eight bytes stay zero from the memset. The inode is copied in host
  // byte order.
  if (size < sizeof(FILE_ID_INFO)) return Fail(ERROR_BAD_LENGTH);
  struct stat st;
  if (fstat(file.fd(), &st) != 0) return Fail(Win32ErrorFromErrno(errno));
  FILE_ID_INFO info;
  std::memset(&info, 0, sizeof info);
  info.VolumeSerialNumber = static_cast<ULONGLONG>(st.st_dev);
  const uint64_t inode = static_cast<uint64_t>(st.st_ino);
  std::memcpy(info.FileId.Identifier, &inode, sizeof inode);
  std::memcpy(buffer, &info, sizeof info);
  return TRUE;
}

BOOL AttributeTagInfo(const FileObject& file, void* buffer, DWORD size) {
  if (size < sizeof(FILE_ATTRIBUTE_TAG_INFO)) return Fail(ERROR_BAD_LENGTH);
  struct stat st;
  if (fstat(file.fd(), &st) != 0) return Fail(Win32ErrorFromErrno(errno));
  struct stat target;
  const bool target_dir =
      S_ISLNK(st.st_mode) && stat(file.native().c_str(), &target) == 0 && S_ISDIR(target.st_mode);
  FILE_ATTRIBUTE_TAG_INFO info{};
  info.FileAttributes = PlainAttributes(st, target_dir);
  if (S_ISLNK(st.st_mode)) info.ReparseTag = IO_REPARSE_TAG_SYMLINK;
  // Facts recorded for the path add their attributes. A recorded reparse tag replaces the
  // symbolic-link tag. ARCHIVE is then dropped whenever anything else is set, so ARCHIVE together
  // with OFFLINE becomes OFFLINE alone.
  if (const auto facts = FactsOfPath(WindowsPathOf(file))) {
    info.FileAttributes |= facts->attributes;
    if (facts->reparse_tag != 0) {
      info.FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
      info.ReparseTag = facts->reparse_tag;
    }
    if (info.FileAttributes != FILE_ATTRIBUTE_ARCHIVE) info.FileAttributes &= ~FILE_ATTRIBUTE_ARCHIVE;
  }
  std::memcpy(buffer, &info, sizeof(info));
  return TRUE;
}

bool TakeListing(const FileObject& file, std::vector<std::string>* names) {
  // A fresh descriptor from openat is used because fdopendir takes ownership of its descriptor and
  // closedir closes it. The handle's own descriptor stays untouched.
  const int copy = openat(file.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return false;
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    close(copy);
    return false;
  }
  names->clear();
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  closedir(dir);
  // std::string compares characters as unsigned bytes, so the sort is byte order. "." and ".." are
  // then put first whatever the folder returned.
  std::sort(names->begin(), names->end());
  names->insert(names->begin(), {".", ".."});
  return true;
}

// The fixed part of an entry before the name. The name's length is added to it, so an entry takes
// exactly its header plus the name's bytes.
constexpr size_t kEntryHeader = offsetof(FILE_FULL_DIR_INFO, FileName);

BOOL FullDirectoryInfo(FileObject& file, bool restart, void* buffer, DWORD size) {
  struct stat self;
  if (file.link_only() || fstat(file.fd(), &self) != 0 || !S_ISDIR(self.st_mode)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  FileObject::Listing& listing = file.listing();
  // The names are taken on the first call or on a restart. Later calls continue from next over
  // that snapshot, so files created afterwards appear only after a restart.
  if (restart || !listing.started) {
    if (!TakeListing(file, &listing.names)) return Fail(Win32ErrorFromErrno(errno));
    listing.started = true;
    listing.next = 0;
  }
  if (listing.next >= listing.names.size()) return Fail(ERROR_NO_MORE_FILES);
  auto* out = static_cast<uint8_t*>(buffer);
  size_t used = 0;
  FILE_FULL_DIR_INFO* previous = nullptr;
  while (listing.next < listing.names.size()) {
    const std::string& name = listing.names[listing.next];
    const std::wstring wide = ToWide(name);
    // Entries start on 8-byte boundaries. If 90 bytes are used, the next entry goes at offset 96.
    const size_t offset = (used + 7) & ~static_cast<size_t>(7);
    const size_t length = kEntryHeader + wide.size() * sizeof(WCHAR);
    // If not even the first entry fits, the call fails with ERROR_MORE_DATA and next stays put.
    // Otherwise the entry that does not fit waits for the next call.
    if (offset + length > size) {
      if (previous == nullptr) return Fail(ERROR_MORE_DATA);
      break;
    }
    struct stat st;
    if (fstatat(file.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ++listing.next;  // gone since the listing was taken
      continue;
    }
    struct stat target;
    const bool target_dir = S_ISLNK(st.st_mode) && fstatat(file.fd(), name.c_str(), &target, 0) == 0 &&
                            S_ISDIR(target.st_mode);
    FILE_FULL_DIR_INFO entry{};
    // No file index is reported. The change time repeats the last-write time.
    entry.FileIndex = 0;
    entry.CreationTime = Large(static_cast<int64_t>(FileTimeFromTimespec(st.st_ctim)));
    entry.LastAccessTime = Large(static_cast<int64_t>(FileTimeFromTimespec(st.st_atim)));
    entry.LastWriteTime = Large(static_cast<int64_t>(FileTimeFromTimespec(st.st_mtim)));
    entry.ChangeTime = entry.LastWriteTime;
    entry.EndOfFile = Large(S_ISDIR(st.st_mode) ? 0 : st.st_size);
    entry.AllocationSize = Large(S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_blocks) * 512);
    entry.FileAttributes = PlainAttributes(st, target_dir);
    entry.FileNameLength = static_cast<ULONG>(wide.size() * sizeof(WCHAR));
    // NextEntryOffset is set on the previous entry only when another entry follows it. The last
    // entry keeps 0 from the zeroed header.
    if (previous != nullptr) {
      previous->NextEntryOffset =
          static_cast<ULONG>(offset - (reinterpret_cast<uint8_t*>(previous) - out));
    }
    std::memcpy(out + offset, &entry, kEntryHeader);
    std::memcpy(out + offset + kEntryHeader, wide.data(), wide.size() * sizeof(WCHAR));
    previous = reinterpret_cast<FILE_FULL_DIR_INFO*>(out + offset);
    used = offset + length;
    ++listing.next;
  }
  // Reached when every remaining name vanished before it could be reported.
  if (previous == nullptr) return Fail(ERROR_NO_MORE_FILES);
  return TRUE;
}

}  // namespace

}  // namespace keelstone::win32

using namespace keelstone::win32;

extern "C" BOOL WINAPI GetFileInformationByHandleEx(HANDLE hFile,
                                                    FILE_INFO_BY_HANDLE_CLASS FileInformationClass,
                                                    LPVOID lpFileInformation, DWORD dwBufferSize) {
  if (FailInjected("GetFileInformationByHandleEx")) return FALSE;
  auto file = LookupHandleAs<FileObject>(hFile, HandleKind::kFile);
  if (!file) return FALSE;
  // The handle is looked up before the buffer is checked, so a bad handle fails first.
  if (lpFileInformation == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  switch (FileInformationClass) {
    case FileStandardInfo:
      return StandardInfo(*file, lpFileInformation, dwBufferSize);
    case FileAttributeTagInfo:
      return AttributeTagInfo(*file, lpFileInformation, dwBufferSize);
    case FileIdInfo:
      return IdInfo(*file, lpFileInformation, dwBufferSize);
    case FileFullDirectoryInfo:
    case FileFullDirectoryRestartInfo:
      return FullDirectoryInfo(*file, FileInformationClass == FileFullDirectoryRestartInfo,
                               lpFileInformation, dwBufferSize);
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
}
