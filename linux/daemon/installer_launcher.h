#pragma once

// The other platform's update helper launch: "/bin/sh -c <embedded script>" in a session of its
// own with a package path, a launchd label and the expected digest. Compiled in the Linux daemon,
// never called there.

#include <string>

#include "linux/daemon/installer_launcher_linux.h"

namespace keelstone {

extern const unsigned char kUpdateScriptMacos[];
extern const size_t kUpdateScriptMacosSize;

LaunchInstallerResult LaunchInstallerHelper(const std::string& pkg_path, const std::string& launchd_label,
                                            const std::string& expected_sha256);

}  // namespace keelstone
