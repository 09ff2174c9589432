#pragma once

// The install-update verb: hands the arguments that follow the verb to the installer update
// runner and returns its exit code (30 to 34 on failure).

#include <string>
#include <vector>

namespace keelstone::ctl {

int RunInstallUpdate(const std::vector<std::string>& args);

}  // namespace keelstone::ctl
