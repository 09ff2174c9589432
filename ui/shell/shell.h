#pragma once

// What the commands need of the web-view application shell: windows by label, the tray icon,
// events to every window or to one, closures run on the main (UI) thread, exit, and managed state
// looked up by type. The GTK and headless shells implement it; tests use a recording shell.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <optional>
#include <typeindex>
#include <vector>

namespace keelstone::ui {

// Pixels as R, G, B, A bytes, row by row.
struct RgbaImage {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

// A monitor's size in physical pixels and its scale factor (physical per logical pixel).
struct Monitor {
  uint32_t width = 0;
  uint32_t height = 0;
  double scale = 1.0;
};

enum class WindowEvent { kFocusLost, kCloseRequested };

// What the tray icon reports. Only a left-button release toggles the popover.
enum class TrayIconEvent { kLeftDown, kLeftUp, kRightDown, kRightUp, kDoubleClick, kEnter, kMove, kLeave };

struct TrayMenuItem {
  std::string id;
  std::string label;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  RgbaImage icon;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(TrayIconEvent)> on_icon;
};

class ShellWindow {
 public:
  virtual ~ShellWindow() = default;
  virtual std::string Label() const = 0;
  // Each false with the shell's reason in *error.
  virtual bool Show(std::string* error) = 0;
  virtual bool Unminimize(std::string* error) = 0;
  virtual bool SetFocus(std::string* error) = 0;

  // The rest of the window operations; a shell that lacks one answers false with its reason.
  virtual bool Hide(std::string* error) { return Unsupported("hide", error); }
  virtual bool IsVisible(bool* visible, std::string* error) {
    *visible = false;
    return Unsupported("is_visible", error);
  }
  // Position in logical pixels.
  virtual bool SetPosition(double x, double y, std::string* error) {
    (void)x, (void)y;
    return Unsupported("set_position", error);
  }
  // Outer size in physical pixels.
  virtual bool OuterSize(uint32_t* width, uint32_t* height, std::string* error) {
    *width = *height = 0;
    return Unsupported("outer_size", error);
  }
  // The monitor the window is on: true with the monitor, or with nothing when there is none;
  // false when the query failed.
  virtual bool CurrentMonitor(std::optional<Monitor>* monitor, std::string* error) {
    monitor->reset();
    return Unsupported("current_monitor", error);
  }
  // The window's native handle (an HWND, as registered with the Win32 stand-in on Linux), or null.
  virtual void* NativeHandle() { return nullptr; }
  // Focus loss and close requests; for a close request the handler answers whether to refuse it.
  virtual void SetEventHandler(std::function<bool(WindowEvent)> handler) { (void)handler; }

 protected:
  static bool Unsupported(const char* op, std::string* error) {
    if (error != nullptr) *error = std::string(op) + ": not supported by this shell";
    return false;
  }
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends an event with a JSON payload ("null" when the event has none) to every listener in every
  // window; false with the reason when it could not be sent.
  virtual bool Emit(std::string_view event, std::string_view payload_json, std::string* error) = 0;
  // The same to the listeners of one window.
  virtual bool EmitTo(std::string_view label, std::string_view event, std::string_view payload_json,
                      std::string* error) = 0;
  // The window with that label, or null.
  virtual ShellWindow* Window(std::string_view label) = 0;
  // Recomputes and applies the icon of the tray with that id (on the main thread).
  virtual bool RefreshTrayIcon(std::string_view tray_id, std::string* error) = 0;
  // Queues `fn` to run on the main thread; false when the main loop no longer takes work.
  virtual bool RunOnMainThread(std::function<void()> fn) = 0;
  virtual bool OnMainThread() const = 0;
  // Asks the application to end with `code`.
  virtual void Exit(int code) = 0;

  // The primary monitor; same answers as ShellWindow::CurrentMonitor.
  virtual bool PrimaryMonitor(std::optional<Monitor>* monitor, std::string* error) {
    monitor->reset();
    if (error != nullptr) *error = "primary_monitor: not supported by this shell";
    return false;
  }
  // The application's default window icon (the program icon).
  virtual std::optional<RgbaImage> DefaultWindowIcon() { return std::nullopt; }
  // The tray icon with its menu and handlers (called on the main thread).
  virtual bool CreateTray(TraySpec spec, std::string* error) {
    (void)spec;
    if (error != nullptr) *error = "tray icons are not supported by this shell";
    return false;
  }
  virtual bool HasTray(std::string_view tray_id) {
    (void)tray_id;
    return false;
  }
  virtual bool SetTrayIcon(std::string_view tray_id, const RgbaImage& image, std::string* error) {
    (void)tray_id, (void)image;
    if (error != nullptr) *error = "tray icons are not supported by this shell";
    return false;
  }

  // Managed state: one instance per type, registered at start-up.
  template <typename T>
  void Manage(std::shared_ptr<T> state) {
    std::lock_guard<std::mutex> lock(state_mu_);
    states_[std::type_index(typeid(T))] = std::move(state);
  }
  template <typename T>
  std::shared_ptr<T> State() {
    std::lock_guard<std::mutex> lock(state_mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  std::mutex state_mu_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace keelstone::ui
