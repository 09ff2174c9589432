// Rollup rows: selecting the rows a rollup may cover, storing a plan with the links to its event
// rows, and the upload states of the rollup rows.

#include <sqlite3.h>

#include "core/platform_posix.h"
#include "core/sentrion_config.h"
#include "core/sentrion_config_sql.h"

namespace keelstone {

using store_sql::Statement;

namespace {

// Selects rows still pending upload, not yet linked to a rollup, and not denied. It also drops
// break-glass rows by type or by a source starting with the literal break_glass_, and
// local_network_event_drop rows. Only rows before the cutoff qualify, oldest first. The escaped
// underscores make LIKE match them literally.
constexpr char kEligibleFilter[] =
    " FROM event WHERE uploaded=0 AND rollup_uid='' AND action != 'denied'"
    " AND event_type != 'break_glass' AND source NOT LIKE 'break\\_glass\\_%' ESCAPE '\\'"
    " AND source != 'local_network_event_drop' AND timestamp < ? ORDER BY id LIMIT ?";

}  // namespace

int SentrionConfig::GetRollupEligibleEvents(int64_t now, int32_t limit, std::vector<EventRecord>& out) {
  out.clear();
  char cutoff[32];
  // The cutoff is five seconds before now, which leaves the newest rows for a later pass. The call
  // returns 1 if the time cannot be formatted. The comparison is textual, so it relies on
  // timestamp using the format FormatTimeUTC produces.
  if (!FormatTimeUTC(now - 5, cutoff, sizeof(cutoff))) return 1;

  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  Statement s;
  rc = s.Prepare(db_, std::string("SELECT ") + store_sql::kEventColumns + kEligibleFilter);
  if (rc != SQLITE_OK) return rc;
  s.BindText(1, cutoff);
  s.BindInt(2, limit);
  // A step error stops the listing quietly and returns 0 with the rows read so far.
  while (s.Step() == SQLITE_ROW) {
    EventRecord record;
    HydrateEventRow(s, record);
    out.push_back(std::move(record));
  }
  return 0;
}

int SentrionConfig::FlushRollupPlan(const RollupPlan& plan) {
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  rc = ExecLocked("BEGIN");
  // If BEGIN failed yet a transaction is open, that transaction is rolled back. Otherwise the
  // error is returned as it stands.
  if (rc != SQLITE_OK) return sqlite3_get_autocommit(db_) == 0 ? RollbackLocked(rc) : rc;

  {
    Statement insert;
    rc = insert.Prepare(db_,
                        "INSERT INTO rollup (rollup_uid, window_start, window_end, event_type, action, source, "
                        "matched_rule_id, path_bucket, count, first_seen, last_seen, exemplar_event_uids, "
                        "dropped_raw_count, uploaded) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,0)");
    if (rc != SQLITE_OK) return RollbackLocked(rc);
    insert.BindText(1, plan.rollup_uid);
    insert.BindText(2, plan.window_start);
    insert.BindText(3, plan.window_end);
    insert.BindText(4, plan.event_type);
    insert.BindText(5, plan.action);
    insert.BindText(6, plan.source);
    insert.BindText(7, plan.matched_rule_id);
    insert.BindText(8, plan.path_bucket);
    insert.BindInt64(9, plan.count);
    insert.BindText(10, plan.first_seen);
    insert.BindText(11, plan.last_seen);
    insert.BindText(12, plan.exemplar_event_uids);
    insert.BindInt64(13, plan.dropped_raw_count);
    rc = insert.Step();
    if (rc != SQLITE_DONE) {
      insert.Finalize();
      return RollbackLocked(rc);
    }
  }

  // Each id must name exactly one row: a row purged since the aggregation would leave the rollup
  // counting events that no longer exist, so the whole plan is dropped and redone later.
  auto link = [this, &plan](const char* sql, const std::vector<int64_t>& ids) {
    Statement update;
    int status = update.Prepare(db_, sql);
    if (status != SQLITE_OK) return status;
    for (const int64_t id : ids) {
      update.BindText(1, plan.rollup_uid);
      update.BindInt64(2, id);
      status = update.Step();
      if (status != SQLITE_DONE) return status;
      if (sqlite3_changes(db_) != 1) return 1;
      // Reset lets the same prepared UPDATE be rebound for the next id.
      sqlite3_reset(update);
    }
    return 0;
  };
  // Exemplar rows only gain the link and keep their upload state. Dropped rows also move to state
  // 3, which takes them out of the uploaded=0 set that pending selections read.
  rc = link("UPDATE event SET rollup_uid=? WHERE id=?", plan.exemplar_event_ids);
  if (rc != 0) return RollbackLocked(rc);
  rc = link("UPDATE event SET rollup_uid=?, uploaded=3 WHERE id=?", plan.dropped_event_ids);
  if (rc != 0) return RollbackLocked(rc);

  // A failed commit is rolled back too, so the rollup row and its links are stored together or not
  // at all.
  rc = ExecLocked("COMMIT");
  if (rc != SQLITE_OK) return RollbackLocked(rc);
  return 0;
}

// Reads rollups still in state 0, oldest first, up to limit.
int SentrionConfig::GetPendingRollups(int32_t limit, std::vector<RollupRecord>& out) {
  out.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  Statement s;
  rc = s.Prepare(db_,
                 "SELECT id, rollup_uid, window_start, window_end, event_type, action, source, matched_rule_id, "
                 "path_bucket, count, first_seen, last_seen, exemplar_event_uids, dropped_raw_count, uploaded "
                 "FROM rollup WHERE uploaded=0 ORDER BY id LIMIT ?");
  if (rc != SQLITE_OK) return rc;
  s.BindInt(1, limit);
  // A NULL text column leaves the record's default in place.
  auto text = [&s](int column, std::string& field) {
    if (sqlite3_column_type(s, column) != SQLITE_NULL) field = store_sql::ColumnText(s, column);
  };
  while (s.Step() == SQLITE_ROW) {
    RollupRecord r;
    r.id = sqlite3_column_int64(s, 0);
    text(1, r.rollup_uid);
    text(2, r.window_start);
    text(3, r.window_end);
    text(4, r.event_type);
    text(5, r.action);
    text(6, r.source);
    text(7, r.matched_rule_id);
    text(8, r.path_bucket);
    // Integer columns are read directly, so a NULL there reads as 0.
    r.count = sqlite3_column_int64(s, 9);
    text(10, r.first_seen);
    text(11, r.last_seen);
    text(12, r.exemplar_event_uids);
    r.dropped_raw_count = sqlite3_column_int64(s, 13);
    r.uploaded = sqlite3_column_int(s, 14);
    out.push_back(std::move(r));
  }
  return 0;
}

// Sets every listed rollup to state 1 in one transaction, and any step error undoes them all. An
// id with no row changes nothing and is not reported.
int SentrionConfig::MarkRollupsUploaded(const std::vector<int64_t>& ids) {
  if (ids.empty()) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  rc = ExecLocked("BEGIN");
  if (rc != SQLITE_OK) return sqlite3_get_autocommit(db_) == 0 ? RollbackLocked(rc) : rc;
  {
    Statement update;
    rc = update.Prepare(db_, "UPDATE rollup SET uploaded=1 WHERE id=?");
    if (rc != SQLITE_OK) return RollbackLocked(rc);
    // One prepared statement is rebound and reset for each id.
    for (const int64_t id : ids) {
      update.BindInt64(1, id);
      rc = update.Step();
      if (rc != SQLITE_DONE) {
        update.Finalize();
        return RollbackLocked(rc);
      }
      sqlite3_reset(update);
    }
  }
  rc = ExecLocked("COMMIT");
  if (rc != SQLITE_OK) return RollbackLocked(rc);
  return 0;
}

// Gives up a rollup: the rollup goes to state 4 and its event rows lose the link. Rows in state 0
// or 3 return to pending, so they can be selected again. Rows in state 5 keep their state, and
// rows in other states keep the link.
int SentrionConfig::MarkRollupTerminal(const std::string& rollup_uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  rc = ExecLocked("BEGIN");
  if (rc != SQLITE_OK) return sqlite3_get_autocommit(db_) == 0 ? RollbackLocked(rc) : rc;
  for (const char* sql : {"UPDATE rollup SET uploaded=4 WHERE rollup_uid=?",
                          "UPDATE event SET uploaded=0, rollup_uid='' WHERE rollup_uid=? AND uploaded IN (0,3)",
                          "UPDATE event SET rollup_uid='' WHERE rollup_uid=? AND uploaded=5"}) {
    Statement update;
    rc = update.Prepare(db_, sql);
    if (rc != SQLITE_OK) return RollbackLocked(rc);
    update.BindText(1, rollup_uid);
    rc = update.Step();
    if (rc != SQLITE_DONE) {
      update.Finalize();
      return RollbackLocked(rc);
    }
  }
  rc = ExecLocked("COMMIT");
  if (rc != SQLITE_OK) return RollbackLocked(rc);
  return 0;
}

int SentrionConfig::PendingRollupCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Checks only for an open database, not ReadyLocked. It returns -1 without a database or on a
  // prepare failure, and 0 when no row comes back.
  if (db_ == nullptr) return -1;
  Statement s;
  if (s.Prepare(db_, "SELECT COUNT(*) FROM rollup WHERE uploaded=0") != SQLITE_OK) return -1;
  if (s.Step() != SQLITE_ROW) return 0;
  return sqlite3_column_int(s, 0);
}

}  // namespace keelstone
