/*
 * Each call the tested code makes on the shell becomes one flushed text line, and work posted from
 * any thread is queued until the thread inside RunMainLoop runs it. The three windows "main",
 * "settings" and "tray" are made in the constructor, and their show, unminimize and focus requests
 * are logged and always succeed. RunOnMainThread and Wake both notify the condition variable that
 * RunMainLoop waits on, so a posted closure or a finished command ends the wait early instead of
 * at the next poll.
 */
#include "ui/tools/recording_shell.h"

#include "compat/win32/shell_windows.h"

namespace keelstone::ui {

class RecordingShell::RecordedWindow : public ShellWindow {
 public:
  // The window has a handle with the stand-in, so that dialogs can be owned by it.
  RecordedWindow(RecordingShell* shell, std::string label)
      : shell_(shell), label_(std::move(label)), hwnd_(win32::RegisterShellWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT {
          return 0;
        })) {}
  ~RecordedWindow() override { win32::UnregisterShellWindow(hwnd_); }
  std::string Label() const override { return label_; }
  bool Show(std::string*) override { return Op("show"); }
  bool Unminimize(std::string*) override { return Op("unminimize"); }
  bool SetFocus(std::string*) override { return Op("focus"); }
  void* NativeHandle() override { return hwnd_; }

 private:
  bool Op(const char* what) {
    shell_->Line("window " + label_ + " " + what);
    return true;
  }
  RecordingShell* shell_;
  std::string label_;
  HWND hwnd_;
};

// main_thread_ starts as the constructing thread, so OnMainThread is true there before any loop
// has run; RunMainLoop reassigns it.
RecordingShell::RecordingShell(std::FILE* out) : out_(out), main_thread_(std::this_thread::get_id()) {
  for (const char* label : {"main", "settings", "tray"}) windows_.emplace(label, std::make_unique<RecordedWindow>(this, label));
}

void RecordingShell::Line(const std::string& text) {
  // out_mu_ keeps lines written by worker threads and the main thread whole and in one piece each;
  // the flush makes each line visible to a reader as it happens.
  std::lock_guard<std::mutex> lock(out_mu_);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

bool RecordingShell::Emit(std::string_view event, std::string_view payload_json, std::string*) {
  Line("event " + std::string(event) + " " + std::string(payload_json));
  return true;
}

bool RecordingShell::EmitTo(std::string_view label, std::string_view event, std::string_view payload_json,
                            std::string* error) {
  // Only the three labels made in the constructor exist, so any other label fails with this text;
  // callers pass a non-null error.
  if (windows_.find(label) == windows_.end()) {
    *error = "window not found: " + std::string(label);
    return false;
  }
  Line("emit_to " + std::string(label) + " " + std::string(event) + " " + std::string(payload_json));
  return true;
}

ShellWindow* RecordingShell::Window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

bool RecordingShell::RefreshTrayIcon(std::string_view tray_id, std::string*) {
  Line("tray " + std::string(tray_id) + " refresh");
  return true;
}

bool RecordingShell::RunOnMainThread(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    queue_.push_back(std::move(fn));
  }
  // The notification is sent after the queue lock is released.
  queue_cv_.notify_all();
  return true;
}

bool RecordingShell::OnMainThread() const { return std::this_thread::get_id() == main_thread_; }

void RecordingShell::Exit(int code) { Line("exit " + std::to_string(code)); }

void RecordingShell::Wake() {
  std::lock_guard<std::mutex> lock(queue_mu_);
  queue_cv_.notify_all();
}

void RecordingShell::RunMainLoop(const std::function<bool()>& done, std::chrono::milliseconds poll) {
  // The thread calling this becomes the main thread on every call.
  main_thread_ = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(queue_mu_);
  for (;;) {
    while (!queue_.empty()) {
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // The lock is dropped while the closure runs, so it can post more closures through
      // RunOnMainThread without blocking; those run in this same drain.
      lock.unlock();
      fn();
      lock.lock();
    }
    lock.unlock();
    // done() is called without the lock and only once the queue is empty.
    if (done()) return;
    lock.lock();
    // Returns on a notification or after `poll`, e.g. 10 ms, so a time-based done() is rechecked
    // at that interval even when nothing wakes the loop.
    queue_cv_.wait_for(lock, poll);
  }
}

}  // namespace keelstone::ui
