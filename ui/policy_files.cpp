/*
 * Handles the file side of policy import and export. An import is picked with the system dialog,
 * read whole within kMaxImportBytes and checked as UTF-8, and its folder is stored in
 * PendingImport. A later backup write takes that folder and creates a new file in it. Calls are
 * therefore meant to go pick first, then backup; without a stored folder the backup is refused. An
 * export is written to a temporary file beside the chosen one, flushed, and moved over it.
 */
#include "ui/policy_files.h"

#include <windows.h>

#include <algorithm>
#include <atomic>

#include "ui/file_dialogs.h"
#include "ui/ipc/os_error_text.h"
#include "ui/json/json.h"
#include "ui/wsl/text.h"
#include "ui/wsl/wsl.h"

namespace keelstone::ui::policy_files {
namespace {

using ipc::OsErrorText;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Writes go in 1 MiB pieces so each count fits the DWORD that WriteFile takes.
constexpr DWORD kWriteChunk = 1u << 20;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Returns what follows the last separator of either kind: "C:\a\b.json" gives "b.json". A path
// with no separator is returned whole.
std::string FileName(std::string_view path) {
  const size_t last = path.find_last_of("\\/");
  return std::string(last == std::string_view::npos ? path : path.substr(last + 1));
}

// Avoids a doubled separator. ("C:\", "x") gives "C:\x" and ("C:\a", "x") gives "C:\a\x".
std::string Join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && IsSeparator(folder.back())) return folder + name;
  return folder + "\\" + name;
}

// Reads the whole file within the limit: both size checks, then the text's encoding.
Outcome<std::string> ReadImportFile(const std::string& path) {
  using Result = Outcome<std::string>;
  wsl::UniqueHandle file(CreateFileW(wsl::text::Widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return Result::Fail("Could not read the file: " + OsErrorText(GetLastError()));
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.Get(), &size)) return Result::Fail("Could not read the file: " + OsErrorText(GetLastError()));
  // The reported size is checked first, so a large file is refused without reading any of it.
  if (static_cast<uint64_t>(size.QuadPart) > kMaxImportBytes) {
    return Result::Fail("The file is too large (" + std::to_string(size.QuadPart) + " bytes; the limit is 512 KB).");
  }
  // Read to the end, not to the reported size: a file that grew since is still refused.
  std::string bytes;
  std::string chunk(64 * 1024, '\0');
  for (;;) {
    // Never asks for more than one byte past the limit. For example, after 524288 bytes the next
    // request is 1 byte; if the file grew, that byte arrives, the size becomes 524289 and the read
    // is refused.
    const DWORD want = static_cast<DWORD>(std::min<uint64_t>(chunk.size(), kMaxImportBytes + 1 - bytes.size()));
    DWORD got = 0;
    if (!ReadFile(file.Get(), chunk.data(), want, &got, nullptr)) {
      return Result::Fail("Could not read the file: " + OsErrorText(GetLastError()));
    }
    if (got == 0) break;
    bytes.append(chunk.data(), got);
    if (bytes.size() > kMaxImportBytes) return Result::Fail("The file is too large (the limit is 512 KB).");
  }
  // Encoding is checked only after the whole file is in memory, because a multibyte sequence may
  // straddle two chunks.
  if (!wsl::text::IsValidUtf8(bytes)) return Result::Fail("The file is not UTF-8 text.");
  return Result{true, std::move(bytes), {}};
}

// Writes all of `text` to `file`, then flushes it to the disk; the error text of the first
// failure, or nothing.
std::optional<std::string> WriteAllAndFlush(HANDLE file, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(kWriteChunk, text.size() - done));
    DWORD wrote = 0;
    if (!WriteFile(file, text.data() + done, want, &wrote, nullptr)) return OsErrorText(GetLastError());
    // A write that reports success with zero bytes written would otherwise loop forever.
    if (wrote == 0) return std::string("failed to write whole buffer");
    done += wrote;
  }
  // The flush comes before returning, so the data is on disk before the backup is reported or the
  // export file is moved into place.
  if (!FlushFileBuffers(file)) return OsErrorText(GetLastError());
  return std::nullopt;
}

// A new file in the same folder as `path`, for the export to be moved over the chosen file.
std::string TemporaryBeside(const std::string& path) {
  // The process id keeps separate processes apart, and the atomic counter keeps exports within one
  // process apart. An example name is "C:\out\rules.json.4242-0.tmp". CREATE_NEW still refuses a
  // name that already exists.
  static std::atomic<unsigned> counter{0};
  return path + "." + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++) + ".tmp";
}

}  // namespace

