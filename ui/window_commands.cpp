#include "ui/window_commands.h"

#include <windows.h>
#include <shellapi.h>

#include "ui/json/json.h"
#include "ui/setup_app.h"
#include "ui/tray.h"
#include "ui/tray_unread.h"
#include "ui/wsl/text.h"

namespace keelstone::ui::window_commands {
namespace {

// The shell opens the address with the default browser; the outcome is not checked.
void OpenInBrowser(const std::string& address) {
  const std::wstring wide = wsl::text::Widen(address);
  ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace

const char* link_for_key(std::string_view key) {
  static const std::string privacy = std::string(kWebOrigin) + "/privacy/";
  if (key == "privacy") return privacy.c_str();
  return nullptr;
}

std::string release_notes_prefix() { return std::string(kWebOrigin) + "/"; }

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
  main::show_settings_window(ctx.app);
  std::string ignored;
  ctx.app.GetShell().EmitTo("settings", "settings:navigate", json::Quote(section), &ignored);
  return Reply::Value("null");
}

Reply open_external_url(CommandContext&, const Args& args) {
  const std::string key = args.String("key");
  const char* page = link_for_key(key);
  if (page == nullptr) return Reply::Text("unknown link key: " + key);
  OpenInBrowser(page);
  return Reply::Value("null");
}

Reply open_release_notes(CommandContext&, const Args& args) {
  const std::string url = args.String("url");
  const std::string prefix = release_notes_prefix();
  if (url.size() < prefix.size() || url.compare(0, prefix.size(), prefix) != 0) {
    return Reply::Text("release-notes url not allowed: " + url);
  }
  OpenInBrowser(url);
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

}  // namespace keelstone::ui::window_commands
