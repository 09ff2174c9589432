#pragma once

// The application handle that commands and background tasks hold: the shell and the one async
// run time of the program. Cheap to copy; both outlive every holder.

#include <string>
#include <string_view>

#include "ui/runtime/runtime.h"
#include "ui/shell/shell.h"

namespace keelstone::ui {

class AppHandle {
 public:
  AppHandle(Shell& shell, Runtime& runtime) : shell_(&shell), runtime_(&runtime) {}

  Shell& GetShell() const { return *shell_; }
  Runtime& GetRuntime() const { return *runtime_; }

  // Emit to every window; the error is returned for callers that care (most drop it).
  bool Emit(std::string_view event, std::string_view payload_json = "null", std::string* error = nullptr) const {
    std::string ignored;
    return shell_->Emit(event, payload_json, error != nullptr ? error : &ignored);
  }

 private:
  Shell* shell_;
  Runtime* runtime_;
};

}  // namespace keelstone::ui
