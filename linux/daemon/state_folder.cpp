/*
 * Decides whether the daemon's state folders may be used. StateFoldersTrusted derives the
 * database's folder, adds the state directory, and asks StateFolderRefusal about each in that
 * order. It stops and logs at the first refusal.
 */
#include "linux/daemon/state_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "linux/daemon/daemon_log.h"

namespace keelstone {

std::string StateFolderRefusal(const std::string& folder) {
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    return "it is owned by uid " + std::to_string(st.st_uid) + ", not by root or the daemon's user";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    // Only the permission bits are printed, as four octal digits; a folder with mode 0775 is
    // refused with "(mode 0775)".
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("it is writable by group or others (mode ") + mode + ")";
  }
  return {};
}

bool StateFoldersTrusted(const std::string& db_path, const std::string& state_dir) {
  std::string folders[2];
  if (!db_path.empty() && db_path != ":memory:") {
    const size_t slash = db_path.rfind('/');
    // "state.db" gives ".", "/state.db" gives "/", and "/var/lib/x/state.db" gives "/var/lib/x".
    // An empty path or ":memory:" leaves no database folder to check.
    folders[0] = slash == std::string::npos ? "." : slash == 0 ? "/" : db_path.substr(0, slash);
  }
  folders[1] = state_dir;
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    const std::string refusal = StateFolderRefusal(folder);
    if (!refusal.empty()) {
      log_printf("Error: refusing state folder %s: %s\n", folder.c_str(), refusal.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace keelstone
