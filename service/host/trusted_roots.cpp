#include "service/host/trusted_roots.h"

#ifndef _WIN32
// The one place where service code asks the stand-in for something Windows has no call for: the
// location of the machine's root store.
#include "compat/win32/machine_prefix.h"
#endif

namespace keelstone::windows {

std::string TrustedRootsCaFile() {
#ifdef _WIN32
  return std::string();
#else
  return keelstone::win32::TrustedRootsFile();
#endif
}

}  // namespace keelstone::windows
