#pragma once

// Helpers shared by the store's operation files; not part of the store's interface.

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace keelstone::store_sql {

// The event columns in the order every event read selects them (HydrateEventRow reads them so).
inline constexpr char kEventColumns[] =
    "id, event_type, timestamp, pid, ppid, uid, parent_path, target_path, target_sha256, "
    "access_mode, rule_id, action, working_mode, source, secondary_path, argv_chain, "
    "matched_rule_id, sysext_event_uuid, attribution_source, flow_identifier, ancestor_chain, "
    "event_uid, rollup_uid, repeat_count, last_seen, remote_host";

// A statement prepared for one call and finalized on every path out of it, or one the store keeps
// prepared (Borrow), which is reset and unbound instead.
class Statement {
 public:
  Statement() = default;
  ~Statement() { Finalize(); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  int Prepare(sqlite3* db, const char* sql) {
    Finalize();
    return sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  int Prepare(sqlite3* db, const std::string& sql) { return Prepare(db, sql.c_str()); }
  // Uses a statement its owner keeps: it is left reset, with no values bound, so it holds no
  // read transaction open after the call.
  void Borrow(sqlite3_stmt* kept) {
    Finalize();
    stmt_ = kept;
    borrowed_ = true;
  }
  void Finalize() {
    if (stmt_ != nullptr && borrowed_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    } else if (stmt_ != nullptr) {
      sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
    borrowed_ = false;
  }
  sqlite3_stmt* get() const { return stmt_; }
  operator sqlite3_stmt*() const { return stmt_; }

  int BindText(int index, const std::string& text) {
    return sqlite3_bind_text(stmt_, index, text.c_str(), -1, SQLITE_TRANSIENT);
  }
  int BindTextOrNull(int index, const std::string& text) {
    if (text.empty()) return sqlite3_bind_null(stmt_, index);
    return BindText(index, text);
  }
  int BindInt(int index, int32_t value) { return sqlite3_bind_int(stmt_, index, value); }
  int BindInt64(int index, int64_t value) { return sqlite3_bind_int64(stmt_, index, value); }
  int Step() { return sqlite3_step(stmt_); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool borrowed_ = false;
};

// The text of a column, '' for NULL.
inline std::string ColumnText(sqlite3_stmt* s, int column) {
  const unsigned char* text = sqlite3_column_text(s, column);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(s, column)));
}

// "-%d days", the modifier the age purges hand to datetime('now', ?).
inline std::string DaysAgoModifier(int32_t days) { return "-" + std::to_string(days) + " days"; }

}  // namespace keelstone::store_sql
