// The ostrikex test fixture: the driver loaded in this process on the kernel stand-in, its device
// open as LocalSystem, and helpers for policies, creations and records.
#ifndef OSTRIK_DRIVER_EXEC_TESTS_EXEC_FIXTURE_H
#define OSTRIK_DRIVER_EXEC_TESTS_EXEC_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "compat/wdk/kernel_sim.h"
#include "driver/exec/exec_driver.h"
#include "driver/exec/exec_driver_entry.h"
#include "driver/exec/tests/exec_blob_builder.h"

namespace keelstone::wdk {

using Bytes = std::vector<uint8_t>;

// Each test starts from a reset machine with ostrikex loaded and its device open. handle_ is the
// handle every helper sends its requests on, so the helpers need SetUp to have succeeded.
class ExecDriverFixture : public ::testing::Test {
 protected:
  // Both ASSERTs end the test before handle_ is set when loading or opening fails, and TearDown
  // then skips the handle.
  void SetUp() override {
    ResetMachine();
    ASSERT_EQ(LoadDriver("ostrikex", DriverEntry), STATUS_SUCCESS);
    OpenResult open = OpenDevice("\\\\.\\ostrikex", GENERIC_READ | GENERIC_WRITE, SystemToken());
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    handle_ = open.handle;
  }
  // Outstanding requests are cancelled and the handle closed before the unload, whose report must
  // come back clean. DriverLoaded covers tests that already unloaded the driver, and a reset
  // handle_ covers tests that dropped it, as UnloadCancelsQueuedRequests does.
  void TearDown() override {
    if (handle_) {
      handle_->Cancel(0);
      handle_->Close();
    }
    if (DriverLoaded("ostrikex")) {
      UnloadReport report = UnloadDriver("ostrikex");
      EXPECT_TRUE(report.Clean()) << report.Text();
    }
    ResetMachine();
  }
  // A freshly loaded driver on a fresh machine, for tables that need one per row.
  void Fresh() {
    // Tearing down first also checks that the old driver unloads cleanly before a new one is
    // loaded.
    TearDown();
    SetUp();
  }
  // IoctlAndWait waits for completion, so a GET_EVENTS that pends would block here. Events and
  // IoctlWithin exist for that case.
  IoResult Call(uint32_t code, const Bytes& input, uint32_t output) { return IoctlAndWait(*handle_, code, input, output); }
  NTSTATUS Push(const extest::BlobSpec& spec) { return Call(KS_EXEC_IOCTL_SET_POLICY, extest::BuildBlob(spec).bytes, 0).status; }
  NTSTATUS Start() { return Call(KS_EXEC_IOCTL_START, {}, 0).status; }
  NTSTATUS Stop() { return Call(KS_EXEC_IOCTL_STOP, {}, 0).status; }

  // The creator defaults to pid 4, which the lifecycle tests call System. pico marks the creation
  // as a subsystem process.
  CreateProcessResult Create(const std::u16string& image, uint64_t creator = 4, const std::u16string& cmdline = u"",
                             bool pico = false) {
    ProcessSpec spec;
    spec.creator = creator;
    spec.nt_image = image;
    spec.command_line = cmdline;
    spec.subsystem_process = pico;
    return CreateProcess(spec);
  }
  // A failed creation is recorded as a test failure, but the pid in the result is still returned.
  uint64_t Spawn(const std::u16string& image, uint64_t creator = 4) {
    CreateProcessResult r = Create(image, creator);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    return r.pid;
  }

