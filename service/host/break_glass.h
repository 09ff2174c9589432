#pragma once

// The break-glass window (enforcement paused for a bounded number of minutes) as the orchestrator
// keeps it in memory, and the settings that bound its length, read fresh from the store on every
// request.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace keelstone {
class SentrionConfig;
}

namespace keelstone::windows {

// The system tick count in milliseconds; the window's deadline is kept on this clock so that a
// change of the wall clock neither shortens nor lengthens a window.
uint64_t TickCountNow();

class BreakGlassWindow {
 public:
  struct State {
    bool active = false;
    uint64_t generation = 0;
    uint64_t deadline = 0;  // TickCountNow milliseconds
  };

  // Opens or re-opens the window until `deadline`; returns the new generation.
  uint64_t Arm(uint64_t deadline);
  // Closes the window; true when it was open.
  bool Clear();
  // Closes the window only when it is open with `generation`, so an expiry computed for an
  // earlier arming never ends a later one.
  bool ClearIfGeneration(uint64_t generation);
  State Snapshot() const;
  // Read without the mutex by the push road: the gate is OFF while this is true.
  bool active() const { return active_.load(); }

 private:
  mutable std::mutex mu_;
  std::atomic<bool> active_{false};
  uint64_t generation_ = 0;  // guarded by mu_
  uint64_t deadline_ = 0;    // guarded by mu_
};

struct BreakGlassSettings {
  int default_minutes = 15;  // already capped by max_minutes
  int max_minutes = 60;
};

// The store's text for `key` as an integer in [lo, hi]: 1 to 3 decimal digits and nothing else,
// else `fallback` (also without a store or when the read fails).
int ReadBoundedConfigInt(SentrionConfig* store, const std::string& key, int lo, int hi, int fallback);
BreakGlassSettings LoadBreakGlassSettings(SentrionConfig* store);
// Absent: the default; 0 or below: 1; otherwise at most the maximum.
int ResolveBreakGlassMinutes(std::optional<int32_t> requested, const BreakGlassSettings& settings);
// The refusal word for a settings request, empty when it is acceptable.
std::string BreakGlassSettingsError(int32_t default_minutes, int32_t max_minutes);
// Reads "break_glass_enabled" of an agent_settings text: false and `*enabled` untouched when the
// text is empty, not JSON or not an object; otherwise `*enabled` is true only for the boolean
// true.
bool ParseBreakGlassEnabled(const std::string& agent_settings, bool* enabled);

}  // namespace keelstone::windows
