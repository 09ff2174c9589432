/*
 * Runs the shell with no visible desktop: three windows are kept as plain in-memory state, each
 * paired with a registered native handle whose messages are only logged, and every notable action
 * is appended to a shared log. A loopback HTTP server, opened by PrepareContext and gated on the
 * local peer and the run's page token, serves the page assets, accepts one bridge websocket per
 * window and takes JSON control requests on /control. Control requests arrive on server threads,
 * are posted to the queue that Run drains on the main thread, and are awaited through promises
 * with timeouts. File dialogs take their answers from a queue that control requests fill, and
 * while a dialog waits it drains the same main queue through RunOnePending; after Exit,
 * RunOnMainThread refuses new work.
 */
#include "ui/shell/linux/headless/headless_shell.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "compat/win32/shell_windows.h"
#include "compat/win32/text.h"
#include "ui/command_dispatcher.h"
#include "ui/shell/bridge_router.h"
#include "ui/shell/linux/loopback_pages.h"
#include "ui/tray.h"

namespace keelstone::ui {
namespace {

// 16 MiB (16 << 20 = 16,777,216 bytes), handed to the loopback server as its last constructor
// argument.
constexpr size_t kMaxControlBody = 16u << 20;
// Nesting limit for control bodies, checked before the body is parsed at all.
constexpr unsigned kMaxDepth = 64;

// %g drops trailing zeros and switches to exponent form past six significant digits: 1.5 gives
// "1.5", 1920.0 gives "1920", 1234567 gives "1.23457e+06".
std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%g", v);
  return buf;
}

std::string Quote(std::string_view text) { return JsonQuote(text); }
bool WithinDepth(std::string_view text) { return JsonWithinDepth(text, kMaxDepth); }

// Every failed control op answers in this shape, for example {"error":"no tray icon"}.
std::string Error(std::string_view text) { return "{\"error\":" + Quote(text) + "}"; }

// Carries an invoke result back to the HTTP thread waiting on the future: Resolve wraps it as
// {"ok":...} and Reject as {"err":...}, inserting the text unquoted, so callers must pass JSON
// already.
class ControlResponder : public Responder {
 public:
  explicit ControlResponder(std::shared_ptr<std::promise<std::string>> p) : promise_(std::move(p)) {}
  void Resolve(std::string json) override { Set("{\"ok\":" + json + "}"); }
  void Reject(std::string json) override { Set("{\"err\":" + json + "}"); }

 private:
  // Only the first Resolve or Reject reaches the promise; later calls are dropped, since a second
  // set_value would throw std::future_error.
  void Set(std::string text) {
    if (!done_.exchange(true)) promise_->set_value(std::move(text));
  }
  std::shared_ptr<std::promise<std::string>> promise_;
  std::atomic<bool> done_{false};
};

}  // namespace

// Keeps visibility, minimized, maximized, focus, position and outer size as fields and logs each
// change; the native handle exists so session messages sent by Logoff reach a callback that logs
// them.
class HeadlessShell::HeadlessWindow : public ShellWindow {
 public:
  HeadlessWindow(HeadlessShell* shell, const WindowSpec& spec) : shell_(shell), spec_(spec), visible_(spec.visible) {
    const std::string label = spec.label;
    // The label is copied into the callback, which logs each message as, for example, "main:
    // message 0x0011 wparam 0" and answers 0 to every message.
    hwnd_ = win32::RegisterShellWindow([shell, label](HWND, UINT msg, WPARAM wp, LPARAM) -> LRESULT {
      char buf[64];
      std::snprintf(buf, sizeof(buf), ": message 0x%04x wparam %lu", msg, static_cast<unsigned long>(wp));
      shell->Log(label + buf);
      return 0;
    });
  }
  ~HeadlessWindow() override { win32::UnregisterShellWindow(hwnd_); }

