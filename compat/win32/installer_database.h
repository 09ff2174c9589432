#pragma once

// The Windows Installer of the stand-in machine (installer_database.cpp), for LoadLibraryW and
// GetProcAddress (modules.cpp).

#include <windows.h>

namespace keelstone::win32 {

// The msi.dll export named `name`, or null when it is not one the stand-in has.
FARPROC InstallerExport(const char* name);

}  // namespace keelstone::win32
