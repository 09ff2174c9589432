// Sustained rows per second through EventWriter (bounded queue, writer thread, batches of up to
// 4096 in one transaction each, publish callback, retention sweeps), against the ceiling of the
// same rows inserted by one prepared statement inside one transaction directly through sqlite3.
// Also reports the heap held by a full queue.

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/event_writer.h"
#include "core/platform_posix.h"
#include "core/sentrion_config.h"

namespace {

using keelstone::EventRecord;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 100000;   // rows timed in each run
constexpr int kRuns = 3;        // best of, since the machine is shared
constexpr int64_t kCap = 100000;  // the daemon's row cap

// Records shaped like the daemon's file and exec events: real-looking paths, command chains,
// mostly routine with some denials, producer-side UUIDs already filled as the enforce server does.
std::vector<EventRecord> MakeRecords(int n) {
  std::vector<EventRecord> out;
  out.reserve(n);
  char ts[32];
  keelstone::FormatTimeUTC(1767225600, ts, sizeof(ts));
  for (int i = 0; i < n; ++i) {
    EventRecord r;
    r.event_type = i % 10 == 0 ? "file_denied" : (i % 3 == 0 ? "process_logged" : "file_logged");
    r.timestamp = ts;
    r.pid = 4000 + i % 97;
    r.ppid = 3999;
    r.uid = 1000;
    r.parent_path = "/home/dev/.local/share/agent/versions/1.2.3/agent";
    r.target_path = "/home/dev/projects/service/src/module_" + std::to_string(i % 500) + "/handler.ts";
    r.access_mode = i % 4 == 0 ? "w" : "r";
    r.rule_id = i % 10 == 0 ? 12345 : 0;
    r.action = i % 10 == 0 ? "denied" : "logged";
    r.working_mode = 1;
    r.source = i % 10 == 0 ? "local_deny" : "local_default";
    r.argv_chain = std::string("node /home/dev/.local/bin/agent --project /home/dev/projects/service\x01") +
                   "bash -c npm test\x01" + "node node_modules/.bin/jest --runInBand";
    r.matched_rule_id = i % 10 == 0 ? "deny-ssh-keys" : "";
    r.ancestor_chain = std::string("agent\x01") + "bash\x01" + "node";
    char uuid[37];
    keelstone::GenerateUUID(uuid, sizeof(uuid));
    r.event_uid = uuid;
    out.push_back(std::move(r));
  }
  return out;
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The ceiling: the store's own schema and pragmas, then one statement and one transaction.
double CeilingRowsPerSecond(const std::string& path, const std::vector<EventRecord>& records) {
  {
    keelstone::SentrionConfig schema;
    if (schema.Init(path) != 0) return 0;
  }
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000;", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO event (event_type, timestamp, pid, ppid, uid, parent_path, target_path, "
                     "target_sha256, access_mode, rule_id, action, working_mode, source, secondary_path, argv_chain, "
                     "matched_rule_id, sysext_event_uuid, attribution_source, flow_identifier, uploaded, "
                     "ancestor_chain, event_uid, owner_sid, repeat_count, last_seen, remote_host) VALUES "
                     "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                     -1, &s, nullptr);
  auto text = [s](int i, const std::string& v) { sqlite3_bind_text(s, i, v.c_str(), -1, SQLITE_STATIC); };
  auto text_or_null = [&](int i, const std::string& v) {
    if (v.empty()) {
      sqlite3_bind_null(s, i);
    } else {
      text(i, v);
    }
  };
  const auto start = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (const EventRecord& r : records) {
    text(1, r.event_type);
    text(2, r.timestamp);
    sqlite3_bind_int(s, 3, r.pid);
    sqlite3_bind_int(s, 4, r.ppid);
    sqlite3_bind_int(s, 5, r.uid);
    text(6, r.parent_path);
    text(7, r.target_path);
    text_or_null(8, r.target_sha256);
    text_or_null(9, r.access_mode);
    sqlite3_bind_int(s, 10, r.rule_id);
    text(11, r.action);
    sqlite3_bind_int(s, 12, r.working_mode);
    text(13, r.source);
    text(14, r.secondary_path);
    text(15, r.argv_chain);
    text(16, r.matched_rule_id);
    text_or_null(17, r.sysext_event_uuid);
    text(18, r.attribution_source);
    text(19, r.flow_identifier);
    sqlite3_bind_int(s, 20, r.uploaded);
    text(21, r.ancestor_chain);
    text(22, r.event_uid);
    text(23, r.owner_sid);
    sqlite3_bind_int64(s, 24, r.repeat_count);
    text(25, r.last_seen);
    text(26, r.remote_host);
    if (sqlite3_step(s) != SQLITE_DONE) std::fprintf(stderr, "ceiling insert failed: %s\n", sqlite3_errmsg(db));
    sqlite3_reset(s);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const auto end = Clock::now();
  sqlite3_finalize(s);
  sqlite3_close(db);
  return records.size() / Seconds(start, end);
}

// `prefill` rows are stored (untimed) first: with a full table every batch also pays for the
// row-cap sweep, which is the daemon's steady state once its history reaches the cap.
double WriterRowsPerSecond(const std::string& path, const std::vector<EventRecord>& records, int64_t prefill,
                           int64_t* drops, int64_t* published) {
  keelstone::SentrionConfig store;
  if (store.Init(path) != 0) return 0;
  for (int64_t done = 0; done < prefill; done += 4096) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(4096, prefill - done));
    store.InsertEventBatch(std::vector<EventRecord>(records.begin(), records.begin() + n));
  }
  // The daemon's writer: capacity 4096, default retention, refuse when full.
  keelstone::EventWriter writer(&store, 4096);
  int64_t seen = 0;
  writer.SetPublishCallback([&seen](const EventRecord&) { ++seen; });
  writer.Start();
  const auto start = Clock::now();
  // A producer that finds the queue full backs off briefly, as a real one would lose or retry the
  // event later, rather than spinning copies against the writer.
  for (const EventRecord& r : records) {
    while (!writer.Enqueue(r)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  writer.Flush();
  const auto end = Clock::now();
  writer.Stop();
  *drops = writer.DropCount();
  *published = seen;
  return records.size() / Seconds(start, end);
}

size_t HeapInUse() { return mallinfo2().uordblks; }

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);  // keep the order of lines with the writer's stderr
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("event_writer_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::vector<EventRecord> records = MakeRecords(kRows);
  auto fresh = [&dir](const char* name) {
    const std::string path = (dir / name).string();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    return path;
  };

  double ceiling = 0, below_cap = 0, at_cap = 0;
  int64_t drops = 0, published = 0;
  for (int run = 0; run < kRuns; ++run) {
    ceiling = std::max(ceiling, CeilingRowsPerSecond(fresh("ceiling.db"), records));
    below_cap = std::max(below_cap, WriterRowsPerSecond(fresh("below.db"), records, 0, &drops, &published));
    at_cap = std::max(at_cap, WriterRowsPerSecond(fresh("at_cap.db"), records, kCap, &drops, &published));
  }
  std::printf("rows timed per run: %d, best of %d runs\n", kRows, kRuns);
  std::printf("ceiling (one prepared statement, one transaction): %.0f rows/s\n", ceiling);
  std::printf("event writer, table below its cap: %.0f rows/s\n", below_cap);
  std::printf("event writer, table at its cap of %lld (row-cap sweep after each batch): %.0f rows/s\n",
              static_cast<long long>(kCap), at_cap);
  std::printf("last run: refused offers while the queue was full %lld, published %lld\n",
              static_cast<long long>(drops), static_cast<long long>(published));

  for (size_t capacity : {4096u, 8192u}) {
    keelstone::SentrionConfig unused;
    const size_t before = HeapInUse();
    {
      keelstone::EventWriter queue_only(&unused, capacity);
      for (size_t i = 0; i < capacity; ++i) queue_only.Enqueue(records[i % records.size()]);
      const size_t full = HeapInUse() - before;
      std::printf("full queue of %zu records: %.2f MiB heap (%zu bytes a record)\n", capacity,
                  full / (1024.0 * 1024.0), full / capacity);
    }
  }
  std::filesystem::remove_all(dir);
  std::printf("at-cap ratio (includes deleting as many rows as are inserted): %.3f\n", at_cap / ceiling);
  // Like for like: the same rows into an empty store, through the writer and through one statement.
  std::printf("ratio: %.3f\n", ceiling > 0 ? below_cap / ceiling : 0.0);
  return 0;
}
