// Read side of the event table: filtered listings, incremental paging by id, counts and sums.

#include <sqlite3.h>

#include <algorithm>

#include "core/sentrion_config.h"
#include "core/sentrion_config_sql.h"

namespace keelstone {

using store_sql::Statement;

namespace {

// Keeps rows whose type ends in an allow, deny or log suffix and that were denied or hit a nonzero
// rule. It has no parameters, so it can sit anywhere among the bound clauses.
constexpr char kSignificantPredicate[] =
    " AND (event_type GLOB '*_allowed' OR event_type GLOB '*_denied' OR event_type GLOB '*_logged' OR "
    "event_type GLOB '*_log' OR event_type GLOB '*_allow' OR event_type GLOB '*_deny') AND "
    "(action='denied' OR rule_id != 0)";

// Holds references to the caller's strings, so an instance must not outlive the arguments it was
// built from.
struct EventFilter {
  const std::string& event_type;
  const std::string& action;
  const std::string& since;
  const std::string& search;
  const std::string& source_prefix;
  int64_t before_id;
  const std::string& owner_sid;
  bool significant_only;
};

// Appends the predicates of the given filters, in their fixed order, and collects the texts that
// precede the id bound, to be bound in that order; every value is a parameter.
void AppendFilter(const EventFilter& f, std::string& sql, std::vector<std::string>& texts, bool& bind_before) {
  // Parameters fall into three groups: the texts in clause order, then before_id, then owner_sid.
  // BindFilter binds them in exactly that sequence.
  bind_before = false;
  if (!f.event_type.empty()) {
    sql += " AND event_type = ?";
    texts.push_back(f.event_type);
  }
  if (!f.action.empty()) {
    sql += " AND action = ?";
    texts.push_back(f.action);
  }
  if (!f.since.empty()) {
    sql += " AND timestamp >= ?";
    texts.push_back(f.since);
  }
  if (!f.search.empty()) {
    sql +=
        " AND (parent_path LIKE ? ESCAPE '\\' OR target_path LIKE ? ESCAPE '\\' OR matched_rule_id LIKE ? ESCAPE "
        "'\\' OR event_type LIKE ? ESCAPE '\\' OR remote_host LIKE ? ESCAPE '\\')";
    // Example: the search 50%_x becomes %50\%\_x%, which matches that literal text anywhere in a
    // column.
    const std::string pattern = "%" + SentrionConfig::EscapeLikePattern(f.search) + "%";
    // The same pattern is bound once for each of the five LIKE columns.
    for (int i = 0; i < 5; ++i) texts.push_back(pattern);
  }
  if (!f.source_prefix.empty()) {
    sql += " AND source GLOB ?";
    // A trailing '*' makes the GLOB a prefix match, and GLOB is case-sensitive.
    texts.push_back(f.source_prefix + "*");
  }
  // Zero or a negative value means no upper bound on id.
  if (f.before_id > 0) {
    sql += " AND id < ?";
    bind_before = true;
  }
  if (f.significant_only) sql += kSignificantPredicate;
  // The significant predicate before it binds nothing, so this value is the one parameter after
  // the id bound.
  if (!f.owner_sid.empty()) sql += " AND owner_sid != '' AND owner_sid = ?";  // bound last
}

// Binds the collected filter values from parameter 1 on and returns the next free index.
int BindFilter(Statement& s, const EventFilter& f, const std::vector<std::string>& texts, bool bind_before) {
  int index = 1;
  for (const std::string& text : texts) s.BindText(index++, text);
  // before_id goes after all texts, matching where "id < ?" was placed.
  if (bind_before) s.BindInt64(index++, f.before_id);
  if (!f.owner_sid.empty()) s.BindText(index++, f.owner_sid);
  // Callers bind their own trailing parameters, such as LIMIT and OFFSET, from the returned index.
  return index;
}

}  // namespace

// True when rows reach at least 90% of a positive cap within a window shorter than 21600 seconds.
// Example: with cap 1000, rows 900 gives 9000 >= 9000, which is true; rows 899 is false. A
// negative window never counts.
bool DbFloodDetected(int64_t rows, int64_t cap, int64_t window_seconds) {
  return cap > 0 && window_seconds >= 0 && window_seconds < 21600 && rows * 10 >= cap * 9;
}

std::string SentrionConfig::EscapeLikePattern(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The backslash is the escape character named in the ESCAPE clauses, so it must itself be
    // escaped.
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

const char* SentrionConfig::SignificantPredicateSql() { return kSignificantPredicate; }

int SentrionConfig::QueryEvents(int32_t limit, int32_t offset, const std::string& event_type,
                                const std::string& action, const std::string& since,
                                std::vector<EventRecord>& records, const std::string& search,
                                const std::string& source_prefix, int64_t before_id, const std::string& owner_sid,
                                bool significant_only) {
  records.clear();
  const EventFilter filter{event_type, action, since, search, source_prefix, before_id, owner_sid, significant_only};
  // "WHERE 1=1" lets every filter clause begin with " AND ".
  std::string sql = std::string("SELECT ") + store_sql::kEventColumns + " FROM event WHERE 1=1";
  std::vector<std::string> texts;
  bool bind_before = false;
  AppendFilter(filter, sql, texts, bind_before);
  // Lists newest first. LIMIT and OFFSET are bound after the filter values, starting at the index
  // BindFilter returns.
  sql += " ORDER BY id DESC LIMIT ? OFFSET ?";

  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  Statement s;
  rc = s.Prepare(db_, sql);
  if (rc != SQLITE_OK) return rc;
  int index = BindFilter(s, filter, texts, bind_before);
  s.BindInt(index++, limit);
  s.BindInt(index, offset);
  // A step error stops the listing quietly and still returns 0 with a partial list.
  while (s.Step() == SQLITE_ROW) {
    EventRecord r;
    HydrateEventRow(s, r);
    records.push_back(std::move(r));
  }
  return 0;
}

int32_t SentrionConfig::CountEvents(const std::string& event_type, const std::string& action,
                                    const std::string& since, const std::string& search,
                                    const std::string& source_prefix, const std::string& owner_sid,
                                    bool significant_only) {
  // before_id is 0, so counts never carry an id bound.
  const EventFilter filter{event_type, action, since, search, source_prefix, 0, owner_sid, significant_only};
  std::string sql = "SELECT COUNT(*) FROM event WHERE 1=1";
  std::vector<std::string> texts;
  bool bind_before = false;
  AppendFilter(filter, sql, texts, bind_before);

  std::lock_guard<std::mutex> lock(mutex_);
  // -1 stands for any failure, since a real count is never negative.
  if (ReadyLocked() != 0) return -1;
  Statement s;
  if (s.Prepare(db_, sql) != SQLITE_OK) return -1;
  BindFilter(s, filter, texts, bind_before);
  if (s.Step() != SQLITE_ROW) return -1;
  return sqlite3_column_int(s, 0);
}

int SentrionConfig::QueryEventsAfterId(int64_t after_id, int32_t limit, std::vector<EventRecord>& records,
                                       EventSyncEnvelope& envelope) {
  records.clear();
  // Holds the page size to 1..500; for example, 0 becomes 1 and 10000 becomes 500.
  limit = std::clamp<int32_t>(limit, 1, 500);
  std::lock_guard<std::mutex> lock(mutex_);
  // The generation is set before the readiness check, so even a failed call reports it, with both
  // ids left at 0.
  envelope.db_generation = db_generation_;
  envelope.min_available_id = 0;
  envelope.max_allocated_id = 0;
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  // Page and envelope under one hold of the mutex: no insert or purge of this program falls
  // between them, so the envelope describes exactly the table the page came from.
  Statement s;
  // Ascending ids strictly above after_id. A caller passes the last id of one page as after_id for
  // the next.
  rc = s.Prepare(db_, std::string("SELECT ") + store_sql::kEventColumns + " FROM event WHERE id > ? ORDER BY id LIMIT ?");
  if (rc != SQLITE_OK) return rc;
  s.BindInt64(1, after_id);
  s.BindInt(2, limit);
  while ((rc = s.Step()) == SQLITE_ROW) {
    EventRecord r;
    HydrateEventRow(s, r);
    records.push_back(std::move(r));
  }
  // Unlike the other listings, a step error here fails the call, so a cut-short page is never
  // returned as complete.
  if (rc != SQLITE_DONE) return rc;
  s.Finalize();

  Statement min_id;
  // COALESCE reports 0 for an empty table.
  rc = min_id.Prepare(db_, "SELECT COALESCE(MIN(id), 0) FROM event");
  if (rc != SQLITE_OK) return rc;
  if (min_id.Step() == SQLITE_ROW) envelope.min_available_id = sqlite3_column_int64(min_id, 0);
  Statement seq;
  // sqlite_sequence has an event row only when ids are allocated through AUTOINCREMENT. Without
  // that row, or on any error here, max_allocated_id stays 0 and the call still succeeds.
  if (seq.Prepare(db_, "SELECT seq FROM sqlite_sequence WHERE name = 'event'") == SQLITE_OK &&
      seq.Step() == SQLITE_ROW) {
    envelope.max_allocated_id = sqlite3_column_int64(seq, 0);
  }
  return 0;
}

int SentrionConfig::GetRecentEvents(int32_t limit, std::vector<EventRecord>& records) {
  records.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  int rc = ReadyLocked();
  if (rc != 0) return rc;
  // The limit is not clamped here.
  return ReadEventsLocked(std::string("SELECT ") + store_sql::kEventColumns + " FROM event ORDER BY id DESC LIMIT ?",
                          limit, records);
}

int64_t SentrionConfig::SumEventOccurrences(const std::string& event_type, const std::string& action,
                                            const std::string& since) {
  const std::string none;
  // Unused filters get the empty string: no search, source, owner or significance test.
  const EventFilter filter{event_type, action, since, none, none, 0, none, false};
  // COALESCE turns a sum over no rows into 0 instead of NULL, so -1 can only mean an error.
  std::string sql = "SELECT COALESCE(SUM(repeat_count), 0) FROM event WHERE 1=1";
  std::vector<std::string> texts;
  bool bind_before = false;
  AppendFilter(filter, sql, texts, bind_before);

  std::lock_guard<std::mutex> lock(mutex_);
  if (ReadyLocked() != 0) return -1;
  Statement s;
  if (s.Prepare(db_, sql) != SQLITE_OK) return -1;
  BindFilter(s, filter, texts, bind_before);
  if (s.Step() != SQLITE_ROW) return -1;
  return sqlite3_column_int64(s, 0);
}

bool SentrionConfig::DbInsertionWindowSeconds(int64_t& seconds) {
  seconds = -1;
  std::lock_guard<std::mutex> lock(mutex_);
  if (ReadyLocked() != 0) return false;
  Statement s;
  // Measures seconds from the oldest created_at to now. Denied rows and break-glass or
  // history-deletion audit rows are left out of the minimum.
  if (PrepareKeptLocked(s,
                "SELECT CAST(strftime('%s', 'now') AS INTEGER) - CAST(strftime('%s', MIN(created_at)) AS INTEGER) "
                "FROM event WHERE action != 'denied' AND event_type != 'break_glass' AND source NOT IN "
                "('break_glass_activated','break_glass_expired','break_glass_disabled','event_history_deleted')") !=
      SQLITE_OK) {
    return false;
  }
  // MIN over no matching rows is NULL, so an empty set returns false with seconds still -1.
  if (s.Step() != SQLITE_ROW || sqlite3_column_type(s, 0) == SQLITE_NULL) return false;
  // A created_at later than now reads as 0.
  seconds = std::max<int64_t>(sqlite3_column_int64(s, 0), 0);
  return true;
}

}  // namespace keelstone
