// The Windows form of the shell, run in this process on the Win32 stand-in: its window table,
// the notification-area icon and menu as the notification area reports them (the icon's callback
// message posted to its window, the menu item the user picks), focus loss and close requests as
// window messages, the end of the session, and the page bridge through the stand-in's pages.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "compat/win32/shell_windows.h"
#include "ui/setup_app.h"
#include "ui/shell/linux/loopback_web_view.h"
#include "ui/shell/windows/win_shell.h"
#include "ui/tray.h"
#include "ui/tests/ui_test_env.h"
#include "ui/tests/ws_test_client.h"

namespace keelstone::ui::test {
namespace {

// Polls `done` every 5 ms until it returns true or `limit` passes, then checks once more, so a
// condition that turns true during the last sleep still counts. Posted window messages take effect
// after the posting call returns, which is why tests wait with this.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Turns RGBA bytes into BGRA by swapping bytes 0 and 2 of each pixel and keeping green and alpha.
// For example, (10, 20, 30, 255) becomes (30, 20, 10, 255), the layout the tests compare
// IconPixels output against. If the size is not a multiple of 4, the trailing partial pixel stays
// zero.
std::vector<BYTE> Bgra(const RgbaImage& image) {
  std::vector<BYTE> out(image.rgba.size());
  for (size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 2];
    out[i + 1] = image.rgba[i + 1];
    out[i + 2] = image.rgba[i];
    out[i + 3] = image.rgba[i + 3];
  }
  return out;
}

// Allocations of this thread in its lifetime are not reported as leaks (sanitizer builds).
struct LeakCheckOff {
#if defined(__SANITIZE_ADDRESS__)
  // Leak reports stop from construction until End or destruction.
  LeakCheckOff() { __lsan_disable(); }
  ~LeakCheckOff() { End(); }
  // Re-enables leak checking at most once, whether End is called early or only by the destructor.
  void End() {
    if (on_) __lsan_enable();
    on_ = false;
  }
  bool on_ = true;
#else
  // Without the address sanitizer this does nothing, so callers need no guard.
  void End() {}
#endif
};

// The shell on a thread of its own, which is its main (UI) thread: context, windows, set-up with
// the program's real hook, then the message loop until the program exits.
class ShellRun {
 public:
  // The display is installed before the shell exists. The constructor then blocks until the shell
  // thread reports its start result. That wait is what keeps the by-reference capture of `started`
  // valid, and a start that hangs past 60 s aborts the process.
  explicit ShellRun(std::vector<std::string> args = {"ostrik_ui"}, const win32::Display& display = win32::Display{}) {
    win32::SetDisplay(&display);
    auto host = std::make_unique<LoopbackWebViewHost>();
    host_ = host.get();
    shell_ = std::make_unique<WinShell>(std::move(host));
    runtime_ = std::make_unique<Runtime>();
    std::promise<std::string> started;
    std::future<std::string> start_result = started.get_future();
    thread_ = std::thread([this, args, &started] {
      std::string error;
      // Each failure is prefixed "start: " or "setup: " so StartError names the stage. `ended_` is
      // set so Ended is true even though Run never ran.
      if (!shell_->PrepareContext(&error) || !shell_->Start(&error)) {
        started.set_value("start: " + error);
        ended_ = true;
        return;
      }
      // The app is built on the shell thread and attached with SetApp before setup_app uses it.
      app_.emplace(*shell_, *runtime_);
      shell_->SetApp(*app_);
      // Set-up starts the unread poller, which runs for the life of the program; the program ends
      // without unwinding it, this test ends by destroying its run time. Its frame is not a leak.
      LeakCheckOff off;
      const bool set_up = main::setup_app(*app_, std::nullopt, args, &error);
      off.End();
      if (!set_up) {
        started.set_value("setup: " + error);
        ended_ = true;
        return;
      }
      // The empty string signals success just before the loop starts. `code_` is written only when
      // Run returns, and `ended_` only after that, so Code is meaningful once Ended is true.
      started.set_value("");
      code_ = shell_->Run();
      ended_ = true;
    });
    if (start_result.wait_for(60s) != std::future_status::ready) std::abort();
    start_error_ = start_result.get();
  }
  // Exit posts the end of the loop, and join waits for it. Only then do Shutdown and the runtime
  // teardown run on this thread, so they never overlap the loop.
  ~ShellRun() {
    shell_->Exit(0);
    thread_.join();
    shell_->Shutdown();
    runtime_.reset();
  }

