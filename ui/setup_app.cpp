/*
 * Wires up the shell at startup. It loads the tray alert state from the per-user data folder into
 * managed state, spawns the unread poller, hides the main window in tray mode, installs the
 * session-end hook and starts sync_engine. It then builds the tray from the default icon and makes
 * closing the main or settings window hide it instead.
 */
#include "ui/setup_app.h"

#include <shlobj.h>

#include <cstdio>

#include "ui/logoff_hook.h"
#include "ui/single_instance.h"
#include "ui/tray.h"
#include "ui/tray_unread.h"
#include "ui/wsl_events/sync_engine.h"

#ifndef _WIN32
#include "compat/win32/machine_prefix.h"
#endif

namespace keelstone::ui::main {
namespace {

void show_window(const AppHandle& app, const char* label) {
  ShellWindow* window = app.GetShell().Window(label);
  if (window == nullptr) return;
  // Errors from Show, Unminimize and SetFocus land here and are ignored, so each step is tried
  // even when the one before it fails.
  std::string ignored;
  window->Show(&ignored);
  window->Unminimize(&ignored);
  window->SetFocus(&ignored);
}

}  // namespace

std::optional<std::filesystem::path> data_folder() {
  PWSTR roaming = nullptr;
  // A failed lookup gives nullopt; setup_app then passes an empty state file to the tray alert
  // load.
  if (FAILED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &roaming)) || roaming == nullptr) {
    return std::nullopt;
  }
  std::wstring folder = std::wstring(roaming) + L"\\" + kAppIdentifier;
  // The shell allocates the string with the COM task allocator, so it is freed here once it has
  // been copied into folder.
  CoTaskMemFree(roaming);
#ifdef _WIN32
  return std::filesystem::path(folder);
#else
  // Off Windows the path goes through win32::ResolvePath and is used only when it resolves to the
  // file kind; anything else gives no folder.
  const win32::ResolvedPath resolved = win32::ResolvePath(folder);
  if (resolved.kind != win32::PathKind::kFile) return std::nullopt;
  return std::filesystem::path(resolved.native_as_given);
#endif
}

void show_main_window(const AppHandle& app) { show_window(app, "main"); }
void show_settings_window(const AppHandle& app) { show_window(app, "settings"); }

bool setup_app(const AppHandle& app, std::optional<HANDLE> show_event, const std::vector<std::string>& args,
               std::string* error) {
  Shell& shell = app.GetShell();
  if (show_event) start_show_event_waiter(*show_event, app);

  std::optional<std::filesystem::path> folder = data_folder();
  std::optional<std::filesystem::path> state_file;
  if (folder) state_file = tray_unread::state_file_in(*folder);
  shell.Manage(std::make_shared<TrayAlertState>(tray_unread::TrayAlert::load(state_file)));

  // The pending import and the WSL engine are registered by their own parts once they exist.
  app.GetRuntime().Spawn(tray::unread_poller(app));

  if (is_tray_mode(args)) {
    if (ShellWindow* main_window = shell.Window("main")) {
      std::string ignored;
      main_window->Hide(&ignored);
    }
  }

  install_session_end_hook(app);
  // The WSL event mirror runs for the life of the process; its handle is managed state before
  // the page can ask for it.
  sync_engine::start(app);

  std::optional<RgbaImage> icon = shell.DefaultWindowIcon();
  // Without a default icon the tray cannot be built, so setup fails with error set, after the hook
  // and sync_engine have already started.
  if (!icon) {
    *error = "missing default icon";
    return false;
  }
  TraySpec spec;
  spec.id = kTrayId;
  spec.tooltip = kProductName;
  spec.icon = *icon;
  spec.menu = {{"open", "Open Ostrik"}, {"settings", "Settings\u2026"}, {"quit", "Quit"}};
  spec.menu_on_left_click = false;
  spec.on_menu = [app](const std::string& id) { tray::on_tray_menu_event(app, id); };
  spec.on_icon = [app](TrayIconEvent event) { tray::on_tray_icon_event(app, event); };
  if (!shell.CreateTray(std::move(spec), error)) return false;

  if (ShellWindow* popover = shell.Window("tray")) {
    popover->SetEventHandler([app](WindowEvent event) { return tray::on_tray_window_event(app, event); });
  }
  for (const char* label : {"settings", "main"}) {
    ShellWindow* window = shell.Window(label);
    if (window == nullptr) continue;
    // A close request only hides the window, so show_window can bring it back later; every other
    // event returns false.
    window->SetEventHandler([window](WindowEvent event) {
      if (event != WindowEvent::kCloseRequested) return false;
      std::string ignored;
      window->Hide(&ignored);
      return true;
    });
  }
  return true;
}

}  // namespace keelstone::ui::main
