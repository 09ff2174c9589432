/*
 * Takes the daemon's single-instance lock file: it creates the parent folders, opens the file and
 * holds an exclusive flock on it.
 */
#include "linux/daemon/daemon_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keelstone {

int acquire_daemon_lock(const std::string& path) {
  if (path.empty()) return -1;
  const size_t last_slash = path.rfind('/');
  if (last_slash != std::string::npos && last_slash > 0) {
    const std::string parent = path.substr(0, last_slash);
    // Each prefix that ends before a slash is made in turn, so /a/b/c.lock makes /a and then /a/b.
    // Errors are ignored, because a failed open below reports any real failure.
    for (size_t i = 1; i < parent.size(); ++i) {
      if (parent[i] == '/') (void)mkdir(parent.substr(0, i).c_str(), 0755);
    }
    (void)mkdir(parent.c_str(), 0755);
  }
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace keelstone
