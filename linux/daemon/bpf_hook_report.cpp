/*
 * Turns the file object's LSM programs, with their autoload flags as left by probing, into a
 * report of active hooks, hooks this kernel lacks and is allowed to lack, and mandatory failures.
 */
#include "linux/daemon/bpf_hook_report.h"

#include <algorithm>

namespace keelstone {

FileHookReport BuildFileHookReport(const std::vector<LsmProgramInfo>& programs) {
  FileHookReport report;
  report.applicable = true;
  for (const LsmProgramInfo& program : programs) {
    if (program.autoload) report.active.push_back(program.name);
  }
  // The lambda is built after every active name is known, so the order of programs does not change
  // the result.
  auto active = [&report](const char* name) {
    return std::find(report.active.begin(), report.active.end(), name) != report.active.end();
  };
  for (const LsmProgramInfo& program : programs) {
    if (program.autoload) continue;
    // The two rename variants stand in for each other. One being off is fine while the other is
    // active; only when both are off is each reported.
    if (program.name == "keelstone_path_rename") {
      if (!active("keelstone_path_rename_noflags")) report.mandatory_failed.push_back(program.name);
    } else if (program.name == "keelstone_path_rename_noflags") {
      if (!active("keelstone_path_rename")) report.mandatory_failed.push_back(program.name);
    } else if (program.name == "keelstone_file_truncate") {
      // Losing this hook is tolerated no matter what else is active.
      report.kernel_unsupported.push_back(program.name);
    } else {
      report.mandatory_failed.push_back(program.name);
    }
  }
  return report;
}

FileHookReport FailedFileHookReport(const std::string& reason) {
  FileHookReport report;
  report.applicable = true;
  report.mandatory_failed.push_back(reason);
  return report;
}

// A count of -1, or any count other than 5, selects the no-flags variant.
bool RenameHookTakesFlags(int parameter_count) { return parameter_count == 5; }

}  // namespace keelstone
