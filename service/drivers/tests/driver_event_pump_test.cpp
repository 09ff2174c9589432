// test-label: service
// The event pump against the three fake drivers in ostrik-kernel-host: batches completed by the
// drivers reach the SQLite store through the event producer; drivers unloaded and loaded again
// through the stand-in service manager; the drivers' requests failed with chosen statuses; the
// Event Log read back from the machine prefix.
#include "service/drivers/driver_event_pump.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compat/wdk/tests/host_process.h"
#include "compat/win32/device_namespace.h"
#include "compat/win32/kernel_driver_services.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/service_control_manager.h"
#include "core/sentrion_config.h"
#include "service/drivers/driver_client.h"
#include "service/drivers/driver_services.h"
#include "service/drivers/tests/event_record_bytes.h"
#include "service/drivers/tests/fake_driver_controls.h"
#include "service/drivers/tests/wait_until.h"
#include "service/host/service_thread.h"
#include "service/recording/enforce_producer_wire.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows {
namespace {

using std::chrono::milliseconds;

// Reload indexes this array by DriverId value, so the order must stay exec, fs, net.
const char* const kFakes[] = {OSTRIK_FAKE_EXEC, OSTRIK_FAKE_FS, OSTRIK_FAKE_NET};
// An hour in milliseconds; as the report interval, it leaves room for only the twentieth-attempt
// report in these tests.
constexpr uint64_t kHour = 3'600'000;

using test::Concat;
using test::ExecRecordBytes;
using test::FsRecordBytes;
using test::NetRecordBytes;
using test::WaitUntil;

// One line of the Event Log file, as parsed by EventLog().
struct LogEntry {
  uint32_t id = 0;
  uint32_t type = 0;
  std::vector<std::string> strings;
};

class PumpOnFakeDriversTest : public ::testing::Test {
 protected:
  // Builds the fake machine under the temporary root, starts all three driver services, then
  // creates the store and a producer wire over it.
  void SetUp() override {
    ASSERT_TRUE(test::SetUpFakeDriverMachine(root_.Path().string(), host_, kFakes));
    for (const DriverId driver : {DriverId::exec, DriverId::fs, DriverId::net}) StartDriver(driver);
    ASSERT_EQ(store_.Init((root_.Path() / "events.db").string()), 0);
    EventCoalescer::Config config;
    config.enabled = false;
    wire_ = std::make_unique<EnforceProducerWire>(&store_, 100000, EventStoreRetentionOverride{}, 7, config);
  }
  void TearDown() override {
    // The pump goes first because its slots hold driver handles and write through the wire; client
    // handles are closed before the host stops, since the host's unload of a driver waits for the
    // handles on it.
    pump_.reset();
    if (wire_) wire_->Shutdown();
    wire_.reset();
    client_.CloseAll();
    win32::ClearStandInServices();
    EXPECT_EQ(host_.Stop(), 0);
    win32::SetMachineRootForTesting("");
  }

  // The service's wiring: the probe asks the driver client, as the orchestrator's does.
  DriverEventPump& MakePump(std::vector<uint32_t> backoff, uint64_t report_interval_ms = kHour,
                            EventsV2Probe probe = nullptr) {
    // Tests that unload a driver pass a probe of their own, so the client opens no handle that
    // would hold up the unload.
    if (!probe) {
      client_.Open();
      probe = [this](DriverId driver) { return client_.ProbeAppListTreeCapability(driver); };
    }
    pump_ = std::make_unique<DriverEventPump>(&backend_, wire_.get(), std::move(backoff), nullptr, std::move(probe),
                                              nullptr, report_interval_ms, nullptr, nullptr);
    return *pump_;
  }

  void StartDriver(DriverId driver) {
    // Waits up to 30 s for the service to run; a nonzero result fails the test.
    ASSERT_EQ(services_.StartAndWait(DriverServiceName(driver), 30000), 0u);
  }
  void StopDriver(DriverId driver) {
    // Stops the service through the service manager and then polls until it reports
    // SERVICE_STOPPED.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(manager, DriverServiceName(driver), SERVICE_STOP | SERVICE_QUERY_STATUS);
    SERVICE_STATUS status = {};
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    EXPECT_TRUE(WaitUntil([&] { return services_.CurrentState(DriverServiceName(driver)) == SERVICE_STOPPED; }));
  }

