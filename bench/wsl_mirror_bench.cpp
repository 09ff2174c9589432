// The WSL event mirror's write path: 20 pages of 500 realistic agent events through the page
// decode, the page checks and store_page (no process), against the ceiling of the same rows
// inserted by one prepared statement into a table of the same shape with the same pragmas, one
// transaction per page. Runs interleaved, best of each; "ratio: X" = ceiling time / mirror time.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "ui/wsl/text.h"
#include "ui/wsl_events/sync_engine.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace keelstone::ui;

// 20 pages of 500 make 10000 rows, with ids running from 1 to 10000 and no gaps between pages.
constexpr int kPages = 20;
constexpr int kPerPage = 500;
constexpr int kRuns = 5;

// Builds one JSON reply per page. The process and path fields are fixed; only the id, type,
// timestamp, pid and module number vary between events.
std::vector<std::string> MakeReplies() {
  std::vector<std::string> replies;
  for (int p = 0; p < kPages; ++p) {
    std::string events;
    for (int i = 0; i < kPerPage; ++i) {
      // Page p holds ids p*500+1 to (p+1)*500, so page 1 starts at 501.
      const int id = p * kPerPage + i + 1;
      if (!events.empty()) events += ",";
      char ts[32];
      // The time of day is derived from the id: id 3725 gives 01:02:05.
      std::snprintf(ts, sizeof ts, "2026-01-01T%02d:%02d:%02dZ", id / 3600 % 24, id / 60 % 60, id % 60);
      // Every tenth id is file_denied. pid cycles through 4000 to 4096, and the module number
      // through 0 to 499.
      events += "{\"id\":" + std::to_string(id) + ",\"event_type\":\"" + (id % 10 == 0 ? "file_denied" : "file_logged") +
                "\",\"timestamp\":\"" + ts + "\",\"pid\":" + std::to_string(4000 + id % 97) +
                ",\"ppid\":3999,\"uid\":1000,\"parent_path\":\"/home/dev/.local/share/agent/versions/1.2.3/agent\","
                "\"target_path\":\"/home/dev/projects/service/src/module_" + std::to_string(id % 500) +
                "/handler.ts\",\"access_mode\":\"r\",\"rule_id\":0,\"action\":\"logged\",\"working_mode\":1,"
                "\"source\":\"local_default\",\"argv_chain\":\"node agent --project /home/dev/projects/service\","
                "\"matched_rule_id\":\"\",\"ancestor_chain\":\"agent bash node\"}";
    }
    // max_allocated_id equals the page's last id, and has_more is false only on the last page.
    replies.push_back("{\"events\":[" + events + "],\"db_generation\":\"0b3c1f4e-8a2d-4c6b-9e7f-1a2b3c4d5e6f\","
                      "\"min_available_id\":1,\"max_allocated_id\":" + std::to_string((p + 1) * kPerPage) +
                      ",\"has_more\":" + (p + 1 < kPages ? "true" : "false") + "}");
  }
  return replies;
}

// The file is removed at the start of each run, so every page inserts new rows. Opening the store
// happens before the clock starts.
double TimeMirror(const std::vector<std::string>& replies, const std::filesystem::path& file) {
  std::filesystem::remove(file);
  auto opened = mirror_store::MirrorStore::open(wsl::text::Widen(file.string()));
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error.c_str());
    std::exit(1);
  }
  mirror_store::MirrorStore& store = *opened.value;
  const auto start = Clock::now();
  int64_t cursor = 0;
  for (size_t p = 0; p < replies.size(); ++p) {
    auto page = sync_engine::decode_page(replies[p]);
    // The generation from the first page is marked as current before any page is stored. Every
    // page carries the same generation.
    if (p == 0) (void)store.mark_current_generation(page.value->db_generation);
    // cursor starts at 0 and then takes the cursor that store_page returns, so each page is
    // checked against the one before it.
    auto gap = sync_engine::check_page_order(cursor, *page.value);
    // TimeRaw binds the same fixed integer to synced_at.
    auto stored = sync_engine::store_page(store, *page.value, *gap.value, 1'767'225'600);
    if (!stored.ok()) {
      std::fprintf(stderr, "store: %s\n", stored.error.c_str());
      std::exit(1);
    }
    cursor = stored.value->cursor;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same rows, already extracted, straight into a table of the same shape.
double TimeRaw(const std::vector<std::vector<sync_engine::MirroredEvent>>& pages, const std::filesystem::path& file) {
  std::filesystem::remove(file);
  sqlite3* db = nullptr;
  sqlite3_open(file.string().c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000;"
               "CREATE TABLE mirror_event (db_generation TEXT NOT NULL, id INTEGER NOT NULL, ts TEXT NOT NULL,"
               " payload TEXT NOT NULL, synced_at INTEGER NOT NULL, PRIMARY KEY (db_generation, id));"
               "CREATE INDEX idx_mirror_ts ON mirror_event(ts);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  // With the (db_generation, id) primary key, INSERT OR IGNORE skips a duplicate row instead of
  // failing.
  sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO mirror_event VALUES (?1, ?2, ?3, ?4, ?5)", -1, &insert, nullptr);
  const auto start = Clock::now();
  for (const auto& rows : pages) {
    // One transaction per page, as in the mirror path, so each page costs one commit.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const auto& r : rows) {
      // SQLITE_STATIC tells SQLite not to copy the text. The row strings in pages stay alive
      // across each step and reset.
      sqlite3_bind_text(insert, 1, r.gen.data(), static_cast<int>(r.gen.size()), SQLITE_STATIC);
      sqlite3_bind_int64(insert, 2, r.id);
      sqlite3_bind_text(insert, 3, r.ts.data(), static_cast<int>(r.ts.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 4, r.payload.data(), static_cast<int>(r.payload.size()), SQLITE_STATIC);
      sqlite3_bind_int64(insert, 5, 1'767'225'600);
      sqlite3_step(insert);
      // reset makes the statement ready for the next row. The bindings stay until they are
      // overwritten.
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  // The time is read before finalize and close, so closing the database is not timed.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return seconds;
}

}  // namespace

int main() {
  keelstone::test::TempDir dir;
  const auto replies = MakeReplies();
  std::vector<std::vector<sync_engine::MirroredEvent>> pages;
  // Rows are decoded once, outside any timing, so TimeRaw measures only the inserts.
  for (const auto& reply : replies) pages.push_back(sync_engine::decode_page(reply).value->rows);
  double mirror = 1e9, raw = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    // The two timings alternate within each run, and each keeps its best over kRuns.
    mirror = std::min(mirror, TimeMirror(replies, dir.Path() / "mirror.db"));
    raw = std::min(raw, TimeRaw(pages, dir.Path() / "raw.db"));
  }
  // 20 × 500 = 10000 rows, used for the rows-per-second figures.
  const double rows = kPages * kPerPage;
  std::printf("mirror path (decode, checks, store_page): %.1f ms, %.0f rows/s\n", mirror * 1e3, rows / mirror);
  std::printf("raw batched insert: %.1f ms, %.0f rows/s\n", raw * 1e3, rows / raw);
  // Above 1 means the mirror path beat the ceiling; for example, raw 40 ms over mirror 80 ms
  // prints 0.50.
  std::printf("ratio: %.2f\n", raw / mirror);
  return 0;
}
