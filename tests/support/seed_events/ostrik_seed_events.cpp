// ostrik-seed-events DB [--new-generation] [--count N] [--first-ts ISO --step S] [--delete-ids A-B]
//
// Writes real event rows into a stopped daemon's database through core's event store, so that the
// daemon, once started, serves them: --new-generation replaces the database (a new generation
// whose ids start again at 1), --count appends N events (ids follow the last one handed out;
// times from --first-ts, default 2024-05-01T10:00:00Z, S seconds apart, default 1), and
// --delete-ids removes the events with ids A to B as a purge does (the ids are never handed out
// again). The steps run in that order. Prints "generation G max_id N". A test program.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/event_record.h"
#include "core/sentrion_config.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: ostrik-seed-events DB [--new-generation] [--count N] [--first-ts ISO --step S] "
               "[--delete-ids A-B]\n");
  return 2;
}

bool ParseIso(const std::string& text, std::time_t* out) {
  std::tm tm{};
  if (text.size() != 20 || std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                                       &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
    return false;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  *out = timegm(&tm);
  return true;
}

std::string Iso(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string db = argv[1];
  long long count = 0, step = 1, delete_from = 0, delete_to = -1;
  bool new_generation = false;
  std::time_t first = 0;
  bool have_first = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--new-generation") {
      new_generation = true;
    } else if (arg == "--count" && has_value) {
      count = std::atoll(argv[++i]);
    } else if (arg == "--step" && has_value) {
      step = std::atoll(argv[++i]);
    } else if (arg == "--first-ts" && has_value) {
      if (!ParseIso(argv[++i], &first)) return Usage();
      have_first = true;
    } else if (arg == "--delete-ids" && has_value) {
      if (std::sscanf(argv[++i], "%lld-%lld", &delete_from, &delete_to) != 2) return Usage();
    } else {
      return Usage();
    }
  }
  if (!have_first) first = std::time(nullptr) - static_cast<std::time_t>(count * step);
  if (new_generation) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((db + suffix).c_str());
  }
  keelstone::SentrionConfig store;
  if (int rc = store.Init(db); rc != 0) {
    std::fprintf(stderr, "ostrik-seed-events: cannot open %s (%d)\n", db.c_str(), rc);
    return 1;
  }
  std::vector<keelstone::EventRecord> records;
  for (long long i = 0; i < count; ++i) {
    keelstone::EventRecord r;
    r.event_type = "file_open";
    r.timestamp = Iso(first + static_cast<std::time_t>(i * step));
    r.pid = 1000 + static_cast<int32_t>(i % 30000);
    r.ppid = 1;
    r.target_path = "/home/user/file-" + std::to_string(i) + ".txt";
    r.parent_path = "/usr/bin/cat";
    r.access_mode = "read";
    r.action = i % 7 == 0 ? "denied" : "allowed";
    r.source = "seed";
    r.uploaded = 2;
    records.push_back(std::move(r));
    if (records.size() == 1000 || i + 1 == count) {
      if (int rc = store.InsertEventBatch(records); rc != 0) {
        std::fprintf(stderr, "ostrik-seed-events: insert failed (%d)\n", rc);
        return 1;
      }
      records.clear();
    }
  }
  sqlite3* handle = store.DbHandleForTesting();
  if (delete_to >= delete_from) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(handle, "DELETE FROM event WHERE id BETWEEN ?1 AND ?2", -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, delete_from);
    sqlite3_bind_int64(s, 2, delete_to);
    const int rc = sqlite3_step(s);
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) {
      std::fprintf(stderr, "ostrik-seed-events: delete failed: %s\n", sqlite3_errmsg(handle));
      return 1;
    }
  }
  long long max_id = 0;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(handle, "SELECT seq FROM sqlite_sequence WHERE name = 'event'", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW) {
    max_id = sqlite3_column_int64(s, 0);
  }
  sqlite3_finalize(s);
  std::printf("generation %s max_id %lld\n", store.DbGeneration().c_str(), max_id);
  store.Close();
  return 0;
}
