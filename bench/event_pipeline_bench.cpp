// The real event path of the Windows service, timed: the file-system driver in ostrik-kernel-host
// holds about 8,000 denied-open records of a tracked agent process in its ring, written while no
// GET_EVENTS request was pending; the clock runs from starting the event pump until the writer
// has committed every row (pump, decoder, agent context from the root index, event route, event
// writer, SQLite). Baseline in the same run: the same rows inserted into a fresh store with one
// prepared statement, in transactions of the writer's batch size (4,096 rows). A few rounds,
// best of each side. A round that loses a record fails the benchmark.
// Prints the rates and, last, "ratio: X" (X = baseline time / pipeline time; goal at least 0.5).
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/event_path_bench.h"
#include "compat/wdk/tests/host_process.h"
#include "compat/win32/device_namespace.h"
#include "compat/win32/machine_prefix.h"
#include "core/sentrion_config.h"
#include "service/drivers/device_io.h"
#include "service/drivers/driver_client.h"
#include "service/drivers/driver_event_pump.h"
#include "service/pipeline/fs_policy_compiler.h"
#include "service/recording/enforce_producer_wire.h"
#include "service/tracking/agent_root_index.h"
#include "tests/support/temp_dir.h"

namespace {

using keelstone::EventRecord;
using keelstone::SentrionConfig;
using namespace keelstone::windows;
using Clock = std::chrono::steady_clock;

constexpr int kDenials = 8000;  // the ring holds 8,192; two meta records come first
constexpr size_t kWriterBatch = 4096;
constexpr int kRounds = 3;

keelstone::wdk::test::HostProcess* g_host = nullptr;

uint64_t PidOf(const std::string& reply) {
  return reply.rfind("pid ", 0) == 0 ? std::stoull(reply.substr(4)) : 0;
}

// Pushes a read deny of **\.env for processes of an agent tree rooted at an image named CLAUDE.
bool PushPolicy() {
  DriverClient client;
  if (client.Open() < 1) return false;
  keelstone::applist::FileRule rule;
  rule.id = "deny-env";
  rule.path = "**\\.env";
  rule.operation = keelstone::applist::FileOperation::read;
  rule.action = keelstone::applist::RuleAction::deny;
  PrefilterTable table;
  table.valid = true;
  table.groups.push_back(PrefilterGroup{u"CLAUDE", {"claude"}});
  const CompiledPolicyBlob blob = CompileFsPolicy({rule}, &table, true);
  const bool ok = !blob.error && client.SetPolicy(DriverId::fs, blob.blob) == 0 && client.Start(DriverId::fs) == 0;
  client.CloseAll();
  return ok;
}

// The agent and a child, then the child's denied opens into the ring (no request is pending).
bool FillRing(int round) {
  const uint64_t root = PidOf(g_host->Command(
      "process create owner=S-1-22-1-1001 image=\\??\\C:\\Users\\bob\\AppData\\Local\\Programs\\claude\\claude.exe "
      "cmdline=claude.exe --round " + std::to_string(round)));
  const uint64_t child = PidOf(g_host->Command("process create creator=" + std::to_string(root) +
                                               " owner=S-1-22-1-1001 image=\\??\\C:\\Tools\\node.exe cmdline=node.exe "
                                               "server.js"));
  if (root == 0 || child == 0) return false;
  const std::string open = "file open pid=" + std::to_string(child) +
                           " path=\\??\\C:\\Users\\bob\\proj\\.env access=0x80000000 disposition=1";
  for (int i = 0; i < kDenials; ++i) {
    if (g_host->Command(open) != "status 0xc0000022") return false;
  }
  return true;
}

// Seconds from starting the pump until the writer committed every row; 0 on failure.
double PipelineSeconds(SentrionConfig& store, const std::string& db, AgentRootIndex& index) {
  if (store.Init(db) != 0) return 0;
  bench::EventPath path(&store, &index);
  EnforceProducerWire& wire = path.wire;
  DriverEventPump& pump = path.pump;
  sqlite3* reader = nullptr;
  if (sqlite3_open_v2(db.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 0;
  sqlite3_busy_timeout(reader, 10000);
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(reader, "SELECT count(*) FROM event WHERE event_type = 'file_denied'", -1, &count, nullptr);
  auto committed = [&] {
    int64_t n = 0;
    if (count != nullptr && sqlite3_step(count) == SQLITE_ROW) n = sqlite3_column_int64(count, 0);
    sqlite3_reset(count);
    return n;
  };
  const auto start = Clock::now();
  if (pump.Start() < 1) return 0;
  // Done when the last denial is committed (the creations' meta records come first in the ring).
  const auto limit = start + std::chrono::seconds(120);
  while (committed() < kDenials && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto end = Clock::now();
  sqlite3_finalize(count);
  sqlite3_close(reader);
  const int64_t dropped = wire.QueueDropCount();
  pump.Stop();
  wire.Shutdown();
  if (dropped != 0) {
    std::fprintf(stderr, "event_pipeline_bench: the writer queue dropped %lld records\n",
                 static_cast<long long>(dropped));
    return 0;
  }
  return std::chrono::duration<double>(end - start).count();
}

// The denials the pipeline stored.
std::vector<EventRecord> ReadBack(SentrionConfig& store) {
  std::vector<EventRecord> rows;
  for (auto& row : bench::ReadAllEvents(store)) {
    if (row.event_type == "file_denied") rows.push_back(std::move(row));
  }
  return rows;
}

// The same rows through one prepared statement, transactions of the writer's batch size.
double BaselineSeconds(const std::string& db, const std::vector<EventRecord>& rows) {
  {
    SentrionConfig schema;
    if (schema.Init(db) != 0) return 0;
  }
  sqlite3* handle = nullptr;
  if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK) return 0;
  sqlite3_stmt* insert = nullptr;
  const char* sql =
      "INSERT INTO event (event_type, timestamp, pid, ppid, uid, parent_path, target_path, target_sha256, access_mode, "
      "rule_id, action, working_mode, source, secondary_path, argv_chain, matched_rule_id, ancestor_chain, "
      "event_uid, owner_sid, repeat_count, remote_host) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
  if (sqlite3_prepare_v2(handle, sql, -1, &insert, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return 0;
  }
  auto text = [&](int column, const std::string& value) {
    sqlite3_bind_text(insert, column, value.c_str(), static_cast<int>(value.size()), SQLITE_STATIC);
  };
  const auto start = Clock::now();
  bool ok = true;
  for (size_t at = 0; at < rows.size() && ok; at += kWriterBatch) {
    sqlite3_exec(handle, "BEGIN", nullptr, nullptr, nullptr);
    for (size_t i = at; i < std::min(rows.size(), at + kWriterBatch); ++i) {
      const EventRecord& r = rows[i];
      text(1, r.event_type);
      text(2, r.timestamp);
      sqlite3_bind_int64(insert, 3, r.pid);
      sqlite3_bind_int64(insert, 4, r.ppid);
      sqlite3_bind_int64(insert, 5, r.uid);
      text(6, r.parent_path);
      text(7, r.target_path);
      text(8, r.target_sha256);
      text(9, r.access_mode);
      sqlite3_bind_int64(insert, 10, r.rule_id);
      text(11, r.action);
      sqlite3_bind_int64(insert, 12, r.working_mode);
      text(13, r.source);
      text(14, r.secondary_path);
      text(15, r.argv_chain);
      text(16, r.matched_rule_id);
      text(17, r.ancestor_chain);
      text(18, r.event_uid);
      text(19, r.owner_sid);
      sqlite3_bind_int64(insert, 20, r.repeat_count);
      text(21, r.remote_host);
      ok = sqlite3_step(insert) == SQLITE_DONE;
      sqlite3_reset(insert);
      if (!ok) break;
    }
    sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
  }
  const auto end = Clock::now();
  sqlite3_finalize(insert);
  sqlite3_close(handle);
  return ok ? std::chrono::duration<double>(end - start).count() : 0;
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  keelstone::test::TempDir root;
  keelstone::win32::SetMachineRootForTesting(root.Path().string());
  keelstone::win32::SetDeviceProvider(nullptr);
  keelstone::wdk::test::HostProcess host;
  g_host = &host;
  // The host and the pump print a line per driver request and per absent device: keep them out.
  const int saved_stderr = dup(STDERR_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDERR_FILENO);
  std::string failed;
  if (!host.Start(root.Path().string(), false)) {
    failed = "ostrik-kernel-host did not start";
  } else if (host.Command(std::string("load ostrikfs ") + OSTRIK_FS_DRIVER) != "ok") {
    failed = "the file driver did not load";
  } else if (!PushPolicy()) {
    failed = "the policy push failed";
  }
  bool ready = failed.empty();

  std::filesystem::create_directories(root.Path() / "c/Users/bob/proj");
  std::FILE* secret = std::fopen((root.Path() / "c/Users/bob/proj/.env").c_str(), "w");
  if (secret != nullptr) std::fclose(secret);
  AgentRootIndex index;  // the owner SID comes from the host's process table, as in the service
  index.SetEnabled(true);
  double pipeline = 0, baseline = 0;
  size_t stored = 0;
  for (int round = 0; round < kRounds && ready; ++round) {
    if (!FillRing(round)) {
      failed = "the ring could not be filled";
      ready = false;
      break;
    }
    const std::string tag = std::to_string(round);
    SentrionConfig store;
    const double seconds = PipelineSeconds(store, (root.Path() / ("pipeline" + tag + ".db")).string(), index);
    const std::vector<EventRecord> rows = ReadBack(store);
    stored = rows.size();
    if (seconds <= 0 || rows.size() != static_cast<size_t>(kDenials)) {
      failed = "a record was lost";
      ready = false;
      break;
    }
    const double base = BaselineSeconds((root.Path() / ("baseline" + tag + ".db")).string(), rows);
    if (base <= 0) {
      failed = "the baseline insert failed";
      ready = false;
      break;
    }
    pipeline = pipeline == 0 ? seconds : std::min(pipeline, seconds);
    baseline = baseline == 0 ? base : std::min(baseline, base);
  }
  dup2(saved_stderr, STDERR_FILENO);
  close(null_fd);
  close(saved_stderr);
  host.Stop();
  if (!ready) {
    std::fprintf(stderr, "event_pipeline_bench: %s (rows stored: %zu of %d)\n", failed.c_str(), stored, kDenials);
    std::printf("ratio: 0\n");
    return 1;
  }
  std::printf("records: %d denied opens of one tracked process in the file driver's ring, best of %d rounds\n",
              kDenials, kRounds);
  std::printf("pipeline (pump start -> decoder -> agent context -> route -> writer -> SQLite): %.3f s, %.0f rows/s\n",
              pipeline, kDenials / pipeline);
  std::printf("baseline (one prepared INSERT, %zu rows a transaction): %.3f s, %.0f rows/s\n", kWriterBatch, baseline,
              kDenials / baseline);
  std::printf("ratio: %.3f\n", baseline / pipeline);
  return 0;
}
