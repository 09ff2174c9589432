/*
 * Handles the tray icon and its popover and announces every visibility change as a
 * "tray-visibility" event built from one shared atomic word. Showing the popover spawns
 * refresh_after_show, which, one at a time through AsyncLock, asks the control pipe for the newest
 * denial, acknowledges it, and announces visible only if no other change happened in between.
 * unread_poller asks the same pipe every 5 s. Both only request an icon change: refresh_tray_icon
 * posts apply_tray_icon to the main thread, which is where the tray image is swapped.
 */
#include "ui/tray.h"

#include <algorithm>
#include <cmath>
#include <coroutine>
#include <cstdio>
#include <deque>
#include <mutex>

#include "ui/setup_app.h"

namespace keelstone::ui::tray {
namespace {

using tray_unread::Observation;

// Refreshes after show run one at a time, in the order they were started.
class AsyncLock {
 public:
  struct Acquire {
    AsyncLock* lock;
    Runtime* rt;
    // Takes a free lock without suspending.
    bool await_ready() {
      std::lock_guard<std::mutex> guard(lock->mu_);
      if (lock->held_) return false;
      lock->held_ = true;
      return true;
    }
    // Rechecks under the mutex, since the lock may have been released after await_ready; returning
    // false continues at once as the new holder, true leaves the coroutine parked until Unlock
    // schedules it on its runtime.
    bool await_suspend(std::coroutine_handle<> h) {
      std::lock_guard<std::mutex> guard(lock->mu_);
      if (!lock->held_) {
        lock->held_ = true;
        return false;
      }
      lock->waiters_.push_back({h, rt});
      return true;
    }
    void await_resume() const noexcept {}
  };
  Acquire Lock(Runtime& rt) { return Acquire{this, &rt}; }
  // With waiters, held_ stays true and ownership moves to the front one; Schedule is called after
  // mu_ is released, so mu_ is never held while the runtime is entered.
  void Unlock() {
    std::pair<std::coroutine_handle<>, Runtime*> next{};
    {
      std::lock_guard<std::mutex> guard(mu_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = waiters_.front();
      waiters_.pop_front();  // ownership passes to the next waiter
    }
    next.second->Schedule(next.first);
  }

 private:
  std::mutex mu_;
  bool held_ = false;
  std::deque<std::pair<std::coroutine_handle<>, Runtime*>> waiters_;
};

AsyncLock& refresh_lock() {
  static AsyncLock lock;
  return lock;
}

uint8_t Tint(uint8_t channel, double add) {
  // 40 % of the channel plus a fixed amount; e.g. a white pixel (255, 255, 255) becomes (243, 126,
  // 126), a black one (141, 24, 24).
  const double v = std::round(channel * 0.4 + add);  // std::round: halves away from zero
  return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
}

}  // namespace

std::atomic<uint64_t>& visibility_word() {
  // One word for the whole process, starting at 0: hidden, not red, sequence 0.
  static std::atomic<uint64_t> word{0};
  return word;
}

std::string visibility_json(uint64_t word) {
  // E.g. word 13 (binary 1101) gives visible true, was_red false, seq 3.
  return std::string("{\"visible\":") + ((word & 1) ? "true" : "false") + ",\"seq\":" + std::to_string(word >> 2) +
         ",\"was_red\":" + ((word & 2) ? "true" : "false") + "}";
}

Position popover_position(const Monitor& monitor, uint32_t width, uint32_t height) {
  const double s = monitor.scale > 0 ? monitor.scale : 1.0;
  Position p;
  // Physical sizes are divided by the scale (non-positive scales count as 1), then 12 logical
  // pixels are kept to the right and 52 below; e.g. 1920 x 1080 at 1.5 with a 600 x 900 popover
  // gives x = 1280 - 400 - 12 = 868, y = 720 - 600 - 52 = 68. A popover larger than the monitor is
  // clamped to 0.
  p.x = std::max(monitor.width / s - width / s - 12.0, 0.0);
  p.y = std::max(monitor.height / s - height / s - 52.0, 0.0);
  return p;
}

RgbaImage alert_tint(const RgbaImage& icon) {
  RgbaImage out = icon;
  // E.g. a 10-byte buffer tints bytes 0 to 7 and copies the last 2.
  const size_t whole = out.rgba.size() / 4 * 4;
  for (size_t i = 0; i < whole; i += 4) {
    out.rgba[i] = Tint(out.rgba[i], 141);
    out.rgba[i + 1] = Tint(out.rgba[i + 1], 24);
    out.rgba[i + 2] = Tint(out.rgba[i + 2], 24);
  }
  return out;
}

RgbaImage program_icon() {
  // A dark teal disc with a light ring: legible at tray size on light and dark task bars.
  RgbaImage icon;
  icon.width = icon.height = 32;
  icon.rgba.assign(32 * 32 * 4, 0);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Distances are measured from pixel centres to the image centre; pixels beyond 15.5 keep
      // all-zero bytes, so the corners are transparent.
      const double dx = x + 0.5 - 16, dy = y + 0.5 - 16;
      const double r = std::sqrt(dx * dx + dy * dy);
      uint8_t* p = &icon.rgba[(static_cast<size_t>(y) * 32 + x) * 4];
      if (r > 15.5) continue;
      const bool ring = r > 7 && r < 11;
      p[0] = ring ? 240 : 18;
      p[1] = ring ? 244 : 94;
      p[2] = ring ? 246 : 104;
      p[3] = 255;
    }
  }
  return icon;
}

