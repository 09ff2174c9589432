/*
 * Implements the write-then-rename replacement. ContainingFolder finds the folder whose entry the
 * rename changes, so that folder can be flushed afterwards.
 */
#include "core/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace keelstone {
namespace {

std::string ContainingFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "a.json" gives ".", "/a.json" gives "/", and "/var/x/a.json" gives "/var/x".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool AtomicWrite(const std::string& target, const std::string& content) {
  const std::string temporary = target + ".tmp";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;

  // fchmod also sets 0600 on a temporary left over from an earlier run, since open's mode applies
  // only when it creates the file.
  bool ok = fchmod(fd, 0600) == 0;
  if (ok) {
    const ssize_t written = write(fd, content.data(), content.size());
    ok = written >= 0 && static_cast<size_t>(written) == content.size();
  }
  if (ok) ok = fsync(fd) == 0;
  close(fd);
  if (!ok || rename(temporary.c_str(), target.c_str()) != 0) {
    (void)unlink(temporary.c_str());
    return false;
  }

  // Make the rename itself durable; a failure here does not undo a completed replacement.
  const int dir = open(ContainingFolder(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)fsync(dir);
    close(dir);
  }
  return true;
}

}  // namespace keelstone
