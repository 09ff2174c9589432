#pragma once

// Starts the update helper: "/bin/bash -c <embedded script>" in a session of its own, with the
// eight arguments of its contract and a one-variable environment, without waiting for it. The
// release keyring goes to a temporary file that the helper deletes when it ends.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace keelstone {

struct LaunchInstallerResult {
  bool launched = false;
  pid_t pid = -1;
  std::string error;
};

// The update helper's text, compiled in from update_script_linux.sh.
extern const unsigned char kUpdateScriptLinux[];
extern const size_t kUpdateScriptLinuxSize;

LaunchInstallerResult LaunchInstallerHelperLinux(const std::string& new_deb_path, const std::string& prev_deb_path,
                                                 const std::string& unit_name, const std::string& new_sha256,
                                                 const std::string& prev_sha256, int32_t target_artifact_id);

// The same launch with another script text and shell (tests run a probe in the helper's place).
LaunchInstallerResult LaunchInstallerHelperLinuxWith(const std::string& shell, const std::string& script_text,
                                                     const std::string& new_deb_path, const std::string& prev_deb_path,
                                                     const std::string& unit_name, const std::string& new_sha256,
                                                     const std::string& prev_sha256, int32_t target_artifact_id);

}  // namespace keelstone
