/*
 * Runs the Win32 shell. It creates a fixed table of page windows, each hosting a WebView, plus a
 * hidden owner window that carries the tray icon, its menu and the shell's private messages. Work
 * from other threads goes into a mutex-guarded queue, and a kRunTasks message posted to the owner
 * drains it on the loop thread. Exit posts kExitLoop so that the quit message comes from the loop
 * thread itself, and Run returns the code stored under the same mutex. Page texts go to
 * RouteBridgeMessage with hooks back into this shell, and events go out through each view's Post.
 * Start must run on the thread that later calls Run.
 */
#include "ui/shell/windows/win_shell.h"

#include <shellapi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <utility>
#include <vector>

#include "ui/shell/bridge_router.h"
#include "ui/tray.h"

namespace keelstone::ui {
namespace {

// Two window classes: one for page windows, dispatched by WindowProc, and one for the hidden
// owner, dispatched by OwnerProc.
constexpr wchar_t kWindowClass[] = L"OstrikShellWindow";
constexpr wchar_t kOwnerClass[] = L"OstrikShellOwner";

std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Reads GetLastError, so it must be called right after the failing call, before anything else can
// change the error.
std::string LastErrorText(const char* call) { return std::string(call) + " failed (" + std::to_string(GetLastError()) + ")"; }

// 96 DPI is scale 1.0, and 144 DPI gives 1.5. A DPI of 0, which GetDpiForWindow returns for an
// invalid window, falls back to 1.0.
double ScaleOf(UINT dpi) { return dpi == 0 ? 1.0 : static_cast<double>(dpi) / USER_DEFAULT_SCREEN_DPI; }

// A null handle means there is no monitor: the answer is true with an empty result. Only a failed
// info query returns false. The size is the full monitor rectangle in physical pixels, not its
// work area.
bool MonitorOf(HMONITOR handle, double scale, std::optional<Monitor>* monitor, std::string* error) {
  if (handle == nullptr) {
    monitor->reset();
    return true;
  }
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (!GetMonitorInfoW(handle, &info)) {
    *error = LastErrorText("GetMonitorInfoW");
    return false;
  }
  *monitor = Monitor{static_cast<uint32_t>(info.rcMonitor.right - info.rcMonitor.left),
                     static_cast<uint32_t>(info.rcMonitor.bottom - info.rcMonitor.top), scale};
  return true;
}

// A 32-bit icon from RGBA pixels: colour rows as BGRA, and an empty AND mask (the alpha decides).
HICON MakeIcon(HINSTANCE instance, const RgbaImage& image, std::string* error) {
  // The product is taken in size_t so large sizes do not overflow 32 bits before the length check.
  const size_t pixels = static_cast<size_t>(image.width) * image.height;
  if (image.width == 0 || image.height == 0 || image.rgba.size() < pixels * 4) {
    *error = "the icon image is empty or short";
    return nullptr;
  }
  // Each pixel is copied with red and blue swapped, turning RGBA into the BGRA order the icon
  // bitmap expects.
  std::vector<BYTE> bgra(pixels * 4);
  for (size_t i = 0; i < pixels; ++i) {
    bgra[i * 4 + 0] = image.rgba[i * 4 + 2];
    bgra[i * 4 + 1] = image.rgba[i * 4 + 1];
    bgra[i * 4 + 2] = image.rgba[i * 4 + 0];
    bgra[i * 4 + 3] = image.rgba[i * 4 + 3];
  }
  // For example, a width of 20 gives (35 / 16) * 2 = 4 bytes per row, and a width of 16 gives 2.
  // The mask stays all zero, so the colour bitmap's alpha alone decides transparency.
  const size_t mask_row = (image.width + 15) / 16 * 2;  // rows of the mask are whole 16-bit words
  std::vector<BYTE> mask(mask_row * image.height, 0);
  HICON icon = CreateIcon(instance, static_cast<int>(image.width), static_cast<int>(image.height), 1, 32, mask.data(),
                          bgra.data());
  if (icon == nullptr) *error = LastErrorText("CreateIcon");
  return icon;
}

}  // namespace

// Sizes here are logical pixels, which Start scales by the system DPI. A minimum width of 0 means
// no minimum, because WM_GETMINMAXINFO checks min_width > 0. Labels must differ, since windows_ is
// keyed by label and emplace keeps only the first entry with a given label.
const std::array<WinShell::WindowSpec, 3>& WinShell::WindowTable() {
  static const std::array<WindowSpec, 3> table{{
      {"main", "index.html", L"Ostrik", 880, 600, 780, 540, true, true, true, false, true},
      {"settings", "index.html#settings", L"Ostrik Settings", 720, 580, 600, 420, true, true, false, false, true},
      {"tray", "index.html#tray", L"Ostrik (tray popover)", 480, 580, 0, 0, false, false, false, true, false},
  }};
  return table;
}

// The ShellWindow for one table entry. Start fills hwnd_ and view_ after creation, and the
// operations check Valid first so a missing handle fails with a reason.
class WinShell::WinWindow : public ShellWindow {
 public:
  WinWindow(WinShell* shell, const WindowSpec& spec) : shell_(shell), spec_(spec) {}

