// test-label: service tsan
// Commands and queries from several threads while a driver is reloaded: every call is answered,
// the client's mutex keeps one request in flight at a time, and open_epoch is read without it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "service/drivers/driver_client.h"
#include "service/drivers/tests/scripted_device_io.h"

namespace keelstone::windows {
namespace {

TEST(DriverClientThreads, OneRequestAtATimeAcrossReloads) {
  auto owned = std::make_unique<test::ScriptedDeviceIo>();
  test::ScriptedDeviceIo* io = owned.get();
  // in_flight counts answer calls running at once, and overlapped latches true if any call finds
  // another already inside; one counter is shared by all three drivers, so overlap between drivers
  // is caught as well.
  std::atomic<int> in_flight{0};
  std::atomic<bool> overlapped{false};
  const auto answer = [&](DWORD, const std::vector<uint8_t>&, uint8_t* out, DWORD out_len, DWORD* returned) -> DWORD {
    if (in_flight.fetch_add(1) != 0) overlapped = true;
    const ExecStatsReply reply{1, 0, 5, 0, 0};
    // Copies at most out_len bytes of the reply and reports 0 returned when there is no output
    // buffer, so a call that sends no buffer still gets an answer.
    const DWORD n = out_len < sizeof reply ? out_len : static_cast<DWORD>(sizeof reply);
    if (out != nullptr && n > 0) std::memcpy(out, &reply, n);
    *returned = out != nullptr ? n : 0;
    in_flight.fetch_sub(1);
    return 0;
  };
  for (const DriverId driver : {DriverId::exec, DriverId::fs, DriverId::net}) io->Of(driver).answer = answer;
  DriverClient client(std::move(owned));
  ASSERT_EQ(client.Open(), 3);

  std::atomic<bool> stop{false};
  std::thread epoch_reader([&] {
    uint64_t last = 0;
    while (!stop) {
      const uint64_t now = client.OpenEpoch(DriverId::exec);
      // OpenEpoch is read here without the client's mutex while reloads happen, and it must never
      // be seen going backwards.
      EXPECT_GE(now, last);
      last = now;
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Thread 0 reloads exec at i = 0, 20, …, 180, which is ten reloads in all.
        if (t == 0 && i % 20 == 0) io->Reload(DriverId::exec);
        EXPECT_EQ(client.Start(DriverId::exec), 0u);
        EXPECT_TRUE(client.QueryStatus(DriverId::exec).has_value());
        EXPECT_EQ(client.SetPolicy(DriverId::fs, {1, 2, 3}), 0u);
      }
    });
  }
  for (auto& caller : callers) caller.join();
  stop = true;
  epoch_reader.join();
  EXPECT_FALSE(overlapped);
  // One epoch from Open plus the ten reloads gives 11.
  EXPECT_EQ(client.OpenEpoch(DriverId::exec), 1u + 10u);
}

}  // namespace
}  // namespace keelstone::windows
