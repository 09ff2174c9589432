// The store's small long-lived rows: configuration values, the cached organisation policy and
// override, and the break-glass window.

#include <sqlite3.h>

#include "core/platform_posix.h"
#include "core/sentrion_config.h"
#include "core/sentrion_config_sql.h"

namespace keelstone {

using store_sql::ColumnText;
using store_sql::Statement;

// A missing key returns 0 and leaves value as the caller passed it, so the caller's prior value
// acts as the default.
int SentrionConfig::GetConfig(const std::string& key, std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  Statement s;
  if ((rc = PrepareKeptLocked(s, "SELECT value FROM config WHERE key = ?")) != SQLITE_OK) return rc;
  s.BindText(1, key);
  rc = s.Step();
  if (rc == SQLITE_ROW) {
    value = ColumnText(s, 0);
    return 0;
  }
  return rc == SQLITE_DONE ? 0 : rc;
}

int SentrionConfig::SetConfig(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  Statement s;
  rc = s.Prepare(db_,
                 "INSERT INTO config (key, value) VALUES (?, ?) "
                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (rc != SQLITE_OK) return rc;
  s.BindText(1, key);
  s.BindText(2, value);
  rc = s.Step();
  return rc == SQLITE_DONE ? 0 : rc;
}

int SentrionConfig::SaveCachedPolicy(const char* process_acl, const char* file_acl,
                                     const char* agent_settings, const char* network_acl,
                                     int32_t version) {
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  // Taken once, so every part saved in this call shares one updated_at.
  const std::string updated_at = now_iso8601();
  // BEGIN IMMEDIATE takes the write lock before any part is written, and the parts commit together
  // or not at all.
  if ((rc = ExecLocked("BEGIN IMMEDIATE")) != SQLITE_OK) return rc;

  struct Part {
    const char* type;
    const char* json;
    bool always;
  } parts[] = {
      {"process_acl", process_acl, false},
      {"file_acl", file_acl, false},
      {"agent_settings", agent_settings, false},
      {"network_acl", network_acl, true},
  };
  for (const Part& part : parts) {
    // Empty or null ACL and settings parts are skipped and keep their stored row and version.
    // network_acl is always written, so a null pointer stores empty text over it.
    if (!part.always && (part.json == nullptr || part.json[0] == '\0')) continue;
    Statement s;
    rc = s.Prepare(db_,
                   "INSERT INTO cached_policy (policy_type, policy_json, version, updated_at) "
                   "VALUES (?, ?, ?, ?) ON CONFLICT(policy_type) DO UPDATE SET "
                   "policy_json = excluded.policy_json, version = excluded.version, "
                   "updated_at = excluded.updated_at");
    if (rc != SQLITE_OK) return RollbackLocked(rc);
    s.BindText(1, part.type);
    s.BindText(2, part.json == nullptr ? "" : part.json);
    s.BindInt(3, version);
    s.BindText(4, updated_at);
    rc = s.Step();
    if (rc != SQLITE_DONE) return RollbackLocked(rc);
  }
  if ((rc = ExecLocked("COMMIT")) != SQLITE_OK) return RollbackLocked(rc);
  return 0;
}

int SentrionConfig::LoadCachedPolicy(std::string& process_acl, std::string& file_acl,
                                     std::string& agent_settings, std::string& network_acl,
                                     bool& has_network_acl, int32_t& version) {
  process_acl.clear();
  file_acl.clear();
  agent_settings.clear();
  network_acl.clear();
  has_network_acl = false;
  version = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  Statement s;
  rc = PrepareKeptLocked(s, "SELECT policy_type, policy_json, version FROM cached_policy");
  if (rc != SQLITE_OK) return rc;
  bool any = false;
  // A step error ends the reading quietly with what was read so far.
  while (s.Step() == SQLITE_ROW) {
    // Rows with a NULL type or body are skipped, and their version is ignored.
    if (sqlite3_column_type(s, 0) == SQLITE_NULL || sqlite3_column_type(s, 1) == SQLITE_NULL) {
      continue;
    }
    const std::string type = ColumnText(s, 0);
    std::string json = ColumnText(s, 1);
    if (type == "process_acl") {
      process_acl = std::move(json);
    } else if (type == "file_acl") {
      file_acl = std::move(json);
    } else if (type == "agent_settings") {
      agent_settings = std::move(json);
    } else if (type == "network_acl") {
      network_acl = std::move(json);
      has_network_acl = true;
    }
    // The version is the highest over all counted rows, unknown types included; for example, rows
    // at 3 and 5 give 5. The any flag lets the first row set it even when it is negative.
    const int32_t row_version = sqlite3_column_int(s, 2);
    if (!any || row_version > version) version = row_version;
    any = true;
  }
  return 0;
}

int SentrionConfig::SaveCachedOverride(const char* override_json, int32_t version) {
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  Statement s;
  rc = s.Prepare(db_,
                 "INSERT INTO cached_override (id, policy_json, version, updated_at) "
                 "VALUES (1, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                 "policy_json = excluded.policy_json, version = excluded.version, "
                 "updated_at = excluded.updated_at");
  if (rc != SQLITE_OK) return rc;
  if (override_json == nullptr) {
    // A null pointer stores SQL NULL rather than empty text.
    sqlite3_bind_null(s, 1);
  } else {
    s.BindText(1, override_json);
  }
  s.BindInt(2, version);
  s.BindText(3, now_iso8601());
  rc = s.Step();
  return rc == SQLITE_DONE ? 0 : rc;
}

int SentrionConfig::LoadCachedOverride(std::string& override_json, int32_t& version) {
  // override_json is not cleared, so without a row it keeps the caller's value.
  version = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  Statement s;
  rc = s.Prepare(db_, "SELECT policy_json, version FROM cached_override WHERE id = 1");
  if (rc != SQLITE_OK) return rc;
  if (s.Step() == SQLITE_ROW) {
    override_json = ColumnText(s, 0);
    version = sqlite3_column_int(s, 1);
  }
  return 0;
}

int SentrionConfig::GetBreakGlass(bool& active) {
  active = false;
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  Statement s;
  rc = PrepareKeptLocked(s, "SELECT active FROM break_glass WHERE id = 1");
  if (rc != SQLITE_OK) return rc;
  if (s.Step() == SQLITE_ROW) {
    // Only an integer 1 counts as active. Any other type or value reads as inactive.
    active = sqlite3_column_type(s, 0) == SQLITE_INTEGER && sqlite3_column_int64(s, 0) == 1;
  }
  return 0;
}

int SentrionConfig::SetBreakGlass(bool active, const char* activated_by) {
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  Statement s;
  rc = s.Prepare(db_,
                 "UPDATE break_glass SET active = ?, activated_at = ?, activated_by = ? "
                 "WHERE id = 1");
  if (rc != SQLITE_OK) return rc;
  s.BindInt(1, active ? 1 : 0);
  if (active) {
    s.BindText(2, now_iso8601());
  } else {
    // Deactivating clears activated_at.
    sqlite3_bind_null(s, 2);
  }
  if (activated_by == nullptr) {
    sqlite3_bind_null(s, 3);
  } else {
    s.BindText(3, activated_by);
  }
  rc = s.Step();
  return rc == SQLITE_DONE ? 0 : rc;
}

int SentrionConfig::GetBreakGlassRow(BreakGlassRow& row) {
  row = BreakGlassRow();
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  Statement s;
  rc = s.Prepare(db_,
                 "SELECT active, expires_at, minutes, activated_by FROM break_glass WHERE id = 1");
  if (rc != SQLITE_OK) return rc;
  if (s.Step() == SQLITE_ROW) {
    row.active = sqlite3_column_type(s, 0) == SQLITE_INTEGER && sqlite3_column_int64(s, 0) == 1;
    // Integer columns are read directly, so NULL reads as 0.
    row.expires_at = sqlite3_column_int64(s, 1);
    row.minutes = sqlite3_column_int(s, 2);
    row.activated_by = ColumnText(s, 3);
    // The stored text is not read back: the start follows from the end and the length.
    if (row.minutes > 0) row.activated_at = row.expires_at - static_cast<int64_t>(row.minutes) * 60;
  }
  return 0;
}

int SentrionConfig::SetBreakGlassRow(const BreakGlassRow& row) {
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  Statement s;
  rc = s.Prepare(db_,
                 "UPDATE break_glass SET active = ?, activated_at = ?, activated_by = ?, "
                 "expires_at = ?, minutes = ? WHERE id = 1");
  if (rc != SQLITE_OK) return rc;
  char when[32];
  s.BindInt(1, row.active ? 1 : 0);
  // activated_at is stored as text only when the row is active and the time formats; otherwise it
  // is NULL.
  if (row.active && FormatTimeUTC(row.activated_at, when, sizeof(when))) {
    s.BindText(2, when);
  } else {
    sqlite3_bind_null(s, 2);
  }
  s.BindText(3, row.activated_by);
  // An inactive row stores 0 for both expiry and minutes, so GetBreakGlassRow leaves activated_at
  // at its default.
  s.BindInt64(4, row.active ? row.expires_at : 0);
  s.BindInt(5, row.active ? row.minutes : 0);
  rc = s.Step();
  return rc == SQLITE_DONE ? 0 : rc;
}

}  // namespace keelstone