  std::string Label() const override { return spec_.label; }
  bool Show(std::string* error) override {
    if (!Valid(error)) return false;
    ShowWindow(hwnd_, SW_SHOW);
    return true;
  }
  bool Unminimize(std::string* error) override {
    if (!Valid(error)) return false;
    if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
    return true;
  }
  bool SetFocus(std::string* error) override {
    if (!Valid(error)) return false;
    // The system can refuse to give this process the foreground, and that refusal is reported as a
    // failure.
    if (!SetForegroundWindow(hwnd_)) {
      *error = "the window could not be brought to the foreground";
      return false;
    }
    return true;
  }
  bool Hide(std::string* error) override {
    if (!Valid(error)) return false;
    ShowWindow(hwnd_, SW_HIDE);
    return true;
  }
  bool IsVisible(bool* visible, std::string* error) override {
    *visible = false;
    if (!Valid(error)) return false;
    *visible = IsWindowVisible(hwnd_) != FALSE;
    return true;
  }
  bool SetPosition(double x, double y, std::string* error) override {
    if (!Valid(error)) return false;
    // Converts logical coordinates to physical ones with the window's current DPI: x = 100 at 144
    // DPI becomes 150.
    const double scale = ScaleOf(GetDpiForWindow(hwnd_));
    if (!SetWindowPos(hwnd_, nullptr, static_cast<int>(std::lround(x * scale)), static_cast<int>(std::lround(y * scale)),
                      0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE)) {
      *error = LastErrorText("SetWindowPos");
      return false;
    }
    return true;
  }
  bool OuterSize(uint32_t* width, uint32_t* height, std::string* error) override {
    *width = *height = 0;
    RECT r{};
    if (!GetWindowRect(hwnd_, &r)) {
      *error = LastErrorText("GetWindowRect");
      return false;
    }
    *width = static_cast<uint32_t>(r.right - r.left);
    *height = static_cast<uint32_t>(r.bottom - r.top);
    return true;
  }
  bool CurrentMonitor(std::optional<Monitor>* monitor, std::string* error) override {
    monitor->reset();
    if (!Valid(error)) return false;
    // MONITOR_DEFAULTTONULL makes a window on no monitor answer true with nothing, as the
    // interface requires.
    return MonitorOf(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONULL), ScaleOf(GetDpiForWindow(hwnd_)), monitor, error);
  }
  void* NativeHandle() override { return hwnd_; }
  void SetEventHandler(std::function<bool(WindowEvent)> handler) override { handler_ = std::move(handler); }

  // A close request or focus loss; a close nobody refuses hides (windows live as long as the
  // program).
  void Deliver(WindowEvent event) {
    // With no handler the close is not refused, so the window is hidden.
    const bool refused = handler_ ? handler_(event) : false;
    if (event == WindowEvent::kCloseRequested && !refused) ShowWindow(hwnd_, SW_HIDE);
  }

  WinShell* shell_;
  WindowSpec spec_;
  HWND hwnd_ = nullptr;
  std::unique_ptr<WebView> view_;

 private:
  // Also false for the null hwnd_ a window has before Start sets it.
  bool Valid(std::string* error) const {
    if (IsWindow(hwnd_)) return true;
    *error = "the window no longer exists";
    return false;
  }
  std::function<bool(WindowEvent)> handler_;
};

WinShell::WinShell(std::unique_ptr<WebViewHost> host) : host_(std::move(host)) {}

