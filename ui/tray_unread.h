#pragma once

// The tray's unread-alert state: whether a denial the user has not seen yet (or a WSL
// distribution without protection) should turn the tray icon red. The high-water mark of seen
// denials survives restarts in tray-state.json.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <rapidjson/document.h>

namespace keelstone::ui::tray_unread {

// One query for the newest significant denial: no answer, none (the service has no such event),
// or its id.
struct Observation {
  enum Kind { kNoAnswer, kNone, kId } kind = kNoAnswer;
  int64_t id = 0;
  static Observation NoAnswer() { return {}; }
  static Observation None() { return {kNone, 0}; }
  static Observation Id(int64_t v) { return {kId, v}; }
  bool operator==(const Observation&) const = default;
};

enum class IconLevel { kNormal, kRed };

class TrayAlert {
 public:
  // The state with the mark from `path` (absent when the file is missing, unreadable, not JSON,
  // or its "high_water" is not a signed 64-bit integer).
  static TrayAlert load(std::optional<std::filesystem::path> path);

  TrayAlert(const TrayAlert& other);

  uint64_t epoch() const;
  void observe_latest(uint64_t epoch, Observation observation);
  // The user looked at the popover: true when there were unread denials.
  bool acknowledge(Observation observation);
  void set_wsl_alert(bool on);
  // The level to apply now, or nothing when it is already applied.
  std::optional<IconLevel> take_icon_change();
  // A failed image swap: the next take_icon_change applies again.
  void forget_applied_level();

  // For tests and diagnostics.
  std::optional<int64_t> high_water() const;
  std::optional<int64_t> newest() const;

 private:
  TrayAlert() = default;
  // With mu_ held.
  void save(int64_t mark);
  bool red() const;

  mutable std::mutex mu_;
  std::optional<std::filesystem::path> state_file_;
  std::optional<int64_t> high_water_;
  std::optional<int64_t> newest_;
  uint64_t epoch_ = 0;
  bool wsl_alert_ = false;
  std::optional<IconLevel> applied_;
};

// {"limit":1,"action":"denied","significant":true}, the members of the poller's request.
rapidjson::Document denied_events_request();
// The observation in a get-events reply body (JSON text). Depth-bounded parse: any shape is
// accepted, only the documented one gives an id.
Observation newest_id_from_reply(std::string_view body_json);

// <data folder>/tray-state.json.
std::filesystem::path state_file_in(const std::filesystem::path& data_folder);

}  // namespace keelstone::ui::tray_unread