  // The driver is stopped under the pump: the host's unload waits for the pump's handle, the driver
  // fails the request it holds, and the pump's reopens fail until the driver is loaded again.
  // (The probe must not hold a handle of its own on the driver meanwhile.)
  void Unload(DriverId driver) {
    Win32DeviceIo io;
    HANDLE control = nullptr;
    // The test's own control handle is opened before the unload starts and is used to fail the
    // pump's pended request.
    ASSERT_EQ(io.Open(DriverDevicePath(driver), &control), 0u);
    // The unload command blocks until the unload finishes, so it runs on its own thread while this
    // one unblocks it.
    auto unloaded = std::async(std::launch::async, [&] { return host_.Command("unload " + Name(driver)); });
    // unload-waiting answers yes once the unload is held up by open handles, the pump's among
    // them.
    ASSERT_TRUE(WaitUntil([&] { return host_.Command("unload-waiting " + Name(driver)) == "yes"; }));
    const int32_t not_ready = static_cast<int32_t>(0xC00000A3u);
    // The pump's request may still be on its way to the driver.
    EXPECT_TRUE(WaitUntil([&] {
      // The fail request is retried until the fake accepts it, that is, until a request is pended
      // for it to fail.
      return io.Ioctl(control, KS_FAKE_CODE(test::FakeDeviceType(driver), KS_FAKE_FUNCTION_FAIL_EVENTS), &not_ready,
                      sizeof not_ready, nullptr, 0, nullptr) == 0;
    }));
    // The test's own handle must be closed as well, or the unload would also wait on it.
    io.Close(control);
    ASSERT_EQ(unloaded.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(unloaded.get(), "clean\n");
  }
  void Reload(DriverId driver) {
    EXPECT_EQ(host_.Command("load " + Name(driver) + " " + kFakes[static_cast<size_t>(driver)]), "ok");
  }
  // Narrows each wide character by a plain cast, so it works only for ASCII service names.
  static std::string Name(DriverId driver) {
    const std::wstring name = DriverServiceName(driver);
    return std::string(name.begin(), name.end());
  }

  // Completes the driver's pended GET_EVENTS (waiting until the pump has sent one).
  bool Complete(DriverId driver, const std::vector<uint8_t>& bytes) {
    // Returns false if no request is pended before WaitUntil gives up, and callers assert on that.
    return WaitUntil([&] {
      return test::FakeControl(driver, KS_FAKE_FUNCTION_COMPLETE_EVENTS, bytes.data(),
                               static_cast<DWORD>(bytes.size())) == 0;
    });
  }

  std::vector<LogEntry> EventLog() {
    std::ifstream in(root_.Path() / "eventlog" / "Application.jsonl");
    std::vector<LogEntry> entries;
    for (std::string line; std::getline(in, line);) {
      rapidjson::Document doc;
      doc.Parse(line.c_str());
      // A line that fails to parse fails the test and is skipped; every entry must carry the
      // expected source.
      EXPECT_FALSE(doc.HasParseError()) << line;
      if (doc.HasParseError()) continue;
      LogEntry entry;
      EXPECT_STREQ(doc["source"].GetString(), "Ostrik");
      entry.id = doc["id"].GetUint();
      entry.type = doc["type"].GetUint();
      for (const auto& s : doc["strings"].GetArray()) entry.strings.emplace_back(s.GetString());
      entries.push_back(std::move(entry));
    }
    return entries;
  }
  size_t CountEntries(uint32_t id) {
    size_t n = 0;
    for (const auto& entry : EventLog()) n += entry.id == id ? 1 : 0;
    return n;
  }

  // The GET_EVENTS requests the driver saw, as their output buffer sizes.
  std::vector<std::string> GetEventsBuffers(const std::string& fake) {
    std::vector<std::string> sizes;
    std::istringstream log(host_.Command("log"));
    for (std::string line; std::getline(log, line);) {
      if (line.find(fake + ": GET_EVENTS ") == std::string::npos) continue;
      sizes.push_back(line.substr(line.find("out=") + 4));
    }
    return sizes;
  }

  std::vector<EventRecord> StoredRows() {
    // Shutting the wire down first lets the query see every event written through it; TearDown's
    // later Shutdown then runs on a wire that is already shut.
    wire_->Shutdown();
    std::vector<EventRecord> rows;
    EXPECT_EQ(store_.GetRecentEvents(100, rows), 0);
    return rows;
  }

  // Members are destroyed in reverse order: the pump first, then the backend and client, down to
  // the host and the root directory; TearDown releases most of them explicitly before that.
  keelstone::test::TempDir root_;
  wdk::test::HostProcess host_;
  Win32ServiceControl services_;
  SentrionConfig store_;
  std::unique_ptr<EnforceProducerWire> wire_;
  DriverClient client_;
  OverlappedDeviceIo backend_;
  std::unique_ptr<DriverEventPump> pump_;
};

TEST_F(PumpOnFakeDriversTest, BatchesOfTheThreeDriversReachTheStore) {
  DriverEventPump& pump = MakePump({5});
  EXPECT_EQ(pump.Start(), 3);
  for (const DriverId driver : {DriverId::exec, DriverId::fs, DriverId::net}) EXPECT_TRUE(pump.IsSlotRunning(driver));

  // An exit record is not an event; a partial record at the end is ignored.
  ASSERT_TRUE(Complete(DriverId::exec, Concat({ExecRecordBytes(0, 1, 42), ExecRecordBytes(3, 0, 43)})));
  ASSERT_TRUE(Complete(DriverId::fs, Concat({FsRecordBytes(1, 8), FsRecordBytes(2, 9), FsRecordBytes(0, 10, 100)})));
  ASSERT_TRUE(Complete(DriverId::net, NetRecordBytes(1)));
  // Exec counts 1 because its exit record makes no event; fs counts 2 because its third record is
  // the partial one.
  ASSERT_TRUE(WaitUntil([&] {
    return pump.EventCount(DriverId::exec) == 1 && pump.EventCount(DriverId::fs) == 2 &&
           pump.EventCount(DriverId::net) == 1;
  }));
  // Still one request pended per driver after the batch.
  ASSERT_TRUE(Complete(DriverId::fs, FsRecordBytes(0, 11)));
  ASSERT_TRUE(WaitUntil([&] { return pump.EventCount(DriverId::fs) == 3; }));
  pump.Stop();

  std::multiset<std::string> types;
  for (const auto& row : StoredRows()) types.insert(row.event_type);
  // Five rows: process_denied from exec, file_denied and file_logged from the first fs batch,
  // file_allowed from the second, and network_denied from net.
  EXPECT_EQ(types, (std::multiset<std::string>{"process_denied", "file_denied", "file_logged", "file_allowed",
                                                "network_denied"}));
  // The default probe reported version 2, so the first fs request used the version 2 buffer and
  // net used 32768 bytes; nothing was reported to the Event Log on this path.
  EXPECT_EQ(GetEventsBuffers("fake_ostrikfs").front(), std::to_string(ReceiveBufferBytesFor(DriverId::fs, true)));
  EXPECT_EQ(GetEventsBuffers("fake_ostriknet").front(), "32768");
  EXPECT_TRUE(EventLog().empty());
}

TEST_F(PumpOnFakeDriversTest, AbsentDriverIsDegradedUntilStartAfterStop) {
  // net is stopped before the pump exists, so its open fails with err=2 and only two slots start.
  StopDriver(DriverId::net);
  DriverEventPump& pump = MakePump({5});
  testing::internal::CaptureStderr();
  EXPECT_EQ(pump.Start(), 2);
  // A second Start changes nothing and returns the same count, logging the already-started state.
  EXPECT_EQ(pump.Start(), 2);  // already started: the open handles
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("driver_event_pump: Open(\\\\.\\ostriknet) failed err=2 -- driver-event slot degraded\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Start() called on already-started pump (state=2)"), std::string::npos);
  EXPECT_EQ(pump.SlotState(DriverId::net), PumpSlotState::degraded);
  EXPECT_FALSE(pump.IsSlotRunning(DriverId::net));
  // A degraded slot makes no reconnect attempts.
  EXPECT_EQ(pump.ReconnectAttempts(DriverId::net), 0u);
  ASSERT_TRUE(Complete(DriverId::exec, ExecRecordBytes(0, 0, 5)));
  ASSERT_TRUE(WaitUntil([&] { return pump.EventCount(DriverId::exec) == 1; }));

