#pragma once

// The service's configuration: config.json in the program-data folder, read once per start.
// A missing or broken file leaves the defaults (ctl-only mode); only a configuration the edition
// rules reject stops the service.

#include <cstdint>
#include <optional>
#include <string>

#include "core/announcements.h"
#include "core/edition.h"

namespace keelstone {
class SentrionConfig;
}

namespace keelstone::windows {


struct ServiceConfig {
  // Defaults from the orchestrator's constructor only.
  std::string server_url;
  std::wstring server_url_wide;
  std::string pinned_spki_sha256_b64;
  bool allow_empty_pin = false;
  int32_t interval_seconds = 30;
  int32_t applist_sweep_interval_seconds = 60;
  // Reset at the start of every load.
  bool audit_upload = false;
  Edition edition = Edition::Fleet;
  std::string announcements_url = kDefaultAnnouncementsUrlWindows;
  bool announcements_check_enabled = true;
  bool usage_ping_enabled = true;
  bool allow_unprotected_wsl = true;
  bool offline_mode = false;
  std::optional<bool> offline_mode_conf;
  int32_t working_mode = 0;
  bool working_mode_set = false;

  void ResetLoadedMembers();
};

// The whole file, read in 4096-byte pieces and cut once more than `limit` bytes were read;
// false (last error set) when it cannot be opened.
bool ReadFileToString(const std::wstring& path, std::string* out, size_t limit = 262143);

// Loads `path` into `config` and mirrors the effective values into the store (when given).
// 0 when the service may start (ctl-only mode included), -1 when the edition rules reject it.
// *ctl_only, when given, tells whether the file was missing or unparseable.
int LoadServiceConfig(const std::wstring& path, ServiceConfig* config, SentrionConfig* store,
                      bool* ctl_only = nullptr);

}  // namespace keelstone::windows
