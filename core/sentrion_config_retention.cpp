// Retention: purges by age and by row cap, shipped-rollup purges, counts and incremental vacuum.

#include <sqlite3.h>

#include <algorithm>

#include "core/sentrion_config.h"
#include "core/sentrion_config_sql.h"

namespace keelstone {

using store_sql::Statement;

namespace {

// Rows the row cap keeps a share for, so that a flood of ordinary events cannot push the
// security-relevant history out.
constexpr char kProtected[] =
    "(uploaded = 5 OR action = 'denied' OR event_type = 'break_glass' OR source IN "
    "('break_glass_activated','break_glass_expired','break_glass_disabled','event_history_deleted'))";

#define KS_PROTECTED                                                                              \
  "(uploaded = 5 OR action = 'denied' OR event_type = 'break_glass' OR source IN "                \
  "('break_glass_activated','break_glass_expired','break_glass_disabled','event_history_deleted'))"
#define KS_AUDIT                                                                                  \
  "(event_type = 'break_glass' OR source IN "                                                     \
  "('break_glass_activated','break_glass_expired','break_glass_disabled','event_history_deleted'))"

// Protected rows go denied-only first, then break-glass and audit rows, raw-pull holds last.
constexpr char kDeleteProtected[] =
    "DELETE FROM event WHERE id IN (SELECT id FROM event WHERE " KS_PROTECTED
    " ORDER BY CASE WHEN uploaded = 5 THEN 2 WHEN " KS_AUDIT " THEN 1 ELSE 0 END, id LIMIT ?)";

// Unprotected rows go terminal, rollup-covered, local-only, uploaded, and pending last; oldest
// first within a state. Two statements, one per index, together keep exactly that order.
constexpr char kDeleteUnprotectedSettled[] =
    "DELETE FROM event WHERE id IN (SELECT id FROM event WHERE uploaded != 0 AND NOT " KS_PROTECTED
    " ORDER BY uploaded DESC, id LIMIT ?)";
constexpr char kDeleteUnprotectedPending[] =
    "DELETE FROM event WHERE id IN (SELECT id FROM event WHERE uploaded = 0 AND NOT " KS_PROTECTED
    " ORDER BY id LIMIT ?)";

#undef KS_AUDIT
#undef KS_PROTECTED

// Deletes up to n rows with one of the statements above; the rows deleted in `deleted`.
int DeleteUpTo(sqlite3* db, const char* sql, int64_t n, int64_t& deleted) {
  deleted = 0;
  if (n <= 0) return 0;
  Statement s;
  int rc = s.Prepare(db, sql);
  if (rc != SQLITE_OK) return rc;
  s.BindInt64(1, n);
  rc = s.Step();
  if (rc != SQLITE_DONE) return rc;
  deleted = sqlite3_changes(db);
  return 0;
}

int DeleteUnprotected(sqlite3* db, int64_t n, int64_t& deleted) {
  deleted = 0;
  int64_t settled = 0, pending = 0;
  int rc = DeleteUpTo(db, kDeleteUnprotectedSettled, n, settled);
  if (rc != 0) return rc;
  rc = DeleteUpTo(db, kDeleteUnprotectedPending, n - settled, pending);
  if (rc != 0) return rc;
  deleted = settled + pending;
  return 0;
}

// A count as a statement's single result; 1 when it yields no row.
int CountRows(sqlite3* db, const std::string& sql, int64_t& count) {
  count = 0;
  Statement s;
  int rc = s.Prepare(db, sql);
  if (rc != SQLITE_OK) return rc;
  if (s.Step() != SQLITE_ROW) return 1;
  count = sqlite3_column_int64(s, 0);
  return 0;
}

}  // namespace

int SentrionConfig::PurgeEventsOlderThan(int32_t days, int64_t& deleted) {
  deleted = 0;
  const std::string modifier = store_sql::DaysAgoModifier(days);
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  // Only raw-pull holds survive by age; pending rows that old are given up.
  return ExecChangesLocked("DELETE FROM event WHERE created_at < datetime('now', ?1) AND uploaded != 5", &modifier,
                           deleted);
}

int SentrionConfig::PurgeOldEvents(int32_t days) {
  const std::string modifier = store_sql::DaysAgoModifier(days);
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  int64_t deleted = 0;
  return ExecChangesLocked(
      "DELETE FROM event WHERE created_at < datetime('now', ?1) AND uploaded IN (1, 2, 3, 4)", &modifier, deleted);
}

int SentrionConfig::PurgeOldestEvents(int64_t cap, int64_t headroom, int64_t protected_cap, int64_t& deleted) {
  deleted = 0;
  if (cap < 0) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  rc = ExecLocked("BEGIN");
  if (rc != SQLITE_OK) return rc;

  int64_t total = 0;
  rc = CountRows(db_, "SELECT COUNT(*) FROM event", total);
  if (rc != 0) return RollbackLocked(rc);
  if (total <= cap) {
    rc = ExecLocked("COMMIT");
    return rc == SQLITE_OK ? 0 : RollbackLocked(rc);
  }
  const int64_t target = total - cap + std::max<int64_t>(headroom, 0);
  int64_t first = 0, second = 0, third = 0;
  if (protected_cap >= 0 && protected_cap < cap) {
    int64_t protected_rows = 0;
    rc = CountRows(db_, std::string("SELECT COUNT(*) FROM event WHERE ") + kProtected, protected_rows);
    if (rc != 0) return RollbackLocked(rc);
    if (protected_rows > protected_cap) {
      rc = DeleteUpTo(db_, kDeleteProtected, protected_rows - protected_cap, first);
      if (rc != 0) return RollbackLocked(rc);
    }
    const int64_t excess = std::max<int64_t>((total - protected_rows) - (cap - protected_cap), 0);
    const int64_t n = std::min(target - first, excess);
    if (n > 0) {
      rc = DeleteUnprotected(db_, n, second);
      if (rc != 0) return RollbackLocked(rc);
    }
  } else {
    rc = DeleteUnprotected(db_, target, second);
    if (rc != 0) return RollbackLocked(rc);
  }
  // Whatever the shares, the table ends at the cap at most.
  const int64_t remaining = total - first - second;
  if (remaining > cap) {
    rc = DeleteUpTo(db_, kDeleteProtected, remaining - cap, third);
    if (rc != 0) return RollbackLocked(rc);
  }
  rc = ExecLocked("COMMIT");
  if (rc != SQLITE_OK) return RollbackLocked(rc);
  deleted = first + second + third;
  return 0;
}

int SentrionConfig::TotalEventCount(int64_t& count) {
  count = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  return CountRows(db_, "SELECT COUNT(*) FROM event", count);
}

int SentrionConfig::DeleteAllEvents(int64_t& deleted) {
  deleted = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  return ExecChangesLocked("DELETE FROM event", nullptr, deleted);
}

int SentrionConfig::IncrementalVacuum() {
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  return ExecLocked("PRAGMA incremental_vacuum;");
}

int SentrionConfig::PurgeShippedRollups(int32_t days, int64_t& deleted) {
  deleted = 0;
  const std::string modifier = store_sql::DaysAgoModifier(days);
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  // A rollup goes only once none of its rows still has to travel.
  return ExecChangesLocked(
      "DELETE FROM rollup WHERE uploaded IN (1,4) AND created_at < datetime('now', ?1) AND NOT EXISTS "
      "(SELECT 1 FROM event e WHERE e.rollup_uid = rollup.rollup_uid AND e.uploaded IN (0,5))",
      &modifier, deleted);
}

}  // namespace keelstone
