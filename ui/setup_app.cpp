#include "ui/setup_app.h"

#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>

#include "ui/logoff_hook.h"
#include "ui/single_instance.h"
#include "ui/tray.h"
#include "ui/tray_unread.h"

#ifndef _WIN32
#include "compat/win32/machine_prefix.h"
#endif

namespace keelstone::ui::main {
namespace {

void show_window(const AppHandle& app, const char* label) {
  ShellWindow* window = app.GetShell().Window(label);
  if (window == nullptr) return;
  std::string ignored;
  window->Show(&ignored);
  window->Unminimize(&ignored);
  window->SetFocus(&ignored);
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::wstring Widen(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

}  // namespace

std::optional<std::filesystem::path> data_folder() {
  PWSTR roaming = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &roaming)) || roaming == nullptr) {
    return std::nullopt;
  }
  std::wstring folder = std::wstring(roaming) + L"\\" + kAppIdentifier;
  CoTaskMemFree(roaming);
#ifdef _WIN32
  return std::filesystem::path(folder);
#else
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

  std::optional<RgbaImage> icon = shell.DefaultWindowIcon();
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
    window->SetEventHandler([window](WindowEvent event) {
      if (event != WindowEvent::kCloseRequested) return false;
      std::string ignored;
      window->Hide(&ignored);
      return true;
    });
  }
  return true;
}

Reply open_main_window(CommandContext& ctx, const Args&) {
  ShellWindow* window = ctx.app.GetShell().Window("main");
  if (window == nullptr) return Reply::Text("main window not found");
  std::string error;
  if (!window->Show(&error)) return Reply::Text("show main window: " + error);
  window->Unminimize(&error);
  if (!window->SetFocus(&error)) return Reply::Text("focus main window: " + error);
  return Reply::Value("null");
}

Reply open_settings_window(CommandContext& ctx, const Args& args) {
  const std::string section = args.String("section");
  if (section != "general" && section != "history" && section != "about") {
    return Reply::Text("unknown settings section: " + section);
  }
  ShellWindow* window = ctx.app.GetShell().Window("settings");
  if (window == nullptr) return Reply::Value("null");
  show_settings_window(ctx.app);
  std::string ignored;
  ctx.app.GetShell().EmitTo("settings", "settings:navigate", JsonString(section), &ignored);
  return Reply::Value("null");
}

Reply open_external_url(CommandContext&, const Args& args) {
  const std::string key = args.String("key");
  if (key != "privacy") return Reply::Text("unknown link key: " + key);
  ShellExecuteW(nullptr, L"open", kPrivacyUrl, nullptr, nullptr, SW_SHOWNORMAL);
  return Reply::Value("null");
}

Reply open_release_notes(CommandContext&, const Args& args) {
  const std::string url = args.String("url");
  if (url.rfind(kReleaseNotesPrefix, 0) != 0) return Reply::Text("release-notes url not allowed: " + url);
  const std::wstring wide = Widen(url);
  ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  return Reply::Value("null");
}

Reply quit_app(CommandContext& ctx, const Args&) {
  ctx.app.GetShell().Exit(0);
  return Reply::Value("null");
}

Reply tray_is_visible(CommandContext&, const Args&) {
  return Reply::Value(tray::visibility_json(tray::visibility_word().load()));
}

Reply set_tray_icon(CommandContext& ctx, const Args& args) {
  Shell& shell = ctx.app.GetShell();
  if (!shell.HasTray(kTrayId)) return Reply::Text("tray icon not found");
  if (auto state = shell.State<TrayAlertState>()) state->alert.set_wsl_alert(args.Bool("alert"));
  tray::refresh_tray_icon(ctx.app);
  return Reply::Value("null");
}

}  // namespace keelstone::ui::main