WinShell::~WinShell() = default;

bool WinShell::PrepareContext(std::string* error) { return host_->Prepare(error); }

// Order matters. Start records the loop thread, registers the classes, creates the owner, then
// creates every window with its view, shows the visible ones, and finally drains work queued
// earlier.
bool WinShell::Start(std::string* error) {
  main_thread_ = GetCurrentThreadId();
  instance_ = GetModuleHandleW(nullptr);
  // Sizes and positions are physical pixels of each monitor, scaled from the logical table.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);

  for (auto [name, proc] : {std::pair{kWindowClass, &WinShell::WindowProc}, std::pair{kOwnerClass, &WinShell::OwnerProc}}) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = proc;
    wc.hInstance = instance_;
    wc.lpszClassName = name;
    // A class already registered in this process is accepted, so a second Start does not fail
    // here.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      *error = LastErrorText("RegisterClassExW");
      return false;
    }
  }
  // The owner of the tray icon and its menu: a top-level window that is never shown, so that it
  // can take the foreground while the menu is open.
  owner_ = CreateWindowExW(WS_EX_TOOLWINDOW, kOwnerClass, L"Ostrik", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance_,
                           this);
  if (owner_ == nullptr) {
    *error = LastErrorText("CreateWindowExW");
    return false;
  }

  // Initial sizes use the system DPI, and every window is placed on the primary monitor's work
  // area. If the monitor query fails, work stays zero and centred windows land at 0,0.
  const double scale = ScaleOf(GetDpiForSystem());
  RECT work{0, 0, 0, 0};
  POINT origin{0, 0};
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (HMONITOR primary = MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY); primary != nullptr && GetMonitorInfoW(primary, &info)) {
    work = info.rcWork;
  }
  for (const WindowSpec& spec : WindowTable()) {
    auto window = std::make_unique<WinWindow>(this, spec);
    const int w = static_cast<int>(std::lround(spec.width * scale));
    const int h = static_cast<int>(std::lround(spec.height * scale));
    int x = 0, y = 0;
    if (spec.centred) {
      // For example, a 1920-wide work area and w = 880 * 1.5 = 1320 give x = 300. A window wider
      // than the area is clamped to the left edge.
      x = std::max<int>(work.left, work.left + (work.right - work.left - w) / 2);
      y = std::max<int>(work.top, work.top + (work.bottom - work.top - h) / 2);
    }
    // WS_POPUP gives no system title bar, so pages move the window through the "start-drag"
    // operation.
    DWORD style = WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
    if (spec.resizable) style |= WS_THICKFRAME;
    // WS_EX_APPWINDOW puts the window in the taskbar, and WS_EX_TOOLWINDOW keeps it out.
    DWORD ex_style = spec.in_taskbar ? WS_EX_APPWINDOW : WS_EX_TOOLWINDOW;
    if (spec.topmost) ex_style |= WS_EX_TOPMOST;
    // window.get() is passed as the create parameter so that WindowProc finds the WinWindow from
    // WM_NCCREATE onward.
    HWND hwnd = CreateWindowExW(ex_style, kWindowClass, spec.title, style, x, y, w, h, nullptr, nullptr, instance_,
                                window.get());
    if (hwnd == nullptr) {
      *error = LastErrorText("CreateWindowExW");
      return false;
    }
    window->hwnd_ = hwnd;
    WebViewSpec view;
    view.parent = hwnd;
    view.label = spec.label;
    view.page = spec.page;
    view.on_message = [this](const std::shared_ptr<BridgeChannel>& channel, const std::string& text) {
      OnPageMessage(channel, text);
    };
    view.run_on_main = [this](std::function<void()> fn) { return RunOnMainThread(std::move(fn)); };
    // A failed view aborts Start, and error carries the host's reason.
    window->view_ = host_->Create(view, error);
    if (!window->view_) return false;
    windows_.emplace(spec.label, std::move(window));
  }
  // A second pass shows the windows, so no window appears before every window and view exists.
  for (const WindowSpec& spec : WindowTable()) {
    if (!spec.visible) continue;
    HWND hwnd = windows_.find(spec.label)->second->hwnd_;
    ShowWindow(hwnd, SW_SHOWNORMAL);
    SetForegroundWindow(hwnd);
  }
  // Work queued before the owner window existed.
  PostMessageW(owner_, kRunTasks, 0, 0);
  return true;
}

