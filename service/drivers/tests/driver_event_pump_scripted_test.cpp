// test-label: service
// The pump's rules that a real driver cannot easily be made to show: buffer sizes, construction
// refusals, the back-off schedule, replies longer than the buffer, the hooks per batch and the
// spacing of the *reconnect failing* reports, over an in-process scripted backend.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "service/drivers/driver_event_pump.h"
#include "service/drivers/tests/event_record_bytes.h"
#include "service/drivers/tests/scripted_pump_harness.h"
#include "service/drivers/tests/wait_until.h"

namespace keelstone::windows {
namespace {

using test::WaitUntil;

// Each size is a record count times the record size: exec's 26432 = 16 × 1652 and 25280 = 16 ×
// 1580, and fs's 19712 = 16 × 1232 and 18560 = 16 × 1160; net's two sizes are its 256-record
// buffers.
TEST(ReceiveBufferBytes, SixteenOrTwoHundredFiftySixRecords) {
  EXPECT_EQ(ReceiveBufferBytesFor(DriverId::exec, true), 26432u);
  EXPECT_EQ(ReceiveBufferBytesFor(DriverId::exec, false), 25280u);
  EXPECT_EQ(ReceiveBufferBytesFor(DriverId::fs, true), 19712u);
  EXPECT_EQ(ReceiveBufferBytesFor(DriverId::fs, false), 18560u);
  EXPECT_EQ(ReceiveBufferBytesFor(DriverId::net, true), 32768u);
  EXPECT_EQ(ReceiveBufferBytesFor(DriverId::net, false), 12288u);
}

TEST(PumpDeathTest, RefusesToRunWithoutItsParts) {
  // The threadsafe style re-runs the test binary for each death check, which gtest advises when
  // threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ReceiveBufferBytesFor(static_cast<DriverId>(7), true),
               "driver_event_pump: ReceiveBufferBytesFor called with unknown DriverId=7 -- aborting");
  test::ScriptedPumpHarness harness;
  // Each construction below is refused with an abort message naming what is missing.
  EXPECT_DEATH(DriverEventPump(nullptr, harness.wire.get(), {1}, nullptr, nullptr, nullptr, 0, nullptr, nullptr),
               "driver_event_pump: backend or producer is null -- aborting");
  EXPECT_DEATH(DriverEventPump(&harness.backend, nullptr, {1}, nullptr, nullptr, nullptr, 0, nullptr, nullptr),
               "driver_event_pump: backend or producer is null -- aborting");
  EXPECT_DEATH(DriverEventPump(&harness.backend, harness.wire.get(), {}, nullptr, nullptr, nullptr, 0, nullptr, nullptr),
               "driver_event_pump: empty backoff schedule -- aborting");
  // The injected CreateEventW failure is set inside the death statement, so only the child process
  // that aborts sees it.
  EXPECT_DEATH(
      {
        win32::InjectFailure("CreateEventW", ERROR_NO_SYSTEM_RESOURCES);
        DriverEventPump(&harness.backend, harness.wire.get(), {1}, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
      },
      "driver_event_pump: CreateEventW failed err=1450 -- aborting");
}

TEST(PumpBackoff, TheServiceScheduleEndsAtThirtySeconds) {
  test::ScriptedPumpHarness harness;
  DriverEventPump& pump = harness.MakePump({100, 1000, 5000, 30000});
  const uint32_t expected[] = {100, 1000, 5000, 30000, 30000};
  for (uint32_t f = 0; f < 5; ++f) EXPECT_EQ(pump.BackoffMs(f), expected[f]) << f;
  // Any index past the end of the schedule gets its last entry.
  EXPECT_EQ(pump.BackoffMs(1000000), 30000u);
}

TEST(PumpBatches, ALongerReplyIsClampedAndTheHooksAreAskedOncePerBatch) {
  test::ScriptedPumpHarness harness;
  std::atomic<int> net_snapshots{0}, histories{0}, scope_calls{0};
  DriverEventPump& pump = harness.MakePump(
      {5}, 3'600'000, nullptr,
      [&] {
        ++net_snapshots;
        return NetRuleAttributionPtr();
      },
      [&](const AgentScopeRecord&, const ScopeDecision&) { ++scope_calls; });
  pump.SetPushHistorySource([&](DriverId) {
    ++histories;
    return PushedGenerationListPtr();
  });
  ASSERT_EQ(pump.Start(), 3);
  // stderr is captured from here until Stop, to catch the clamping message.
  testing::internal::CaptureStderr();
  // Sixteen fs records fill the buffer; the driver claims more bytes than that.
  std::vector<uint8_t> full;
  for (int i = 0; i < 16; ++i) full = test::Concat({full, test::FsRecordBytes(1, 100 + i)});
  // The reply claims 19712 + 4096 = 23808 bytes; the pump clamps this to its 19712-byte buffer and
  // still decodes all sixteen records.
  harness.backend.Feed(DriverId::fs, {0, full, static_cast<DWORD>(full.size() + 4096)});
  harness.backend.Feed(DriverId::net, {0, test::Concat({test::NetRecordBytes(0), test::NetRecordBytes(1)}), {}});
  // The meta reply calls the scope hook once and yields one exec event; after the empty reply the
  // pump pends a third exec request, which the wait counts.
  harness.backend.Feed(DriverId::exec, {0, test::MetaRecordBytes(0, 50, 5000, 1), {}});
  harness.backend.Feed(DriverId::exec, {0, {}, {}});  // an empty reply decodes nothing
  ASSERT_TRUE(WaitUntil([&] {
    return pump.EventCount(DriverId::fs) == 16 && pump.EventCount(DriverId::net) == 2 && scope_calls == 1 &&
           harness.backend.Requests(DriverId::exec).size() == 3;
  }));
  pump.Stop();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("driver_event_pump: WaitForIoctl(\\\\.\\ostrikfs) returned bytes=23808 > buf=19712 -- clamping\n"),
            std::string::npos)
      << err;
  // The single net batch asks once for the attribution snapshot.
  EXPECT_EQ(net_snapshots, 1);
  EXPECT_EQ(histories, 3);  // the batches with bytes: fs, net, exec meta
  EXPECT_EQ(pump.EventCount(DriverId::exec), 1u);  // the root admission's event
  EXPECT_EQ(harness.backend.OpenHandles(), 0u);
}

// Keeps the reconnect-failing entries and takes the last string of each line's strings array, the
// attempt number, as text.
std::vector<std::string> FailingReportAttempts(const test::ScriptedPumpHarness& harness) {
  std::ifstream in(harness.root.Path() / "eventlog" / "Application.jsonl");
  std::vector<std::string> attempts;
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"id\":3221225572") == std::string::npos) continue;  // 0xC0000064
    const size_t last = line.rfind("\",\"");
    attempts.push_back(line.substr(last + 3, line.rfind("\"]") - last - 3));
  }
  return attempts;
}