  pump.Stop();
  // Stop turns the degraded slot idle, and the next Start opens net again once its service runs.
  EXPECT_EQ(pump.SlotState(DriverId::net), PumpSlotState::idle);
  StartDriver(DriverId::net);
  EXPECT_EQ(pump.Start(), 3);
  EXPECT_TRUE(pump.IsSlotRunning(DriverId::net));
  ASSERT_TRUE(Complete(DriverId::exec, ExecRecordBytes(0, 0, 6)));
  ASSERT_TRUE(Complete(DriverId::net, NetRecordBytes(0)));
  ASSERT_TRUE(WaitUntil([&] { return pump.EventCount(DriverId::exec) == 2 && pump.EventCount(DriverId::net) == 1; }));
  pump.Stop();
}

TEST_F(PumpOnFakeDriversTest, UnloadedDriverReconnectsAndReportsTheLongOutage) {
  // Back-off of 1, 2 and 3 ms and an hour's interval; the fixed probe keeps the client from
  // holding a handle during the unload.
  DriverEventPump& pump = MakePump({1, 2, 3}, kHour, [](DriverId) { return std::optional<bool>(true); });
  ASSERT_EQ(pump.Start(), 3);
  testing::internal::CaptureStderr();
  Unload(DriverId::fs);
  // Twenty-five attempts go past the twentieth, where the single failing report is made.
  ASSERT_TRUE(WaitUntil([&] { return pump.ReconnectAttempts(DriverId::fs) >= 25; }));
  EXPECT_EQ(pump.SlotState(DriverId::fs), PumpSlotState::reconnecting);
  EXPECT_TRUE(pump.IsSlotRunning(DriverId::fs));
  // One report at the twentieth attempt, none after it within the hour.
  auto entries = EventLog();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, 0xC0000064u);
  // Type 1 is an error entry; its strings are the device path, the reopen error and the attempt
  // number.
  EXPECT_EQ(entries[0].type, 1u);
  ASSERT_EQ(entries[0].strings.size(), 3u);
  EXPECT_EQ(entries[0].strings[0], "\\\\.\\ostrikfs");
  EXPECT_EQ(entries[0].strings[2], "20");
  // The reopen error: gone (2), or still being unloaded (303) on a slow machine.
  EXPECT_TRUE(entries[0].strings[1] == "2" || entries[0].strings[1] == "303") << entries[0].strings[1];

