#pragma once

// What the commands need of the web-view application shell: windows by label, the tray icon,
// events to every window or to one, closures run on the main (UI) thread, exit, and managed state
// looked up by type. The GTK and headless shells implement it; tests use a recording shell.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>

namespace keelstone::ui {

class ShellWindow {
 public:
  virtual ~ShellWindow() = default;
  virtual std::string Label() const = 0;
  // Each false with the shell's reason in *error.
  virtual bool Show(std::string* error) = 0;
  virtual bool Unminimize(std::string* error) = 0;
  virtual bool SetFocus(std::string* error) = 0;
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
