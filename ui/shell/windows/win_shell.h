#pragma once

// The Windows form of the shell: one Win32 window per label without a system frame, each holding
// its page (web_view.h); a hidden owner window that receives the notification-area icon's
// messages, its menu's choices and the work other threads queue for the main thread; the message
// loop. On Linux the same code runs on the Win32 stand-in, with the pages served over loopback.

#include <windows.h>

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ui/app_handle.h"
#include "ui/shell/bridge_router.h"
#include "ui/shell/desktop_shell.h"
#include "ui/shell/shell.h"
#include "ui/shell/windows/web_view.h"

namespace keelstone::ui {

class WinShell : public DesktopShell {
 public:
  // One window of the program; sizes in logical pixels (0: no minimum).
  struct WindowSpec {
    const char* label;
    const char* page;
    const wchar_t* title;
    int width;
    int height;
    int min_width;
    int min_height;
    bool centred;
    bool resizable;
    bool visible;
    bool topmost;
    bool in_taskbar;
  };
  static const std::array<WindowSpec, 3>& WindowTable();

  // Messages of the owner window.
  static constexpr UINT kRunTasks = WM_APP + 1;
  static constexpr UINT kTrayCallback = WM_APP + 2;
  static constexpr UINT kExitLoop = WM_APP + 3;
  static constexpr UINT kTrayIconId = 1;

  explicit WinShell(std::unique_ptr<WebViewHost> host);
  ~WinShell() override;

  bool PrepareContext(std::string* error) override;
  // Registers the window classes and makes the owner window and the three windows with their pages.
  bool Start(std::string* error) override;
  void SetApp(const AppHandle& app) override;
  int Run() override;
  void Shutdown() override;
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

  HWND OwnerWindow() const { return owner_; }

 private:
  class WinWindow;

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK OwnerProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT OnOwnerMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  void RunQueuedTasks();
  void OnTrayCallback(UINT mouse_message);
  void ShowTrayMenu();
  void OnPageMessage(const std::shared_ptr<BridgeChannel>& channel, const std::string& text);
  bool WindowOp(const std::string& label, const std::string& op, std::string* value);
  void PostToPages(std::string_view label, const std::string& text);

  std::unique_ptr<WebViewHost> host_;
  HINSTANCE instance_ = nullptr;
  HWND owner_ = nullptr;
  DWORD main_thread_ = 0;
  std::map<std::string, std::unique_ptr<WinWindow>, std::less<>> windows_;

  std::mutex queue_mu_;
  std::deque<std::function<void()>> queue_;
  bool exiting_ = false;
  int exit_code_ = 0;

  std::optional<TraySpec> tray_;
  HICON tray_icon_ = nullptr;
  HMENU tray_menu_ = nullptr;
  std::optional<AppHandle> app_;
};

}  // namespace keelstone::ui
