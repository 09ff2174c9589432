#pragma once

// The GTK form of the shell: GTK3 windows, one WebKitGTK view each, the front end served from the
// program's assets by the "ostrik" URI scheme, the page bridge by an injected user script and a
// script-message handler, and the tray by an app indicator (its middle click stands for the
// left-button release, which indicators do not report). No GTK type appears here.

#include <memory>
#include <string>

#include "ui/shell/desktop_shell.h"

namespace keelstone::ui {

class GtkShell : public DesktopShell {
 public:
  GtkShell();
  ~GtkShell() override;

  bool PrepareContext(std::string* error) override;
  bool Start(std::string* error) override;
  void SetApp(const AppHandle& app) override;
  int Run() override;
  void Logoff() override;

  bool Emit(std::string_view event, std::string_view payload_json, std::string* error) override;
  bool EmitTo(std::string_view label, std::string_view event, std::string_view payload_json,
              std::string* error) override;
  ShellWindow* Window(std::string_view label) override;
  bool RefreshTrayIcon(std::string_view tray_id, std::string* error) override;
  bool RunOnMainThread(std::function<void()> fn) override;
  bool OnMainThread() const override;
  void Exit(int code) override;
  bool PrimaryMonitor(std::optional<Monitor>* monitor, std::string* error) override;
  std::optional<RgbaImage> DefaultWindowIcon() override;
  bool CreateTray(TraySpec spec, std::string* error) override;
  bool HasTray(std::string_view tray_id) override;
  bool SetTrayIcon(std::string_view tray_id, const RgbaImage& image, std::string* error) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace keelstone::ui