void WinShell::SetApp(const AppHandle& app) { app_.emplace(app); }

int WinShell::Run() {
  MSG msg{};
  // The loop ends on WM_QUIT (0) or an error (-1).
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The lock is taken because Exit may have written exit_code_ from another thread.
  std::lock_guard<std::mutex> lock(queue_mu_);
  return exit_code_;
}

void WinShell::Shutdown() {
  if (tray_) {
    // NIM_DELETE needs only the owner and id to identify the icon.
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = owner_;
    nid.uID = kTrayIconId;
    Shell_NotifyIconW(NIM_DELETE, &nid);
    tray_.reset();
  }
  host_->Shutdown();
}

void WinShell::Logoff() {
  std::vector<HWND> handles;
  for (auto& [label, window] : windows_) handles.push_back(window->hwnd_);
  // Each window gets WM_QUERYENDSESSION before any window gets WM_ENDSESSION. Both are sent
  // synchronously, and WindowProc passes them to DefWindowProcW.
  for (HWND h : handles) SendMessageW(h, WM_QUERYENDSESSION, 0, 0);
  for (HWND h : handles) SendMessageW(h, WM_ENDSESSION, TRUE, 0);
}

LRESULT CALLBACK WinShell::WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // WM_NCCREATE arrives during CreateWindowExW with the pointer given there. Storing it routes
  // every later message to that WinWindow, while earlier messages fall through to DefWindowProcW.
  if (msg == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  auto* window = reinterpret_cast<WinWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (window == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_CLOSE:
      // Returning 0 without DefWindowProcW keeps the window from being destroyed; Deliver decides
      // whether to hide it.
      window->Deliver(WindowEvent::kCloseRequested);
      return 0;
    case WM_ACTIVATE:
      // Only deactivation is reported; activation produces no event.
      if (LOWORD(wp) == WA_INACTIVE) window->Deliver(WindowEvent::kFocusLost);
      return 0;
    case WM_GETMINMAXINFO:
      // The minimum tracking size is the logical minimum scaled by the window's current DPI.
      if (window->spec_.min_width > 0) {
        auto* info = reinterpret_cast<MINMAXINFO*>(lp);
        const double scale = ScaleOf(GetDpiForWindow(hwnd));
        info->ptMinTrackSize.x = static_cast<LONG>(std::lround(window->spec_.min_width * scale));
        info->ptMinTrackSize.y = static_cast<LONG>(std::lround(window->spec_.min_height * scale));
      }
      return 0;
    case WM_SIZE:
      // lp holds the new client width and height in physical pixels.
      if (window->view_) window->view_->Resize(LOWORD(lp), HIWORD(lp));
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

LRESULT CALLBACK WinShell::OwnerProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  auto* shell = reinterpret_cast<WinShell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (shell == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
  return shell->OnOwnerMessage(hwnd, msg, wp, lp);
}

LRESULT WinShell::OnOwnerMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kRunTasks:
      RunQueuedTasks();
      return 0;
    case kExitLoop:
      // Posting the quit message from the loop thread makes GetMessageW return 0, with wp as the
      // code.
      PostQuitMessage(static_cast<int>(wp));
      return 0;
    case kTrayCallback:
      // Without a notification-icon version set, the mouse message is the whole lParam.
      if (wp == kTrayIconId) OnTrayCallback(static_cast<UINT>(LOWORD(lp)));
      return 0;
    case WM_COMMAND: {
      // Menu ids are the item's index plus one (see CreateTray), so 0 is never an item: id 3
      // selects menu[2].
      const size_t item = LOWORD(wp);
      if (tray_ && item >= 1 && item <= tray_->menu.size() && tray_->on_menu) tray_->on_menu(tray_->menu[item - 1].id);
      return 0;
    }
    case WM_CLOSE:
      return 0;  // the owner lives as long as the program
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

// The queue is swapped out under the lock and run without it. A task can therefore queue more
// work, which a new kRunTasks message handles, without deadlocking.
void WinShell::RunQueuedTasks() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    tasks.swap(queue_);
  }
  for (auto& task : tasks) task();
}