  const std::string& StartError() const { return start_error_; }
  WinShell& Shell() { return *shell_; }
  // The shell's native handle for a window label, cast to HWND.
  HWND Hwnd(const char* label) { return static_cast<HWND>(shell_->Window(label)->NativeHandle()); }
  // Runs `fn` on the shell's thread after everything queued before it, and waits.
  void OnMain(std::function<void()> fn = [] {}) {
    // The promise is shared with the posted task, so if the wait times out and OnMain returns, the
    // task still sets a live promise. With the default empty `fn` this is a barrier: everything
    // posted before it has been handled. A failed ASSERT returns only from OnMain.
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    ASSERT_TRUE(shell_->RunOnMainThread([fn, done] {
      fn();
      done->set_value();
    }));
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  }
  bool Ended() const { return ended_.load(); }
  int Code() const { return code_; }

  // The notification area reporting a mouse message on the program's icon.
  void TrayMouse(UINT mouse_message) {
    // Requires exactly one icon. Posts the icon's callback message with the icon id as wParam and
    // the mouse message as lParam. The effect is asynchronous, so callers follow with OnMain or
    // WaitFor.
    const std::vector<win32::NotifyIcon> icons = win32::NotifyIcons();
    ASSERT_EQ(icons.size(), 1u);
    ASSERT_TRUE(PostMessageW(icons[0].hwnd, icons[0].callback_message, icons[0].id, mouse_message));
  }

  // A page of `label` connected to its bridge as the program's own page.
  int OpenPage(Socket& socket, const std::string& label, std::string origin = "", std::string token = "") {
    // An empty origin or token means the program's own loopback origin and token. Passing one
    // overrides only that part, to test rejection. Returns the handshake status, or -3 when the
    // upgrade succeeded but the probe got no reply.
    if (origin.empty()) origin = "http://127.0.0.1:" + std::to_string(host_->Port());
    if (token.empty()) token = host_->Token();
    const int status = socket.Open(host_->Port(), "/bridge?token=" + token + "&window=" + label, origin);
    if (status == 101) {
      // The server takes the page in after its handshake answer: one round trip, and events
      // emitted from here on reach it.
      socket.Text(R"({"t":"window","id":999999,"op":"is-maximized"})");
      if (socket.NextStarting(R"({"t":"reply","id":999999,)").empty()) return -3;
    }
    return status;
  }

 private:
  // Raw pointer taken before the unique_ptr is moved into the shell's constructor.
  LoopbackWebViewHost* host_ = nullptr;
  std::unique_ptr<WinShell> shell_;
  std::unique_ptr<Runtime> runtime_;
  // Empty until the shell thread builds the app after Start.
  std::optional<AppHandle> app_;
  std::thread thread_;
  std::string start_error_;
  // Atomic because the test thread polls it while the shell thread sets it.
  std::atomic<bool> ended_{false};
  // Stays -1 unless Run returns.
  int code_ = -1;
};

// Screen rectangle of the window; all zeros if GetWindowRect fails, since the RECT starts zeroed.
RECT RectOf(HWND hwnd) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  return r;
}

// Windows are centred in the work area. Main is 880 x 600 logical, so 1320 x 900 physical, at x =
// (1920 - 1320) / 2 = 300 and y = (1032 - 900) / 2 = 66. Settings is 1080 x 870, at x = 420 and y
// = 81. The tray window stays at the origin until shown.
TEST(WinShell, WindowTableAtStart) {
  Prefix prefix;
  win32::Display display;
  // 144 / 96 = 1.5.
  display.dpi = 144;  // scale 1.5
  ShellRun run({"ostrik_ui"}, display);
  ASSERT_EQ(run.StartError(), "");
  // Work area 1920 x 1032 (task bar 48); sizes are the table's logical sizes times 1.5.
  const struct {
    const char* label;
    LONG x, y, w, h;
    LONG min_w, min_h;
    bool visible, topmost, taskbar, resizable;
  } cases[] = {
      {"main", 300, 66, 1320, 900, 1170, 810, true, false, true, true},
      {"settings", 420, 81, 1080, 870, 900, 630, false, false, true, true},
      {"tray", 0, 0, 720, 870, 0, 0, false, true, false, false},
  };
  for (const auto& c : cases) {
    HWND hwnd = run.Hwnd(c.label);
    ASSERT_TRUE(IsWindow(hwnd)) << c.label;
    const RECT r = RectOf(hwnd);
    EXPECT_EQ(r.left, c.x) << c.label;
    EXPECT_EQ(r.top, c.y) << c.label;
    EXPECT_EQ(r.right - r.left, c.w) << c.label;
    EXPECT_EQ(r.bottom - r.top, c.h) << c.label;
    EXPECT_EQ(IsWindowVisible(hwnd) != FALSE, c.visible) << c.label;
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE));
    const auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
    // Frameless popups; only the resizable ones carry WS_THICKFRAME.
    EXPECT_EQ(style & WS_CAPTION, 0u) << c.label << ": no system frame";
    EXPECT_NE(style & WS_POPUP, 0u) << c.label;
    EXPECT_EQ((style & WS_THICKFRAME) != 0, c.resizable) << c.label;
    EXPECT_EQ((ex_style & WS_EX_TOPMOST) != 0, c.topmost) << c.label;
    EXPECT_EQ((ex_style & WS_EX_APPWINDOW) != 0, c.taskbar) << c.label;
    // A window is a tool window exactly when it is kept off the task bar.
    EXPECT_EQ((ex_style & WS_EX_TOOLWINDOW) != 0, !c.taskbar) << c.label;
    MINMAXINFO limits{};
    // Sent directly, so the window procedure's minimum tracking size is read without any resize.
    SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
    EXPECT_EQ(limits.ptMinTrackSize.x, c.min_w) << c.label;
    EXPECT_EQ(limits.ptMinTrackSize.y, c.min_h) << c.label;
  }
  // Without tray mode, main is brought to the foreground at start.
  EXPECT_EQ(GetForegroundWindow(), run.Hwnd("main"));
}

