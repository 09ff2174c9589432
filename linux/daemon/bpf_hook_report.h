#pragma once

#include <string>
#include <vector>

#include "linux/daemon/enforcement_backend.h"

// Which file hooks are live, from the file object's "lsm/" programs after the kernel probe.
namespace keelstone {

struct LsmProgramInfo {
  std::string name;
  bool autoload = false;
};

// The report after a successful file object: active hooks, hooks this kernel lacks and whose loss
// is tolerated, and hooks whose loss leaves file enforcement failed.
FileHookReport BuildFileHookReport(const std::vector<LsmProgramInfo>& programs);

// The report of a failed preflight or file object: applicable, one mandatory failure.
FileHookReport FailedFileHookReport(const std::string& reason);

// The rename variant for the parameter count of bpf_lsm_path_rename (-1 when unknown): true for
// the "flags" variant (exactly 5 parameters), false for "no-flags".
bool RenameHookTakesFlags(int parameter_count);

}  // namespace keelstone
