/*
 * Identifies the process at the far end of a connected Unix socket: Lookup asks the kernel for its
 * uid, gid and pid through SO_PEERCRED, and ExePath turns such a pid into the executable path that
 * /proc reports for it.
 */
#include "linux/daemon/peer_cred.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int PeerCred::Lookup(int fd, PeerCredInfo* info) {
  if (info == nullptr) {
    errno = EINVAL;
    return -1;
  }
  struct ucred cred {};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return -1;
  info->uid = cred.uid;
  info->gid = cred.gid;
  info->pid = cred.pid;
  return 0;
}

std::string PeerCred::ExePath(pid_t pid) {
  if (pid <= 0) return {};
  char link[64];
  snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  char target[4096];
  // readlink does not add a terminator, so the string is built from the returned length. A pid of
  // 0 or below, or a failed read, gives an empty result.
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return {};
  return std::string(target, static_cast<size_t>(n));
}
