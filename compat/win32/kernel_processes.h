#pragma once

// Processes of the simulated machine. While an ostrik-kernel-host serves the machine prefix, its
// process table is the machine's: OpenProcess, GetProcessTimes, GetExitCodeProcess,
// QueryFullProcessImageNameW, OpenProcessToken and process snapshots answer from it, so the
// service and the drivers agree on every process, owner and creation time. Without a host they
// answer from the Linux processes.

#include <memory>

#include "compat/win32/process_info.h"

namespace keelstone::win32 {

// A handle object for `pid` when the kernel host knows a live process under it, or an exited
// one that something still holds referenced; null otherwise. `host_serves` tells whether a host
// serves the machine at all (then a pid it does not know is no process of this machine).
std::shared_ptr<ProcessObject> OpenKernelProcess(DWORD pid, bool* host_serves = nullptr);

}  // namespace keelstone::win32
