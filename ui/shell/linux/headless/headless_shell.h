#pragma once

// The headless form of the shell: no screen, the windows and the tray are state kept here, and
// the front end is served on loopback to a browser. It prints
//   ostrik_ui: serving http://127.0.0.1:PORT/index.html?token=T
// and answers only loopback requests that carry the run's token (in the query, or in the cookie
// the page gets with index.html). A control endpoint (POST /control?token=T, one JSON object a
// request) lets tests click the tray, pick menu items, take focus from or close windows, log the
// session off, set the monitor and a window's outer size, invoke page commands, answer the file
// dialogs and read the operation log: one line per window or tray operation and per event.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ui/app_handle.h"
#include "ui/shell/bridge_router.h"
#include "ui/shell/linux/headless/loopback_server.h"
#include "ui/shell/desktop_shell.h"
#include "ui/shell/dialog_answers.h"
#include "ui/shell/shell.h"


namespace keelstone::ui {

class HeadlessShell : public DesktopShell {
 public:
  struct WindowSpec {
    std::string label;
    std::string url;
    double width;   // logical
    double height;  // logical
    bool visible;
  };

  HeadlessShell();
  ~HeadlessShell() override;

  // The context: the three windows, and serving on 127.0.0.1 (OSTRIK_UI_PORT, else an
  // ephemeral port).
  bool PrepareContext(std::string* error) override;
  bool Start(std::string*) override { return true; }
  void SetApp(const AppHandle& app) override;
  int Run() override;
  // Stops serving once the requests in progress have been answered.
  void Shutdown() override;
  void Logoff() override;

  void CreateWindows();
  bool StartServer(std::string* error);

  // Shell.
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

  void Log(const std::string& line);

 private:
  class HeadlessWindow;
  friend class HeadlessWindow;

  // Runs `fn` on the main thread and waits for its JSON answer (empty when the loop has ended).
  std::string OnMain(std::function<std::string()> fn);
  std::string Control(const std::string& body);
  HttpResponse Serve(const HttpRequest& request);
  std::optional<HttpResponse> CheckUpgrade(const HttpRequest& request);
  void OnBridgeText(const std::shared_ptr<WebSocketConnection>& conn, const std::string& text);
  void Broadcast(std::string_view label, const std::string& message);

  std::string token_;
  std::unique_ptr<LoopbackServer> server_;
  int port_ = 0;

  bool WindowOp(const std::string& label, const std::string& op, std::string* value);
  // The file dialogs' answerer: a queue filled through the control endpoint.
  win32::FileDialogAnswer AnswerDialog(const win32::FileDialogRequest& request);
  bool RunOnePending();
  DialogAnswers dialogs_;

  // The page bridges: each socket and its channel (window label, requests in progress).
  std::mutex bridges_mu_;
  std::map<std::shared_ptr<WebSocketConnection>, std::shared_ptr<BridgeChannel>> bridges_;

  std::mutex log_mu_;
  std::vector<std::string> log_;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  bool exiting_ = false;
  int exit_code_ = 0;
  std::thread::id main_thread_;

  std::map<std::string, std::unique_ptr<HeadlessWindow>, std::less<>> windows_;
  std::optional<Monitor> monitor_ = Monitor{1920, 1080, 1.0};
  std::optional<TraySpec> tray_;
  std::optional<AppHandle> app_;
};

}  // namespace keelstone::ui