TEST(WinShell, TrayModeShowsNoMainWindowUntilOpenFromTheMenu) {
  Prefix prefix;
  // The flag is given in upper case and still starts in tray mode, with main hidden.
  ShellRun run({"ostrik_ui", "--TRAY"});
  ASSERT_EQ(run.StartError(), "");
  EXPECT_FALSE(IsWindowVisible(run.Hwnd("main")));
  ASSERT_EQ(win32::NotifyIcons().size(), 1u);
  win32::ArmMenuChoice("Open Ostrik");
  run.TrayMouse(WM_RBUTTONUP);
  EXPECT_TRUE(WaitFor([&] { return IsWindowVisible(run.Hwnd("main")) != FALSE; }));
  EXPECT_EQ(GetForegroundWindow(), run.Hwnd("main"));
}

TEST(WinShell, TrayIconMessagesMenuAndPopover) {
  Prefix prefix;
  win32::Display display;
  display.dpi = 144;
  ShellRun run({"ostrik_ui"}, display);
  ASSERT_EQ(run.StartError(), "");
  HWND popover = run.Hwnd("tray");
  Socket page;
  ASSERT_EQ(run.OpenPage(page, "tray"), 101);

  const std::vector<win32::NotifyIcon> icons = win32::NotifyIcons();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].tip, "Ostrik");
  EXPECT_EQ(icons[0].hwnd, run.Shell().OwnerWindow());
  std::vector<BYTE> pixels;
  int w = 0, h = 0;
  // Checks that the icon carries the program image at 32 pixels wide.
  ASSERT_TRUE(win32::IconPixels(icons[0].icon, &pixels, &w, &h));
  EXPECT_EQ(pixels, Bgra(tray::program_icon()));
  EXPECT_EQ(w, 32);

  // Nothing but the left-button release toggles, and only the right release opens the menu.
  for (UINT message : {WM_LBUTTONDOWN, WM_RBUTTONDOWN, WM_LBUTTONDBLCLK, WM_MOUSEMOVE}) run.TrayMouse(message);
  // Barrier: the four posted messages have been handled before visibility and menus are checked.
  run.OnMain();
  EXPECT_FALSE(IsWindowVisible(popover));
  EXPECT_TRUE(win32::MenusShown().empty());
  // No choice is armed, so the menu is recorded as shown and then dismissed without an item.
  run.TrayMouse(WM_RBUTTONUP);  // no item picked: dismissed
  run.OnMain();
  ASSERT_EQ(win32::MenusShown().size(), 1u);
  EXPECT_EQ(win32::MenusShown()[0], (std::vector<std::string>{"Open Ostrik", "Settings\u2026", "Quit"}));
  EXPECT_FALSE(IsWindowVisible(popover));

  // 1920 x 1080 at scale 1.5, popover 720 x 870: logical (788, 88), physical (1182, 132).
  run.TrayMouse(WM_LBUTTONUP);
  ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(popover) != FALSE; }));
  EXPECT_EQ(RectOf(popover).left, 1182);
  EXPECT_EQ(RectOf(popover).top, 132);
  EXPECT_EQ(GetForegroundWindow(), popover);
  // `seq` counts announcements from 1. `was_red` stays false because no alert icon was set.
  EXPECT_EQ(page.NextStarting(R"({"t":"event","event":"tray-visibility")"),
            R"({"t":"event","event":"tray-visibility","payload":{"visible":true,"seq":1,"was_red":false}})");
  run.TrayMouse(WM_LBUTTONUP);
  EXPECT_EQ(page.NextStarting(R"({"t":"event","event":"tray-visibility")"),
            R"({"t":"event","event":"tray-visibility","payload":{"visible":false,"seq":2,"was_red":false}})");
  EXPECT_FALSE(IsWindowVisible(popover));

  win32::ArmMenuChoice("Settings\u2026");
  run.TrayMouse(WM_RBUTTONUP);
  EXPECT_TRUE(WaitFor([&] { return IsWindowVisible(run.Hwnd("settings")) != FALSE; }));
  win32::ArmMenuChoice("Quit");
  run.TrayMouse(WM_RBUTTONUP);
  // Quit from the menu ends the loop with exit code 0.
  ASSERT_TRUE(WaitFor([&] { return run.Ended(); }));
  EXPECT_EQ(run.Code(), 0);
}

