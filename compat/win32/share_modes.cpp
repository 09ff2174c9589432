#include "compat/win32/share_modes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace keelstone::win32 {

namespace {

// Bytes 0..2: "has read/write/delete access"; bytes 3..5: "refuses to share read/write/delete".
constexpr off_t kLockBase = static_cast<off_t>(0x7FFFFFFF00000000LL);
constexpr int kKinds = 3;

off_t AccessByte(int kind) { return kLockBase + kind; }
off_t DenyByte(int kind) { return kLockBase + kKinds + kind; }

// True when another open file description holds a lock on `byte`.
bool Held(int fd, off_t byte) {
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = byte;
  probe.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

bool Take(int fd, off_t byte) {
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

unsigned SharedKinds(DWORD share_mode) {
  unsigned kinds = 0;
  if (share_mode & FILE_SHARE_READ) kinds |= kShareAccessRead;
  if (share_mode & FILE_SHARE_WRITE) kinds |= kShareAccessWrite;
  if (share_mode & FILE_SHARE_DELETE) kinds |= kShareAccessDelete;
  return kinds;
}

// Conflict between an open asking for `access` and refusing `refused`, and the opens recorded on
// the file.
bool Conflicts(int fd, unsigned access, unsigned refused) {
  for (int kind = 0; kind < kKinds; ++kind) {
    if ((access & (1u << kind)) && Held(fd, DenyByte(kind))) return true;
    if ((refused & (1u << kind)) && Held(fd, AccessByte(kind))) return true;
  }
  return false;
}

}  // namespace

unsigned ShareAccessOf(DWORD desired_access) {
  unsigned kinds = 0;
  if (desired_access & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA | FILE_EXECUTE)) {
    kinds |= kShareAccessRead;
  }
  if (desired_access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) {
    kinds |= kShareAccessWrite;
  }
  if (desired_access & (GENERIC_ALL | DELETE)) kinds |= kShareAccessDelete;
  return kinds;
}

DWORD AcquireShareLocks(int fd, int open_flags, unsigned access, DWORD share_mode, int* lock_fd) {
  *lock_fd = -1;
  // An open without data or delete access (attributes only) neither meets nor sets share modes.
  if (access == 0) return ERROR_SUCCESS;
  int locks = fd;
  if ((open_flags & O_ACCMODE) == O_WRONLY) {
    // Shared locks need a readable descriptor: open the same file once more for them.
    locks = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (locks < 0) return ERROR_SUCCESS;  // unreadable to us: its sharing is not tracked
  }
  const unsigned refused = ~SharedKinds(share_mode) & 7u;
  // One open decides at a time (for this file), so two conflicting opens cannot both pass.
  while (flock(locks, LOCK_EX) != 0 && errno == EINTR) {
  }
  DWORD result = ERROR_SUCCESS;
  if (Conflicts(locks, access, refused)) {
    result = ERROR_SHARING_VIOLATION;
  } else {
    for (int kind = 0; kind < kKinds; ++kind) {
      if (access & (1u << kind)) Take(locks, AccessByte(kind));
      if (refused & (1u << kind)) Take(locks, DenyByte(kind));
    }
  }
  flock(locks, LOCK_UN);
  if (result != ERROR_SUCCESS) {
    if (locks != fd) close(locks);
    return result;
  }
  *lock_fd = locks;
  return ERROR_SUCCESS;
}

DWORD CheckSharing(const std::string& native, unsigned access) {
  int fd = open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return ERROR_SUCCESS;
  struct stat st;
  bool conflict = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && Conflicts(fd, access, 0);
  close(fd);
  return conflict ? ERROR_SHARING_VIOLATION : ERROR_SUCCESS;
}

}  // namespace keelstone::win32
