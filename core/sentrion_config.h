#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/event_record.h"
#include "core/rollup_aggregator.h"

struct sqlite3;
struct sqlite3_stmt;

namespace keelstone {

namespace store_sql {
class Statement;
}

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ" ("1970-01-01T00:00:00Z" when it cannot be
// formatted); the form of the `updated_at` and `activated_at` columns.
std::string now_iso8601();

// Adds `column` with `declaration` to `table` unless it is there already. 0 when the column
// exists afterwards; otherwise the ALTER's code (1 when it reported none), with a message.
int AddColumnIfMissing(sqlite3* db, const char* table, const char* column, const char* declaration);

// True when the row cap, not the age limit, bounds the history: a positive cap, a window under six
// hours and rows at 90 % of the cap or more.
bool DbFloodDetected(int64_t rows, int64_t cap, int64_t window_seconds);

// The agent's SQLite store: configuration values, cached organisation policy and override, the
// event table, rollups, raw-pull requests and the break-glass row, on one connection.
//
// Every operation takes the one mutex for its whole run (transactions included), prepares its
// statements for the call and binds every value as a parameter. The few small reads that status
// replies repeat (configuration values, the break-glass flag, the pending count, the insertion
// window, the cached policy) keep their statements prepared for the connection's life instead:
// used only under the mutex, reset before it is released, finalized by Close.
//
// Operations return 0 or the SQLite code that failed, 21 (SQLITE_MISUSE) on a store that is not
// open, and kStoreWedged when the connection is stuck inside a transaction that a ROLLBACK could
// not end. Counting operations return -1 on any failure.
class SentrionConfig {
 public:
  static constexpr int kNotOpen = 21;
  static constexpr int kStoreWedged = -2;

  // One row of raw_pull: a server request for the raw rows behind rollups of a time window.
  struct RawPullRecord {
    std::string request_uid;
    std::string from_ts;
    std::string to_ts;
    int64_t expires_at = 0;  // deadline while active; completion time once done or expired
    std::string status;      // "active", "done" or "expired"
    int64_t rows_sent = 0;
  };

  // Returned beside an incremental page, read under the same hold of the mutex as the page.
  struct EventSyncEnvelope {
    std::string db_generation;
    int64_t min_available_id = 0;  // smallest id still stored, 0 when the table is empty
    int64_t max_allocated_id = 0;  // highest id ever handed out, 0 when none was
  };

  SentrionConfig();
  ~SentrionConfig();
  SentrionConfig(const SentrionConfig&) = delete;
  SentrionConfig& operator=(const SentrionConfig&) = delete;

  // Opens or creates the database at `path` (a file, or ":memory:") and brings its schema up to
  // date. 0, the first failing SQLite code, or 1. Called once, before other threads use the store.
  int Init(const std::string& path);
  // Closes the connection; later calls are harmless. A closed store is never reopened.
  void Close();

  // The two preparation steps of Init.
  int RunSchema();
  int EnsureDbGeneration();

  // The database's generation id: created once per file, so a reader paging by id can tell a
  // replaced file (whose ids start again at 1).
  std::string DbGeneration() const;

  // ---- Noise aggregation ----
  // Optional filters of AggregateNoisePaths, all off by default.
  struct NoiseAggregateOptions {
    bool zero_rule_id_only = false;  // only rows whose hashed rule id is 0
    std::string access_mode;         // non-empty: only rows with exactly this access mode
    std::string owner_sid;           // non-empty: only rows of exactly this non-empty owner
    bool sum_repeat_count = false;   // count repeat_count summed instead of rows
  };
  // Counts the events of `event_types` per non-empty target_path into `pairs` (in no particular
  // order) and their sum into `total`. `unmatched_only` keeps the rows no rule matched and whose
  // attribution is complete. 0, or the SQLite code when the query cannot be prepared (nothing
  // counted); a step failing part-way keeps what was read.
  int AggregateNoisePaths(const std::vector<std::string>& event_types,
                          std::vector<std::pair<std::string, int64_t>>& pairs, int64_t& total,
                          bool unmatched_only, const NoiseAggregateOptions& options);

