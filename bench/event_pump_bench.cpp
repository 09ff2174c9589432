// Driver events per second from the fake file driver in ostrik-kernel-host, completed in batches
// of 16 records, through the event pump, the decoder and the event producer's EventWriter into a
// temporary SQLite store; against the same rows inserted into a fresh store by the store's own
// batched insert, 16 rows a transaction (one transaction per driver batch), in the same run.
// The producer's coalescer is off, so that every record becomes a row on both sides.
// Prints both rates and, last, "ratio: X" (pipeline rate / raw insert rate; goal at least 0.5).
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

// Sixteen file decisions of one agent, as the driver hands them out.
std::vector<uint8_t> Batch(int batch) {
  std::vector<uint8_t> bytes(kPerBatch * sizeof(FsEventRecord), 0);
  const std::u16string image = u"C:\\Users\\dev\\AppData\\Local\\agent\\agent.exe";
  for (int i = 0; i < kPerBatch; ++i) {
    FsEventRecord r{};
    r.timestamp = 133500000000000000ull + static_cast<uint64_t>(batch * kPerBatch + i) * 10000;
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

double PipelineRate(const std::string& db, SentrionConfig& store) {
  if (store.Init(db) != 0) return 0;
  EventCoalescer::Config coalescer;
  coalescer.enabled = false;
  EnforceProducerWire wire(&store, 1'000'000, keelstone::EventStoreRetentionOverride{}, 30, coalescer);
  OverlappedDeviceIo backend;
  DriverEventPump pump(&backend, &wire, {100, 1000, 5000, 30000}, nullptr, [](DriverId) { return true; }, nullptr,
                       3'600'000, nullptr, nullptr);
  if (pump.Start() < 1) return 0;

  Win32DeviceIo control;
  HANDLE handle = nullptr;
  if (control.Open(DriverDevicePath(DriverId::fs), &handle) != 0) return 0;
  const DWORD complete = KS_FAKE_CODE(KS_FS_DEVICE_TYPE, KS_FAKE_FUNCTION_COMPLETE_EVENTS);
  std::vector<std::vector<uint8_t>> batches;
  for (int b = 0; b < kBatches; ++b) batches.push_back(Batch(b));

  const auto start = Clock::now();
  for (const auto& batch : batches) {
    // The driver completes the request the pump keeps pended; until it is there again, wait.
    while (control.Ioctl(handle, complete, batch.data(), static_cast<DWORD>(batch.size()), nullptr, 0, nullptr) != 0) {
      std::this_thread::yield();
    }
  }
  while (pump.EventCount(DriverId::fs) < static_cast<uint64_t>(kRecords)) std::this_thread::yield();
  wire.Shutdown();  // the writer stores what it still holds
  const auto end = Clock::now();
  control.Close(handle);
  pump.Stop();
  const int64_t stored = wire.StoredRowCount();
  if (stored != kRecords) std::fprintf(stderr, "event_pump_bench: stored %lld of %d rows\n",
                                       static_cast<long long>(stored), kRecords);
  return kRecords / std::chrono::duration<double>(end - start).count();
}

std::vector<EventRecord> ReadBack(SentrionConfig& store) {
  std::vector<EventRecord> rows;
  SentrionConfig::EventSyncEnvelope envelope;
  int64_t after = 0;
  for (;;) {
    std::vector<EventRecord> page;
    if (store.QueryEventsAfterId(after, 500, page, envelope) != 0 || page.empty()) break;
    after = page.back().id;
    for (auto& row : page) {
      row.id = 0;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

double RawRate(const std::string& db, const std::vector<EventRecord>& rows) {
  SentrionConfig store;
  if (store.Init(db) != 0 || rows.empty()) return 0;
  const auto start = Clock::now();
  for (size_t at = 0; at < rows.size(); at += kPerBatch) {
    const size_t end = std::min(rows.size(), at + kPerBatch);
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
  if (!host.Start(root.Path().string(), false)) {
    std::fprintf(stderr, "event_pump_bench: ostrik-kernel-host did not start\n");
    return 1;
  }
  if (host.Command(std::string("load ostrikfs ") + OSTRIK_FAKE_FS) != "ok") {
    std::fprintf(stderr, "event_pump_bench: the fake file driver did not load\n");
    return 1;
  }

  SentrionConfig pipeline_store;
  const double pipeline = PipelineRate((root.Path() / "pipeline.db").string(), pipeline_store);
  const std::vector<EventRecord> rows = ReadBack(pipeline_store);
  const double raw = RawRate((root.Path() / "raw.db").string(), rows);
  host.Stop();

  std::printf("records: %d in batches of %d (fake file driver, events_v2)\n", kRecords, kPerBatch);
  std::printf("pipeline (driver batch -> pump -> decoder -> EventWriter -> SQLite): %.0f events/s\n", pipeline);
  std::printf("raw batched insert (InsertEventBatch, %d rows a transaction): %.0f rows/s\n", kPerBatch, raw);
  std::printf("real file driver at 5,000 events/s: not run (the host cannot yet feed it file activity at that rate)\n");
  std::printf("ratio: %.3f\n", raw > 0 ? pipeline / raw : 0.0);
  return 0;
}