bool WinShell::RunOnMainThread(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    // Once Exit has run, no new work is accepted.
    if (exiting_) return false;
    queue_.push_back(std::move(fn));
  }
  // Before Start the work waits for the owner window; after the loop has ended nothing runs it.
  if (owner_ != nullptr) PostMessageW(owner_, kRunTasks, 0, 0);
  return true;
}

bool WinShell::OnMainThread() const { return GetCurrentThreadId() == main_thread_; }

void WinShell::Exit(int code) {
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    // Only the first Exit counts; later codes are ignored.
    if (exiting_) return;
    exiting_ = true;
    exit_code_ = code;
  }
  // From any thread: the loop's own thread posts the quit message.
  PostMessageW(owner_, kExitLoop, static_cast<WPARAM>(code), 0);
}

void WinShell::OnTrayCallback(UINT mouse_message) {
  if (!tray_) return;
  std::optional<TrayIconEvent> event;
  switch (mouse_message) {
    case WM_LBUTTONDOWN: event = TrayIconEvent::kLeftDown; break;
    case WM_LBUTTONUP: event = TrayIconEvent::kLeftUp; break;
    case WM_LBUTTONDBLCLK: event = TrayIconEvent::kDoubleClick; break;
    case WM_RBUTTONDOWN: event = TrayIconEvent::kRightDown; break;
    case WM_RBUTTONUP: event = TrayIconEvent::kRightUp; break;
    case WM_MOUSEMOVE: event = TrayIconEvent::kMove; break;
    // Other mouse messages are ignored, so kEnter and kLeave never come from this shell.
    default: return;
  }
  // on_icon sees every mapped event before the menu is considered.
  if (tray_->on_icon) tray_->on_icon(*event);
  // The menu opens on a left-button release when menu_on_left_click is set, otherwise on a
  // right-button release. tray_ is tested again after the handler has run.
  const bool menu_button = tray_->menu_on_left_click ? *event == TrayIconEvent::kLeftUp : *event == TrayIconEvent::kRightUp;
  if (menu_button && tray_) ShowTrayMenu();
}

void WinShell::ShowTrayMenu() {
  POINT at{0, 0};
  GetCursorPos(&at);
  // The menu closes when the user clicks elsewhere only if its owner is in the foreground.
  SetForegroundWindow(owner_);
  // TrackPopupMenu returns when the menu closes, and a chosen item reaches the owner as
  // WM_COMMAND.
  TrackPopupMenu(tray_menu_, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, owner_, nullptr);
  // The usual Win32 step after a tray menu: a posted message makes the owner run once more, so the
  // next menu dismisses properly.
  PostMessageW(owner_, WM_NULL, 0, 0);
}

// Builds the hooks for each message and passes them to the router. The emit hook discards Emit's
// error text.
void WinShell::OnPageMessage(const std::shared_ptr<BridgeChannel>& channel, const std::string& text) {
  BridgeHooks hooks;
  hooks.log = [](const std::string& line) { std::fprintf(stderr, "ostrik_ui: %s\n", line.c_str()); };
  hooks.run_on_main = [this](std::function<void()> fn) { return RunOnMainThread(std::move(fn)); };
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

// value receives the JSON result, "null" for plain operations, or the reason for a failure.
bool WinShell::WindowOp(const std::string& label, const std::string& op, std::string* value) {
  auto it = windows_.find(label);
  if (it == windows_.end()) {
    *value = "window not found: " + label;
    return false;
  }
  HWND hwnd = it->second->hwnd_;
  *value = "null";
  if (op == "minimize") {
    ShowWindow(hwnd, SW_MINIMIZE);
  } else if (op == "toggle-maximize") {
    ShowWindow(hwnd, IsZoomed(hwnd) ? SW_RESTORE : SW_MAXIMIZE);
  } else if (op == "is-maximized") {
    *value = IsZoomed(hwnd) ? "true" : "false";
  } else if (op == "start-drag") {
    // As a press on a title bar: the system moves the window until the button is released.
    ReleaseCapture();
    // Capture is released first so the system can take over the button press and run its move
    // loop.
    SendMessageW(hwnd, WM_NCLBUTTONDOWN, HTCAPTION, 0);
  } else if (op == "close") {
    // Takes the same path as a user close, so the handler may refuse it and otherwise the window
    // is hidden.
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
  } else {
    *value = "unknown window operation: " + op;
    return false;
  }
  return true;
}

void WinShell::PostToPages(std::string_view label, const std::string& text) {
  for (auto& [name, window] : windows_) {
    // An empty label selects every window; Emit relies on this.
    if ((label.empty() || name == label) && window->view_) window->view_->Post(text);
  }
}

// Emit always reports success, because delivery only queues into each view.
bool WinShell::Emit(std::string_view event, std::string_view payload_json, std::string*) {
  PostToPages("", BridgeEventMessage(event, payload_json));
  return true;
}

bool WinShell::EmitTo(std::string_view label, std::string_view event, std::string_view payload_json,
                      std::string* error) {
  // The label is checked first, so an unknown window is an error rather than a silent no-op.
  if (windows_.find(label) == windows_.end()) {
    *error = "window not found: " + std::string(label);
    return false;
  }
  PostToPages(label, BridgeEventMessage(event, payload_json));
  return true;
}

ShellWindow* WinShell::Window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// tray_id is only checked here. The icon itself is recomputed from the application handle, so
// without SetApp nothing changes but true is still returned.
bool WinShell::RefreshTrayIcon(std::string_view tray_id, std::string* error) {
  if (!HasTray(tray_id)) {
    *error = "tray icon not found";
    return false;
  }
  if (app_) tray::apply_tray_icon(*app_);
  return true;
}

bool WinShell::PrimaryMonitor(std::optional<Monitor>* monitor, std::string* error) {
  const POINT origin{0, 0};
  return MonitorOf(MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY), ScaleOf(GetDpiForSystem()), monitor, error);
}

