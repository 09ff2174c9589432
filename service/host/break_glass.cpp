/*
 * Keeps the break-glass window under a mutex, with the active flag also atomic so that it can be
 * read without locking, and turns stored settings and requested lengths into minutes. Arm raises a
 * generation on every call, so ClearIfGeneration lets only the expiry of the latest arming close
 * the window.
 */
#include "service/host/break_glass.h"

#include <windows.h>

#include <algorithm>

#include <rapidjson/document.h>

#include "core/sentrion_config.h"

namespace keelstone::windows {

uint64_t TickCountNow() { return GetTickCount64(); }

uint64_t BreakGlassWindow::Arm(uint64_t deadline) {
  std::lock_guard<std::mutex> lock(mu_);
  // The generation rises even when an open window is re-armed, so an expiry computed for the
  // earlier arming no longer matches.
  ++generation_;
  deadline_ = deadline;
  active_.store(true);
  return generation_;
}

bool BreakGlassWindow::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  // exchange closes the window and reports whether it was open in a single step.
  return active_.exchange(false);
}

bool BreakGlassWindow::ClearIfGeneration(uint64_t generation) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!active_.load() || generation_ != generation) return false;
  active_.store(false);
  return true;
}

BreakGlassWindow::State BreakGlassWindow::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return State{active_.load(), generation_, deadline_};
}

int ReadBoundedConfigInt(SentrionConfig* store, const std::string& key, int lo, int hi, int fallback) {
  if (store == nullptr) return fallback;
  std::string text;
  if (store->GetConfig(key, text) != 0) return fallback;
  // At most three digits keeps the value below 1000, so the parse cannot overflow; "007" is
  // accepted as 7.
  if (text.empty() || text.size() > 3) return fallback;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + (c - '0');
  }
  return value >= lo && value <= hi ? value : fallback;
}

BreakGlassSettings LoadBreakGlassSettings(SentrionConfig* store) {
  const int max_minutes = ReadBoundedConfigInt(store, "break_glass_max_minutes", 5, 240, 60);
  const int default_minutes = ReadBoundedConfigInt(store, "break_glass_default_minutes", 1, 240, 15);
  // The default is capped by the maximum: with a stored maximum of 10 and a default of 15, the
  // window defaults to 10 minutes.
  return BreakGlassSettings{std::min(default_minutes, max_minutes), max_minutes};
}

int ResolveBreakGlassMinutes(std::optional<int32_t> requested, const BreakGlassSettings& settings) {
  if (!requested) return settings.default_minutes;
  // A zero or negative request still opens a one-minute window rather than none.
  if (*requested <= 0) return 1;
  return std::min(static_cast<int>(*requested), settings.max_minutes);
}

std::string BreakGlassSettingsError(int32_t default_minutes, int32_t max_minutes) {
  // The maximum must lie in the same 5 to 240 that LoadBreakGlassSettings reads with; the default
  // is checked only for being positive and not above the maximum.
  if (max_minutes < 5 || max_minutes > 240) return "max_out_of_range";
  if (default_minutes <= 0) return "default_out_of_range";
  if (max_minutes < default_minutes) return "default_exceeds_max";
  return {};
}

bool ParseBreakGlassEnabled(const std::string& agent_settings, bool* enabled) {
  if (agent_settings.empty()) return false;
  rapidjson::Document doc;
  // Iterative parsing keeps deeply nested input from exhausting the stack.
  doc.Parse<rapidjson::kParseIterativeFlag>(agent_settings.data(), agent_settings.size());
  if (doc.HasParseError() || !doc.IsObject()) return false;
  const auto it = doc.FindMember("break_glass_enabled");
  *enabled = it != doc.MemberEnd() && it->value.IsBool() && it->value.GetBool();
  return true;
}

}  // namespace keelstone::windows
