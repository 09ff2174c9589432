#pragma once

// The policy editor's file dialogs: the system's Open and Save dialogs, modal to the invoking
// window, offering only JSON rules files. Each gives the chosen file-system path, nothing when
// the user cancelled, or an error text. UI thread only.

#include <optional>
#include <string>

#include "ui/shell/shell.h"

namespace keelstone::ui {

struct DialogOutcome {
  bool ok = true;
  std::optional<std::string> path;  // ok: the chosen path, or nothing when cancelled
  std::string error;                // !ok
};

namespace file_dialogs {

DialogOutcome pick_rules_file(ShellWindow* window);
DialogOutcome save_rules_file(ShellWindow* window, const std::string& suggested_name);

}  // namespace file_dialogs
}  // namespace keelstone::ui