  Reload(DriverId::fs);
  ASSERT_TRUE(WaitUntil([&] { return pump.SlotState(DriverId::fs) == PumpSlotState::running; }));
  // Read after the slot is running again, so it equals the count in the reconnected message.
  const uint64_t attempts = pump.ReconnectAttempts(DriverId::fs);
  ASSERT_TRUE(Complete(DriverId::fs, FsRecordBytes(1, 8)));
  ASSERT_TRUE(WaitUntil([&] { return pump.EventCount(DriverId::fs) == 1; }));
  pump.Stop();
  const std::string err = testing::internal::GetCapturedStderr();

  // Of attempts 1 to 20, only 1, 2, 3, 10 and 20 are checked as logged to stderr, and 4, 9, 11 and
  // 19 as not logged.
  for (int attempt : {1, 2, 3, 10, 20}) {
    EXPECT_NE(err.find("driver_event_pump: \\\\.\\ostrikfs reconnect attempts=" + std::to_string(attempt) + " err="),
              std::string::npos)
        << attempt << "\n" << err;
  }
  for (int attempt : {4, 9, 11, 19}) {
    EXPECT_EQ(err.find("reconnect attempts=" + std::to_string(attempt) + " err="), std::string::npos) << attempt;
  }
  EXPECT_NE(err.find("ostrikfs reconnect attempts=1 err=21\n"), std::string::npos) << err;
  EXPECT_NE(err.find("driver_event_pump: \\\\.\\ostrikfs reconnected after " + std::to_string(attempts) + " attempts\n"),
            std::string::npos)
      << err;
  entries = EventLog();
  ASSERT_EQ(entries.size(), 2u);
  // The reconnected entry has information type 4 and the strings device path, error 0 and the
  // attempt count.
  EXPECT_EQ(entries[1].id, 0x40000065u);
  EXPECT_EQ(entries[1].type, 4u);
  EXPECT_EQ(entries[1].strings, (std::vector<std::string>{"\\\\.\\ostrikfs", "0", std::to_string(attempts)}));
  // The other drivers were not disturbed.
  EXPECT_EQ(pump.ReconnectAttempts(DriverId::exec), 0u);
}

