#include "core/sentrion_config.h"

#include <sqlite3.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <ctime>
#include <string_view>

#include "core/platform_posix.h"
#include "core/sentrion_config_sql.h"
#include "core/logger.h"

namespace keelstone {

using store_sql::Statement;

namespace {

// Tables and the first two indexes. The event table lists its columns in the order of a new file;
// sysext_event_uuid, attribution_source and flow_identifier come only through migration, so new
// and migrated files end up with the same columns.
constexpr char kCreationText[] = R"sql(
CREATE TABLE IF NOT EXISTS config (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
-- Last organisation policy parts from the management server, one row per part.
CREATE TABLE IF NOT EXISTS cached_policy (
  policy_type TEXT PRIMARY KEY,
  policy_json TEXT NOT NULL,
  version     INTEGER NOT NULL DEFAULT 0,
  updated_at  TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS cached_override (
  id          INTEGER PRIMARY KEY CHECK (id = 1),
  policy_json TEXT NOT NULL,
  version     INTEGER NOT NULL DEFAULT 0,
  updated_at  TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS event (
  id              INTEGER PRIMARY KEY AUTOINCREMENT,
  event_type      TEXT NOT NULL,
  timestamp       TEXT NOT NULL,
  pid             INTEGER,
  ppid            INTEGER,
  uid             INTEGER,
  parent_path     TEXT,
  target_path     TEXT,
  target_sha256   TEXT,
  access_mode     TEXT,
  rule_id         INTEGER,
  action          TEXT NOT NULL,
  working_mode    INTEGER NOT NULL,
  uploaded        INTEGER NOT NULL DEFAULT 0,
  created_at      TEXT NOT NULL DEFAULT (datetime('now')),
  source          TEXT NOT NULL DEFAULT '',
  secondary_path  TEXT NOT NULL DEFAULT '',
  argv_chain      TEXT NOT NULL DEFAULT '',
  matched_rule_id TEXT NOT NULL DEFAULT '',
  ancestor_chain  TEXT NOT NULL DEFAULT '',
  event_uid       TEXT NOT NULL DEFAULT '',
  rollup_uid      TEXT NOT NULL DEFAULT '',
  owner_sid       TEXT NOT NULL DEFAULT '',
  repeat_count    INTEGER NOT NULL DEFAULT 1,
  last_seen       TEXT NOT NULL DEFAULT '',
  remote_host     TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_event_uploaded ON event(uploaded) WHERE uploaded = 0;
-- Lets the age purge touch only the rows it removes.
CREATE INDEX IF NOT EXISTS idx_event_created_at ON event(created_at);
CREATE TABLE IF NOT EXISTS break_glass (
  id           INTEGER PRIMARY KEY CHECK (id = 1),
  active       INTEGER NOT NULL DEFAULT 0,
  activated_at TEXT,
  activated_by TEXT,
  expires_at   INTEGER NOT NULL DEFAULT 0,
  minutes      INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO break_glass (id, active) VALUES (1, 0);
CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY);
INSERT OR IGNORE INTO schema_version (version) VALUES (1);
)sql";

constexpr char kOwnerIndex[] =
    "CREATE INDEX IF NOT EXISTS idx_event_owner ON event(owner_sid, id) WHERE owner_sid != '';";
constexpr char kSignificantIndex[] =
    "CREATE INDEX IF NOT EXISTS idx_event_significant ON event(id) "
    "WHERE action='denied' OR rule_id != 0;";
constexpr char kSysextIndex[] =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_event_sysext_uuid ON event(sysext_event_uuid) "
    "WHERE sysext_event_uuid IS NOT NULL AND sysext_event_uuid != '';";
constexpr char kRollupText[] = R"sql(
CREATE INDEX IF NOT EXISTS idx_event_rollup_uid ON event(rollup_uid) WHERE rollup_uid != '';
CREATE TABLE IF NOT EXISTS rollup (
  id                  INTEGER PRIMARY KEY AUTOINCREMENT,
  rollup_uid          TEXT NOT NULL UNIQUE,
  window_start        TEXT NOT NULL,
  window_end          TEXT NOT NULL,
  event_type          TEXT NOT NULL,
  action              TEXT NOT NULL,
  source              TEXT NOT NULL DEFAULT '',
  matched_rule_id     TEXT NOT NULL DEFAULT '',
  path_bucket         TEXT NOT NULL DEFAULT '',
  count               INTEGER NOT NULL,
  first_seen          TEXT NOT NULL,
  last_seen           TEXT NOT NULL,
  exemplar_event_uids TEXT NOT NULL DEFAULT '[]',
  dropped_raw_count   INTEGER NOT NULL DEFAULT 0,
  uploaded            INTEGER NOT NULL DEFAULT 0,
  created_at          TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_rollup_uploaded ON rollup(uploaded) WHERE uploaded = 0;
)sql";
constexpr char kRawPullTable[] = R"sql(
CREATE TABLE IF NOT EXISTS raw_pull (
  request_uid TEXT PRIMARY KEY,
  from_ts     TEXT NOT NULL,
  to_ts       TEXT NOT NULL,
  expires_at  INTEGER NOT NULL,
  status      TEXT NOT NULL DEFAULT 'active',
  rows_sent   INTEGER NOT NULL DEFAULT 0
);
)sql";

// The row cap runs after nearly every batch once the table is full; these let it find protected
// rows and settled (non-pending) rows in its deletion order without scanning the whole table.
// Pending rows are reached through idx_event_uploaded.
constexpr char kRetentionIndexes[] = R"sql(
CREATE INDEX IF NOT EXISTS idx_event_protected ON event(id) WHERE
  uploaded = 5 OR action = 'denied' OR event_type = 'break_glass' OR
  source IN ('break_glass_activated','break_glass_expired','break_glass_disabled','event_history_deleted');
CREATE INDEX IF NOT EXISTS idx_event_settled ON event(uploaded DESC, id) WHERE uploaded != 0;
)sql";

struct ColumnMigration {
  const char* column;
  const char* declaration;
};

constexpr ColumnMigration kEventColumnsFirst[] = {
    {"source", "TEXT NOT NULL DEFAULT ''"},         {"secondary_path", "TEXT NOT NULL DEFAULT ''"},
    {"argv_chain", "TEXT NOT NULL DEFAULT ''"},     {"matched_rule_id", "TEXT NOT NULL DEFAULT ''"},
    {"ancestor_chain", "TEXT NOT NULL DEFAULT ''"}, {"event_uid", "TEXT NOT NULL DEFAULT ''"},
    {"rollup_uid", "TEXT NOT NULL DEFAULT ''"},     {"owner_sid", "TEXT NOT NULL DEFAULT ''"},
    {"repeat_count", "INTEGER NOT NULL DEFAULT 1"}, {"last_seen", "TEXT NOT NULL DEFAULT ''"},
    {"remote_host", "TEXT NOT NULL DEFAULT ''"},
};
constexpr ColumnMigration kEventColumnsLast[] = {
    {"sysext_event_uuid", "TEXT"},
    {"attribution_source", "TEXT"},
    {"flow_identifier", "TEXT"},
};
constexpr ColumnMigration kBreakGlassColumns[] = {
    {"expires_at", "INTEGER NOT NULL DEFAULT 0"},
    {"minutes", "INTEGER NOT NULL DEFAULT 0"},
};

bool ColumnExists(sqlite3* db, const char* table, const char* column) {
  Statement s;
  if (s.Prepare(db, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?") != SQLITE_OK) return false;
  sqlite3_bind_text(s, 1, table, -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 2, column, -1, SQLITE_STATIC);
  return s.Step() == SQLITE_ROW;
}

// Identifiers cannot be bound; only the fixed names of the tables above ever reach the ALTER.
std::string QuoteIdentifier(const char* name) {
  std::string out = "\"";
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '"') out.push_back('"');
    out.push_back(*p);
  }
  out.push_back('"');
  return out;
}

int ExecWithMessage(sqlite3* db, const char* sql, std::string* message) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
  if (message != nullptr) *message = error != nullptr ? error : "(null)";
  sqlite3_free(error);
  return rc;
}

#ifndef _WIN32
enum class FileCheck { kReady, kAbsent, kRefused };

// Opens one of the database's files without following a link and sets its mode on the
// descriptor. The main file is created when missing (SQLite then opens that very file; its
// companions are created later with the main file's mode). A file that cannot be opened for
// another reason (no folder, no permission) is left to SQLite's open to report.
FileCheck CheckDatabaseFile(const std::string& file, bool create) {
  const int fd = open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  const char* refusal = nullptr;
  struct stat st {};
  if (fd < 0) {
    if (errno == ELOOP) refusal = "it is a symbolic link";
    if (errno == ENXIO || errno == EISDIR) refusal = "it is not a regular file";
  } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    refusal = "it is not a regular file";
  } else {
    (void)fchmod(fd, 0600);
  }
  if (fd >= 0) close(fd);
  if (refusal != nullptr) {
    log_printf("sentrion_config: refusing %s: %s\n", file.c_str(), refusal);
    return FileCheck::kRefused;
  }
  return fd >= 0 ? FileCheck::kReady : FileCheck::kAbsent;
}

bool PrepareDatabaseFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (CheckDatabaseFile(path + suffix, suffix[0] == '\0') == FileCheck::kRefused) return false;
  }
  return true;
}
#endif

}  // namespace

