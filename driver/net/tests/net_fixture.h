// ostriknet loaded in the test process on the kernel stand-in with a virtual clock: requests
// through its device, connect attempts through the filtering-platform stand-in, and the records
// it hands out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "compat/wdk/kernel_sim.h"
#include "compat/wdk/wfp_sim.h"
#include "driver/net/net_driver.h"
#include "driver/net/net_driver_entry.h"
#include "driver/net/tests/net_blob_builder.h"

namespace keelstone::wdk::nettest_support {

using Bytes = std::vector<uint8_t>;
// Virtual clock value set before each load; event timestamps are compared against it.
constexpr int64_t kStartTime = 133000000000000000LL;

// Polls up to 3000 times with 10 ms sleeps, about 30 seconds, then checks once more so a change
// during the final sleep still counts.
inline bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Counts debug lines equal to text in full, so the expected text must include its trailing
// newline.
inline size_t CountLines(const std::string& text) {
  size_t n = 0;
  for (const auto& line : DebugLines()) n += line.text == text ? 1 : 0;
  return n;
}

// A tracker entry as seen at one moment.
struct EntryView {
  bool present = false;
  bool resolved = false;
  uint64_t generation = 0;
  uint64_t creator = 0;
  // Indexes into the snapshot's rule table, copied out of the entry.
  std::vector<ULONG> rules;
};

class NetDriverTest : public ::testing::Test {
 protected:
  // Each test starts from a reset machine, the fixed clock and a loaded driver whose device is
  // opened under the system token; a failed load or open stops the test here.
  void SetUp() override {
    ResetMachine();
    SetVirtualClock(kStartTime);
    ASSERT_EQ(LoadDriver("ostriknet", DriverEntry), STATUS_SUCCESS);
    OpenResult open = OpenDevice("\\\\.\\ostriknet", GENERIC_READ | GENERIC_WRITE, SystemToken());
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    handle_ = open.handle;
  }
  void TearDown() override {
    // Holds on driver threads and callouts are released first so pending work can finish before
    // the handle is closed and the driver unloaded; the unload report must be clean.
    HoldDriverThreads("ostriknet", false);
    HoldCallout(4, false);
    HoldCallout(6, false);
    if (handle_) {
      handle_->Cancel(0);
      handle_->Close();
    }
    if (DriverLoaded("ostriknet")) {
      UnloadReport report = UnloadDriver("ostriknet");
      EXPECT_TRUE(report.Clean()) << report.Text();
    }
    ResetMachine();
  }
  IoResult Call(uint32_t code, const Bytes& input = {}, uint32_t output = 0) {
    return IoctlAndWait(*handle_, code, input, output);
  }
  // Returns only the status; read the generation with Stats.
  NTSTATUS SetPolicy(const nettest::Spec& spec) { return Call(KS_NET_IOCTL_SET_POLICY, nettest::Build(spec)).status; }
  NTSTATUS Start() { return Call(KS_NET_IOCTL_START).status; }
  NTSTATUS Stop() { return Call(KS_NET_IOCTL_STOP).status; }
  // A reply shorter than NetStatsReply leaves every field zero.
  NetStatsReply Stats() {
    IoResult r = Call(KS_NET_IOCTL_GET_STATS, {}, sizeof(NetStatsReply));
    NetStatsReply reply{};
    if (r.output.size() >= sizeof reply) std::memcpy(&reply, r.output.data(), sizeof reply);
    return reply;
  }
  // Every record the ring holds now: a GET_EVENTS that stays pending finds nothing and is cancelled.
  std::vector<NetEventRecord> Drain() {
    std::vector<NetEventRecord> records;
    for (;;) {
      auto promise = std::make_shared<std::promise<IoResult>>();
      auto future = promise->get_future();
      // Request ids start above 1000, apart from the small fixed ids that tests pass to Ioctl
      // directly.
      uint64_t id = ++request_id_;
      // Each round asks for up to 64 records of KS_NET_EVENT_V2_BYTES.
      handle_->Ioctl(KS_NET_IOCTL_GET_EVENTS, {}, 64 * KS_NET_EVENT_V2_BYTES, id,
                     [promise](const IoResult& r) { promise->set_value(r); });
      // A request that did not complete at once is cancelled; the loop ends on a non-success
      // status or on a completion that carries no bytes.
      if (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) handle_->Cancel(id);
      IoResult r = future.get();
      if (r.status != STATUS_SUCCESS || r.information == 0) return records;
      for (size_t i = 0; i < r.information / KS_NET_EVENT_V2_BYTES; ++i) {
        NetEventRecord record;
        std::memcpy(&record, r.output.data() + i * KS_NET_EVENT_V2_BYTES, sizeof record);
        records.push_back(record);
      }
    }
  }
  // The creator defaults to pid 4; a failed creation fails the test but still returns the pid
  // field.
  uint64_t Spawn(const std::u16string& image, uint64_t creator = 4) {
    ProcessSpec spec;
    spec.creator = creator;
    spec.nt_image = image;
    CreateProcessResult r = CreateProcess(spec);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    return r.pid;
  }
  EntryView Entry(uint64_t pid) {
    EntryView view;
    // The lookup runs as the driver, and the reference from KsNetPidLookup is released after the
    // copy; an unknown pid leaves present false.
    RunAsDriver("ostriknet", [&] {
      KsNetPidEntry* e = KsNetPidLookup(pid);
      if (!e) return;
      view.present = true;
      view.resolved = e->resolved != 0;
      view.generation = e->generation;
      view.creator = e->creator_pid;
      view.rules.assign(e->rules, e->rules + e->rule_count);
      KsNetPidRelease(e);
    });
    return view;
  }
  // True once the entry exists, is resolved and carries the given generation; false when
  // WaitUntil's time runs out.
  bool WaitResolved(uint64_t pid, uint64_t generation) {
    return WaitUntil([&] {
      EntryView e = Entry(pid);
      return e.present && e.resolved && e.generation == generation;
    });
  }
  std::shared_ptr<DeviceHandle> handle_;
  uint64_t request_id_ = 1000;
};

inline ConnectAttempt Attempt4(uint64_t pid, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port,
                               uint8_t protocol = 6) {
  ConnectAttempt attempt;
  attempt.family = 4;
  // a is the most significant byte, so Attempt4(pid, 10, 1, 2, 3, 443) gives 0x0A010203, the value
  // the records report as remote_v4.
  attempt.v4 = (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | d;
  attempt.port = port;
  attempt.protocol = protocol;
  attempt.pid = pid;
  return attempt;
}

inline ConnectAttempt Attempt6(uint64_t pid, std::array<uint8_t, 16> address, uint16_t port, uint8_t protocol = 6) {
  ConnectAttempt attempt;
  attempt.family = 6;
  attempt.v6 = address;
  attempt.port = port;
  attempt.protocol = protocol;
  attempt.pid = pid;
  return attempt;
}

}  // namespace keelstone::wdk::nettest_support
