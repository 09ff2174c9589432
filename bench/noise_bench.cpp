// Analyze-noise over a store of 100,000 file events: the grouped query, the folder analysis and
// the reply, against a plain SELECT that reads the same rows back in the same run. Prints the
// time and the peak memory of both (C++ heap plus SQLite's own allocations), then the ratio of
// the analysis time to the plain read's.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/noise_analyzer.h"
#include "core/sentrion_config.h"
#include "tests/support/temp_dir.h"

namespace {

// Heap accounting for the peak: every allocation of this program goes through these.
std::atomic<int64_t> g_heap_now{0};
// High-water mark of g_heap_now; ResetPeaks lowers it to the current level, so each measurement
// sees only the growth above the point where it started.
std::atomic<int64_t> g_heap_peak{0};

// Adds size to the running total, then raises the peak with a compare-and-swap loop. A failed
// compare_exchange_weak reloads peak, so the loop ends once the stored peak is at least now, even
// if another thread raised it first.
void NoteAlloc(size_t size) {
  const int64_t now = g_heap_now.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// The size is kept in front of each block so that delete can account for it.
void* operator new(size_t size) {
  // Sixteen extra bytes hold the requested size ahead of the caller's memory; the pointer handed
  // out starts 16 bytes into the malloc block.
  void* block = std::malloc(size + 16);
  // A failed malloc throws std::bad_alloc instead of returning null, as the throwing form of new
  // requires.
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(block) = size;
  // Only the requested size is counted, not the 16-byte header, so the figures show what the
  // program itself asked for.
  NoteAlloc(size);
  return static_cast<char*>(block) + 16;
}
// Steps back 16 bytes to the header written by operator new, subtracts the recorded size from the
// running total and frees the whole block. A null pointer is ignored.
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - 16;
  g_heap_now.fetch_sub(static_cast<int64_t>(*static_cast<size_t*>(block)));
  std::free(block);
}
// The sized form ignores its argument and relies on the size recorded in the header.
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using Clock = std::chrono::steady_clock;
// Fill writes these in batches of 5000, which makes 20 inserts.
constexpr int kEvents = 100000;
// Each round runs the analysis and then the plain read. main keeps the fastest time and the
// largest peak of each over all rounds.
constexpr int kRounds = 5;

// Set inside AnalyzeOnce and read by main's per-round line: the grouped query's time on its own,
// and the number of path entries it returned.
double g_query_seconds = 0;
size_t g_distinct = 0;

struct Measure {
  double seconds = 0;
  int64_t peak_bytes = 0;
};

// Lowers the heap peak to the current level and resets SQLite's high-water mark to its current use
// (argument 1), so the next peak covers only what follows.
void ResetPeaks() {
  g_heap_peak.store(g_heap_now.load());
  (void)sqlite3_memory_highwater(1);
}

// Growth during the measurement: the heap peak above its level at reset, plus SQLite's high-water
// mark above its own.
int64_t PeakSince(int64_t heap_before, int64_t sqlite_before) {
  return (g_heap_peak.load() - heap_before) + (sqlite3_memory_highwater(0) - sqlite_before);
}

// A developer's day: a few projects with build trees, caches and sources, busy folders and a
// long tail of files seen once or twice.
void Fill(keelstone::SentrionConfig& store) {
  // The fixed seed makes every run write the same rows.
  std::mt19937 random(7);
  const char* projects[] = {"/home/dev/work/api", "/home/dev/work/web", "/home/dev/oss/lib", "/srv/ci/runner"};
  const char* folders[] = {"src", "src/core", "src/ui/widgets", "build/obj", "build/gen/proto", "node_modules/.cache",
                           "target/debug/deps", "docs", "tests/fixtures", ".git/objects/ab"};
  std::vector<keelstone::EventRecord> batch;
  for (int i = 0; i < kEvents; ++i) {
    keelstone::EventRecord r;
    // Every third event is file_allowed and the rest are file_log. These are the two types that
    // both the analysis and the plain read select.
    r.event_type = (i % 3 == 0) ? "file_allowed" : "file_log";
    r.action = (i % 3 == 0) ? "allowed" : "logged";
    r.timestamp = "2026-03-01T10:00:00Z";
    r.source = "ebpf";
    // roll picks the folder: below 40 it is build/obj, 40 to 54 node_modules/.cache, and otherwise
    // any of the ten folders. Two folders therefore dominate.
    const unsigned roll = random() % 100;
    const char* project = projects[random() % 4];
    const char* folder = folders[roll < 40 ? 3 : (roll < 55 ? 5 : random() % 10)];
    // 70% of events reuse one of 400 file names, and the rest spread over 20000. This gives the
    // busy folders many repeated paths and leaves a long tail of one-off files.
    const unsigned file = roll < 70 ? random() % 400 : random() % 20000;
    r.target_path = std::string(project) + "/" + folder + "/file" + std::to_string(file) + ".dat";
    // One event in 50 carries a matched rule. The plain read's matched_rule_id = '' condition
    // leaves these rows out.
    if (i % 50 == 0) r.matched_rule_id = "rule-1";
    batch.push_back(std::move(r));
    // Batches are flushed at 5000. kEvents is a multiple of 5000, so no partial batch is left over
    // at the end.
    if (batch.size() == 5000) {
      if (store.InsertEventBatch(batch) != 0) {
        std::fprintf(stderr, "noise_bench: insert failed\n");
        std::exit(1);
      }
      batch.clear();
    }
  }
}

Measure AnalyzeOnce(keelstone::SentrionConfig& store, std::string& reply) {
  ResetPeaks();
  // This is read right after ResetPeaks, so it equals the current heap level.
  const int64_t heap_before = g_heap_peak.load();
  const int64_t sqlite_before = sqlite3_memory_highwater(0);
  const auto start = Clock::now();
  {
    // pairs and suggestions live only inside this block, so they are destroyed, and their freeing
    // is timed, before the clock is read again below.
    keelstone::NoisePathCounts pairs;
    int64_t total = 0;
    (void)store.AggregateNoisePaths({"file_log", "file_allowed"}, pairs, total, true, {});
    // This is measured from the same start as the whole analysis, so it is the query's share of
    // the total time.
    g_query_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    g_distinct = pairs.size();
    const auto suggestions = keelstone::AnalyzeFileNoise(pairs, total, {"/home/dev/oss/lib/docs/**"});
    // reply goes back to main's string, so the reply printed at the end is the one from the last
    // round.
    reply = keelstone::SerializeAnalyzeNoiseReply("file", total, suggestions);
  }
  Measure m;
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  m.peak_bytes = PeakSince(heap_before, sqlite_before);
  return m;
}

// The same rows, read back one by one with nothing done to them but touching the text.
Measure SelectOnce(keelstone::SentrionConfig& store, int64_t& rows) {
  ResetPeaks();
  const int64_t heap_before = g_heap_peak.load();
  const int64_t sqlite_before = sqlite3_memory_highwater(0);
  const auto start = Clock::now();
  sqlite3_stmt* s = nullptr;
  int64_t bytes = 0;
  rows = 0;
  // Repeats the row filter in SQL: a non-empty path, the two event types, no matched rule, and an
  // attribution source outside the two listed values. COALESCE turns NULL into '', so rows with a
  // NULL source are kept.
  if (sqlite3_prepare_v2(store.DbHandleForTesting(),
                         "SELECT target_path FROM event WHERE target_path <> '' AND event_type IN (?,?) AND "
                         "matched_rule_id = '' AND COALESCE(attribution_source,'') NOT IN "
                         "('missing_audit_token','walk_incomplete')",
                         -1, &s, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(s, 1, "file_log", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, "file_allowed", -1, SQLITE_STATIC);
    while (sqlite3_step(s) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(s, 0);
      // Adding the length and the first byte makes each row's text actually fetched. bytes is only
      // tested for zero at the end.
      bytes += sqlite3_column_bytes(s, 0) + (text != nullptr ? text[0] : 0);
      ++rows;
    }
  }
  // This also runs when prepare failed, which leaves s null; sqlite3_finalize accepts a null
  // statement. rows stays 0 in that case.
  sqlite3_finalize(s);
  Measure m;
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  m.peak_bytes = PeakSince(heap_before, sqlite_before);
  // A zero total means the query returned no rows or could not be prepared.
  if (bytes == 0) std::fprintf(stderr, "noise_bench: nothing read\n");
  return m;
}

}  // namespace

int main() {
  keelstone::test::TempDir dir;
  keelstone::SentrionConfig store;
  if (store.Init(dir / "ostrik.db") != 0) {
    std::fprintf(stderr, "noise_bench: cannot open the store\n");
    return 1;
  }
  const auto fill_start = Clock::now();
  Fill(store);
  std::printf("store: %d events written in %.2f s\n", kEvents,
              std::chrono::duration<double>(Clock::now() - fill_start).count());

  // Times start at 1e9 seconds so the first round always replaces them. Peaks start at 0 and keep
  // the maximum.
  Measure best_analyze{1e9, 0}, best_select{1e9, 0};
  int64_t rows = 0;
  std::string reply;
  for (int round = 0; round < kRounds; ++round) {
    const Measure a = AnalyzeOnce(store, reply);
    const Measure s = SelectOnce(store, rows);
    std::printf(
        "round %d: analyze-noise %.1f ms (grouped query %.1f ms, %zu distinct paths; peak %.2f MiB), "
        "plain select %.1f ms (peak %.2f MiB)\n",
        round + 1, a.seconds * 1e3, g_query_seconds * 1e3, g_distinct, a.peak_bytes / 1048576.0, s.seconds * 1e3,
        s.peak_bytes / 1048576.0);
    if (a.seconds < best_analyze.seconds) best_analyze.seconds = a.seconds;
    if (s.seconds < best_select.seconds) best_select.seconds = s.seconds;
    best_analyze.peak_bytes = std::max(best_analyze.peak_bytes, a.peak_bytes);
    best_select.peak_bytes = std::max(best_select.peak_bytes, s.peak_bytes);
  }
  // rows comes from the last SelectOnce call, and reply from the last AnalyzeOnce call.
  std::printf("rows analysed: %lld, reply: %zu bytes\n", static_cast<long long>(rows), reply.size());
  // Prints at most the first 300 characters of the reply, followed by ... when the reply is
  // longer.
  std::printf("reply: %.300s%s\n", reply.c_str(), reply.size() > 300 ? "..." : "");
  std::printf("analyze-noise: %.1f ms, peak memory %.2f MiB (best time of %d)\n", best_analyze.seconds * 1e3,
              best_analyze.peak_bytes / 1048576.0, kRounds);
  std::printf("plain select: %.1f ms, peak memory %.2f MiB\n", best_select.seconds * 1e3,
              best_select.peak_bytes / 1048576.0);
  // Best analysis time over best plain-read time; for example, 30 ms over 12 ms prints 2.50.
  std::printf("ratio: %.2f\n", best_analyze.seconds / best_select.seconds);
  return 0;
}
