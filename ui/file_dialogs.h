#pragma once

// The policy editor's file dialogs: the system's Open and Save dialogs, modal to the invoking
// window, offering only JSON rules files. Each gives the chosen file-system path, nothing when
// the user cancelled, or an error text. UI thread only.

#include <optional>
#include <string>

#include "ui/shell/shell.h"

namespace keelstone::ui {

// COM on the calling thread for the apartment-threaded model; also true when the thread was
// already initialised in that model (the caller uninitialises once either way). The refusal:
// "picker unavailable on this thread" when the thread uses the other model, "CoInitializeEx:
// 0x{}" for any other failure.
bool init_com(std::string* error);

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
