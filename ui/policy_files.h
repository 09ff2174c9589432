#pragma once

// The program's side of policy import and export: the page does the JSON work, these commands
// choose the files with the system's dialogs, read an import file within fixed limits, write a
// backup of the saved rules before an import replaces them, and write an export. Between the pick
// and the backup the program remembers the folder the import came from (PendingImport), so the
// page never names a folder of its own. All run on the UI thread.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ui/command_dispatcher.h"
#include "ui/shell/shell.h"

namespace keelstone::ui::policy_files {

// The largest import file, checked on the size the file system reports and on the bytes read.
inline constexpr uint64_t kMaxImportBytes = 524288;
inline constexpr std::string_view kBackupPrefix = "ostrik-policy-backup-";

}  // namespace keelstone::ui::policy_files

namespace keelstone::ui {

// Managed state of the program: the folder of the rules file picked last for import, or nothing.
// A successful pick stores it; every backup attempt takes it out.
class PendingImport {
 public:
  void Store(std::optional<std::string> folder) {
    std::lock_guard<std::mutex> lock(mu_);
    folder_ = std::move(folder);
  }
  std::optional<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::optional<std::string> folder = std::move(folder_);
    folder_.reset();
    return folder;
  }

 private:
  std::mutex mu_;
  std::optional<std::string> folder_;
};

}  // namespace keelstone::ui

namespace keelstone::ui::policy_files {

// A command's outcome: ok with a value (nothing: the user cancelled), or the failure text.
template <typename T>
struct Outcome {
  bool ok = true;
  std::optional<T> value;
  std::string error;
  static Outcome Fail(std::string text) { return Outcome{false, std::nullopt, std::move(text)}; }
};

struct ImportedFile {
  std::string name;  // the file name without its folder
  std::string text;  // the whole file, byte-order mark and all
};

// `pending` null: the state cannot be taken ("import state unavailable").
Outcome<ImportedFile> pick_policy_import(ShellWindow* window, PendingImport* pending);
Outcome<std::string> write_import_backup(PendingImport* pending, const std::string& name, const std::string& text);
Outcome<std::string> save_policy_export(ShellWindow* window, const std::string& suggested_name,
                                        const std::string& text);

// Whether `name` may name a backup: the prefix, then letters, digits, "-", "." and "_" only.
bool is_backup_name(std::string_view name);
// The folder part of a Windows path ("C:\a\b.json" gives "C:\a", "C:\b.json" gives "C:\"), or
// nothing when the path names no folder.
std::optional<std::string> parent_folder(std::string_view path);

// The page's commands.
Reply pick_policy_import_command(CommandContext& ctx, const Args& args);
Reply write_import_backup_command(CommandContext& ctx, const Args& args);
Reply save_policy_export_command(CommandContext& ctx, const Args& args);

}  // namespace keelstone::ui::policy_files