std::string now_iso8601() {
  char buffer[32];
  if (!FormatTimeUTC(static_cast<int64_t>(time(nullptr)), buffer, sizeof(buffer))) {
    return "1970-01-01T00:00:00Z";
  }
  return buffer;
}

int AddColumnIfMissing(sqlite3* db, const char* table, const char* column, const char* declaration) {
  if (ColumnExists(db, table, column)) return 0;
  const std::string sql = "ALTER TABLE " + QuoteIdentifier(table) + " ADD COLUMN " + QuoteIdentifier(column) +
                          " " + declaration;
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error != nullptr ? error : "(no message)";
  sqlite3_free(error);
  // Another opener may have added it meanwhile; what counts is that the column is there now.
  if (ColumnExists(db, table, column)) return 0;
  log_printf(
      "sentrion_config: ALTER TABLE %s ADD COLUMN %s failed (rc=%d, msg=%s); %s.%s column missing — refusing to "
      "start rather than silently losing data\n",
      table, column, rc, message.c_str(), table, column);
  return rc != 0 ? rc : 1;
}

SentrionConfig::SentrionConfig() = default;

SentrionConfig::~SentrionConfig() { Close(); }

int SentrionConfig::Init(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ != nullptr) return kNotOpen;  // a store is initialised once
#ifndef _WIN32
  // A drive-letter path is the Windows service's on our Win32 stand-in, whose SQLite opens it
  // inside the machine folder; examined here it would name (and create) a file in the working
  // directory instead.
  const bool windows_path = path.size() > 2 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  const bool on_disk = !path.empty() && path != ":memory:";
  // The file and its companions are examined and narrowed to owner-only on their own
  // descriptors, never through a link: a database path that names a link would otherwise have
  // the daemon re-mode, or write into, whatever the link points at.
  if (on_disk && !windows_path && !PrepareDatabaseFiles(path)) return SQLITE_CANTOPEN;
  const int open_rc = on_disk ? sqlite3_open_v2(path.c_str(), &db_,
                                                SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                                                nullptr)
                              : sqlite3_open(path.c_str(), &db_);