  // ---- Rollups ----
  // Pending routine rows stamped before `now` - 5 s that no rollup covers yet (no denials, no
  // break-glass notes, no network drop notes), ascending by id, at most `limit`. 1 when the
  // cut-off cannot be formatted.
  int GetRollupEligibleEvents(int64_t now, int32_t limit, std::vector<EventRecord>& out);
  // Inserts the plan's rollup row and links its event rows in one transaction: exemplars get the
  // rollup_uid, the other rows also the state covered (3). 1 when an event row is gone.
  int FlushRollupPlan(const RollupPlan& plan);
  int GetPendingRollups(int32_t limit, std::vector<RollupRecord>& out);
  int MarkRollupsUploaded(const std::vector<int64_t>& ids);
  // The server refused the rollup for good: it becomes state 4 and its rows go back to raw upload
  // (rows held for a raw pull stay held and only lose the link).
  int MarkRollupTerminal(const std::string& rollup_uid);
  int PendingRollupCount();

  // ---- Event insertion ----
  // Stores one record (on a truncated copy). `inserted` tells whether a row was created; `id`
  // receives the new row's id, the id of the row already holding the record's
  // sysext_event_uuid, or 0.
  int InsertEvent(const EventRecord& record, bool* inserted = nullptr, int64_t* id = nullptr);
  // Stores the records in one transaction; nothing is stored on failure. `inserted_count` and
  // `ids` (one per record, meaning as for InsertEvent) are delivered only on success.
  int InsertEventBatch(const std::vector<EventRecord>& records, int* inserted_count = nullptr,
                       std::vector<int64_t>* ids = nullptr);
  // Fills a fresh record from a statement that selects the event columns in read-back order.
  static void HydrateEventRow(sqlite3_stmt* statement, EventRecord& record);

  // ---- Event queries and counts ----
  // Newest first, filtered; the filters apply only when given (non-empty text, a positive id, a
  // set flag). `search` is a case-insensitive literal substring of five columns; `source_prefix`
  // a case-sensitive prefix; `owner_sid` scopes to rows of exactly that non-empty owner.
  int QueryEvents(int32_t limit, int32_t offset, const std::string& event_type, const std::string& action,
                  const std::string& since, std::vector<EventRecord>& records, const std::string& search = "",
                  const std::string& source_prefix = "", int64_t before_id = 0, const std::string& owner_sid = "",
                  bool significant_only = false);
  int32_t CountEvents(const std::string& event_type, const std::string& action, const std::string& since,
                      const std::string& search = "", const std::string& source_prefix = "",
                      const std::string& owner_sid = "", bool significant_only = false);
  // Rows with an id above `after_id`, ascending, at most `limit` (clamped to 1..500).
  int QueryEventsAfterId(int64_t after_id, int32_t limit, std::vector<EventRecord>& records,
                         EventSyncEnvelope& envelope);
  int GetRecentEvents(int32_t limit, std::vector<EventRecord>& records);
  int64_t SumEventOccurrences(const std::string& event_type, const std::string& action, const std::string& since);
  // Age in seconds of the oldest ordinary row (not denied, not break-glass or audit); false with
  // -1 when there is none.
  bool DbInsertionWindowSeconds(int64_t& seconds);
  static std::string EscapeLikePattern(const std::string& text);
  static const char* SignificantPredicateSql();

  // ---- Upload states, raw pulls and replay ----
  int GetPendingEvents(int32_t limit, std::vector<EventRecord>& records);
  // As GetPendingEvents, leaving out the recent routine rows that a rollup may still cover.
  int GetPendingEventsWithRollupHold(int32_t limit, int64_t now, std::vector<EventRecord>& records);
  int MarkEventsUploaded(const std::vector<int64_t>& ids);
  int MarkEventTerminal(int64_t id);
  int32_t PendingEventCount();
  int AcceptRawPull(const std::string& request_uid, const std::string& from_ts, const std::string& to_ts,
                    int64_t expires_at, bool& accepted, int64_t& held, int32_t limit);
  int SetRawPullStatus(const std::string& request_uid, const std::string& status);
  int AddRawPullRowsSent(const std::string& request_uid, int64_t count);
  int DeleteRawPull(const std::string& request_uid);
  int PurgeStaleRawPulls(int64_t now, int64_t& deleted);
  int GetRawPulls(std::vector<RawPullRecord>& records);
  int GetReplayEvents(int32_t limit, std::vector<EventRecord>& records);
  int RevertReplayRows(int64_t& changed);
  int CountLegacyAmbiguousLocalRows(int64_t& count);

