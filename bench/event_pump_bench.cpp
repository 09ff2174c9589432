// Driver events per second from the fake file driver in ostrik-kernel-host, completed in batches
// of 16 records, through the event pump, the decoder and the event producer's EventWriter into a
// temporary SQLite store; against the same rows inserted into a fresh store by the store's own
// batched insert in transactions of 4,096 rows (the writer's largest batch), in the same run.
// The producer's coalescer is off, so that every record becomes a row on both sides.
// Prints both rates and, last, "ratio: X" (pipeline rate / raw insert rate; goal at least 0.5).
#include <fcntl.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/event_path_bench.h"
#include "compat/wdk/tests/host_process.h"
#include "compat/win32/device_namespace.h"
#include "compat/win32/machine_prefix.h"
#include "core/sentrion_config.h"
#include "service/drivers/driver_event_pump.h"
#include "service/recording/enforce_producer_wire.h"
#include "service/tests/fake_driver/fake_driver.h"
#include "tests/support/temp_dir.h"

namespace {

using keelstone::EventRecord;
using keelstone::SentrionConfig;
using namespace keelstone::windows;
using Clock = std::chrono::steady_clock;

constexpr int kBatches = 2000;
constexpr int kPerBatch = 16;
constexpr int kRecords = kBatches * kPerBatch;
constexpr size_t kRawBatch = 4096;
constexpr int kRuns = 3;  // best of, since the machine is shared

// Sixteen file decisions of one agent, as the driver hands them out.
// Events of the last minutes: the store's retention keeps them.
uint64_t NowFileTime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

std::vector<uint8_t> Batch(int batch, uint64_t base_time) {
  std::vector<uint8_t> bytes(kPerBatch * sizeof(FsEventRecord), 0);
  const std::u16string image = u"C:\\Users\\dev\\AppData\\Local\\agent\\agent.exe";
  for (int i = 0; i < kPerBatch; ++i) {
    FsEventRecord r{};
    r.timestamp = base_time + static_cast<uint64_t>(batch * kPerBatch + i) * 10000;
    r.parent_pid = 4100;
    r.pid = 4242;
    r.verdict = (i % 8 == 0) ? 1 : 2;
    r.op = 0x1;
    const std::u16string target =
        u"C:\\Users\\dev\\projects\\service\\src\\module_" + std::u16string(1, u'a' + i) + u"\\handler.ts";
    std::memcpy(r.path1, image.data(), image.size() * 2);
    std::memcpy(r.path2, target.data(), target.size() * 2);
    std::memcpy(bytes.data() + i * sizeof r, &r, sizeof r);
  }
  return bytes;
}

// Seconds from the first completed batch until the writer stored the last record; 0 on failure.
// `decoded_seconds` receives the time until the pump had decoded and submitted the last record.
double PipelineSeconds(const std::string& db, SentrionConfig& store, double* decoded_seconds) {
  if (store.Init(db) != 0) return 0;
  bench::EventPath path(&store, nullptr);
  EnforceProducerWire& wire = path.wire;
  DriverEventPump& pump = path.pump;
  if (pump.Start() < 1) return 0;

  Win32DeviceIo control;
  HANDLE handle = nullptr;
  if (control.Open(DriverDevicePath(DriverId::fs), &handle) != 0) return 0;
  const DWORD complete = KS_FAKE_CODE(KS_FS_DEVICE_TYPE, KS_FAKE_FUNCTION_COMPLETE_EVENTS);
  std::vector<std::vector<uint8_t>> batches;
  const uint64_t base_time = NowFileTime() - 600ull * 10'000'000;
  for (int b = 0; b < kBatches; ++b) batches.push_back(Batch(b, base_time));

  const auto start = Clock::now();
  for (const auto& batch : batches) {
    // The driver completes the request the pump keeps pended; until it is there again, wait.
    while (control.Ioctl(handle, complete, batch.data(), static_cast<DWORD>(batch.size()), nullptr, 0, nullptr) != 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
  while (pump.EventCount(DriverId::fs) < static_cast<uint64_t>(kRecords)) std::this_thread::yield();
  *decoded_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const int64_t dropped = wire.QueueDropCount();
  wire.Shutdown();  // the writer stores what it still holds
  const auto end = Clock::now();
  if (dropped != 0) {
    std::fprintf(stderr, "event_pump_bench: the writer queue dropped %lld records\n",
                 static_cast<long long>(dropped));
  }
  control.Close(handle);
  pump.Stop();
  return std::chrono::duration<double>(end - start).count();
}

// The stored rows without their ids, as the raw side inserts them.
std::vector<EventRecord> ReadBack(SentrionConfig& store) {
  std::vector<EventRecord> rows = bench::ReadAllEvents(store);
  for (auto& row : rows) row.id = 0;
  return rows;
}

double RawRate(const std::string& db, const std::vector<EventRecord>& rows) {
  SentrionConfig store;
  if (store.Init(db) != 0 || rows.empty()) return 0;
  const auto start = Clock::now();
  for (size_t at = 0; at < rows.size(); at += kRawBatch) {
    const size_t end = std::min(rows.size(), at + kRawBatch);
    store.InsertEventBatch(std::vector<EventRecord>(rows.begin() + at, rows.begin() + end));
  }
  const auto end = Clock::now();
  return rows.size() / std::chrono::duration<double>(end - start).count();
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  keelstone::test::TempDir root;
  keelstone::win32::SetMachineRootForTesting(root.Path().string());
  keelstone::win32::SetDeviceProvider(nullptr);
  keelstone::wdk::test::HostProcess host;
  // The host echoes every driver request to its standard error: keep that out of the report.
  const int saved_stderr = dup(STDERR_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDERR_FILENO);
  const bool host_started = host.Start(root.Path().string(), false);
  dup2(saved_stderr, STDERR_FILENO);
  close(null_fd);
  close(saved_stderr);
  if (!host_started) {
    std::fprintf(stderr, "event_pump_bench: ostrik-kernel-host did not start\n");
    return 1;
  }
  if (host.Command(std::string("load ostrikfs ") + OSTRIK_FAKE_FS) != "ok") {
    std::fprintf(stderr, "event_pump_bench: the fake file driver did not load\n");
    return 1;
  }

  // Rows that reached the store per second; the raw side inserts those same rows.
  double pipeline = 0, raw = 0, decoded = 0;
  for (int run = 0; run < kRuns; ++run) {
    const std::string tag = std::to_string(run);
    SentrionConfig pipeline_store;
    double decoded_seconds = 0;
    const double seconds =
        PipelineSeconds((root.Path() / ("pipeline" + tag + ".db")).string(), pipeline_store, &decoded_seconds);
    if (decoded_seconds > 0) decoded = std::max(decoded, kRecords / decoded_seconds);
    const std::vector<EventRecord> rows = ReadBack(pipeline_store);
    if (rows.size() != static_cast<size_t>(kRecords)) {
      std::fprintf(stderr, "event_pump_bench: the pipeline stored %zu of %d rows\n", rows.size(), kRecords);
    }
    if (seconds > 0) pipeline = std::max(pipeline, rows.size() / seconds);
    raw = std::max(raw, RawRate((root.Path() / ("raw" + tag + ".db")).string(), rows));
  }
  host.Stop();

  std::printf("records: %d in batches of %d (fake file driver, events_v2), best of %d runs\n", kRecords, kPerBatch,
              kRuns);
  std::printf("pipeline (driver batch -> pump -> decoder -> EventWriter -> SQLite): %.0f rows/s\n", pipeline);
  std::printf("of which driver batch -> pump -> decoder -> producer queue alone: %.0f events/s\n", decoded);
  std::printf("raw batched insert (InsertEventBatch, %zu rows a transaction): %.0f rows/s\n", kRawBatch, raw);
  std::printf("real file driver at 5,000 events/s: not run (the host cannot yet feed it file activity at that rate)\n");
  std::printf("ratio: %.3f\n", raw > 0 ? pipeline / raw : 0.0);
  return 0;
}
