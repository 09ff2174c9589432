/*
 * Keeps one distribution's SQLite mirror of event rows, with the sync cursor of each generation
 * and the history markers, behind MirrorStore. MirrorStore owns a single connection and prepares
 * statements on it through the small Statement wrapper. open runs the schema script, which creates
 * the tables and repairs files that have several current generations; open_read_only attaches only
 * to a file that already exists. Writers that change more than one table wrap their steps in a
 * Transaction, which rolls back in its destructor unless COMMIT ran. So an early error return
 * leaves the file as it was. Every failure comes back as a text: a step label, then SQLite's or
 * the system's message.
 */
#include "ui/wsl_events/mirror_store.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "ui/ipc/os_error_text.h"
#include "ui/wsl/text.h"
#include "ui/wsl_events/wsl_identity.h"

namespace keelstone::ui::mirror_store {
namespace {

// Runs as one sqlite3_exec script on every read-write open. Every CREATE uses IF NOT EXISTS, so
// reopening an existing file changes nothing. The partial unique index allows at most one
// sync_state row with is_current = 1, and current_generation reads that single row.
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA busy_timeout=5000;"
    "CREATE TABLE IF NOT EXISTS mirror_event ("
    " db_generation TEXT NOT NULL, id INTEGER NOT NULL, ts TEXT NOT NULL, payload TEXT NOT NULL,"
    " synced_at INTEGER NOT NULL, PRIMARY KEY (db_generation, id));"
    "CREATE INDEX IF NOT EXISTS idx_mirror_ts ON mirror_event(ts);"
    "CREATE TABLE IF NOT EXISTS marker ("
    " db_generation TEXT NOT NULL, before_id INTEGER NOT NULL, kind TEXT NOT NULL, missing_count INTEGER,"
    " recorded_at INTEGER NOT NULL, PRIMARY KEY (db_generation, before_id, kind));"
    "CREATE TABLE IF NOT EXISTS sync_state ("
    " db_generation TEXT PRIMARY KEY, cursor INTEGER NOT NULL, last_synced INTEGER,"
    " is_current INTEGER NOT NULL DEFAULT 1);"
    // Files written before the one-current index existed may hold several current rows: the
    // newest sync wins (NULL counts oldest, the later row breaks ties) before the index is made.
    "UPDATE sync_state SET is_current = 0 WHERE is_current = 1 AND rowid <> ("
    " SELECT rowid FROM sync_state WHERE is_current = 1"
    " ORDER BY (last_synced IS NULL) ASC, last_synced DESC, rowid DESC LIMIT 1);"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_sync_state_one_current ON sync_state(is_current) WHERE is_current = 1;";

// Inserts a new generation as current. On an existing row only cursor and last_synced change, so a
// demoted generation keeps is_current = 0 when its cursor moves.
constexpr const char* kUpsertSyncState =
    "INSERT INTO sync_state (db_generation, cursor, last_synced, is_current) VALUES (?1, ?2, ?3, 1) "
    "ON CONFLICT(db_generation) DO UPDATE SET cursor = excluded.cursor, last_synced = excluded.last_synced";

// Returns the connection's last error text. With a null handle it returns the fixed words used
// when no connection was allocated.
std::string Err(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }

// Owns one prepared statement, which is finalized on destruction. A failed prepare is only
// recorded, so callers check ok() before binding. Text binds with SQLITE_TRANSIENT, so SQLite
// copies the bytes and the string_view need not outlive Step.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // Both checks are needed because a prepare can report success and still leave no statement, for
  // example for SQL that is only whitespace.
  bool ok() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }
  sqlite3_stmt* get() { return stmt_; }
  void Text(int i, std::string_view v) { sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  void Int(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  void Null(int i) { sqlite3_bind_null(stmt_, i); }
  int Step() { return sqlite3_step(stmt_); }
  // Clearing the bindings too means each pass of a loop must bind every parameter again; a stale
  // value is never reused.
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

// One statement that returns no rows; empty or "{label}: {error}".
Status Exec(sqlite3* db, const char* sql, const char* label) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  // Uses sqlite3_exec's own message when it allocated one; otherwise falls back to the
  // connection's error text.
  std::string text = std::string(label) + ": " + (message != nullptr ? message : Err(db));
  sqlite3_free(message);
  return text;
}

// A deferred transaction rolled back on every path that does not commit.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {}
  // Rolls back only while a transaction is still open (autocommit off). After a successful COMMIT
  // it does nothing; after any early return it discards the partial writes.
  ~Transaction() {
    if (sqlite3_get_autocommit(db_) == 0) (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  // DEFERRED takes no lock until the first read or write, so opening the transaction does not wait
  // on other connections.
  Status Begin() { return Exec(db_, "BEGIN DEFERRED", "begin tx"); }
  Status Commit(const char* label) { return Exec(db_, "COMMIT", label); }

 private:
  sqlite3* db_;
};

// Steps the statement once. A failed prepare is also reported here, which is why callers skip
// binding when ok() is false but still call this. SQLITE_ROW counts as success; any further rows
// are left unread.
Status StepDone(Statement& s, sqlite3* db, const std::string& label) {
  if (!s.ok()) return label + ": " + Err(db);
  const int rc = s.Step();
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) return {};
  return label + ": " + Err(db);
}

// A missing last_synced binds NULL. append_page always passes now, so each stored page also stamps
// its sync time.
Status Upsert(sqlite3* db, std::string_view gen, int64_t cursor, std::optional<int64_t> last_synced,
              const char* label) {
  Statement s(db, kUpsertSyncState);
  if (s.ok()) {
    s.Text(1, gen);
    s.Int(2, cursor);
    if (last_synced) s.Int(3, *last_synced); else s.Null(3);
  }
  return StepDone(s, db, label);
}

// Clears every current flag first, so the one-current index never sees two current rows during the
// insert. With reset_at, the generation restarts at cursor 0 with last_synced = reset_at, even if
// it already existed. Without reset_at, an existing row keeps its cursor and last_synced, and a
// new row starts at cursor 0 with NULL. Both callers run this inside a transaction, so the clear
// and the set commit together.
Status MakeCurrent(sqlite3* db, std::string_view gen, std::optional<int64_t> reset_at) {
  if (Status e = Exec(db, "UPDATE sync_state SET is_current = 0", "clear is_current"); !e.empty()) return e;
  Statement s(db, reset_at ? "INSERT INTO sync_state (db_generation, cursor, last_synced, is_current) VALUES (?1, 0, ?2, 1) "
                             "ON CONFLICT(db_generation) DO UPDATE SET is_current = 1, cursor = 0, last_synced = ?2"
                           : "INSERT INTO sync_state (db_generation, cursor, last_synced, is_current) VALUES (?1, 0, NULL, 1) "
                             "ON CONFLICT(db_generation) DO UPDATE SET is_current = 1");
  if (s.ok()) {
    s.Text(1, gen);
    if (reset_at) s.Int(2, *reset_at);
  }
  return StepDone(s, db, "set current generation");
}

// INSERT OR REPLACE: a second marker with the same generation, before_id and kind overwrites the
// first, which refreshes missing_count and recorded_at.
Status InsertMarker(sqlite3* db, const MirrorMarker& m, int64_t recorded_at, const char* label) {
  Statement s(db,
              "INSERT OR REPLACE INTO marker (db_generation, before_id, kind, missing_count, recorded_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5)");
  if (s.ok()) {
    s.Text(1, m.gen);
    s.Int(2, m.before_id);
    s.Text(3, m.kind);
    if (m.missing_count) s.Int(4, *m.missing_count); else s.Null(4);
    s.Int(5, recorded_at);
  }
  return StepDone(s, db, label);
}

// Takes the length from column_bytes, read after column_text, so text holding NUL bytes stays
// whole. A NULL column gives an empty string.
std::string ColumnText(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return p != nullptr ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

// One optional value of the first column of a one-row query.
template <typename T, typename Read>
Result<std::optional<T>> QueryOne(sqlite3* db, const char* sql, std::string_view bind_text, const char* label,
                                  Read read) {
  Statement s(db, sql);
  if (!s.ok()) return Result<std::optional<T>>::Fail(std::string(label) + ": " + Err(db));
  // Binds the one parameter only when the SQL contains a '?'; parameterless queries pass an empty
  // bind_text that is never used.
  if (std::string_view(sql).find('?') != std::string_view::npos) s.Text(1, bind_text);
  const int rc = s.Step();
  Result<std::optional<T>> out;
  if (rc == SQLITE_DONE) {
    out.value.emplace();
    return out;
  }
  if (rc != SQLITE_ROW) return Result<std::optional<T>>::Fail(std::string(label) + ": " + Err(db));
  // No row and a NULL first column both give an empty optional. For example, MAX over an empty
  // table returns one row holding NULL.
  if (sqlite3_column_type(s.get(), 0) == SQLITE_NULL) {
    out.value.emplace();
  } else {
    out.value.emplace(read(s.get()));
  }
  return out;
}

}  // namespace

Result<std::wstring> store_dir() {
  // The first call returns the size needed, including the terminator. The second returns the
  // length without it, hence the resize that follows.
  DWORD size = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
  if (size == 0) return Result<std::wstring>::Fail("LOCALAPPDATA not set");
  std::wstring value(size, L'\0');
  size = GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), size);
  value.resize(size);
  if (value.empty() || !wsl::text::IsValidWide(value)) return Result<std::wstring>::Fail("LOCALAPPDATA not set");
  while (!value.empty() && (value.back() == L'\\' || value.back() == L'/')) value.pop_back();
  const std::wstring dir = value + L"\\Ostrik\\wsl-events";
  // Each missing folder from the top down; an existing one is fine. A folder on the way that
  // cannot be made (or looked at) decides nothing: the last one does.
  for (size_t i = 1; i <= dir.size(); ++i) {
    // Stops at each separator and at the end of the string, so part is each prefix in turn. For
    // C:\A\B that is "C:", then C:\A, then C:\A\B.
    if (i != dir.size() && dir[i] != L'\\' && dir[i] != L'/') continue;
    const std::wstring part = dir.substr(0, i);
    if (part.size() == 2 && part[1] == L':') continue;  // the drive
    if (CreateDirectoryW(part.c_str(), nullptr)) continue;
    DWORD error = GetLastError();
    // This error also comes back when a file holds the name, so the attributes decide whether the
    // name is a usable folder.
    if (error == ERROR_ALREADY_EXISTS) {
      const DWORD attributes = GetFileAttributesW(part.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
      error = ERROR_ALREADY_EXISTS;
    }
    // Only the last level's failure is returned. A missing parent shows up here anyway, because
    // the final CreateDirectoryW then fails with its own error.
    if (i == dir.size()) return Result<std::wstring>::Fail("create mirror dir: " + ipc::OsErrorText(error));
  }
  Result<std::wstring> out;
  out.value = dir;
  return out;
}

std::wstring store_file_name(const std::wstring& dir, std::string_view guid) {
  return dir + L"\\" + wsl::text::Widen(wsl_identity::guid_from_key_name(guid) + ".db");
}

MirrorStore::~MirrorStore() { close(); }

// The moved-from store is left with a null handle, so its destructor closes nothing.
MirrorStore::MirrorStore(MirrorStore&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

MirrorStore& MirrorStore::operator=(MirrorStore&& other) noexcept {
  if (this != &other) {
    // Closes this store's own connection before taking the other one, so a connection is never
    // left open with no owner.
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void MirrorStore::close() {
  // sqlite3_close_v2 defers the real close while statements are still unfinalized, instead of
  // failing.
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// NOMUTEX turns off SQLite's serialization of this connection, so one MirrorStore must be used by
// only one thread at a time. sqlite3_open_v2 may allocate a handle even when it fails, so each
// failure path closes it here.
Result<MirrorStore> MirrorStore::open(const std::wstring& path) {
  sqlite3* db = nullptr;
  const std::string name = wsl::text::Narrow(path);
  if (sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string text = "open mirror db: " + Err(db);
    sqlite3_close_v2(db);
    return Result<MirrorStore>::Fail(std::move(text));
  }
  sqlite3_busy_timeout(db, 5000);
  char* message = nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = std::string("init schema: ") + (message != nullptr ? message : Err(db));
    sqlite3_free(message);
    sqlite3_close_v2(db);
    return Result<MirrorStore>::Fail(std::move(text));
  }
  Result<MirrorStore> out;
  // The private constructor hands the handle to the store, whose destructor closes it from here
  // on.
  out.value.emplace(MirrorStore(db));
  return out;
}

// Any failed attribute lookup, such as a missing file, is reported as success with no store, so
// readers skip distributions that were never synced. Without SQLITE_OPEN_CREATE, SQLite would
// report a missing file as an open error. No schema script runs, so the file is read as it is.
Result<std::optional<MirrorStore>> MirrorStore::open_read_only(const std::wstring& path) {
  using R = Result<std::optional<MirrorStore>>;
  WIN32_FILE_ATTRIBUTE_DATA data;
  R out;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    out.value.emplace();
    return out;
  }
  sqlite3* db = nullptr;
  const std::string name = wsl::text::Narrow(path);
  if (sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    std::string text = "open mirror db read-only: " + Err(db);
    sqlite3_close_v2(db);
    return R::Fail(std::move(text));
  }
  sqlite3_busy_timeout(db, 5000);
  out.value.emplace(MirrorStore(db));
  return out;
}

// Checks every row's generation before any write. Rows insert with OR IGNORE, so a page fetched
// twice leaves the existing (generation, id) rows untouched. The cursor upsert commits in the same
// transaction, so the stored cursor never moves past rows that failed to land.
Status MirrorStore::append_page(std::string_view gen, const std::vector<MirroredEvent>& rows, int64_t new_cursor,
                                int64_t now) {
  for (const auto& row : rows) {
    if (row.gen != gen) {
      return "append_page: row.gen (" + row.gen + ") does not match page gen (" + std::string(gen) + ") for id=" +
             std::to_string(row.id);
    }
  }
  Transaction tx(db_);
  if (Status e = tx.Begin(); !e.empty()) return e;
  {
    Statement insert(db_,
                     "INSERT OR IGNORE INTO mirror_event (db_generation, id, ts, payload, synced_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!insert.ok()) return "prepare insert: " + Err(db_);
    for (const auto& row : rows) {
      insert.Text(1, gen);
      insert.Int(2, row.id);
      insert.Text(3, row.ts);
      insert.Text(4, row.payload);
      insert.Int(5, now);
      if (insert.Step() != SQLITE_DONE) {
        return "insert row (gen=" + std::string(gen) + ", id=" + std::to_string(row.id) + "): " + Err(db_);
      }
      // Resets the statement and clears its bindings so it can run again for the next row.
      insert.Reset();
    }
  }
  if (Status e = Upsert(db_, gen, new_cursor, now, "upsert sync_state"); !e.empty()) return e;
  return tx.Commit("commit append_page");
}

Status MirrorStore::set_cursor(std::string_view gen, int64_t cursor, int64_t last_synced) {
  return Upsert(db_, gen, cursor, last_synced, "set cursor");
}

Status MirrorStore::record_marker(const MirrorMarker& marker, int64_t recorded_at) {
  return InsertMarker(db_, marker, recorded_at, "record marker");
}

// Orders the newest events by ts text across all generations, breaking ties by generation and then
// id, all descending. A row whose column types differ from text, integer, text, text fails the
// whole read; it is not skipped.
Result<std::vector<MirroredEvent>> MirrorStore::read_recent(int64_t limit) {
  using R = Result<std::vector<MirroredEvent>>;
  Statement s(db_,
              "SELECT db_generation, id, ts, payload FROM mirror_event "
              "ORDER BY ts DESC, db_generation DESC, id DESC LIMIT ?1");
  if (!s.ok()) return R::Fail("prepare read_recent: " + Err(db_));
  s.Int(1, limit);
  std::vector<MirroredEvent> rows;
  for (;;) {
    const int rc = s.Step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return R::Fail("query read_recent: " + Err(db_));
    sqlite3_stmt* st = s.get();
    if (sqlite3_column_type(st, 0) != SQLITE_TEXT || sqlite3_column_type(st, 1) != SQLITE_INTEGER ||
        sqlite3_column_type(st, 2) != SQLITE_TEXT || sqlite3_column_type(st, 3) != SQLITE_TEXT) {
      return R::Fail("collect read_recent: a row of unexpected column types");
    }
    rows.push_back({ColumnText(st, 0), sqlite3_column_int64(st, 1), ColumnText(st, 2), ColumnText(st, 3)});
  }
  R out;
  out.value = std::move(rows);
  return out;
}

// Also accepts a NULL missing_count; any other unexpected type fails the whole read.
Result<std::vector<MirrorMarker>> MirrorStore::read_markers() {
  using R = Result<std::vector<MirrorMarker>>;
  Statement s(db_,
              "SELECT db_generation, before_id, kind, missing_count FROM marker "
              "ORDER BY recorded_at DESC LIMIT 500");
  if (!s.ok()) return R::Fail("prepare read_markers: " + Err(db_));
  std::vector<MirrorMarker> markers;
  for (;;) {
    const int rc = s.Step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return R::Fail("query read_markers: " + Err(db_));
    sqlite3_stmt* st = s.get();
    const int missing_type = sqlite3_column_type(st, 3);
    if (sqlite3_column_type(st, 0) != SQLITE_TEXT || sqlite3_column_type(st, 1) != SQLITE_INTEGER ||
        sqlite3_column_type(st, 2) != SQLITE_TEXT || (missing_type != SQLITE_INTEGER && missing_type != SQLITE_NULL)) {
      return R::Fail("collect read_markers: a row of unexpected column types");
    }
    MirrorMarker m{ColumnText(st, 0), sqlite3_column_int64(st, 1), ColumnText(st, 2), std::nullopt};
    if (missing_type == SQLITE_INTEGER) m.missing_count = sqlite3_column_int64(st, 3);
    markers.push_back(std::move(m));
  }
  // The query picked the newest 500 by recorded_at; reversing them puts the oldest first.
  std::reverse(markers.begin(), markers.end());
  R out;
  out.value = std::move(markers);
  return out;
}

// The one-current index lets at most one row match. No match gives an empty value.
Result<std::optional<std::string>> MirrorStore::current_generation() {
  return QueryOne<std::string>(db_, "SELECT db_generation FROM sync_state WHERE is_current = 1", {},
                               "read current_generation", [](sqlite3_stmt* s) { return ColumnText(s, 0); });
}

// Empty when the generation has no sync_state row.
Result<std::optional<int64_t>> MirrorStore::read_cursor(std::string_view gen) {
  return QueryOne<int64_t>(db_, "SELECT cursor FROM sync_state WHERE db_generation = ?1", gen, "read cursor",
                           [](sqlite3_stmt* s) { return static_cast<int64_t>(sqlite3_column_int64(s, 0)); });
}

// Takes the maximum over all generations, demoted ones included. An empty table gives one NULL
// row, which QueryOne turns into an empty value.
Result<std::optional<int64_t>> MirrorStore::last_synced() {
  return QueryOne<int64_t>(db_, "SELECT MAX(last_synced) FROM sync_state", {}, "read last_synced",
                           [](sqlite3_stmt* s) { return static_cast<int64_t>(sqlite3_column_int64(s, 0)); });
}

// Promotes gen without touching its cursor, so a generation seen before continues from where it
// stopped.
Status MirrorStore::mark_current_generation(std::string_view gen) {
  Transaction tx(db_);
  if (Status e = tx.Begin(); !e.empty()) return e;
  if (Status e = MakeCurrent(db_, gen, std::nullopt); !e.empty()) return e;
  return tx.Commit("commit mark_current_generation");
}

// Restarts gen at cursor 0 and records a generation_reset marker with before_id 1 in the same
// transaction, so a reader never sees the switch without its marker.
Status MirrorStore::switch_generation(std::string_view gen, int64_t now) {
  Transaction tx(db_);
  if (Status e = tx.Begin(); !e.empty()) return e;
  if (Status e = MakeCurrent(db_, gen, now); !e.empty()) return e;
  const MirrorMarker reset{std::string(gen), 1, "generation_reset", std::nullopt};
  if (Status e = InsertMarker(db_, reset, now, "record generation_reset marker"); !e.empty()) return e;
  return tx.Commit("commit switch_generation");
}

// Runs all deletions in one transaction, in this order: events by synced_at age, excess events by
// ts, markers by age, excess markers, then orphaned sync_state rows. That last step sees the
// earlier deletions. The returned count adds up sqlite3_changes after each DELETE.
Result<int64_t> MirrorStore::sweep(int64_t now) {
  using R = Result<int64_t>;
  Transaction tx(db_);
  if (Status e = tx.Begin(); !e.empty()) return R::Fail(e);
  const int64_t cutoff = now - kMaxAgeSeconds;
  int64_t deleted = 0;
  // A failed prepare falls through to StepDone, which reports it. The parameter is bound only when
  // an argument is given.
  auto run = [&](const char* sql, std::optional<int64_t> arg, const char* label) -> Status {
    Statement s(db_, sql);
    if (s.ok() && arg) s.Int(1, *arg);
    if (Status e = StepDone(s, db_, label); !e.empty()) return e;
    deleted += sqlite3_changes(db_);
    return {};
  };
  // COUNT(*) always yields one row, so anything other than SQLITE_ROW is an error.
  auto count = [&](const char* sql, const char* label, int64_t* out) -> Status {
    Statement s(db_, sql);
    if (!s.ok() || s.Step() != SQLITE_ROW) return std::string(label) + ": " + Err(db_);
    *out = sqlite3_column_int64(s.get(), 0);
    return {};
  };
  if (Status e = run("DELETE FROM mirror_event WHERE synced_at < ?1", cutoff, "age sweep"); !e.empty()) return R::Fail(e);
  int64_t events = 0;
  if (Status e = count("SELECT COUNT(*) FROM mirror_event", "count rows", &events); !e.empty()) return R::Fail(e);
  // The slack stops a trim on every sync. At 101,000 rows nothing is deleted; at 101,001 the 1,001
  // rows with the oldest ts go, leaving 100,000.
  if (events > kRowCap + kRowCapSlack) {
    if (Status e = run("DELETE FROM mirror_event WHERE rowid IN "
                       "(SELECT rowid FROM mirror_event ORDER BY ts ASC LIMIT ?1)",
                       events - kRowCap, "row-cap sweep");
        !e.empty()) {
      return R::Fail(e);
    }
  }
  if (Status e = run("DELETE FROM marker WHERE recorded_at < ?1", cutoff, "marker age sweep"); !e.empty()) {
    return R::Fail(e);
  }
  int64_t markers = 0;
  if (Status e = count("SELECT COUNT(*) FROM marker", "count markers", &markers); !e.empty()) return R::Fail(e);
  if (markers > kMarkerCap) {
    if (Status e = run("DELETE FROM marker WHERE rowid IN "
                       "(SELECT rowid FROM marker ORDER BY recorded_at ASC LIMIT ?1)",
                       markers - kMarkerCap, "marker cap sweep");
        !e.empty()) {
      return R::Fail(e);
    }
  }
  // Keeps the current generation even when it holds nothing, so its cursor survives.
  if (Status e = run("DELETE FROM sync_state WHERE is_current = 0"
                     " AND db_generation NOT IN (SELECT db_generation FROM mirror_event)"
                     " AND db_generation NOT IN (SELECT db_generation FROM marker)",
                     std::nullopt, "sync_state sweep");
      !e.empty()) {
    return R::Fail(e);
  }
  if (Status e = tx.Commit("commit sweep"); !e.empty()) return R::Fail(e);
  R out;
  out.value = deleted;
  return out;
}

}  // namespace keelstone::ui::mirror_store
