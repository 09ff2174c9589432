// Launch of the update helper (see installer_launcher_linux.h).
#include "linux/daemon/installer_launcher_linux.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "linux/daemon/daemon_log.h"
#include "linux/daemon/gpg_verify.h"

namespace keelstone {

LaunchInstallerResult LaunchInstallerHelperLinux(const std::string& new_deb_path, const std::string& prev_deb_path,
                                                 const std::string& unit_name, const std::string& new_sha256,
                                                 const std::string& prev_sha256, int32_t target_artifact_id) {
  // The embedded text is copied by its explicit size and handed to the shared launch with
  // /bin/bash as the shell.
  const std::string script(reinterpret_cast<const char*>(kUpdateScriptLinux), kUpdateScriptLinuxSize);
  return LaunchInstallerHelperLinuxWith("/bin/bash", script, new_deb_path, prev_deb_path, unit_name, new_sha256,
                                        prev_sha256, target_artifact_id);
}

LaunchInstallerResult LaunchInstallerHelperLinuxWith(const std::string& shell, const std::string& script_text,
                                                     const std::string& new_deb_path, const std::string& prev_deb_path,
                                                     const std::string& unit_name, const std::string& new_sha256,
                                                     const std::string& prev_sha256, int32_t target_artifact_id) {
  LaunchInstallerResult result;
  // The previous package and both digests may be empty; they are still passed, so every later
  // argument keeps its position.
  if (new_deb_path.empty() || unit_name.empty()) {
    result.error = "empty new_deb_path or unit_name";
    return result;
  }
  std::string keyring;
  std::string key_error;
  // A suffix length of 4 keeps ".kbx" after the six random characters, e.g.
  // "/tmp/ks-kbx.a1B2c3.kbx".
  if (WriteReleaseKeyring(KeyringFolder() + "/ks-kbx.XXXXXX.kbx", 4, keyring, key_error) != 0) {
    result.error = "WriteKeyringToTmp: " + key_error;
    return result;
  }

  posix_spawnattr_t attr;
  // From here on, each failure unlinks the keyring file; only a successful spawn leaves it for the
  // helper.
  if (posix_spawnattr_init(&attr) != 0) {
    (void)unlink(keyring.c_str());
    result.error = "posix_spawnattr_init";
    return result;
  }
  // Its own session, and none of the daemon's signal dispositions or mask: the helper must
  // outlive the daemon and the service stop it requests, and its shell relies on default signals.
  sigset_t empty;
  // An empty mask unblocks in the helper any signal the daemon had blocked.
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored dispositions survive exec, so these four are forced back to default for the helper's
  // shell.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  (void)posix_spawnattr_setsigmask(&attr, &empty);
  (void)posix_spawnattr_setsigdefault(&attr, &defaults);
  (void)posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // Only standard input, output and error reach the helper, whatever the daemon left open
  // without close-on-exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  (void)posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // With -c, the helper's name becomes $0; then $1 new package, $2 previous package, $3 unit, $4
  // and $5 the digests, $6 the release key's fingerprint, $7 the keyring path and $8 the target
  // artifact id as decimal text.
  std::vector<std::string> args = {shell,
                                   "-c",
                                   script_text,
                                   "keelstone-update-helper-linux",
                                   new_deb_path,
                                   prev_deb_path,
                                   unit_name,
                                   new_sha256,
                                   prev_sha256,
                                   BuiltInReleaseKey().fingerprint,
                                   keyring,
                                   std::to_string(target_artifact_id)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // PATH is the helper's whole environment, so tools it runs by bare name come from /usr/bin or
  // /bin.
  char env_path[] = "PATH=/usr/bin:/bin";
  char* envp[] = {env_path, nullptr};

  pid_t pid = -1;
  // posix_spawn, not posix_spawnp, so `shell` must be a path; PATH in envp plays no part in
  // finding it.
  const int rc = posix_spawn(&pid, shell.c_str(), &actions, &attr, argv.data(), envp);
  // Both objects are freed whether or not the spawn succeeded.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    (void)unlink(keyring.c_str());
    // The error number comes back in rc, not errno.
    result.error = std::string("posix_spawn: ") + std::strerror(rc);
    return result;
  }
  // No wait here: the caller owns the pid, and the keyring file now belongs to the helper.
  result.launched = true;
  result.pid = pid;
  log_printf("installer_launcher_linux: spawned inline helper pid=%ld keyring=%s (no script file, minimal envp)\n",
             static_cast<long>(pid), keyring.c_str());
  return result;
}

}  // namespace keelstone
