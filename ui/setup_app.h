#pragma once

// The set-up hook the shell runs once at start, the window helpers, and the page commands for
// windows, links, the tray and exit.

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ui/app_handle.h"
#include "ui/command_dispatcher.h"

namespace keelstone::ui::main {

// Settings of the program.
inline constexpr char kProductName[] = "Ostrik";
inline constexpr char kVersion[] = "1.0.47";
inline constexpr wchar_t kAppIdentifier[] = L"com.brantlow.ostrik";
inline constexpr wchar_t kPrivacyUrl[] = L"https://ostrik.brantlow.com/privacy";
inline constexpr char kReleaseNotesPrefix[] = "https://ostrik.brantlow.com/";

// The per-user data folder (roaming application data joined with the identifier), or nothing.
std::optional<std::filesystem::path> data_folder();

// Runs on the main thread once all windows exist; false with the reason aborts the start.
bool setup_app(const AppHandle& app, std::optional<HANDLE> show_event, const std::vector<std::string>& args,
               std::string* error);

// Show, unminimize and focus; failures ignored.
void show_main_window(const AppHandle& app);
void show_settings_window(const AppHandle& app);

// Page commands (main thread).
Reply open_main_window(CommandContext& ctx, const Args& args);
Reply open_settings_window(CommandContext& ctx, const Args& args);
Reply open_external_url(CommandContext& ctx, const Args& args);
Reply open_release_notes(CommandContext& ctx, const Args& args);
Reply quit_app(CommandContext& ctx, const Args& args);
Reply tray_is_visible(CommandContext& ctx, const Args& args);
Reply set_tray_icon(CommandContext& ctx, const Args& args);

}  // namespace keelstone::ui::main