TEST_F(PumpOnFakeDriversTest, FatalErrorsEndTheSlotUntilTheNextStart) {
  struct Case {
    int32_t status;
    DWORD error;
  };
  // 87 and 122 are fatal here because the probe answers the layout already latched.
  const Case cases[] = {{static_cast<int32_t>(0xC0000010u), 1},    {static_cast<int32_t>(0xC00000BBu), 50},
                        {static_cast<int32_t>(0x80000005u), 234},  {static_cast<int32_t>(0xC00000E8u), 1784},
                        {static_cast<int32_t>(0xC000000Du), 87},   {static_cast<int32_t>(0xC0000023u), 122}};
  DriverEventPump& pump = MakePump({5});
  testing::internal::CaptureStderr();
  size_t reports = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Only the next GET_EVENTS fails, so each round needs its own failure set before Start.
    ASSERT_EQ(test::FakeFailNext(DriverId::exec, DriverOp::get_events, c.status), 0u);
    ASSERT_EQ(pump.Start(), 3);
    ASSERT_TRUE(WaitUntil([&] { return pump.SlotState(DriverId::exec) == PumpSlotState::fatal; }));
    EXPECT_EQ(pump.FatalError(DriverId::exec), c.error);
    EXPECT_FALSE(pump.IsSlotRunning(DriverId::exec));
    // fs keeps running while exec is fatal, so a fatal error ends only its own slot.
    EXPECT_TRUE(pump.IsSlotRunning(DriverId::fs));
    pump.Stop();
    // Kept through Stop.
    EXPECT_EQ(pump.SlotState(DriverId::exec), PumpSlotState::fatal);
    EXPECT_EQ(pump.FatalError(DriverId::exec), c.error);
    const auto entries = EventLog();
    // Each round adds one Event Log entry, id 0xC0000066, with the device path, the error and 0.
    ASSERT_EQ(entries.size(), ++reports);
    EXPECT_EQ(entries.back().id, 0xC0000066u);
    EXPECT_EQ(entries.back().strings, (std::vector<std::string>{"\\\\.\\ostrikex", std::to_string(c.error), "0"}));
  }
  // The next Start clears the fatal slot, and its events flow again.
  ASSERT_EQ(pump.Start(), 3);
  EXPECT_EQ(pump.FatalError(DriverId::exec), 0u);
  ASSERT_TRUE(Complete(DriverId::exec, ExecRecordBytes(0, 2, 9)));
  ASSERT_TRUE(WaitUntil([&] { return pump.EventCount(DriverId::exec) == 1; }));
  pump.Stop();
  const std::string err = testing::internal::GetCapturedStderr();
  // Only the stderr line for the 1784 case is checked; its text adds the wire-mismatch hint.
  EXPECT_NE(err.find("driver_event_pump: \\\\.\\ostrikex FATAL err=1784 -- thread exiting (wire mismatch?)\n"),
            std::string::npos)
      << err;
}

TEST_F(PumpOnFakeDriversTest, RejectedRequestWithAChangedProbeAnswerRetriesOnceWithTheOtherBuffer) {
  // The exec driver answers an older version at Start: version 1 records.
  DriverVersionReply old{KS_EXEC_POLICY_MAGIC, 1, 0, 2, 0};
  ASSERT_EQ(test::FakeControl(DriverId::exec, KS_FAKE_FUNCTION_SET_VERSION, &old, sizeof old), 0u);
  DriverEventPump& pump = MakePump({5});
  ASSERT_EQ(pump.Start(), 3);
  ASSERT_TRUE(WaitUntil([&] { return GetEventsBuffers("fake_ostrikex").size() == 1; }));
  // Interface version 1 latched the version 1 layout, so the first request asked for 25280 bytes.
  EXPECT_EQ(GetEventsBuffers("fake_ostrikex")[0], "25280");

  // Upgraded under the pump: the next request is refused with 87 and the probe now says v2.
  const DriverVersionReply current{KS_EXEC_POLICY_MAGIC, KS_INTERFACE_VERSION, KS_EXEC_VERSION_MAJOR,
                                   KS_EXEC_VERSION_MINOR, KS_EXEC_VERSION_REVISION};
  ASSERT_EQ(test::FakeControl(DriverId::exec, KS_FAKE_FUNCTION_SET_VERSION, &current, sizeof current), 0u);
  ASSERT_EQ(test::FakeFailNext(DriverId::exec, DriverOp::get_events, static_cast<int32_t>(0xC000000Du)), 0u);
  testing::internal::CaptureStderr();
  // Completing with no bytes ends the first request; the second, still 25280 bytes, is refused
  // with 87, and the pump re-probes, sees version 2 and retries once with 26432.
  ASSERT_TRUE(Complete(DriverId::exec, {}));
  ASSERT_TRUE(WaitUntil([&] { return GetEventsBuffers("fake_ostrikex").size() == 3; }));
  EXPECT_EQ(GetEventsBuffers("fake_ostrikex"), (std::vector<std::string>{"25280", "25280", "26432"}));
  // A version 2 record decodes with the new stride.
  ASSERT_TRUE(Complete(DriverId::exec, Concat({ExecRecordBytes(0, 1, 1), ExecRecordBytes(0, 0, 2)})));
  ASSERT_TRUE(WaitUntil([&] { return pump.EventCount(DriverId::exec) == 2; }));
  pump.Stop();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("driver_event_pump: \\\\.\\ostrikex GET_EVENTS rejected (err=87) with events_v2=0 latched -- "
                     "re-probed events_v2=1, self-correcting stride and retrying once\n"),
            std::string::npos)
      << err;
  // A corrected retry counts neither as fatal nor as a reconnect attempt.
  EXPECT_EQ(pump.FatalError(DriverId::exec), 0u);
  EXPECT_EQ(pump.ReconnectAttempts(DriverId::exec), 0u);
}

