// Upload states of event rows, raw-pull requests and their replay.

#include <sqlite3.h>

#include "core/platform_posix.h"
#include "core/sentrion_config.h"
#include "core/sentrion_config_sql.h"

namespace keelstone {

using store_sql::Statement;

namespace {

// Pending rows: state 0, and either no covering rollup or one the server has already accepted
// (an exemplar travels only after its rollup).
constexpr char kPendingCondition[] =
    "uploaded = 0 AND (rollup_uid = '' OR EXISTS (SELECT 1 FROM rollup r "
    "WHERE r.rollup_uid = event.rollup_uid AND r.uploaded = 1))";

// Recent routine rows that the rollup aggregation may still fold into a rollup.
constexpr char kRollupHoldCondition[] =
    " AND NOT (rollup_uid = '' AND action != 'denied' AND event_type != 'break_glass' "
    "AND source NOT LIKE 'break\\_glass\\_%' ESCAPE '\\' AND source != 'local_network_event_drop' "
    "AND timestamp >= ?1 AND timestamp <= ?2)";

}  // namespace

// Runs a caller-built event query while the caller holds mutex_. Each row is hydrated in
// kEventColumns order and appended to records, and any step result other than a row ends the loop.
int SentrionConfig::ReadEventsLocked(const std::string& sql, int32_t limit, std::vector<EventRecord>& records) {
  Statement s;
  int rc = s.Prepare(db_, sql);
  if (rc != SQLITE_OK) return rc;
  // The limit goes to the highest-numbered parameter, so the SQL must end with the LIMIT
  // placeholder. A query with a single "?" binds it at index 1.
  s.BindInt(sqlite3_bind_parameter_count(s), limit);
  while (s.Step() == SQLITE_ROW) {
    EventRecord r;
    HydrateEventRow(s, r);
    records.push_back(std::move(r));
  }
  return 0;
}

// Runs one statement that returns no rows and reports the rows it modified. changed stays 0 on any
// failure, and a null text_param leaves the statement unbound.
int SentrionConfig::ExecChangesLocked(const char* sql, const std::string* text_param, int64_t& changed) {
  changed = 0;
  Statement s;
  int rc = s.Prepare(db_, sql);
  if (rc != SQLITE_OK) return rc;
  if (text_param != nullptr) s.BindText(1, *text_param);
  rc = s.Step();
  if (rc != SQLITE_DONE) return rc;
  // Read right after the step under the held mutex, so the count belongs to this statement.
  changed = sqlite3_changes(db_);
  return 0;
}

// records is cleared before the lock, so a failed call still leaves it empty. Rows come back
// lowest id first.
int SentrionConfig::GetPendingEvents(int32_t limit, std::vector<EventRecord>& records) {
  records.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  return ReadEventsLocked(std::string("SELECT ") + store_sql::kEventColumns + " FROM event WHERE " +
                              kPendingCondition + " ORDER BY id LIMIT ?",
                          limit, records);
}

// Like GetPendingEvents, but keeps back routine rows without a rollup whose timestamp lies between
// 65 seconds before now and 172800 seconds (two days) after it. Denials, break-glass rows and
// dropped local network events are never held back.
int SentrionConfig::GetPendingEventsWithRollupHold(int32_t limit, int64_t now, std::vector<EventRecord>& records) {
  records.clear();
  char low[32], high[32];
  // Returns 1 before locking when either bound cannot be formatted.
  if (!FormatTimeUTC(now - 65, low, sizeof(low)) || !FormatTimeUTC(now + 172800, high, sizeof(high))) return 1;
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  Statement s;
  rc = s.Prepare(db_, std::string("SELECT ") + store_sql::kEventColumns + " FROM event WHERE " + kPendingCondition +
                          kRollupHoldCondition + " ORDER BY id LIMIT ?3");
  if (rc != SQLITE_OK) return rc;
  // SQLITE_STATIC is usable because low and high are declared before s, so they outlive the
  // statement.
  sqlite3_bind_text(s, 1, low, -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 2, high, -1, SQLITE_STATIC);
  // The limit takes ?3 explicitly, since the hold condition already uses ?1 and ?2.
  s.BindInt(3, limit);
  while (s.Step() == SQLITE_ROW) {
    EventRecord r;
    HydrateEventRow(s, r);
    records.push_back(std::move(r));
  }
  return 0;
}

// Marks every id in one transaction, so a failure on any id rolls back all of them. An empty list
// returns 0 without locking.
int SentrionConfig::MarkEventsUploaded(const std::vector<int64_t>& ids) {
  if (ids.empty()) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  rc = ExecLocked("BEGIN");
  if (rc != SQLITE_OK) return rc;
  {
    Statement s;
    rc = s.Prepare(db_, "UPDATE event SET uploaded = 1 WHERE id = ?");
    if (rc != SQLITE_OK) return RollbackLocked(rc);
    for (int64_t id : ids) {
      s.BindInt64(1, id);
      rc = s.Step();
      if (rc != SQLITE_DONE) {
        // The statement is finalized before the rollback so none of this transaction's statements
        // is left active.
        s.Finalize();
        return RollbackLocked(rc);
      }
      // The reset lets the same statement run again for the next id, whose value replaces the
      // binding.
      sqlite3_reset(s);
    }
  }
  rc = ExecLocked("COMMIT");
  if (rc != SQLITE_OK) return RollbackLocked(rc);
  return 0;
}

// Moves the row to state 4. Every failure gives -1 rather than an SQLite code, and an id that
// matches no row still gives 0.
int SentrionConfig::MarkEventTerminal(int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ReadyLocked() != 0) return -1;
  Statement s;
  if (s.Prepare(db_, "UPDATE event SET uploaded = 4 WHERE id = ?") != SQLITE_OK) return -1;
  s.BindInt64(1, id);
  return s.Step() == SQLITE_DONE ? 0 : -1;
}

