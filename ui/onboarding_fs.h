#pragma once

// What the first-run flow asks of the operating system and the page cannot do itself: a picker
// of files or folders that answers real paths, the user's profile folder, a cheap test of which
// well-known places under it exist, and the path of one harmless file an agent can be asked to
// read to see a block. Nothing here changes a file; every helper only looks.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/command_dispatcher.h"
#include "ui/shell/shell.h"

namespace keelstone::ui::onboarding_fs {

// At most this many entries of one paths_exist call are looked at; the rest answer false.
inline constexpr size_t kMaxCheckedPaths = 64;
// Entries longer than this many Unicode scalar values answer false.
inline constexpr size_t kMaxPathChars = 240;

// The user's profile folder (the known folder Profile), or nothing with the error text:
// "SHGetKnownFolderPath(Profile): {}", "profile folder is not valid UTF-16: {}".
std::optional<std::string> profile_dir(std::string* error);

// COM on the calling thread for the apartment-threaded model, for the system's dialogs; also true
// when the thread was already initialised in that model. On true the caller uninitialises once
// when done. The refusals: "picker unavailable on this thread" when the thread uses the other
// model (its state is left as it was), "CoInitializeEx: 0x{}" for any other failure.
bool ensure_com_initialized(std::string* error);

// One path component the existence test may look at: letters, digits, blank, "-", "." and "_"
// only; not "." or ".."; not ending in a blank or a dot; and no device name as its stem.
bool is_safe_component(std::string_view text);

struct PickOutcome {
  bool ok = true;
  std::vector<std::string> paths;  // ok: the chosen paths, empty when cancelled
  std::string error;               // !ok
};

// The system's Open dialog modal to `window`, several items at once, folders or files. UI thread.
PickOutcome pick_paths(ShellWindow* window, bool folders);

// One answer per entry, in order: whether the entry, relative to the profile folder or directly
// under a drive's root ("C:\dev"), names something whose metadata can be read (links followed).
// Never fails: without a profile folder every answer is false.
std::vector<bool> paths_exist(const std::vector<std::string>& paths);

// The full path of the profile's ".ssh\known_hosts" when ".ssh" is a plain folder and
// "known_hosts" in it is neither a folder nor a link, with the profile resolved through its links;
// else nothing.
std::optional<std::string> block_demo_file();

// The page's commands.
Reply pick_paths_command(CommandContext& ctx, const Args& args);
Reply user_profile_dir_command(CommandContext& ctx, const Args& args);
Task<Reply> paths_exist_command(CommandContext ctx, Args args);
Task<Reply> block_demo_file_command(CommandContext ctx, Args args);

}  // namespace keelstone::ui::onboarding_fs
