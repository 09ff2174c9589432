#pragma once

// A simulated machine for one test: a fresh prefix folder with C:\ProgramData\Ostrik created.

#include <sys/stat.h>

#include <string>

#include "compat/win32/fault_injection.h"
#include "compat/win32/machine_prefix.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows::test {

class Machine {
 public:
  Machine() {
    keelstone::win32::SetMachineRootForTesting(dir_.Path().string());
    keelstone::win32::MakeDirectories(dir_ / "c/ProgramData/Ostrik");
  }
  ~Machine() {
    keelstone::win32::ClearInjectedFailures();
    keelstone::win32::SetMachineRootForTesting("");
  }
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Windows path of the policy file, and the Linux path the stand-in maps it to.
  static std::string PolicyPath() { return "C:\\ProgramData\\Ostrik\\local_policy.json"; }
  std::string PolicyNative() const { return dir_ / "c/ProgramData/Ostrik/local_policy.json"; }
  std::string Native(const std::string& relative) const { return dir_ / relative; }

 private:
  keelstone::test::TempDir dir_;
};

}  // namespace keelstone::windows::test