int32_t SentrionConfig::PendingEventCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ReadyLocked() != 0) return -1;
  Statement s;
  // Counts states 0 and 5 without the rollup condition, so the count can exceed what
  // GetPendingEvents returns.
  if (PrepareKeptLocked(s, "SELECT COUNT(*) FROM event WHERE uploaded IN (0, 5)") != SQLITE_OK) return -1;
  // A missing row counts as 0.
  return s.Step() == SQLITE_ROW ? sqlite3_column_int(s, 0) : 0;
}

// BEGIN IMMEDIATE takes the write lock up front, so recording the request and holding its rows
// happen as one step.
int SentrionConfig::AcceptRawPull(const std::string& request_uid, const std::string& from_ts,
                                  const std::string& to_ts, int64_t expires_at, bool& accepted, int64_t& held,
                                  int32_t limit) {
  accepted = false;
  held = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  // A failed BEGIN gives 1, not the SQLite code.
  if (ExecLocked("BEGIN IMMEDIATE") != SQLITE_OK) return 1;
  bool created = false;
  {
    Statement s;
    rc = s.Prepare(db_, "INSERT OR IGNORE INTO raw_pull (request_uid, from_ts, to_ts, expires_at) VALUES (?, ?, ?, ?)");
    if (rc != SQLITE_OK) return RollbackLocked(rc);
    s.BindText(1, request_uid);
    s.BindText(2, from_ts);
    s.BindText(3, to_ts);
    s.BindInt64(4, expires_at);
    rc = s.Step();
    if (rc != SQLITE_DONE) {
      s.Finalize();
      return RollbackLocked(rc);
    }
    // An ignored insert changes no row, so created stays false and a repeated request holds
    // nothing more.
    created = sqlite3_changes(db_) > 0;
  }
  int64_t changed = 0;
  if (created) {
    // Hold the rollup-covered rows of the window, oldest first, for individual replay.
    Statement s;
    // Moves rollup-covered rows (state 3) inside the window to state 5. With a limit of 500 and
    // 800 matching rows, the 500 lowest ids are held.
    rc = s.Prepare(db_,
                   "UPDATE event SET uploaded = 5 WHERE id IN (SELECT id FROM event WHERE uploaded = 3 "
                   "AND timestamp >= ? AND timestamp <= ? ORDER BY id LIMIT ?)");
    if (rc != SQLITE_OK) return RollbackLocked(rc);
    s.BindText(1, from_ts);
    s.BindText(2, to_ts);
    s.BindInt(3, limit);
    rc = s.Step();
    if (rc != SQLITE_DONE) {
      s.Finalize();
      return RollbackLocked(rc);
    }
    changed = sqlite3_changes(db_);
  }
  if (ExecLocked("COMMIT") != SQLITE_OK) return RollbackLocked(1);
  // The outputs are set only after a successful commit, so any failure reports false and 0.
  accepted = created;
  held = changed;
  return 0;
}

