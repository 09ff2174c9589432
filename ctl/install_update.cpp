// The installer update runner is not built into this tool yet; until it is, the verb fails the
// way a launcher that cannot start its runner does (30), and never reaches the pipe.
#include "ctl/install_update.h"

namespace keelstone::ctl {

int RunInstallUpdate(const std::vector<std::string>& args) {
  (void)args;
  return 30;
}

}  // namespace keelstone::ctl