  // Records waiting in the ring: a GET_EVENTS that finds none pends, so it is cancelled then.
  std::vector<ExecEventRecord> Events() {
    std::vector<ExecEventRecord> out;
    for (;;) {
      // Each round asks for room for 32 records, and a failed or cancelled request counts as zero
      // records. With 39 records waiting, the rounds yield 32, then 7, then 0, which ends the
      // loop.
      IoResult r = IoctlWithin(KS_EXEC_IOCTL_GET_EVENTS, 32 * KS_EXEC_EVENT_V2_BYTES);
      size_t n = r.status == STATUS_SUCCESS ? r.information / KS_EXEC_EVENT_V2_BYTES : 0;
      for (size_t i = 0; i < n; ++i) {
        ExecEventRecord record;
        // Records sit KS_EXEC_EVENT_V2_BYTES apart in the output, so record i starts at i times
        // that size. Only sizeof record bytes of each are copied.
        std::memcpy(&record, r.output.data() + i * KS_EXEC_EVENT_V2_BYTES, sizeof record);
        out.push_back(record);
      }
      if (n == 0) return out;
    }
  }
  // A GET_EVENTS that completes with what is there, or is cancelled when it pends.
  IoResult IoctlWithin(uint32_t code, uint32_t output) {
    // The callback fills the promise whether the request completes at once, later, or by
    // cancellation.
    std::promise<IoResult> promise;
    auto future = promise.get_future();
    // Tag 77 is the same tag that Cancel targets below, so only this request is cancelled.
    int32_t returned = handle_->Ioctl(code, {}, output, 77, [&](const IoResult& r) { promise.set_value(r); });
    // A request that pended and is still not complete is cancelled. Without the cancel, future.get
    // would wait for a record that may never come.
    if (returned == STATUS_PENDING && future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      handle_->Cancel(77);
    }
    return future.get();
  }
  ExecStatsReply Stats() {
    // A short or failed reply leaves the zero-initialised struct, so every counter then reads 0.
    IoResult r = Call(KS_EXEC_IOCTL_GET_STATS, {}, sizeof(ExecStatsReply));
    ExecStatsReply reply{};
    if (r.output.size() >= sizeof reply) std::memcpy(&reply, r.output.data(), sizeof reply);
    return reply;
  }
  AppListCountsReply Counts() {
    // Only byte 0 of the 8-byte selector block is set, and the other seven stay zero. The first 8
    // bytes of the reply are copied when that many came back.
    Bytes in(8, 0);
    in[0] = KS_APPLIST_SELECTOR_COUNTS;
    IoResult r = Call(KS_EXEC_IOCTL_QUERY_APPLIST, in, 8);
    AppListCountsReply reply{};
    if (r.output.size() >= 8) std::memcpy(&reply, r.output.data(), 8);
    return reply;
  }
  // The tracker entry of a pid, copied; false when there is none.
  bool Entry(uint64_t pid, KsExecPidEntry* out, std::u16string* image = nullptr) {
    bool found = false;
    RunAsDriver("ostrikex", [&] {
      KsExecPidEntry* e = KsExecPidCacheLookup(pid);
      if (e) {
        *out = *e;
        if (image) {
          image->assign(reinterpret_cast<const char16_t*>(e->image_path), e->image_path_len / 2);
        }
        found = true;
        KsExecPidEntryRelease(e);
      }
    });
    return found;
  }
  bool InTree(uint64_t pid) {
    bool in = false;
    // Only the boolean result of the lookup in the driver's agent tree is used, so no output is
    // asked for.
    RunAsDriver("ostrikex", [&] { in = KsAgentTreeLookup(&g_KsEx.tree, pid, nullptr); });
    return in;
  }
  std::shared_ptr<DeviceHandle> handle_;
};

// image_len is in bytes, so the string holds image_len / 2 UTF-16 units. They are read at the
// image field's offset inside the record.
inline std::u16string ImageOf(const ExecEventRecord& r) {
  std::u16string s(r.image_len / 2, u'\0');
  std::memcpy(s.data(), reinterpret_cast<const uint8_t*>(&r) + offsetof(ExecEventRecord, image), r.image_len);
  return s;
}

inline std::u16string CmdlineOf(const ExecEventRecord& r) {
  // As with ImageOf, cmdline_len is in bytes and is halved for UTF-16 units.
  std::u16string s(r.cmdline_len / 2, u'\0');
  std::memcpy(s.data(), reinterpret_cast<const uint8_t*>(&r) + offsetof(ExecEventRecord, cmdline), r.cmdline_len);
  return s;
}

}  // namespace keelstone::wdk

#endif
