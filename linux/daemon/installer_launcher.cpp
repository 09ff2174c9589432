// The other platform's update helper launch (see installer_launcher.h).
#include "linux/daemon/installer_launcher.h"

#include <spawn.h>

#include <cstring>
#include <string>
#include <vector>

#include "linux/daemon/daemon_log.h"

namespace keelstone {

// Both the package path and the label must be non-empty; expected_sha256 may be empty and is still
// passed, so later arguments keep their places.
LaunchInstallerResult LaunchInstallerHelper(const std::string& pkg_path, const std::string& launchd_label,
                                            const std::string& expected_sha256) {
  LaunchInstallerResult result;
  if (pkg_path.empty() || launchd_label.empty()) {
    result.error = "empty pkg_path or launchd_label";
    return result;
  }
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) {
    result.error = "posix_spawnattr_init";
    return result;
  }
  (void)posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // Built from the pointer and its explicit size, so the embedded array need not end with a NUL.
  std::string script(reinterpret_cast<const char*>(kUpdateScriptMacos), kUpdateScriptMacosSize);
  // With sh -c, the word after the script becomes $0, the helper's name in shell messages, so the
  // package path, label and digest arrive as $1, $2 and $3.
  std::vector<std::string> args = {"/bin/sh", "-c", script, "keelstone-update-helper",
                                   pkg_path,  launchd_label, expected_sha256};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The helper gets this PATH as its whole environment, none of the daemon's variables.
  char env_path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {env_path, nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv.data(), envp);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawn returns the error number instead of setting errno, so rc goes straight to
    // strerror.
    result.error = std::string("posix_spawn: ") + std::strerror(rc);
    return result;
  }
  // The helper is not waited for here; the caller receives its pid.
  result.launched = true;
  result.pid = pid;
  log_printf("installer_launcher: spawned inline helper pid=%ld (no script file, minimal envp)\n",
             static_cast<long>(pid));
  return result;
}

}  // namespace keelstone