TEST(WinShell, PopoverHidesOnFocusLossAndCloseWhileMainOnlyHides) {
  Prefix prefix;
  ShellRun run;
  ASSERT_EQ(run.StartError(), "");
  HWND popover = run.Hwnd("tray");
  HWND main_window = run.Hwnd("main");
  Socket page;
  ASSERT_EQ(run.OpenPage(page, "tray"), 101);
  const std::string kPrefix = R"({"t":"event","event":"tray-visibility","payload":)";

  run.TrayMouse(WM_LBUTTONUP);
  ASSERT_EQ(page.NextStarting(kPrefix), kPrefix + R"({"visible":true,"seq":1,"was_red":false}})");
  // Moving activation to main makes the shell hide the popover and announce seq 2.
  SetForegroundWindow(main_window);  // the user clicks elsewhere: the popover loses activation
  EXPECT_EQ(page.NextStarting(kPrefix), kPrefix + R"({"visible":false,"seq":2,"was_red":false}})");
  EXPECT_FALSE(IsWindowVisible(popover));

  run.TrayMouse(WM_LBUTTONUP);
  ASSERT_EQ(page.NextStarting(kPrefix), kPrefix + R"({"visible":true,"seq":3,"was_red":false}})");
  // Close on the popover hides it and announces, but keeps the window.
  SendMessageW(popover, WM_CLOSE, 0, 0);  // Alt+F4
  EXPECT_EQ(page.NextStarting(kPrefix), kPrefix + R"({"visible":false,"seq":4,"was_red":false}})");
  EXPECT_FALSE(IsWindowVisible(popover));
  EXPECT_TRUE(IsWindow(popover));

  for (const char* label : {"main", "settings"}) {
    HWND hwnd = run.Hwnd(label);
    // Shown first so that the hide caused by WM_CLOSE is observable.
    ShowWindow(hwnd, SW_SHOW);
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindowVisible(hwnd)) << label;
    EXPECT_TRUE(IsWindow(hwnd)) << label << ": hidden, never destroyed";
  }
  // Barrier, then the loop is still running and the icon still present: closing windows never
  // quits.
  run.OnMain();
  EXPECT_FALSE(run.Ended());
  EXPECT_EQ(win32::NotifyIcons().size(), 1u);
  // Closing main and settings announces nothing: the next announcement still has seq 5.
  run.TrayMouse(WM_LBUTTONUP);
  EXPECT_EQ(page.NextStarting(kPrefix), kPrefix + R"({"visible":true,"seq":5,"was_red":false}})");
}

