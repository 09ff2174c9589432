// test-label: service tsan
// The three slot threads decode at once, sharing the scope tracker and the producer, while
// control-pipe threads read the status accessors and the pump is stopped and started again.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include "service/drivers/driver_event_pump.h"
#include "service/drivers/tests/event_record_bytes.h"
#include "service/drivers/tests/scripted_pump_harness.h"
#include "service/drivers/tests/wait_until.h"

namespace keelstone::windows {
namespace {

constexpr DriverId kDrivers[] = {DriverId::exec, DriverId::fs, DriverId::net};

TEST(PumpThreads, ThreeSlotsDecodeAtOnceWhileStatusIsRead) {
  test::ScriptedPumpHarness harness;
  std::atomic<int> admitted_roots{0};
  DriverEventPump& pump =
      harness.MakePump({1}, 3'600'000, nullptr, nullptr, [&](const AgentScopeRecord&, const ScopeDecision& decision) {
        if (decision.outcome == 1) ++admitted_roots;
      });

  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      uint64_t seen = 0;
      while (!done.load()) {
        for (const DriverId driver : kDrivers) {
          seen += pump.EventCount(driver) + pump.ReconnectAttempts(driver) + pump.FatalError(driver);
          seen += pump.IsSlotRunning(driver) ? 1 : 0;
        }
      }
      EXPECT_GT(seen, 0u);
    });
  }

  constexpr int kRounds = 2;
  constexpr int kBatches = 20;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(pump.Start(), 3);
    // Each batch: the same process admitted by all three drivers at once, and one decision.
    std::vector<std::thread> drivers;
    for (const DriverId driver : kDrivers) {
      drivers.emplace_back([&, driver] {
        const auto index = static_cast<uint8_t>(driver);
        for (int b = 0; b < kBatches; ++b) {
          const uint64_t pid = 1000 + static_cast<uint64_t>(round * kBatches + b);
          std::vector<uint8_t> decision = driver == DriverId::exec ? test::ExecRecordBytes(0, 1, pid)
                                          : driver == DriverId::fs ? test::FsRecordBytes(1, pid)
                                                                   : test::NetRecordBytes(1);
          harness.backend.Feed(driver, {0, test::Concat({test::MetaRecordBytes(index, pid, 7, 1), decision}), {}});
        }
      });
    }
    for (auto& thread : drivers) thread.join();
    // Three decisions and one admission a batch, whichever driver's count the admission lands in.
    const uint64_t expected = static_cast<uint64_t>((round + 1) * kBatches * 4);
    ASSERT_TRUE(test::WaitUntil([&] {
      uint64_t events = 0;
      for (const DriverId driver : kDrivers) events += pump.EventCount(driver);
      return events == expected;
    }));
    pump.Stop();
  }
  done = true;
  for (auto& reader : readers) reader.join();

  // Every process was admitted as a root exactly once, whichever driver reported it first.
  EXPECT_EQ(admitted_roots.load(), kRounds * kBatches);
  uint64_t events = 0;
  for (const DriverId driver : kDrivers) events += pump.EventCount(driver);
  EXPECT_EQ(events, static_cast<uint64_t>(kRounds * kBatches * 4));
  EXPECT_EQ(harness.backend.OpenHandles(), 0u);
}

}  // namespace
}  // namespace keelstone::windows