int SentrionConfig::SetRawPullStatus(const std::string& request_uid, const std::string& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  Statement s;
  // A finished pull keeps its completion time in expires_at, from which the stale purge counts.
  rc = s.Prepare(db_,
                 "UPDATE raw_pull SET status = ?1, expires_at = CASE WHEN ?1 IN ('done', 'expired') "
                 "THEN CAST(strftime('%s', 'now') AS INTEGER) ELSE expires_at END WHERE request_uid = ?2");
  if (rc != SQLITE_OK) return rc;
  s.BindText(1, status);
  s.BindText(2, request_uid);
  rc = s.Step();
  return rc == SQLITE_DONE ? 0 : rc;
}

int SentrionConfig::AddRawPullRowsSent(const std::string& request_uid, int64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  Statement s;
  // Adds to the running total rather than replacing it.
  rc = s.Prepare(db_, "UPDATE raw_pull SET rows_sent = rows_sent + ? WHERE request_uid = ?");
  if (rc != SQLITE_OK) return rc;
  s.BindInt64(1, count);
  s.BindText(2, request_uid);
  rc = s.Step();
  return rc == SQLITE_DONE ? 0 : rc;
}

int SentrionConfig::DeleteRawPull(const std::string& request_uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  int64_t changed = 0;
  // The change count is discarded, so deleting an unknown uid also returns 0.
  return ExecChangesLocked("DELETE FROM raw_pull WHERE request_uid = ?", &request_uid, changed);
}

int SentrionConfig::PurgeStaleRawPulls(int64_t now, int64_t& deleted) {
  deleted = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  Statement s;
  rc = s.Prepare(db_, "DELETE FROM raw_pull WHERE status IN ('done', 'expired') AND expires_at < ?");
  if (rc != SQLITE_OK) return rc;
  // Deletes finished pulls completed over 604800 seconds (seven days) ago. With now = 1000000 the
  // cutoff is 395200.
  s.BindInt64(1, now - 604800);
  rc = s.Step();
  if (rc != SQLITE_DONE) return rc;
  deleted = sqlite3_changes(db_);
  return 0;
}

int SentrionConfig::GetRawPulls(std::vector<RawPullRecord>& records) {
  records.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  Statement s;
  rc = s.Prepare(db_,
                 "SELECT request_uid, from_ts, to_ts, expires_at, status, rows_sent FROM raw_pull ORDER BY rowid");
  if (rc != SQLITE_OK) return rc;
  while (s.Step() == SQLITE_ROW) {
    RawPullRecord r;
    r.request_uid = store_sql::ColumnText(s, 0);
    r.from_ts = store_sql::ColumnText(s, 1);
    r.to_ts = store_sql::ColumnText(s, 2);
    r.expires_at = sqlite3_column_int64(s, 3);
    r.status = store_sql::ColumnText(s, 4);
    r.rows_sent = sqlite3_column_int64(s, 5);
    records.push_back(std::move(r));
  }
  return 0;
}

int SentrionConfig::GetReplayEvents(int32_t limit, std::vector<EventRecord>& records) {
  records.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  return ReadEventsLocked(
      std::string("SELECT ") + store_sql::kEventColumns + " FROM event WHERE uploaded = 5 ORDER BY id LIMIT ?", limit,
      records);
}

int SentrionConfig::RevertReplayRows(int64_t& changed) {
  changed = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  return ExecChangesLocked(
      "UPDATE event SET uploaded = CASE WHEN rollup_uid != '' THEN 3 ELSE 0 END WHERE uploaded = 5", nullptr,
      changed);
}

int SentrionConfig::CountLegacyAmbiguousLocalRows(int64_t& count) {
  count = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  Statement s;
  // In LIKE the underscore matches any one character, so the pattern matches any source that
  // starts with "local" followed by at least one more character.
  rc = s.Prepare(db_, "SELECT COUNT(*) FROM event WHERE uploaded = 1 AND source LIKE 'local_%'");
  if (rc != SQLITE_OK) return rc;
  if (s.Step() == SQLITE_ROW) count = sqlite3_column_int64(s, 0);
  return 0;
}

}  // namespace keelstone