TEST_F(PumpOnFakeDriversTest, UnresolvedProbeDrainsNothingUntilItAnswers) {
  std::atomic<bool> answers{false};
  // fs's probe stays unresolved until answers is set; the other drivers get true.
  DriverEventPump& pump = MakePump({2}, kHour, [&](DriverId driver) -> std::optional<bool> {
    if (driver == DriverId::fs && !answers.load()) return std::nullopt;
    return true;
  });
  testing::internal::CaptureStderr();
  ASSERT_EQ(pump.Start(), 3);
  // While unresolved, the slot keeps retrying with its 2 ms back-off and sends no GET_EVENTS, as
  // the empty buffer list shows.
  ASSERT_TRUE(WaitUntil([&] { return pump.ReconnectAttempts(DriverId::fs) >= 3; }));
  EXPECT_TRUE(GetEventsBuffers("fake_ostrikfs").empty());
  answers = true;
  ASSERT_TRUE(Complete(DriverId::fs, FsRecordBytes(1, 3)));
  ASSERT_TRUE(WaitUntil([&] { return pump.EventCount(DriverId::fs) == 1; }));
  pump.Stop();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string unresolved =
      "driver_event_pump: \\\\.\\ostrikfs GET_VERSION probe unresolved -- event stride unknown, draining nothing "
      "until it answers\n";
  ASSERT_NE(err.find(unresolved), std::string::npos) << err;
  EXPECT_EQ(err.find(unresolved, err.find(unresolved) + 1), std::string::npos);  // once, not per attempt
  EXPECT_NE(err.find("ostrikfs reconnect attempts=1 err=21\n"), std::string::npos);
  EXPECT_NE(err.find("ostrikfs reconnected after"), std::string::npos);
}

TEST_F(PumpOnFakeDriversTest, StopDuringALongBackOffReturnsAtOnce) {
  // A 60 s back-off: after the first reconnect attempt, the slot is sitting in that wait when Stop
  // is called.
  DriverEventPump& pump = MakePump({60000}, kHour, [](DriverId) { return std::optional<bool>(true); });
  ASSERT_EQ(pump.Start(), 3);
  Unload(DriverId::exec);
  ASSERT_TRUE(WaitUntil([&] { return pump.ReconnectAttempts(DriverId::exec) == 1; }));
  const auto before = std::chrono::steady_clock::now();
  pump.Stop();
  // Stop must cut the wait short, well under the 60 s back-off, and leave every slot idle.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
  for (const DriverId driver : {DriverId::exec, DriverId::fs, DriverId::net}) {
    EXPECT_EQ(pump.SlotState(driver), PumpSlotState::idle);
  }
}

TEST_F(PumpOnFakeDriversTest, ASlotThreadThatCannotStartLeavesTheSlotDegraded) {
  DriverEventPump& pump = MakePump({5});
  // Only one slot thread start fails, exec's, so Start returns 2 and exec is degraded while the
  // others run.
  FailNextServiceThreadStarts(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(pump.Start(), 2);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("driver_event_pump: slot thread for \\\\.\\ostrikex could not start"), std::string::npos) << err;
  EXPECT_EQ(pump.SlotState(DriverId::exec), PumpSlotState::degraded);
  ASSERT_TRUE(Complete(DriverId::fs, FsRecordBytes(1, 3)));
  ASSERT_TRUE(WaitUntil([&] { return pump.EventCount(DriverId::fs) == 1; }));
  pump.Stop();
  // The injection is used up, so a Start after Stop brings up all three.
  EXPECT_EQ(pump.Start(), 3);
  pump.Stop();
}

}  // namespace
}  // namespace keelstone::windows