  std::string Label() const override { return spec_.label; }
  bool Show(std::string*) override {
    visible_ = true;
    shell_->Log(spec_.label + ": show");
    return true;
  }
  bool Unminimize(std::string*) override {
    minimized_ = false;
    shell_->Log(spec_.label + ": unminimize");
    return true;
  }
  bool SetFocus(std::string*) override {
    // Focus is exclusive: every window's flag, this one's included, is cleared before this one is
    // set.
    for (auto& [label, window] : shell_->windows_) window->focused_ = false;
    focused_ = true;
    shell_->Log(spec_.label + ": focus");
    return true;
  }
  bool Hide(std::string*) override {
    visible_ = false;
    // Hiding also drops focus, so a hidden window never reports itself focused.
    focused_ = false;
    shell_->Log(spec_.label + ": hide");
    return true;
  }
  bool IsVisible(bool* visible, std::string*) override {
    *visible = visible_;
    return true;
  }
  bool SetPosition(double x, double y, std::string*) override {
    x_ = x;
    y_ = y;
    shell_->Log(spec_.label + ": position " + Num(x) + "," + Num(y));
    return true;
  }
  bool OuterSize(uint32_t* width, uint32_t* height, std::string*) override {
    // A size set through SetOuter wins as is; otherwise the spec size is scaled by the monitor and
    // rounded half up, so 880x600 at scale 1.25 gives 1100x750, and with no monitor the scale is
    // 1.
    if (outer_) {
      *width = outer_->first;
      *height = outer_->second;
      return true;
    }
    const double scale = shell_->monitor_ ? shell_->monitor_->scale : 1.0;
    *width = static_cast<uint32_t>(spec_.width * scale + 0.5);
    *height = static_cast<uint32_t>(spec_.height * scale + 0.5);
    return true;
  }
  bool CurrentMonitor(std::optional<Monitor>* monitor, std::string*) override {
    *monitor = shell_->monitor_;
    return true;
  }
  void* NativeHandle() override { return hwnd_; }
  void SetEventHandler(std::function<bool(WindowEvent)> handler) override { handler_ = std::move(handler); }

  // A close request or focus loss from outside; a close nobody refuses hides (windows are never
  // destroyed while the program runs).
  void Deliver(WindowEvent event) {
    // A handler returning true refuses the event, and with no handler nothing is refused; only a
    // close acts on that answer, while focus loss just reaches the handler.
    const bool refused = handler_ ? handler_(event) : false;
    if (event == WindowEvent::kCloseRequested && !refused) {
      std::string ignored;
      Hide(&ignored);
    }
  }
  void Minimize() {
    minimized_ = true;
    shell_->Log(spec_.label + ": minimize");
  }
  void ToggleMaximize() {
    maximized_ = !maximized_;
    shell_->Log(spec_.label + (maximized_ ? ": maximize" : ": unmaximize"));
  }
  bool Maximized() const { return maximized_; }
  void SetOuter(uint32_t w, uint32_t h) { outer_ = std::make_pair(w, h); }

  // Answer for the window control ops; maximized state and outer size are not included.
  std::string StateJson() const {
    return std::string("{\"visible\":") + (visible_ ? "true" : "false") + ",\"minimized\":" +
           (minimized_ ? "true" : "false") + ",\"focused\":" + (focused_ ? "true" : "false") + ",\"x\":" + Num(x_) +
           ",\"y\":" + Num(y_) + ",\"url\":" + Quote(spec_.url) + "}";
  }

 private:
  HeadlessShell* shell_;
  WindowSpec spec_;
  HWND hwnd_ = nullptr;
  bool visible_;
  bool minimized_ = false;
  bool maximized_ = false;
  bool focused_ = false;
  double x_ = 0, y_ = 0;
  std::optional<std::pair<uint32_t, uint32_t>> outer_;
  std::function<bool(WindowEvent)> handler_;
};

