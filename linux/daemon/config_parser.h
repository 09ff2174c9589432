#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/announcements.h"
#include "core/edition.h"

namespace keelstone_config {

using ConfMap = std::map<std::string, std::string>;

// Reads a key=value file. Lines split at '\n' only (a '\r' stays in the value); everything from
// the first '#' is a comment; the key is the text before the first '=', key and value trimmed of
// spaces and tabs; lines without '=' or with an empty key are skipped; the last occurrence of a
// key wins. A file that cannot be opened gives an empty map, as does a file with no usable line.
ConfMap ParseFile(const std::string& path);

// "1", "true" or "yes" (trimmed, any case) are true; every other text is false.
bool ParseBoolField(const std::string& value);

}  // namespace keelstone_config

// The daemon's start-up configuration. A plain value owned by main and copied into the daemon.
struct DaemonConfig {
  bool offline_mode = false;
  std::optional<bool> offline_mode_explicit;
  std::string server_url;
  std::string token_path = "/var/lib/ostrik/agent_token";
  std::string db_path = "/var/lib/ostrik/ostrik.db";
  std::string socket_path = "/var/run/ostrik/ostrik.sock";
  std::string enforce_socket_path;
  std::string log_level = "info";
  std::string log_file;
  uint64_t log_max_bytes = 10485760;
  int32_t log_keep = 5;
  std::string bpf_proc_path = "/usr/lib/ostrik/keelstone_proc.bpf.o";
  std::string bpf_file_path = "/usr/lib/ostrik/keelstone_file.bpf.o";
  std::string install_token;
  std::string healthy_stamp_path;
  std::string last_update_result_path;
  std::string state_dir = "/var/lib/ostrik";
  keelstone::Edition edition = keelstone::Edition::Fleet;
  bool observe_only = false;
  bool announcements_check_enabled = true;
  std::string announcements_url = keelstone::kDefaultAnnouncementsUrl;
  std::string announcements_cache_path = keelstone::kDefaultAnnouncementsCachePath;
  bool usage_ping_enabled = true;
  std::string install_id_path = "/var/lib/ostrik/install_id";
};

// Fills the string and number fields of `config` from the map, in the order of the key table,
// choosing the enrolment token (the command line's `chosen_token` first, then install_token,
// then the deprecated bootstrap_token with a warning on standard error). The edition, offline
// and announcement keys are left to the caller, which reports their errors in its own order.
void FillDaemonConfigFromMap(const keelstone_config::ConfMap& conf, const std::string& chosen_token,
                             DaemonConfig& config);
