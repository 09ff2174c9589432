#pragma once

// One distribution's local mirror of its agent's event history: a SQLite database in the user's
// local application data, named after the distribution's registration GUID. It holds the events
// by (generation, id), the sync position of every generation seen, and markers for the holes in
// the history (ids the agent purged before they were copied, a replaced agent database). Every
// operation blocks; callers run them on the blocking pool. Failures are texts: the step's words,
// then SQLite's or the system's description.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keelstone::ui::mirror_store {

struct MirroredEvent {
  std::string gen;
  int64_t id = 0;
  std::string ts;
  std::string payload;
};

struct MirrorMarker {
  std::string gen;
  int64_t before_id = 0;
  std::string kind;  // "purged" or "generation_reset"
  std::optional<int64_t> missing_count;
};

// A value or an error text.
template <typename T>
struct Result {
  std::optional<T> value;
  std::string error;
  bool ok() const { return value.has_value(); }
  static Result Fail(std::string text) {
    Result r;
    r.error = std::move(text);
    return r;
  }
};

// Empty when the operation was done, else its error text.
using Status = std::string;

// %LOCALAPPDATA%\Ostrik\wsl-events, created with every missing parent; or "LOCALAPPDATA not set",
// "create mirror dir: {}".
Result<std::wstring> store_dir();
// The folder joined with the store form of the GUID (braces dropped, lower case) and ".db".
std::wstring store_file_name(const std::wstring& dir, std::string_view guid);

class MirrorStore {
 public:
  MirrorStore() = default;
  ~MirrorStore();
  MirrorStore(MirrorStore&& other) noexcept;
  MirrorStore& operator=(MirrorStore&& other) noexcept;
  MirrorStore(const MirrorStore&) = delete;
  MirrorStore& operator=(const MirrorStore&) = delete;

  // Read-write, created when missing, the schema script run (which also heals old files).
  static Result<MirrorStore> open(const std::wstring& path);
  // Read-only; a value holding no store when the file does not exist.
  static Result<std::optional<MirrorStore>> open_read_only(const std::wstring& path);

  Status append_page(std::string_view gen, const std::vector<MirroredEvent>& rows, int64_t new_cursor, int64_t now);
  Status set_cursor(std::string_view gen, int64_t cursor, int64_t last_synced);
  Status record_marker(const MirrorMarker& marker, int64_t recorded_at);
  Result<std::vector<MirroredEvent>> read_recent(int64_t limit);
  // The 500 most recently recorded markers, oldest of them first.
  Result<std::vector<MirrorMarker>> read_markers();
  Result<std::optional<std::string>> current_generation();
  Result<std::optional<int64_t>> read_cursor(std::string_view gen);
  Result<std::optional<int64_t>> last_synced();
  Status mark_current_generation(std::string_view gen);
  Status switch_generation(std::string_view gen, int64_t now);
  // Ages out rows and markers older than seven days, cuts the table back to 100,000 events once
  // it holds more than 101,000 and the markers to 500, and drops demoted generations left with
  // nothing. The number of rows deleted.
  Result<int64_t> sweep(int64_t now);

  bool is_open() const { return db_ != nullptr; }
  void close();
  sqlite3* db_for_testing() { return db_; }

 private:
  explicit MirrorStore(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

inline constexpr int64_t kRowCap = 100'000;
inline constexpr int64_t kRowCapSlack = 1'000;
inline constexpr int64_t kMarkerCap = 500;
inline constexpr int64_t kMaxAgeSeconds = 604'800;

}  // namespace keelstone::ui::mirror_store