// The token is fixed for the object's lifetime and checked on every request; main_thread_ is set
// here and set again by Run.
HeadlessShell::HeadlessShell() : token_(NewPageToken()), main_thread_(std::this_thread::get_id()) {
  // The answerer captures this, which is why the destructor clears it before anything else.
  win32::SetFileDialogAnswerer([this](const win32::FileDialogRequest& request) { return AnswerDialog(request); });
}

HeadlessShell::~HeadlessShell() {
  // Cleared first so no dialog reaches this object while dialogs are ended and the server stops.
  win32::SetFileDialogAnswerer({});
  dialogs_.End();
  Shutdown();
}

// Logs the request kind, blocks in Take with RunOnePending as the pump so queued main-thread work
// still runs, then logs the outcome: the cancel HRESULT as "cancel", other failures as eight hex
// digits such as 0x80070002, success as the chosen paths.
win32::FileDialogAnswer HeadlessShell::AnswerDialog(const win32::FileDialogRequest& request) {
  Log(std::string("dialog: show ") + (request.save ? "save" : "open"));
  win32::FileDialogAnswer answer = dialogs_.Take(request, [this] { return RunOnePending(); });
  if (FAILED(answer.result)) {
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(static_cast<DWORD>(answer.result)));
    Log(std::string("dialog: answered ") +
        (answer.result == HRESULT_FROM_WIN32(ERROR_CANCELLED) ? std::string("cancel") : std::string(code)));
  } else {
    std::string paths;
    // Paths are converted from UTF-16 to UTF-8 and joined with "; ".
    for (const std::wstring& path : answer.paths) paths += (paths.empty() ? "" : "; ") + win32::ToUtf8(path);
    Log("dialog: answered " + paths);
  }
  return answer;
}

// One closure of the UI thread's queue, run inside a waiting dialog as its own message loop would.
bool HeadlessShell::RunOnePending() {
  // The closure runs outside queue_mu_, because it may post more work through RunOnMainThread,
  // which takes the same non-recursive mutex.
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    // Once exiting, the dialog wait is ended instead of running more work.
    if (exiting_) {
      dialogs_.End();
      return false;
    }
    if (queue_.empty()) return false;
    fn = std::move(queue_.front());
    queue_.pop_front();
  }
  fn();
  return true;
}

// Windows exist before the server starts, so CheckUpgrade can look up a socket's window label from
// the first request.
bool HeadlessShell::PrepareContext(std::string* error) {
  CreateWindows();
  return StartServer(error);
}

// Stops only the server; windows stay until the object is destroyed.
void HeadlessShell::Shutdown() {
  if (server_) server_->Stop();
}

// Three fixed windows, differing in size and URL fragment; only main starts visible.
void HeadlessShell::CreateWindows() {
  const WindowSpec specs[] = {
      {"main", "index.html", 880, 600, true},
      {"settings", "index.html#settings", 720, 580, false},
      {"tray", "index.html#tray", 480, 580, false},
  };
  for (const WindowSpec& spec : specs) windows_.emplace(spec.label, std::make_unique<HeadlessWindow>(this, spec));
}

void HeadlessShell::SetApp(const AppHandle& app) { app_.emplace(app); }

// Server threads, the main thread and window callbacks all append, hence the lock.
void HeadlessShell::Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(log_mu_);
  log_.push_back(line);
}

