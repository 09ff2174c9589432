#pragma once

// A shell that records: every event and window or tray operation becomes one line on standard
// output, and the thread that runs RunMainLoop is the main (UI) thread.

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ui/shell/shell.h"

namespace keelstone::ui {

class RecordingShell : public Shell {
 public:
  explicit RecordingShell(std::FILE* out);

  bool Emit(std::string_view event, std::string_view payload_json, std::string* error) override;
  bool EmitTo(std::string_view label, std::string_view event, std::string_view payload_json,
              std::string* error) override;
  ShellWindow* Window(std::string_view label) override;
  bool RefreshTrayIcon(std::string_view tray_id, std::string* error) override;
  bool RunOnMainThread(std::function<void()> fn) override;
  bool OnMainThread() const override;
  void Exit(int code) override;

  // Writes one line (a trailing newline is added).
  void Line(const std::string& text);
  // Runs queued closures on the calling thread, which becomes the main thread, until `done`
  // returns true (checked after each closure and on every wake-up).
  void RunMainLoop(const std::function<bool()>& done, std::chrono::milliseconds poll);
  void Wake();

 private:
  class RecordedWindow;
  std::FILE* out_;
  std::mutex out_mu_;
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  std::thread::id main_thread_;
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows_;
};

}  // namespace keelstone::ui
