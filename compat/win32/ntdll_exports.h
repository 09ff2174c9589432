#pragma once

// ntdll's process exports by name (ntdll_exports.cpp), for GetProcAddress (modules.cpp).

#include <windows.h>

namespace keelstone::win32 {

// The export named `name`, or null when it is not one of them.
FARPROC NtdllProcessExport(const char* name);

}  // namespace keelstone::win32
