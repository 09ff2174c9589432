#pragma once

// The set-up hook the shell runs once at start and the window helpers.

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

// The per-user data folder (roaming application data joined with the identifier), or nothing.
std::optional<std::filesystem::path> data_folder();

// Runs on the main thread once all windows exist; false with the reason aborts the start.
bool setup_app(const AppHandle& app, std::optional<HANDLE> show_event, const std::vector<std::string>& args,
               std::string* error);

// Show, unminimize and focus; failures ignored.
void show_main_window(const AppHandle& app);
void show_settings_window(const AppHandle& app);

}  // namespace keelstone::ui::main