bool HeadlessShell::StartServer(std::string* error) {
  LoopbackServer::SocketHandlers sockets;
  // Channels are keyed by connection; the sender holds only a weak pointer, so a channel kept
  // alive elsewhere neither keeps the connection alive nor sends after it is gone.
  sockets.on_open = [this](const std::shared_ptr<WebSocketConnection>& conn, const HttpRequest& req) {
    const std::string label = req.Query("window");
    {
      std::weak_ptr<WebSocketConnection> weak = conn;
      std::lock_guard<std::mutex> lock(bridges_mu_);
      bridges_[conn] = std::make_shared<BridgeChannel>(label, [weak](const std::string& text) {
        if (auto c = weak.lock()) c->Send(text);
      });
    }
    Log("bridge " + label + ": open");
  };
  sockets.on_text = [this](const std::shared_ptr<WebSocketConnection>& conn, const std::string& text) {
    OnBridgeText(conn, text);
  };
  // Binary frames are logged and dropped; the label stays empty for an unknown connection.
  sockets.on_binary = [this](const std::shared_ptr<WebSocketConnection>& conn) {
    std::string label;
    {
      std::lock_guard<std::mutex> lock(bridges_mu_);
      auto it = bridges_.find(conn);
      if (it != bridges_.end()) label = it->second->Label();
    }
    Log("bridge " + label + ": ignored a binary message");
  };
  // An unknown connection returns without logging, so each bridge logs "closed" once.
  sockets.on_close = [this](const std::shared_ptr<WebSocketConnection>& conn) {
    std::string label;
    {
      std::lock_guard<std::mutex> lock(bridges_mu_);
      auto it = bridges_.find(conn);
      if (it == bridges_.end()) return;
      label = it->second->Label();
      bridges_.erase(it);
    }
    Log("bridge " + label + ": closed");
  };
  server_ = std::make_unique<LoopbackServer>([this](const HttpRequest& req) { return Serve(req); },
                                             [this](const HttpRequest& req) { return CheckUpgrade(req); },
                                             std::move(sockets), kMaxControlBody);
  // A port of zero or less counts as failure; the port is kept for the origin check in
  // CheckUpgrade.
  port_ = ListenAndAnnounce(*server_, token_, error);
  return port_ > 0;
}

HttpResponse HeadlessShell::Serve(const HttpRequest& req) {
  // Only this machine, and only with the run's token: a page elsewhere must not reach commands
  // that change the policy.
  if (req.peer != "127.0.0.1") return HttpResponse{403, "text/plain; charset=utf-8", {}, "forbidden"};
  if (!CarriesPageToken(req, token_)) {
    return HttpResponse{403, "text/plain; charset=utf-8", {}, "forbidden: missing or wrong token"};
  }
  if (req.path == "/control") {
    if (req.method != "POST") return HttpResponse{405, "text/plain; charset=utf-8", {}, "POST only"};
    // Control answers always go out as 200; failures travel inside the JSON body.
    return HttpResponse{200, "application/json", {}, Control(req.body)};
  }
  if (req.method != "GET") return HttpResponse{405, "text/plain; charset=utf-8", {}, "GET only"};
  // The browser asks for an icon by itself; the page names none, and a 404 would be reported as a
  // failed load in every window's console.
  if (req.path == "/favicon.ico") return HttpResponse{204, {}, {}, {}};
  // Remaining GETs are served from the page assets with the token.
  return ServePageAsset(req.path, token_);
}

// An empty result accepts the upgrade; any returned response refuses it.
std::optional<HttpResponse> HeadlessShell::CheckUpgrade(const HttpRequest& req) {
  const HttpResponse forbidden{403, "text/plain; charset=utf-8", {}, "forbidden"};
  if (req.peer != "127.0.0.1" || req.path != "/bridge") return forbidden;
  if (!CarriesPageToken(req, token_)) return forbidden;
  // The bridge answers only the program's own pages.
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  if (req.Header("origin") != own) return forbidden;
  // The window query must name one of the three windows, which also fixes the channel label set in
  // on_open.
  if (windows_.find(req.Query("window")) == windows_.end()) return forbidden;
  return std::nullopt;
}

