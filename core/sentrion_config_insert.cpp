// Event insertion: records into rows of the event table, and rows back into records.

#include <sqlite3.h>

#include "core/platform_posix.h"
#include "core/sentrion_config.h"
#include "core/sentrion_config_sql.h"

namespace keelstone {

using store_sql::Statement;

namespace {

// A repeated delivery of the same producer event (same non-empty sysext_event_uuid) inserts
// nothing; the conflict target matches the partial unique index. Any other conflict is an error.
constexpr char kInsertEventSql[] =
    "INSERT INTO event (event_type, timestamp, pid, ppid, uid, parent_path, target_path, target_sha256, "
    "access_mode, rule_id, action, working_mode, source, secondary_path, argv_chain, matched_rule_id, "
    "sysext_event_uuid, attribution_source, flow_identifier, uploaded, ancestor_chain, event_uid, owner_sid, "
    "repeat_count, last_seen, remote_host) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
    "ON CONFLICT(sysext_event_uuid) WHERE sysext_event_uuid IS NOT NULL AND sysext_event_uuid != '' "
    "DO NOTHING";

// The record outlives the step, so its texts can be bound without a copy.
void Bind(sqlite3_stmt* s, int index, const std::string& text) {
  // SQLITE_STATIC makes SQLite read the string in place, so the text must stay unchanged until the
  // statement is reset or rebound. Length -1 means the text ends at its first NUL byte.
  sqlite3_bind_text(s, index, text.c_str(), -1, SQLITE_STATIC);
}
// Empty text is stored as SQL NULL rather than ''. This is used for target_sha256, access_mode and
// sysext_event_uuid.
void BindOrNull(sqlite3_stmt* s, int index, const std::string& text) {
  if (text.empty()) {
    sqlite3_bind_null(s, index);
  } else {
    Bind(s, index, text);
  }
}

// Lets the batch path copy only the records that need it. A field of exactly kEventFieldLimit
// bytes passes unchanged.
bool NeedsTruncation(const EventRecord& r) {
  for (const std::string* field :
       {&r.parent_path, &r.target_path, &r.secondary_path, &r.argv_chain, &r.ancestor_chain, &r.remote_host}) {
    if (field->size() > kEventFieldLimit) return true;
  }
  return false;
}

}  // namespace

// Binding order must match the 26 columns of kInsertEventSql. The result is sqlite3_step's code,
// which is SQLITE_DONE both for a new row and for a duplicate that DO NOTHING skipped.
int SentrionConfig::BindAndStepInsertLocked(sqlite3_stmt* s, const EventRecord& r) {
  Bind(s, 1, r.event_type);
  Bind(s, 2, r.timestamp);
  sqlite3_bind_int(s, 3, r.pid);
  sqlite3_bind_int(s, 4, r.ppid);
  sqlite3_bind_int(s, 5, r.uid);
  Bind(s, 6, r.parent_path);
  Bind(s, 7, r.target_path);
  BindOrNull(s, 8, r.target_sha256);
  BindOrNull(s, 9, r.access_mode);
  sqlite3_bind_int(s, 10, r.rule_id);
  Bind(s, 11, r.action);
  sqlite3_bind_int(s, 12, r.working_mode);
  Bind(s, 13, r.source);
  Bind(s, 14, r.secondary_path);
  Bind(s, 15, r.argv_chain);
  Bind(s, 16, r.matched_rule_id);
  BindOrNull(s, 17, r.sysext_event_uuid);
  Bind(s, 18, r.attribution_source);
  Bind(s, 19, r.flow_identifier);
  sqlite3_bind_int(s, 20, r.uploaded);
  Bind(s, 21, r.ancestor_chain);
  // 37 bytes hold a 36-character UUID and its NUL. The "" start means a failed generation binds
  // empty text. SQLITE_TRANSIENT is needed because the buffer is gone once the call returns.
  char uuid[37] = "";
  if (r.event_uid.empty()) {
    (void)GenerateUUID(uuid, sizeof(uuid));  // '' when it fails
    sqlite3_bind_text(s, 22, uuid, -1, SQLITE_TRANSIENT);
  } else {
    Bind(s, 22, r.event_uid);
  }
  Bind(s, 23, r.owner_sid);
  // A count under 1 is stored as 1, e.g. 0 → 1, -3 → 1, 5 → 5.
  sqlite3_bind_int64(s, 24, r.repeat_count < 1 ? 1 : r.repeat_count);
  Bind(s, 25, r.last_seen);
  Bind(s, 26, r.remote_host);
  return sqlite3_step(s);
}

int64_t SentrionConfig::StoredIdAfterInsertLocked(const EventRecord& record) {
  // Here sqlite3_changes refers to the insert just stepped. When it is positive, a row was created
  // and last_insert_rowid is that row's id; 0 means the uuid conflict skipped the insert.
  if (sqlite3_changes(db_) > 0) return sqlite3_last_insert_rowid(db_);
  // With no uuid there is no earlier row to look up.
  if (record.sysext_event_uuid.empty()) return 0;
  Statement s;
  // A failed prepare or a missing row yields id 0, not an error, so the insert itself still
  // reports success.
  if (s.Prepare(db_, "SELECT id FROM event WHERE sysext_event_uuid = ? AND sysext_event_uuid != ''") != SQLITE_OK) {
    return 0;
  }
  s.BindText(1, record.sysext_event_uuid);
  return s.Step() == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
}

int SentrionConfig::InsertEvent(const EventRecord& record, bool* inserted, int64_t* id) {
  // The outputs are cleared first, so every early error return leaves them at false and 0.
  if (inserted != nullptr) *inserted = false;
  if (id != nullptr) *id = 0;
  // The store keeps a truncated copy; the caller's record (and whatever it publishes) stays whole.
  EventRecord copy = record;
  // Truncation runs before the mutex is taken, which keeps the copy out of the locked section.
  TruncateEventFields(copy);

  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  Statement s;
  rc = s.Prepare(db_, kInsertEventSql);
  if (rc != SQLITE_OK) return rc;
  rc = BindAndStepInsertLocked(s, copy);
  if (rc != SQLITE_DONE) return rc;
  // Read before StoredIdAfterInsertLocked runs its own SELECT.
  if (inserted != nullptr) *inserted = sqlite3_changes(db_) > 0;
  const int64_t stored_id = StoredIdAfterInsertLocked(copy);
  if (id != nullptr) *id = stored_id;
  return 0;
}

int SentrionConfig::InsertEventBatch(const std::vector<EventRecord>& records, int* inserted_count,
                                     std::vector<int64_t>* ids) {
  if (inserted_count != nullptr) *inserted_count = 0;
  if (ids != nullptr) ids->clear();
  // Empty input returns 0 without touching the connection, even a closed one.
  if (records.empty()) return 0;

  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  rc = ExecLocked("BEGIN");
  // Only a transaction that BEGIN left open needs a ROLLBACK; otherwise its code is returned as
  // is.
  if (rc != SQLITE_OK) return sqlite3_get_autocommit(db_) == 0 ? RollbackLocked(rc) : rc;

  std::vector<int64_t> stored_ids;
  if (ids != nullptr) stored_ids.reserve(records.size());
  int count = 0;
  {
    Statement s;
    rc = s.Prepare(db_, kInsertEventSql);
    if (rc != SQLITE_OK) return RollbackLocked(rc);
    // A single copy is reused for each over-long record. `stored` points either at the caller's
    // record or at this copy.
    EventRecord copy;
    for (const EventRecord& record : records) {
      // Most records fit as they are; only a record with an over-long field needs the copy that
      // gets cut, since the caller's record must stay whole.
      const EventRecord* stored = &record;
      if (NeedsTruncation(record)) {
        copy = record;
        TruncateEventFields(copy);
        stored = &copy;
      }
      rc = BindAndStepInsertLocked(s, *stored);
      if (rc != SQLITE_DONE) {
        // The failed statement is released before ROLLBACK runs.
        s.Finalize();
        return RollbackLocked(rc);
      }
      // Only rows actually created are counted. A skipped duplicate still gets an entry in `ids`.
      if (sqlite3_changes(db_) > 0) ++count;
      // Taken before the reset, while sqlite3_changes and last_insert_rowid still describe this
      // record's insert.
      if (ids != nullptr) stored_ids.push_back(StoredIdAfterInsertLocked(*stored));
      sqlite3_reset(s);
      // Clearing the bindings drops the SQLITE_STATIC pointers before `copy` is overwritten by the
      // next long record.
      sqlite3_clear_bindings(s);
    }
  }
  rc = ExecLocked("COMMIT");
  // A failed COMMIT is rolled back, leaving nothing stored and the outputs still cleared.
  if (rc != SQLITE_OK) return RollbackLocked(rc);
  if (inserted_count != nullptr) *inserted_count = count;
  if (ids != nullptr) *ids = std::move(stored_ids);
  return 0;
}

// Column indexes follow the read-back order, not the insert order. `uploaded` is absent and
// rollup_uid sits at 22.
void SentrionConfig::HydrateEventRow(sqlite3_stmt* s, EventRecord& r) {
  auto text = [s](int column, std::string& field) {
    const unsigned char* value = sqlite3_column_text(s, column);
    // A NULL column leaves the field as it was, so the record must be fresh. The length comes from
    // sqlite3_column_bytes, so embedded NUL bytes are kept.
    if (value != nullptr) {
      field.assign(reinterpret_cast<const char*>(value), static_cast<size_t>(sqlite3_column_bytes(s, column)));
    }
  };
  r.id = sqlite3_column_int64(s, 0);
  text(1, r.event_type);
  text(2, r.timestamp);
  r.pid = sqlite3_column_int(s, 3);
  r.ppid = sqlite3_column_int(s, 4);
  r.uid = sqlite3_column_int(s, 5);
  text(6, r.parent_path);
  text(7, r.target_path);
  text(8, r.target_sha256);
  text(9, r.access_mode);
  r.rule_id = sqlite3_column_int(s, 10);
  text(11, r.action);
  r.working_mode = sqlite3_column_int(s, 12);
  text(13, r.source);
  text(14, r.secondary_path);
  text(15, r.argv_chain);
  text(16, r.matched_rule_id);
  text(17, r.sysext_event_uuid);
  text(18, r.attribution_source);
  text(19, r.flow_identifier);
  text(20, r.ancestor_chain);
  text(21, r.event_uid);
  text(22, r.rollup_uid);
  const int64_t repeat = sqlite3_column_int64(s, 23);
  // Uses the same floor as on insert: a stored value under 1 reads back as 1.
  r.repeat_count = repeat < 1 ? 1 : repeat;
  text(24, r.last_seen);
  text(25, r.remote_host);
}

}  // namespace keelstone
