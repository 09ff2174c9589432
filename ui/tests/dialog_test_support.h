#pragma once

// What the tests of the file dialogs' callers share: a main window that has only a native handle
// for the dialogs to hang on, the answer the stand-in's next dialog gives, and the Linux path of a
// Windows path in the prefix.

#include <filesystem>
#include <fstream>
#include <string>

#include "compat/win32/machine_prefix.h"
#include "ui/shell/shell.h"
#include "ui/tests/ui_test_env.h"
#include "ui/wsl/text.h"

namespace keelstone::ui::test {

class DialogOwner : public ShellWindow {
 public:
  explicit DialogOwner(void* handle) : handle_(handle) {}
  std::string Label() const override { return "main"; }
  bool Show(std::string*) override { return true; }
  bool Unminimize(std::string*) override { return true; }
  bool SetFocus(std::string*) override { return true; }
  void* NativeHandle() override { return handle_; }

 private:
  void* handle_;
};

// The stand-in's dialogs answer with the lines of the prefix's dialogs/answer file.
inline void WriteDialogAnswer(const Prefix& prefix, const std::string& text) {
  std::filesystem::create_directories(prefix.Path() + "/dialogs");
  std::ofstream(prefix.Path() + "/dialogs/answer") << text;
}

inline std::string NativePath(const std::string& windows) {
  return win32::ResolvePath(wsl::text::Widen(windows)).native;
}

}  // namespace keelstone::ui::test