// Serves window operations from the bridge: on success value holds JSON ("null" unless the op
// returns something), on failure it holds plain error text.
bool HeadlessShell::WindowOp(const std::string& label, const std::string& op, std::string* value) {
  auto it = windows_.find(label);
  if (it == windows_.end()) {
    *value = "window not found: " + label;
    return false;
  }
  HeadlessWindow& window = *it->second;
  *value = "null";
  if (op == "minimize") {
    window.Minimize();
  } else if (op == "toggle-maximize") {
    window.ToggleMaximize();
  } else if (op == "is-maximized") {
    *value = window.Maximized() ? "true" : "false";
  } else if (op == "start-drag") {
    // A drag has nothing to move here, so it is only logged.
    Log(label + ": start-drag");
  } else if (op == "close") {
    // Goes through Deliver so the window's handler can still refuse the close.
    window.Deliver(WindowEvent::kCloseRequested);
  } else {
    *value = "unknown window operation: " + op;
    return false;
  }
  return true;
}

// The channel is copied out and the lock released before routing, because the emit hook reaches
// Broadcast, which takes bridges_mu_ again.
void HeadlessShell::OnBridgeText(const std::shared_ptr<WebSocketConnection>& conn, const std::string& text) {
  std::shared_ptr<BridgeChannel> channel;
  {
    std::lock_guard<std::mutex> lock(bridges_mu_);
    auto it = bridges_.find(conn);
    if (it == bridges_.end()) return;
    channel = it->second;
  }
  BridgeHooks hooks;
  hooks.log = [this](const std::string& line) { Log(line); };
  hooks.run_on_main = [this](std::function<void()> fn) { return RunOnMainThread(std::move(fn)); };
  // Returns a copy of the optional, empty until SetApp runs.
  hooks.app = [this]() { return app_; };
  hooks.window_op = [this](const std::string& label, const std::string& op, std::string* value) {
    return WindowOp(label, op, value);
  };
  hooks.emit = [this](const std::string& event, const std::string& payload) {
    std::string ignored;
    Emit(event, payload, &ignored);
  };
  RouteBridgeMessage(hooks, channel, text);
}

// An empty label targets every bridge; connections are collected under the lock and sent to after
// it is released, each kept alive by its shared pointer.
void HeadlessShell::Broadcast(std::string_view label, const std::string& message) {
  std::vector<std::shared_ptr<WebSocketConnection>> targets;
  {
    std::lock_guard<std::mutex> lock(bridges_mu_);
    for (const auto& [conn, channel] : bridges_) {
      if (label.empty() || channel->Label() == label) targets.push_back(conn);
    }
  }
  for (const auto& conn : targets) conn->Send(message);
}

