/*
 * Keeps the update-check and usage-ping switches in memory under one mutex, computed from the
 * store's rows and from whether the configuration allows each switch. Load records the allowances
 * and recomputes. Set writes only the allowed switches, as "1" or "0", then recomputes. Get
 * returns a copy of the last computed settings.
 */
#include "core/update_settings.h"

namespace keelstone {
namespace {

constexpr const char* kUpdateCheckKey = "update_check_enabled";
constexpr const char* kUsagePingKey = "usage_ping_enabled";

// Only an explicit "0" turns a switch off: a missing row, an empty value and any other text read
// as on. A failed read falls back to the caller's default.
bool ReadKv(ConfigRowStore* store, const char* key, bool default_value) {
  if (store == nullptr) return true;
  std::string value;
  if (store->GetConfig(key, value) != 0) return default_value;
  if (value.empty()) return true;
  if (value.size() == 1) return value != "0";
  return true;
}

}  // namespace

void UpdateSettingsStore::Load(ConfigRowStore* store, bool update_check_allowed, bool usage_ping_allowed) {
  std::lock_guard<std::mutex> lock(mutex_);
  update_check_allowed_ = update_check_allowed;
  usage_ping_allowed_ = usage_ping_allowed;
  RecomputeLocked(store);
}

UpdateSettings UpdateSettingsStore::Get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_;
}

bool UpdateSettingsStore::Set(ConfigRowStore* store, bool update_check, bool usage_ping) {
  if (store == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // A switch that is not allowed is skipped, so its row is never written; the first write that
  // fails returns false before RecomputeLocked runs.
  if (update_check_allowed_ && store->SetConfig(kUpdateCheckKey, update_check ? "1" : "0") != 0) return false;
  if (usage_ping_allowed_ && store->SetConfig(kUsagePingKey, usage_ping ? "1" : "0") != 0) return false;
  RecomputeLocked(store);
  return true;
}

void UpdateSettingsStore::RecomputeLocked(ConfigRowStore* store) {
  // && short-circuits, so a disallowed switch reads as off without touching the store; for an
  // allowed one a failed read gives off for the usage ping and on for the update check.
  settings_.usage_ping_enabled = usage_ping_allowed_ && ReadKv(store, kUsagePingKey, false);
  settings_.update_check_enabled = update_check_allowed_ && ReadKv(store, kUpdateCheckKey, true);
  settings_.update_check_managed = !update_check_allowed_;
  settings_.usage_ping_managed = !usage_ping_allowed_;
}

}  // namespace keelstone
