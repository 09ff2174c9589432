#pragma once

#include <string>

namespace keelstone {

// Takes the single-instance lock: creates the parent folders (mode 0755), opens the file
// (created 0644, never through a final symbolic link, close-on-exec) and holds an exclusive
// non-blocking flock on it. The descriptor, or -1 when the path is empty, the file cannot be
// opened or another process holds the lock. The descriptor stays open for the process's life.
int acquire_daemon_lock(const std::string& path);

}  // namespace keelstone
