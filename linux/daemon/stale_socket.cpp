/*
 * Frees a Unix socket path before bind by removing only an existing socket. Every other outcome is
 * reported through errno and reason.
 */
#include "linux/daemon/stale_socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace keelstone {

int RemoveStaleSocket(const std::string& path, std::string* reason) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link, even one pointing at a socket, is refused as
  // not a socket.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    // errno is saved because building the reason string and calling strerror may change it.
    const int error = errno;
    if (reason != nullptr) *reason = std::string("lstat: ") + strerror(error);
    errno = error;
    return -1;
  }
  if (!S_ISSOCK(st.st_mode)) {
    if (reason != nullptr) *reason = "it exists and is not a socket";
    errno = EEXIST;
    return -1;
  }
  // A socket that disappears between lstat and unlink still counts as freed.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    const int error = errno;
    if (reason != nullptr) *reason = std::string("unlink: ") + strerror(error);
    errno = error;
    return -1;
  }
  return 0;
}

}  // namespace keelstone