bool tray_icon_handle(const AppHandle& app, bool red, std::string* error) {
  Shell& shell = app.GetShell();
  if (!shell.HasTray(kTrayId)) {
    *error = "tray icon not found";
    return false;
  }
  std::optional<RgbaImage> icon = shell.DefaultWindowIcon();
  if (!icon) {
    *error = "no default window icon";
    return false;
  }
  // The alert image is recomputed from the shell's current default icon on every swap.
  return shell.SetTrayIcon(kTrayId, red ? alert_tint(*icon) : *icon, error);
}

void on_tray_menu_event(const AppHandle& app, const std::string& item_id) {
  if (item_id == "open") {
    main::show_main_window(app);
  } else if (item_id == "settings") {
    main::show_settings_window(app);
  } else if (item_id == "quit") {
    app.GetShell().Exit(0);
  }
}

void on_tray_icon_event(const AppHandle& app, TrayIconEvent event) {
  if (event == TrayIconEvent::kLeftUp) toggle_tray_window(app);
}

bool on_tray_window_event(const AppHandle& app, WindowEvent event) {
  ShellWindow* popover = app.GetShell().Window("tray");
  std::string ignored;
  // Any popover event hides it and announces hidden; only a close request returns true, so the
  // popover stays in existence, hidden.
  if (popover != nullptr) popover->Hide(&ignored);
  emit_tray_visibility(app, false, false);
  return event == WindowEvent::kCloseRequested;
}

void emit_tray_visibility(const AppHandle& app, bool visible, bool was_red) {
  std::atomic<uint64_t>& word = visibility_word();
  uint64_t current = word.load();
  uint64_t next = next_word(current, visible, was_red);
  while (!word.compare_exchange_weak(current, next)) next = next_word(current, visible, was_red);
  app.Emit("tray-visibility", visibility_json(next));
}

void toggle_tray_window(const AppHandle& app) {
  Shell& shell = app.GetShell();
  ShellWindow* popover = shell.Window("tray");
  if (popover == nullptr) return;
  std::string ignored;
  bool visible = false;
  // A failed visibility query counts as hidden, so the popover is shown.
  if (!popover->IsVisible(&visible, &ignored)) visible = false;
  if (visible) {
    popover->Hide(&ignored);
    emit_tray_visibility(app, false, false);
    return;
  }
  std::optional<Monitor> monitor;
  // Placement uses the popover's monitor, else the primary one; with neither, the popover keeps
  // its position.
  if (!popover->CurrentMonitor(&monitor, &ignored)) {
    if (!shell.PrimaryMonitor(&monitor, &ignored)) monitor.reset();
  }
  if (monitor) {
    uint32_t width = 0, height = 0;
    if (!popover->OuterSize(&width, &height, &ignored)) width = height = 0;
    const Position p = popover_position(*monitor, width, height);
    popover->SetPosition(p.x, p.y, &ignored);
  }
  popover->Show(&ignored);
  popover->SetFocus(&ignored);
  // Showing announces nothing here; the visible announcement comes from the refresh, which is
  // given the word as it stands after the show.
  app.GetRuntime().Spawn(refresh_after_show(app, visibility_word().load()));
}

ipc::CtlClientConfig& pipe_config() {
  static ipc::CtlClientConfig config;
  return config;
}

