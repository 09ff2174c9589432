#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace keelstone {

// The key/value rows of the store's configuration table, as the update settings read and write
// them. The event store implements the same calls (GetConfig leaves `value` untouched when no
// row exists and still returns 0); the daemon and the service hand theirs in through this.
class ConfigRowStore {
 public:
  virtual ~ConfigRowStore() = default;
  virtual int GetConfig(const std::string& key, std::string& value) = 0;
  virtual int SetConfig(const std::string& key, const std::string& value) = 0;
};

// Two switches and whether the local configuration locks each of them off ("managed").
struct UpdateSettings {
  bool update_check_enabled = false;
  bool usage_ping_enabled = false;
  bool update_check_managed = false;
  bool usage_ping_managed = false;
};

// The update-check and usage-ping switches, kept as the rows "update_check_enabled" and
// "usage_ping_enabled". A switch the configuration does not allow reads as off and is never
// written.
class UpdateSettingsStore {
 public:
  void Load(ConfigRowStore* store, bool update_check_allowed, bool usage_ping_allowed);
  UpdateSettings Get() const;
  // Writes the switches that are not managed, then recomputes. False when there is no store or
  // a write failed; the settings in memory then stay as they were.
  bool Set(ConfigRowStore* store, bool update_check, bool usage_ping);

 private:
  void RecomputeLocked(ConfigRowStore* store);

  mutable std::mutex mutex_;
  UpdateSettings settings_;
  bool update_check_allowed_ = true;
  bool usage_ping_allowed_ = true;
};

}  // namespace keelstone