TEST(WinShell, BridgeThroughTheStandInPages) {
  Prefix prefix;
  ShellRun run;
  ASSERT_EQ(run.StartError(), "");
  {
    // Three refusals: a foreign origin, a wrong token of the same 32-character length, and a
    // window label the shell does not have. The sockets close at the end of the scope, before the
    // real pages connect.
    Socket stranger, wrong_token, no_window;
    EXPECT_EQ(run.OpenPage(stranger, "main", "http://evil.test"), 403);
    EXPECT_EQ(run.OpenPage(wrong_token, "main", "", std::string(32, 'a')), 403);
    EXPECT_EQ(run.OpenPage(no_window, "other"), 403);
  }
  Socket main_page, settings_page;
  ASSERT_EQ(run.OpenPage(main_page, "main"), 101);
  ASSERT_EQ(run.OpenPage(settings_page, "settings"), 101);
  HWND main_window = run.Hwnd("main");

  const struct {
    const char* send;
    const char* reply;
  } exchanges[] = {
      {R"({"t":"invoke","id":1,"cmd":"tray_is_visible","args":{}})",
       R"({"t":"reply","id":1,"ok":{"visible":false,"seq":0,"was_red":false}})"},
      {R"(not json)", nullptr},
      {R"({"t":"invoke","id":2,"cmd":"no_such_command","args":{}})",
       R"({"t":"reply","id":2,"err":"Command no_such_command not found"})"},
      {R"({"t":"window","id":3,"op":"toggle-maximize"})", R"({"t":"reply","id":3,"ok":null})"},
      {R"({"t":"window","id":4,"op":"is-maximized"})", R"({"t":"reply","id":4,"ok":true})"},
      {R"({"t":"window","id":5,"op":"spin"})", R"({"t":"reply","id":5,"err":"unknown window operation: spin"})"},
      {R"({"t":"invoke","id":6,"cmd":"set_tray_icon","args":{"alert":true}})", R"({"t":"reply","id":6,"ok":null})"},
  };
  // Exchanges are strictly ordered, and each one with a reply reads the next reply frame. The
  // unparsable frame expects none: if it produced a reply, the read for id 2 would get that reply
  // instead and fail.
  for (const auto& x : exchanges) {
    main_page.Text(x.send);
    if (x.reply != nullptr) {
      EXPECT_EQ(main_page.NextStarting(R"({"t":"reply")"), x.reply) << x.send;
    }
  }
  // Toggle-maximize really zoomed the native window.
  EXPECT_TRUE(IsZoomed(main_window));
  // The alert image is on the notification-area icon.
  ASSERT_TRUE(WaitFor([&] {
    std::vector<BYTE> pixels;
    int w = 0, h = 0;
    const auto icons = win32::NotifyIcons();
    return icons.size() == 1 && win32::IconPixels(icons[0].icon, &pixels, &w, &h) &&
           pixels == Bgra(tray::alert_tint(tray::program_icon()));
  }));

  // An emit from the main page is delivered as an event to the settings page.
  main_page.Text(R"({"t":"emit","event":"ostrik:policy-changed","payload":{"version":3}})");
  EXPECT_EQ(settings_page.NextStarting(R"({"t":"event","event":"ostrik:policy)"),
            R"({"t":"event","event":"ostrik:policy-changed","payload":{"version":3}})");
  // Opening settings with a section replies, shows the window and sends it a navigate event with
  // the section as payload.
  main_page.Text(R"({"t":"invoke","id":7,"cmd":"open_settings_window","args":{"section":"history"}})");
  EXPECT_EQ(main_page.NextStarting(R"({"t":"reply")"), R"({"t":"reply","id":7,"ok":null})");
  EXPECT_EQ(settings_page.NextStarting(R"({"t":"event","event":"settings:navigate")"),
            R"({"t":"event","event":"settings:navigate","payload":"history"})");
  EXPECT_TRUE(IsWindowVisible(run.Hwnd("settings")));

  // Window operations act on the page's own native window: minimize makes it iconic, close hides
  // it without destroying it.
  main_page.Text(R"({"t":"window","id":8,"op":"minimize"})");
  EXPECT_EQ(main_page.NextStarting(R"({"t":"reply")"), R"({"t":"reply","id":8,"ok":null})");
  EXPECT_TRUE(IsIconic(main_window));
  main_page.Text(R"({"t":"window","id":9,"op":"close"})");
  EXPECT_EQ(main_page.NextStarting(R"({"t":"reply")"), R"({"t":"reply","id":9,"ok":null})");
  EXPECT_FALSE(IsWindowVisible(main_window));
  EXPECT_TRUE(IsWindow(main_window));
}

TEST(WinShell, SessionEndReachesEveryWindowAndEndsTheLoopOnce) {
  Prefix prefix;
  ShellRun run;
  ASSERT_EQ(run.StartError(), "");
  const std::vector<HWND> windows{run.Hwnd("main"), run.Hwnd("settings"), run.Hwnd("tray")};
  // Every window agrees to end the session.
  for (HWND hwnd : windows) EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, 0), TRUE);
  for (HWND hwnd : windows) SendMessageW(hwnd, WM_ENDSESSION, FALSE, 0);  // the log-off was cancelled
  // Barrier, plus a 200 ms grace so a late exit after the cancelled end would still be caught.
  run.OnMain();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(run.Ended());
  // A confirmed end delivered to all three windows ends the loop, with exit code 0.
  for (HWND hwnd : windows) SendMessageW(hwnd, WM_ENDSESSION, TRUE, 0);
  ASSERT_TRUE(WaitFor([&] { return run.Ended(); }));
  EXPECT_EQ(run.Code(), 0);
}

}  // namespace
}  // namespace keelstone::ui::test