bool is_backup_name(std::string_view name) {
  // Because no separator or colon can pass, Join keeps the backup inside the remembered folder.
  // The prefix alone is also accepted.
  if (name.size() < kBackupPrefix.size() || name.substr(0, kBackupPrefix.size()) != kBackupPrefix) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

std::optional<std::string> parent_folder(std::string_view path) {
  const size_t last = path.find_last_of("\\/");
  if (last == std::string_view::npos) return std::nullopt;
  // The root of a drive ("C:\") or of the current drive ("\") keeps its separator.
  const bool root = last == 0 || (last == 2 && path[1] == ':');
  // "C:\" and "\" have no parent folder. A bare "b.json" returns nothing earlier, and then the
  // stored folder is nothing.
  if (root && last + 1 == path.size()) return std::nullopt;  // the path is a root itself
  return std::string(path.substr(0, root ? last + 1 : last));
}

Outcome<ImportedFile> pick_policy_import(ShellWindow* window, PendingImport* pending) {
  using Result = Outcome<ImportedFile>;
  DialogOutcome chosen = file_dialogs::pick_rules_file(window);
  if (!chosen.ok) return Result::Fail(chosen.error);
  if (!chosen.path) return Result{};  // cancelled: the remembered folder stays
  // The folder is stored only after a successful read, so a file that is too large or not UTF-8
  // leaves the earlier pending import in place.
  Outcome<std::string> read = ReadImportFile(*chosen.path);
  if (!read.ok) return Result::Fail(read.error);
  if (pending == nullptr) return Result::Fail("import state unavailable");
  pending->Store(parent_folder(*chosen.path));
  return Result{true, ImportedFile{FileName(*chosen.path), std::move(*read.value)}, {}};
}

Outcome<std::string> write_import_backup(PendingImport* pending, const std::string& name, const std::string& text) {
  using Result = Outcome<std::string>;
  if (pending == nullptr) return Result::Fail("import state unavailable");
  // Taken before any check: every call ends the pending import.
  const std::optional<std::string> folder = pending->Take();
  if (!folder) return Result::Fail("no import is in progress");
  if (!is_backup_name(name)) return Result::Fail("invalid backup file name");
  const std::string path = Join(*folder, name);
  const std::wstring wide = wsl::text::Widen(path);
  // CREATE_NEW never overwrites an existing file, and share mode 0 keeps others out while the file
  // is written.
  wsl::UniqueHandle file(CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return Result::Fail("Could not write the backup " + path + ": " + OsErrorText(GetLastError()));
  if (std::optional<std::string> failure = WriteAllAndFlush(file.Get(), text)) {
    // A truncated file named as a backup could later be restored from: it goes.
    file.Reset();
    DeleteFileW(wide.c_str());
    return Result::Fail("Could not write the backup " + path + ": " + *failure);
  }
  return Result{true, path, {}};
}

Outcome<std::string> save_policy_export(ShellWindow* window, const std::string& suggested_name,
                                        const std::string& text) {
  using Result = Outcome<std::string>;
  DialogOutcome chosen = file_dialogs::save_rules_file(window, suggested_name);
  if (!chosen.ok) return Result::Fail(chosen.error);
  if (!chosen.path) return Result{};
  const std::string& path = *chosen.path;
  // Written beside the chosen file and moved over it, so a failed write leaves that file as it was.
  const std::wstring temporary = wsl::text::Widen(TemporaryBeside(path));
  wsl::UniqueHandle file(
      CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return Result::Fail("Could not write " + path + ": " + OsErrorText(GetLastError()));
  std::optional<std::string> failure = WriteAllAndFlush(file.Get(), text);
  // The handle is closed before the move, because the file was opened with no sharing and could
  // not be moved while still open.
  file.Reset();
  // MOVEFILE_WRITE_THROUGH makes the call return only after the move has been flushed.
  if (!failure && !MoveFileExW(temporary.c_str(), wsl::text::Widen(path).c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    failure = OsErrorText(GetLastError());
  }
  // The temporary file is removed after a failed write or a failed move. The chosen file is
  // untouched in either case.
  if (failure) {
    DeleteFileW(temporary.c_str());
    return Result::Fail("Could not write " + path + ": " + *failure);
  }
  return Result{true, path, {}};
}

Reply pick_policy_import_command(CommandContext& ctx, const Args&) {
  // PendingImport is shared state held by the shell, so the folder stored here is the one the
  // backup command later takes.
  std::shared_ptr<PendingImport> pending = ctx.app.GetShell().State<PendingImport>();
  Outcome<ImportedFile> picked = pick_policy_import(ctx.app.GetShell().Window(ctx.window_label), pending.get());
  if (!picked.ok) return Reply::Text(picked.error);
  if (!picked.value) return Reply::Value("null");
  // The reply is a JSON object with the file's name and its full text. A cancelled pick gives JSON
  // null.
  return Reply::Value(json::RecordWriter().Field("name", picked.value->name).Field("text", picked.value->text).Finish());
}

Reply write_import_backup_command(CommandContext& ctx, const Args& args) {
  std::shared_ptr<PendingImport> pending = ctx.app.GetShell().State<PendingImport>();
  Outcome<std::string> written = write_import_backup(pending.get(), args.String("name"), args.String("text"));
  if (!written.ok) return Reply::Text(written.error);
  // The reply is the backup's full path as a JSON string, which the page can show to the user.
  return Reply::Value(json::Quote(*written.value));
}

Reply save_policy_export_command(CommandContext& ctx, const Args& args) {
  Outcome<std::string> saved = save_policy_export(ctx.app.GetShell().Window(ctx.window_label),
                                                  args.String("suggestedName"), args.String("text"));
  if (!saved.ok) return Reply::Text(saved.error);
  // A cancelled save dialog is not an error; the page receives null instead of a path.
  if (!saved.value) return Reply::Value("null");
  return Reply::Value(json::Quote(*saved.value));
}

}  // namespace keelstone::ui::policy_files
