#pragma once

// Process times and exit codes.

#include "winbase.h"

#ifdef __cplusplus
extern "C" {
#endif

BOOL WINAPI GetProcessTimes(HANDLE hProcess, LPFILETIME lpCreationTime, LPFILETIME lpExitTime,
                            LPFILETIME lpKernelTime, LPFILETIME lpUserTime);
BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);

#ifdef __cplusplus
}
#endif