Task<Observation> fetch_latest_denied(Runtime& rt, std::optional<Clock::TimePoint> deadline) {
  const ipc::CtlClientConfig config = pipe_config();
  const rapidjson::Document members = tray_unread::denied_events_request();
  std::string request = ipc::ctl_client::encode_request_map("get-events", members);
  const uint64_t cap = config.reply_cap;
  const auto io_deadline = rt.Now() + config.io_timeout;
  // The earlier of the caller's deadline and the configured I/O timeout from now.
  const auto limit = deadline ? std::min(*deadline, io_deadline) : io_deadline;
  // The connection and the exchange in one raced body, so the limit covers both (a busy pipe's
  // retries end at the next attempt after the limit).
  auto body = [&rt, &config, &request, cap](std::stop_token stop) -> Task<Observation> {
    // The lambda holds references to rt, config and request in this coroutine's frame, which stay
    // alive because the frame waits for the race; request is moved into the exchange, so the body
    // runs once.
    Task<ipc::CtlResult<ipc::PipeConnection>> connecting = ipc::ctl_client::connect(rt, config, stop);
    auto connected = co_await std::move(connecting);
    // A stop requested during connecting skips the exchange.
    if (!connected.Ok() || stop.stop_requested()) co_return Observation::NoAnswer();
    ipc::PipeConnection connection = std::move(*connected.value);
    Task<ipc::CtlResult<std::string>> exchanging =
        ipc::ctl_client::write_and_read(rt, connection.Get(), std::move(request), cap, stop);
    auto reply = co_await std::move(exchanging);
    // Closed before the reply is parsed, on success and failure alike.
    connection.Close();
    if (!reply.Ok()) co_return Observation::NoAnswer();
    ipc::CtlResult<std::string> parsed = ipc::ctl_client::parse_reply(*reply.value);
    if (!parsed.Ok()) co_return Observation::NoAnswer();
    co_return tray_unread::newest_id_from_reply(*parsed.value);
  };
  Task<std::optional<Observation>> racing = rt.Race<Observation>(limit, body);
  std::optional<Observation> raced = co_await std::move(racing);
  // An empty result means the limit passed first.
  co_return raced ? *raced : Observation::NoAnswer();
}

Task<void> unread_poller(AppHandle app) {
  Runtime& rt = app.GetRuntime();
  PeriodicTimer timer(rt, std::chrono::seconds(5), MissedTicks::kBurst);
  for (;;) {
    Task<void> ticking = timer.Tick();
    co_await std::move(ticking);
    auto state = app.GetShell().State<TrayAlertState>();
    if (!state) continue;
    // The epoch is read before the fetch and handed over with its result, pairing the observation
    // with the alert state at its start.
    const uint64_t epoch = state->alert.epoch();
    // No deadline: only the configured I/O timeout bounds this fetch.
    Task<Observation> fetching = fetch_latest_denied(rt);
    const Observation observation = co_await std::move(fetching);
    state->alert.observe_latest(epoch, observation);
    refresh_tray_icon(app);
  }
}

bool acknowledge_unread(const AppHandle& app, Observation observation) {
  auto state = app.GetShell().State<TrayAlertState>();
  if (!state) return false;
  const bool unread = state->alert.acknowledge(observation);
  refresh_tray_icon(app);
  return unread;
}

Task<void> refresh_after_show(AppHandle app, uint64_t word) {
  Runtime& rt = app.GetRuntime();
  auto locking = refresh_lock().Lock(rt);
  co_await locking;
  // The 1.5 s limit counts from when the lock is held, not from when the popover was shown.
  const auto deadline = rt.Now() + std::chrono::milliseconds(1500);
  Task<Observation> fetching = fetch_latest_denied(rt, deadline);
  const Observation observation = co_await std::move(fetching);
  const bool unread = acknowledge_unread(app, observation);
  uint64_t expected = word;
  const uint64_t next = next_word(word, true, unread);
  // Succeeds only if no announcement happened since the show; if the popover was hidden meanwhile,
  // the word differs and a late refresh does not mark it visible.
  if (visibility_word().compare_exchange_strong(expected, next)) {
    app.Emit("tray-visibility", visibility_json(next));
  }
  // Reached on every path, so the next queued refresh always runs.
  refresh_lock().Unlock();
}

void refresh_tray_icon(const AppHandle& app) {
  // The closure runs later on the main thread, so it holds its own copy of the handle.
  const AppHandle copy = app;
  app.GetShell().RunOnMainThread([copy] { apply_tray_icon(copy); });
}

void apply_tray_icon(const AppHandle& app) {
  auto state = app.GetShell().State<TrayAlertState>();
  if (!state) return;
  const std::optional<tray_unread::IconLevel> change = state->alert.take_icon_change();
  // Nothing to swap when the alert reports no change.
  if (!change) return;
  std::string error;
  if (!tray_icon_handle(app, *change == tray_unread::IconLevel::kRed, &error)) {
    std::fprintf(stderr, "tray icon swap failed: %s\n", error.c_str());
    // After a failed swap the alert forgets its applied level.
    state->alert.forget_applied_level();
  }
}

}  // namespace keelstone::ui::tray