TEST(PumpEventLog, ReconnectFailingIsReportedAtTwentyThenOncePerInterval) {
  {
    // An interval already over at every later attempt: each one reports.
    test::ScriptedPumpHarness harness;
    // Report interval 0 and back-off 0; net is absent at Start, so only two slots start, and net
    // stays degraded even after its device returns.
    DriverEventPump& pump = harness.MakePump({0}, 0);
    harness.backend.SetPresent(DriverId::net, false);
    ASSERT_EQ(pump.Start(), 2);
    harness.backend.SetPresent(DriverId::net, true);
    // The degraded slot never retries; take the device away from a running one instead.
    harness.backend.SetPresent(DriverId::exec, false);
    // Failing exec's pended request with ERROR_INVALID_HANDLE while the device is gone starts the
    // reconnect loop.
    harness.backend.Feed(DriverId::exec, {ERROR_INVALID_HANDLE, {}, {}});
    ASSERT_TRUE(WaitUntil([&] { return pump.ReconnectAttempts(DriverId::exec) >= 22; }));
    pump.Stop();
    const auto attempts = FailingReportAttempts(harness);
    // Attempts 20 through N each report, which gives N − 19 entries.
    ASSERT_EQ(attempts.size(), pump.ReconnectAttempts(DriverId::exec) - 19);
    EXPECT_EQ(attempts[0], "20");
    EXPECT_EQ(attempts[1], "21");
    EXPECT_EQ(pump.ReconnectAttempts(DriverId::net), 0u);
  }
  {
    test::ScriptedPumpHarness harness;
    // With an hour's interval, sixty attempts give only the report at twenty.
    DriverEventPump& pump = harness.MakePump({0}, 3'600'000);
    ASSERT_EQ(pump.Start(), 3);
    harness.backend.SetPresent(DriverId::exec, false);
    harness.backend.Feed(DriverId::exec, {ERROR_INVALID_HANDLE, {}, {}});
    ASSERT_TRUE(WaitUntil([&] { return pump.ReconnectAttempts(DriverId::exec) >= 60; }));
    pump.Stop();
    EXPECT_EQ(FailingReportAttempts(harness), (std::vector<std::string>{"20"}));
  }
}

TEST(PumpProbe, ARetriedRequestRejectedAgainIsFatal) {
  test::ScriptedPumpHarness harness;
  std::atomic<bool> v2{false};
  // The probe first answers false, so net requests the 12288-byte version 1 buffer.
  DriverEventPump& pump = harness.MakePump({5}, 3'600'000, [&](DriverId) -> std::optional<bool> { return v2.load(); });
  ASSERT_EQ(pump.Start(), 3);
  ASSERT_TRUE(WaitUntil([&] { return harness.backend.Waiting(DriverId::net); }));
  v2 = true;
  // ERROR_INSUFFICIENT_BUFFER with the probe now true makes the pump retry once with the
  // 32768-byte buffer; the retry's ERROR_INVALID_PARAMETER ends the slot as fatal with 87.
  harness.backend.Feed(DriverId::net, {ERROR_INSUFFICIENT_BUFFER, {}, {}});
  harness.backend.Feed(DriverId::net, {ERROR_INVALID_PARAMETER, {}, {}});
  ASSERT_TRUE(WaitUntil([&] { return pump.SlotState(DriverId::net) == PumpSlotState::fatal; }));
  EXPECT_EQ(pump.FatalError(DriverId::net), 87u);
  EXPECT_EQ(harness.backend.Requests(DriverId::net), (std::vector<DWORD>{12288, 32768}));
  pump.Stop();
}

}  // namespace
}  // namespace keelstone::windows