  // ---- Retention purges and vacuum ----
  int PurgeEventsOlderThan(int32_t days, int64_t& deleted);
  int PurgeOldEvents(int32_t days);
  // In one transaction, trims the table to `headroom` rows under `cap`, keeping up to
  // `protected_cap` protected rows (denied, break-glass, audit, raw-pull holds).
  int PurgeOldestEvents(int64_t cap, int64_t headroom, int64_t protected_cap, int64_t& deleted);
  int TotalEventCount(int64_t& count);
  int DeleteAllEvents(int64_t& deleted);
  int IncrementalVacuum();
  int PurgeShippedRollups(int32_t days, int64_t& deleted);

  // ---- Configuration values, cached policy and override, break-glass row ----
  // The persisted break-glass window.
  struct BreakGlassRow {
    bool active = false;
    int64_t activated_at = 0;  // Unix seconds
    int64_t expires_at = 0;    // Unix seconds
    int32_t minutes = 0;
    std::string activated_by;  // who or why
  };

  // 0 whether or not the key exists; `value` is replaced only when it does.
  int GetConfig(const std::string& key, std::string& value);
  // Inserts the key or replaces its value.
  int SetConfig(const std::string& key, const std::string& value);
  // Saves the parts of one synced policy with their version in one transaction. A null or empty
  // process_acl, file_acl or agent_settings keeps the stored part; network_acl is always
  // written ('' when null).
  int SaveCachedPolicy(const char* process_acl, const char* file_acl, const char* agent_settings,
                       const char* network_acl, int32_t version);
  // Reads the cached parts; `version` is the largest stored version, `has_network_acl` tells
  // whether a network_acl row exists. Only a failed prepare is reported.
  int LoadCachedPolicy(std::string& process_acl, std::string& file_acl,
                       std::string& agent_settings, std::string& network_acl,
                       bool& has_network_acl, int32_t& version);
  // Saves the override ("{}" once cleared); a null text fails on the NOT NULL column.
  int SaveCachedOverride(const char* override_json, int32_t version);
  // `version` 0 and `override_json` untouched when no override was ever saved.
  int LoadCachedOverride(std::string& override_json, int32_t& version);
  int GetBreakGlass(bool& active);
  // Sets the flag alone; `activated_by` may be null. The window's end and length stay.
  int SetBreakGlass(bool active, const char* activated_by);
  int GetBreakGlassRow(BreakGlassRow& row);
  int SetBreakGlassRow(const BreakGlassRow& row);

  // The raw connection, for tests that must provoke states no operation produces.
  sqlite3* DbHandleForTesting() { return db_; }

 private:
  // Under the mutex: 0 when the connection is open and outside any transaction. A transaction
  // left open by an earlier failed ROLLBACK is rolled back here first, since statements run
  // inside it would report success and never be committed; kStoreWedged when that fails too.
  int ReadyLocked();
  // Under the mutex: ROLLBACK, then kStoreWedged when the connection is still in a transaction,
  // else `rc`.
  int RollbackLocked(int rc);
  int BindAndStepInsertLocked(sqlite3_stmt* statement, const EventRecord& record);
  int64_t StoredIdAfterInsertLocked(const EventRecord& record);
  int ExecLocked(const char* sql);
  // Under the mutex: hands `s` the statement for `sql` kept from an earlier call, preparing and
  // keeping it on the first. 0 or the prepare's code (nothing is kept then).
  int PrepareKeptLocked(store_sql::Statement& s, const char* sql);
  // Under the mutex: runs `sql` (with `text_param` bound as ?1 when not null) and reports the rows
  // it changed.
  int ExecChangesLocked(const char* sql, const std::string* text_param, int64_t& changed);
  int ReadEventsLocked(const std::string& sql, int32_t limit, std::vector<EventRecord>& records);

  sqlite3* db_ = nullptr;
  mutable std::mutex mutex_;
  std::map<std::string, sqlite3_stmt*, std::less<>> kept_statements_;  // guarded by mutex_
  std::string db_generation_;
};

}  // namespace keelstone