// Whichever thread calls Run becomes the main thread; once exiting_ is set, Run returns exit_code_
// and closures still queued are not run.
int HeadlessShell::Run() {
  main_thread_ = std::this_thread::get_id();
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> lock(queue_mu_);
      queue_cv_.wait(lock, [this] { return exiting_ || !queue_.empty(); });
      if (exiting_) return exit_code_;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

// Only the first call sets the exit code, though every call is logged; ending dialogs releases a
// dialog blocked in Take.
void HeadlessShell::Exit(int code) {
  Log("exit " + std::to_string(code));
  std::lock_guard<std::mutex> lock(queue_mu_);
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  queue_cv_.notify_all();
  dialogs_.End();
}

// Fails after Exit; Wake lets a dialog waiting in Take pull the new closure through RunOnePending.
bool HeadlessShell::RunOnMainThread(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(queue_mu_);
  if (exiting_) return false;
  queue_.push_back(std::move(fn));
  queue_cv_.notify_one();
  dialogs_.Wake();
  return true;
}

bool HeadlessShell::OnMainThread() const { return std::this_thread::get_id() == main_thread_; }

// Sends to every open bridge; the error argument is never written and the result is always true.
bool HeadlessShell::Emit(std::string_view event, std::string_view payload_json, std::string*) {
  Log("event " + std::string(event) + " " + std::string(payload_json));
  Broadcast("", BridgeEventMessage(event, payload_json));
  return true;
}

// The label must name a window, but a window with no open bridge still reports success.
bool HeadlessShell::EmitTo(std::string_view label, std::string_view event, std::string_view payload_json,
                           std::string* error) {
  if (windows_.find(label) == windows_.end()) {
    *error = "window not found: " + std::string(label);
    return false;
  }
  Log("event " + std::string(event) + " " + std::string(payload_json) + " to " + std::string(label));
  Broadcast(label, BridgeEventMessage(event, payload_json));
  return true;
}

ShellWindow* HeadlessShell::Window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// Without an app set, the tray is found and nothing is applied, yet the call still succeeds.
bool HeadlessShell::RefreshTrayIcon(std::string_view tray_id, std::string* error) {
  if (!HasTray(tray_id)) {
    *error = "tray icon not found";
    return false;
  }
  if (app_) tray::apply_tray_icon(*app_);
  return true;
}

bool HeadlessShell::PrimaryMonitor(std::optional<Monitor>* monitor, std::string*) {
  *monitor = monitor_;
  return true;
}

std::optional<RgbaImage> HeadlessShell::DefaultWindowIcon() { return tray::program_icon(); }

// The menu is logged as id=label pairs joined by "|", such as "show=Show|quit=Quit"; a later call
// replaces the earlier tray.
bool HeadlessShell::CreateTray(TraySpec spec, std::string*) {
  std::string items;
  for (const TrayMenuItem& item : spec.menu) items += (items.empty() ? "" : "|") + item.id + "=" + item.label;
  Log("tray-icon " + spec.id + ": created, tooltip " + Quote(spec.tooltip) + ", menu " + items);
  tray_ = std::move(spec);
  return true;
}

bool HeadlessShell::HasTray(std::string_view tray_id) { return tray_ && tray_->id == tray_id; }

bool HeadlessShell::SetTrayIcon(std::string_view tray_id, const RgbaImage& image, std::string* error) {
  if (!HasTray(tray_id)) {
    *error = "tray icon not found";
    return false;
  }
  tray_->icon = image;
  // Any image differing byte for byte from the program icon is logged as "red".
  const bool normal = image.rgba == tray::program_icon().rgba;
  Log("tray-icon " + std::string(tray_id) + ": image " + (normal ? "normal" : "red"));
  return true;
}

// Every window receives WM_QUERYENDSESSION before any receives WM_ENDSESSION; SendMessageW is
// synchronous, so all callback log lines exist when this returns.
void HeadlessShell::Logoff() {
  Log("logoff");
  std::vector<HWND> handles;
  for (auto& [label, window] : windows_) handles.push_back(static_cast<HWND>(window->NativeHandle()));
  for (HWND h : handles) SendMessageW(h, WM_QUERYENDSESSION, 0, 0);
  for (HWND h : handles) SendMessageW(h, WM_ENDSESSION, TRUE, 0);
}

// Posts fn and waits 30 seconds; on timeout the closure may still run later, and the shared
// promise keeps its set_value valid after this frame is gone.
std::string HeadlessShell::OnMain(std::function<std::string()> fn) {
  auto promise = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answer = promise->get_future();
  if (!RunOnMainThread([fn = std::move(fn), promise] { promise->set_value(fn()); })) {
    return Error("the program is ending");
  }
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return Error("main thread busy");
  return answer.get();
}

// Dispatches on "op"; every answer is JSON text, and an unknown or missing op yields an error
// object.
std::string HeadlessShell::Control(const std::string& body) {
  if (!WithinDepth(body)) return Error("request nested too deeply");
  auto doc = std::make_shared<rapidjson::Document>();
  doc->Parse(body.data(), body.size());
  if (doc->HasParseError() || !doc->IsObject()) return Error("request is not a JSON object");
  // A missing or non-string member reads as an empty string, and num falls back likewise for
  // non-numbers.
  auto str = [&doc](const char* key) -> std::string {
    auto it = doc->FindMember(key);
    return it != doc->MemberEnd() && it->value.IsString() ? std::string(it->value.GetString(), it->value.GetStringLength())
                                                          : std::string();
  };
  auto num = [&doc](const char* key, double fallback) {
    auto it = doc->FindMember(key);
    return it != doc->MemberEnd() && it->value.IsNumber() ? it->value.GetDouble() : fallback;
  };
  const std::string op = str("op");

  // Read on the server thread under log_mu_, without going through the main queue.
  if (op == "log") {
    std::lock_guard<std::mutex> lock(log_mu_);
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.StartObject();
    w.Key("lines");
    w.StartArray();
    for (const std::string& line : log_) w.String(line.c_str(), static_cast<rapidjson::SizeType>(line.size()));
    w.EndArray();
    w.EndObject();
    return buf.GetString();
  }
  if (op == "tray-icon") {
    static const std::pair<const char*, TrayIconEvent> kEvents[] = {
        {"left-down", TrayIconEvent::kLeftDown}, {"left-up", TrayIconEvent::kLeftUp},
        {"right-down", TrayIconEvent::kRightDown}, {"right-up", TrayIconEvent::kRightUp},
        {"double-click", TrayIconEvent::kDoubleClick}, {"enter", TrayIconEvent::kEnter},
        {"move", TrayIconEvent::kMove}, {"leave", TrayIconEvent::kLeave}};
    const std::string name = str("event");
    for (const auto& [text, event] : kEvents) {
      if (name != text) continue;
      // The handler runs on the main thread; only left-up is logged by name, every other event as
      // "click".
      return OnMain([this, event = event] {
        if (!tray_) return Error("no tray icon");
        Log("tray-icon: " + std::string(event == TrayIconEvent::kLeftUp ? "left-up" : "click"));
        if (tray_->on_icon) tray_->on_icon(event);
        return std::string("{}");
      });
    }
    return Error("unknown tray event: " + name);
  }
  // A missing id reaches the menu handler as an empty string.
  if (op == "tray-menu") {
    const std::string id = str("id");
    return OnMain([this, id] {
      if (!tray_) return Error("no tray icon");
      if (tray_->on_menu) tray_->on_menu(id);
      return std::string("{}");
    });
  }
  if (op == "tray-state") {
    return OnMain([this] {
      if (!tray_) return Error("no tray icon");
      std::string menu;
      for (const TrayMenuItem& item : tray_->menu) {
        menu += std::string(menu.empty() ? "" : ",") + "{\"id\":" + Quote(item.id) + ",\"label\":" + Quote(item.label) + "}";
      }
      const bool red = tray_->icon.rgba != tray::program_icon().rgba;
      return "{\"id\":" + Quote(tray_->id) + ",\"tooltip\":" + Quote(tray_->tooltip) + ",\"menu\":[" + menu +
             "],\"menu_on_left_click\":" + (tray_->menu_on_left_click ? "true" : "false") + ",\"red\":" +
             (red ? "true" : "false") + "}";
    });
  }
  // "window" changes nothing and only reports state; width and height default to 0.
  if (op == "focus-lost" || op == "close" || op == "minimize" || op == "window" || op == "set-outer-size") {
    const std::string label = str("window");
    const double w = num("width", 0), h = num("height", 0);
    return OnMain([this, op, label, w, h] {
      auto it = windows_.find(label);
      if (it == windows_.end()) return Error("window not found: " + label);
      HeadlessWindow& window = *it->second;
      if (op == "focus-lost") window.Deliver(WindowEvent::kFocusLost);
      else if (op == "close") window.Deliver(WindowEvent::kCloseRequested);
      else if (op == "minimize") window.Minimize();
      else if (op == "set-outer-size") window.SetOuter(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
      return window.StateJson();
    });
  }
  if (op == "set-monitor") {
    auto none = doc->FindMember("none");
    // Only a boolean true counts; otherwise the monitor defaults to 1920x1080 at scale 1.
    const bool no_monitor = none != doc->MemberEnd() && none->value.IsBool() && none->value.GetBool();
    const Monitor m{static_cast<uint32_t>(num("width", 1920)), static_cast<uint32_t>(num("height", 1080)),
                    num("scale", 1.0)};
    return OnMain([this, no_monitor, m] {
      if (no_monitor) monitor_.reset();
      else monitor_ = m;
      return std::string("{}");
    });
  }
  if (op == "logoff" || op == "logoff-cancelled") {
    // Answers the lines the windows logged while the messages went round (sent synchronously).
    return OnMain([this, cancelled = op == "logoff-cancelled"] {
      // The log length before the messages marks where this answer's lines begin.
      size_t from;
      {
        std::lock_guard<std::mutex> lock(log_mu_);
        from = log_.size();
      }
      if (cancelled) {
        Log("logoff cancelled");
        for (auto& [label, window] : windows_) {
          HWND h = static_cast<HWND>(window->NativeHandle());
          // Here each window gets both messages before the next window, unlike Logoff's two
          // passes.
          SendMessageW(h, WM_QUERYENDSESSION, 0, 0);
          SendMessageW(h, WM_ENDSESSION, FALSE, 0);
        }
      } else {
        Logoff();
      }
      std::lock_guard<std::mutex> lock(log_mu_);
      rapidjson::StringBuffer buf;
      rapidjson::Writer<rapidjson::StringBuffer> w(buf);
      w.StartObject();
      w.Key("lines");
      w.StartArray();
      for (size_t i = from; i < log_.size(); ++i) {
        w.String(log_[i].c_str(), static_cast<rapidjson::SizeType>(log_[i].size()));
      }
      w.EndArray();
      w.EndObject();
      return std::string(buf.GetString());
    });
  }
  // Answers for the file dialogs, taken in order by the dialogs shown (a dialog waits for one):
  // "answer" is "cancel", an HRESULT in hexadecimal or the chosen path. Not on the UI thread, which
  // a dialog holds.
  if (op == "dialog-answer") {
    auto it = doc->FindMember("answer");
    if (it == doc->MemberEnd() || !it->value.IsString()) return Error("answer must be a string");
    // Queued on the server thread, since the main thread may be held by the dialog waiting for
    // this answer.
    dialogs_.Push(DialogAnswers::Parse(std::string_view(it->value.GetString(), it->value.GetStringLength())));
    return DialogStateJson(dialogs_);
  }
  if (op == "dialog-state") return DialogStateJson(dialogs_);
  if (op == "invoke") {
    const std::string cmd = str("cmd");
    // A missing or empty window falls back to "main".
    const std::string label = str("window").empty() ? "main" : str("window");
    auto args = std::make_shared<rapidjson::Document>();
    auto it = doc->FindMember("args");
    // The arguments are copied into their own document so the closure does not depend on the
    // request's; missing args become an empty object.
    if (it != doc->MemberEnd()) args->CopyFrom(it->value, args->GetAllocator());
    else args->SetObject();
    auto promise = std::make_shared<std::promise<std::string>>();
    std::future<std::string> answer = promise->get_future();
    const bool posted = RunOnMainThread([this, cmd, label, args, promise] {
      auto responder = std::make_shared<ControlResponder>(promise);
      // With no app, or when the handler does not take the command, the reply is rejected with a
      // quoted "Command <cmd> not found".
      if (!app_ || !invoke_handler(*app_, Invocation{cmd, args, label, responder})) {
        responder->Reject(Quote("Command " + cmd + " not found"));
      }
    });
    if (!posted) return Error("the program is ending");
    // Waits up to 60 seconds; a responder answering later sets the still-shared promise, which
    // nobody reads.
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return Error("no reply");
    return answer.get();
  }
  return Error("unknown op: " + op);
}

}  // namespace keelstone::ui