std::optional<RgbaImage> WinShell::DefaultWindowIcon() { return tray::program_icon(); }

// Only one tray is allowed. Each failure frees the icon and menu made so far.
bool WinShell::CreateTray(TraySpec spec, std::string* error) {
  if (tray_) {
    *error = "the tray icon already exists";
    return false;
  }
  HICON icon = MakeIcon(instance_, spec.icon, error);
  if (icon == nullptr) return false;
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) {
    *error = LastErrorText("CreatePopupMenu");
    DestroyIcon(icon);
    return false;
  }
  for (size_t i = 0; i < spec.menu.size(); ++i) {
    // Item ids are i + 1, the numbering WM_COMMAND decodes.
    if (!AppendMenuW(menu, MF_STRING, i + 1, Wide(spec.menu[i].label).c_str())) {
      *error = LastErrorText("AppendMenuW");
      DestroyMenu(menu);
      DestroyIcon(icon);
      return false;
    }
  }
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = owner_;
  nid.uID = kTrayIconId;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = kTrayCallback;
  nid.hIcon = icon;
  // szTip holds 128 wide characters: at most 127, plus the terminator copied by wmemcpy.
  const std::wstring tip = Wide(spec.tooltip).substr(0, 127);
  wmemcpy(nid.szTip, tip.c_str(), tip.size() + 1);
  if (!Shell_NotifyIconW(NIM_ADD, &nid)) {
    *error = LastErrorText("Shell_NotifyIconW");
    DestroyMenu(menu);
    DestroyIcon(icon);
    return false;
  }
  // The icon and menu are kept for SetTrayIcon and ShowTrayMenu.
  tray_icon_ = icon;
  tray_menu_ = menu;
  tray_ = std::move(spec);
  return true;
}

bool WinShell::HasTray(std::string_view tray_id) { return tray_ && tray_->id == tray_id; }

bool WinShell::SetTrayIcon(std::string_view tray_id, const RgbaImage& image, std::string* error) {
  if (!HasTray(tray_id)) {
    *error = "tray icon not found";
    return false;
  }
  HICON icon = MakeIcon(instance_, image, error);
  if (icon == nullptr) return false;
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = owner_;
  nid.uID = kTrayIconId;
  nid.uFlags = NIF_ICON;
  nid.hIcon = icon;
  // If the update fails, the shell keeps the old icon and only the new handle is destroyed.
  if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) {
    *error = LastErrorText("Shell_NotifyIconW");
    DestroyIcon(icon);
    return false;
  }
  // The old icon is destroyed only after the shell has taken the new one.
  DestroyIcon(tray_icon_);
  tray_icon_ = icon;
  return true;
}

}  // namespace keelstone::ui
