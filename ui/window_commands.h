#pragma once

// The page's commands that act on the program itself: bring the main window forward, open the
// settings window at a section, open one of the maker's pages or an update's release notes in
// the default browser, end the program, set the tray's WSL alert, and read the tray's visibility.
// All run on the UI thread; failures are plain texts.

#include <string>
#include <string_view>

#include "ui/command_dispatcher.h"

// The maker's web-site origin (https and the maker's host), a build setting shared by the link
// table and the release-notes prefix.
#ifndef OSTRIK_WEB_ORIGIN
#define OSTRIK_WEB_ORIGIN "https://ostrik.brantlow.example"
#endif

namespace keelstone::ui::window_commands {

inline constexpr char kWebOrigin[] = OSTRIK_WEB_ORIGIN;
// The page of a link key of open_external_url, or null for an unknown key.
const char* link_for_key(std::string_view key);
// The origin followed by "/".
std::string release_notes_prefix();

Reply open_main_window(CommandContext& ctx, const Args& args);
Reply open_settings_window(CommandContext& ctx, const Args& args);
Reply open_external_url(CommandContext& ctx, const Args& args);
Reply open_release_notes(CommandContext& ctx, const Args& args);
Reply quit_app(CommandContext& ctx, const Args& args);
Reply set_tray_icon(CommandContext& ctx, const Args& args);
Reply tray_is_visible(CommandContext& ctx, const Args& args);

}  // namespace keelstone::ui::window_commands
