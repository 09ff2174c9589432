#pragma once

// The tray icon and its popover: the click and menu handlers, the popover's placement, the
// visibility word and its "tray-visibility" announcements, the alert tint of the icon, and the
// background work of the unread state (the poller and the refresh after the popover is shown).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ui/app_handle.h"
#include "ui/ipc/ctl_client.h"
#include "ui/runtime/task.h"
#include "ui/shell/shell.h"
#include "ui/tray_unread.h"

namespace keelstone::ui {

inline constexpr char kTrayId[] = "ostrik-tray";

// Registered with the shell by set-up: the tray's unread state.
struct TrayAlertState {
  explicit TrayAlertState(tray_unread::TrayAlert a) : alert(std::move(a)) {}
  tray_unread::TrayAlert alert;
};

namespace tray {

// The visibility word: bit 0 visible, bit 1 red when opened, bits 2.. the sequence number.
std::atomic<uint64_t>& visibility_word();
// {"visible":B,"seq":N,"was_red":B} of a word.
std::string visibility_json(uint64_t word);
// The word after one announced change from `word`.
constexpr uint64_t next_word(uint64_t word, bool visible, bool was_red) {
  return (((word >> 2) + 1) << 2) | (was_red ? 2u : 0u) | (visible ? 1u : 0u);
}

// The popover's position in logical pixels on `monitor`, for an outer size in physical pixels.
struct Position {
  double x = 0;
  double y = 0;
};
Position popover_position(const Monitor& monitor, uint32_t width, uint32_t height);

// The alert image: every complete pixel mixed 60 % towards red, alpha kept; a trailing partial
// pixel is copied unchanged.
RgbaImage alert_tint(const RgbaImage& icon);

// The program's icon when the shell has none of its own: a 32 x 32 image drawn here.
RgbaImage program_icon();

// Puts the normal or the alert image on the tray icon; the error text otherwise.
bool tray_icon_handle(const AppHandle& app, bool red, std::string* error);

// Handlers (main thread).
void on_tray_menu_event(const AppHandle& app, const std::string& item_id);
void on_tray_icon_event(const AppHandle& app, TrayIconEvent event);
// Popover events: focus loss and close requests hide it and announce; true refuses a close.
bool on_tray_window_event(const AppHandle& app, WindowEvent event);
void toggle_tray_window(const AppHandle& app);
void emit_tray_visibility(const AppHandle& app, bool visible, bool was_red);

// The newest significant denial, asked of the service once; any failure is no answer. With a
// deadline, the exchange is abandoned when it passes.
Task<tray_unread::Observation> fetch_latest_denied(Runtime& rt, std::optional<Clock::TimePoint> deadline = {});
// Every 5 s for the life of the program (missed ticks are taken one after another).
Task<void> unread_poller(AppHandle app);
// After the popover was shown with visibility word `word`: acknowledge, then announce visible.
Task<void> refresh_after_show(AppHandle app, uint64_t word);
bool acknowledge_unread(const AppHandle& app, tray_unread::Observation observation);
void refresh_tray_icon(const AppHandle& app);
// Main thread only.
void apply_tray_icon(const AppHandle& app);

// The control pipe the tray asks; tests point it elsewhere.
ipc::CtlClientConfig& pipe_config();

}  // namespace tray
}  // namespace keelstone::ui