#else
  const int open_rc = sqlite3_open(path.c_str(), &db_);
#endif
  if (open_rc != SQLITE_OK) return open_rc;
  // auto_vacuum must come before WAL: once WAL has written page 1 of a new file SQLite can no
  // longer switch auto-vacuum on, and the file would never give freed pages back.
  (void)sqlite3_exec(db_, "PRAGMA auto_vacuum=INCREMENTAL;", nullptr, nullptr, nullptr);
  (void)sqlite3_exec(db_, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
  (void)sqlite3_exec(db_, "PRAGMA busy_timeout=5000;", nullptr, nullptr, nullptr);
  int rc = RunSchema();
  if (rc != 0) return rc;
  return EnsureDbGeneration();
}

void SentrionConfig::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [sql, statement] : kept_statements_) sqlite3_finalize(statement);
  kept_statements_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

int SentrionConfig::RunSchema() {
  if (db_ == nullptr) return kNotOpen;
  int rc = sqlite3_exec(db_, kCreationText, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  for (const auto& m : kEventColumnsFirst) {
    if ((rc = AddColumnIfMissing(db_, "event", m.column, m.declaration)) != 0) return rc;
  }
  if ((rc = sqlite3_exec(db_, kOwnerIndex, nullptr, nullptr, nullptr)) != SQLITE_OK) return rc;
  if ((rc = sqlite3_exec(db_, kSignificantIndex, nullptr, nullptr, nullptr)) != SQLITE_OK) return rc;
  for (const auto& m : kEventColumnsLast) {
    if ((rc = AddColumnIfMissing(db_, "event", m.column, m.declaration)) != 0) return rc;
  }
  std::string message;
  if (ExecWithMessage(db_, kSysextIndex, &message) != SQLITE_OK) {
    log_printf("sentrion_config: create idx_event_sysext_uuid failed: %s\n", message.c_str());
    return 1;
  }
  if (ExecWithMessage(db_, kRollupText, &message) != SQLITE_OK) {
    log_printf("sentrion_config: create rollup table/indexes failed: %s\n", message.c_str());
    return 1;
  }
  if (ExecWithMessage(db_, kRawPullTable, &message) != SQLITE_OK) {
    log_printf("sentrion_config: create raw_pull table failed: %s\n", message.c_str());
    return 1;
  }
  for (const auto& m : kBreakGlassColumns) {
    if ((rc = AddColumnIfMissing(db_, "break_glass", m.column, m.declaration)) != 0) return rc;
  }
  if (ExecWithMessage(db_, kRetentionIndexes, &message) != SQLITE_OK) {
    log_printf("sentrion_config: create retention indexes failed: %s\n", message.c_str());
    return 1;
  }
  return 0;
}

int SentrionConfig::EnsureDbGeneration() {
  if (db_ == nullptr) return kNotOpen;
  auto read_generation = [this](bool* found) {
    Statement s;
    *found = false;
    int rc = s.Prepare(db_, "SELECT value FROM config WHERE key = 'db_generation'");
    if (rc != SQLITE_OK) return rc;
    rc = s.Step();
    if (rc == SQLITE_ROW) {
      *found = true;
      db_generation_ = store_sql::ColumnText(s, 0);
      return 0;
    }
    return rc == SQLITE_DONE ? 0 : rc;
  };
  bool found = false;
  int rc = read_generation(&found);
  if (rc != 0) return rc;
  if (found) return 0;

  char uuid[37];
  if (!GenerateUUID(uuid, sizeof(uuid))) return 1;
  Statement s;
  rc = s.Prepare(db_, "INSERT OR IGNORE INTO config (key, value) VALUES ('db_generation', ?)");
  if (rc != SQLITE_OK) return rc;
  sqlite3_bind_text(s, 1, uuid, -1, SQLITE_STATIC);
  rc = s.Step();
  if (rc != SQLITE_DONE) return rc;
  if (sqlite3_changes(db_) > 0) {
    db_generation_ = uuid;
    return 0;
  }
  rc = read_generation(&found);
  if (rc != 0) return rc;
  return found ? 0 : 1;
}

std::string SentrionConfig::DbGeneration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return db_generation_;
}

int SentrionConfig::ReadyLocked() {
  if (db_ == nullptr) return kNotOpen;
  if (sqlite3_get_autocommit(db_) != 0) return 0;
  (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  if (sqlite3_get_autocommit(db_) != 0) {
    log_printf("sentrion_config: rolled back a transaction left open by an earlier failure\n");
    return 0;
  }
  return kStoreWedged;
}

int SentrionConfig::RollbackLocked(int rc) {
  (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return sqlite3_get_autocommit(db_) == 0 ? kStoreWedged : rc;
}

int SentrionConfig::ExecLocked(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

int SentrionConfig::PrepareKeptLocked(Statement& s, const char* sql) {
  auto it = kept_statements_.find(std::string_view(sql));
  if (it == kept_statements_.end()) {
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(statement);
      return rc;
    }
    it = kept_statements_.emplace(sql, statement).first;
  }
  s.Borrow(it->second);
  return SQLITE_OK;
}

}  // namespace keelstone
