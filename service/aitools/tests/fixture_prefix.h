// The machine prefix the Windows scanner tests run on: built once per test process from the
// committed manifest (fixtures/machine.json) by ostrik-win-machine, which needs root to give
// objects their owners.
#pragma once

#include <unistd.h>

#include <string>

#include "compat/win32/machine_prefix.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace keelstone::aitools::testing {

// Builds the prefix (once) and makes it this process's machine; false with a reason when it
// cannot be built.
inline bool UseFixturePrefix(std::string* why) {
  if (geteuid() != 0) {
    *why = "building a machine prefix with its owners needs root";
    return false;
  }
  static const keelstone::test::TempDir dir;  // removed when the process ends
  static const keelstone::test::ProcessResult built = keelstone::test::RunProcess(
      {OSTRIK_BINARY_DIR "/compat/win32/ostrik-win-machine", "build",
       OSTRIK_SOURCE_DIR "/service/aitools/tests/fixtures/machine.json", dir.Path().string()});
  if (built.status != 0) {
    *why = "ostrik-win-machine build failed: " + built.err;
    return false;
  }
  keelstone::win32::SetMachineRootForTesting(dir.Path().string());
  return true;
}

inline std::string FixtureRoot() { return keelstone::win32::MachineRoot(); }

}  // namespace keelstone::aitools::testing
