// Machine prefixes for the scan's tests: the committed scan fixture (fixtures/scan/machine.json,
// two accounts with all three tools, one of them an administrator, projects inside and outside a
// home, the Claude Code managed folder and policy value, the Codex ProgramData folder) or a small
// manifest a test writes itself. Building one gives objects their owners, which needs root.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include "compat/win32/machine_prefix.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace keelstone::aitools::testing {

inline std::string ScanFixtureDir() { return OSTRIK_SOURCE_DIR "/service/aitools/tests/fixtures/scan"; }

class ScanMachine {
 public:
  // Builds the prefix from a manifest file and makes it this process's machine.
  bool Build(const std::string& manifest, std::string* why) {
    if (geteuid() != 0) {
      *why = "building a machine prefix with its owners needs root";
      return false;
    }
    dir_ = std::make_unique<keelstone::test::TempDir>();
    const keelstone::test::ProcessResult built = keelstone::test::RunProcess(
        {OSTRIK_BINARY_DIR "/compat/win32/ostrik-win-machine", "build", manifest, Root()});
    if (built.status != 0) {
      *why = "ostrik-win-machine build failed: " + built.err;
      return false;
    }
    keelstone::win32::SetMachineRootForTesting(Root());
    return true;
  }
  // The same from manifest text; relative "from" folders are taken in the scan fixture folder.
  bool BuildFromText(const std::string& manifest_text, std::string* why) {
    manifest_dir_ = std::make_unique<keelstone::test::TempDir>();
    std::string text = manifest_text;
    const std::string marker = "@FIXTURES@";
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
      text.replace(at, marker.size(), ScanFixtureDir());
    }
    const std::string path = (*manifest_dir_) / "machine.json";
    keelstone::test::WriteFile(path, text);
    return Build(path, why);
  }
  std::string Root() const { return (dir_->Path() / "m").string(); }
  ~ScanMachine() { keelstone::win32::SetMachineRootForTesting(""); }

 private:
  std::unique_ptr<keelstone::test::TempDir> dir_;
  std::unique_ptr<keelstone::test::TempDir> manifest_dir_;
};

}  // namespace keelstone::aitools::testing
