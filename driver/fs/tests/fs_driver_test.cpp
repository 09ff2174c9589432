// test-label: driver tsan
// ostrikfs in this process on the kernel stand-in: the dispatcher and its rows, the version and
// statistics replies, GET_EVENTS at request level, PUSH_IMAGE_FACTS, and a clean unload.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "compat/wdk/filter_manager_sim.h"
#include "compat/wdk/kernel_sim.h"
#include "driver/fs/fs_driver.h"
#include "driver/fs/fs_driver_entry.h"

namespace keelstone::wdk {
namespace {

using Bytes = std::vector<uint8_t>;

// Lets a test await an asynchronous IoCompletion: the callback fulfils the promise, and the test
// polls or waits on the future. The callback captures this, so a Pending must stay alive until its
// request completes. A promise can be set only once, so each Pending serves a single request.
struct Pending {
  std::promise<IoResult> promise;
  // Declared after promise because members are initialised in declaration order, and get_future
  // must run on a promise that is already constructed.
  std::future<IoResult> future = promise.get_future();
  IoCompletion Callback() {
    return [this](const IoResult& r) { promise.set_value(r); };
  }
  // A zero-second wait reports ready only if the completion has already run, so a pended request
  // can be checked without blocking.
  bool Done() { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  IoResult Get() {
    // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions returning
    // void. A completion that has not arrived within 30 seconds is flagged as a failure.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }
};

// Builds a zeroed decision record that the tests tell apart only by its sequence. Only one unit of
// path2 is filled in.
FsEventRecord Record(uint64_t sequence) {
  FsEventRecord record{};
  record.sequence = sequence;
  record.kind = KS_FS_EVENT_DECISION;
  record.path2[0] = u'x';
  return record;
}

// Records lie back to back in the output at a fixed stride, and the 8-byte sequence sits at offset
// 8 of each. For index 2 the bytes read are 2 * KS_FS_EVENT_V2_BYTES + 8 through + 15. memcpy
// avoids an unaligned load. Callers check information first, so the offset stays inside the reply.
uint64_t SequenceAt(const IoResult& result, size_t index) {
  uint64_t sequence = 0;
  std::memcpy(&sequence, result.output.data() + index * KS_FS_EVENT_V2_BYTES + 8, 8);
  return sequence;
}

// Counts exact matches among the captured debug lines, trailing newline included, so a test can
// require a message to appear exactly once.
size_t CountLines(const std::string& text) {
  size_t n = 0;
  for (const auto& line : DebugLines()) {
    if (line.text == text) n++;
  }
  return n;
}

// Each test starts on a freshly reset machine with ostrikfs loaded and its device opened under the
// system token. TearDown requires every unload it performs to be clean.
class FsDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetMachine();
    ASSERT_EQ(LoadDriver("ostrikfs", DriverEntry), STATUS_SUCCESS);
    OpenResult open = OpenDevice("\\\\.\\ostrikfs", GENERIC_READ | GENERIC_WRITE, SystemToken());
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    handle_ = open.handle;
  }
  void TearDown() override {
    // Removes any dispatch pause hook a test installed before the handle and the driver are torn
    // down.
    KsIoctlDispatchSetTestPause(nullptr);
    if (handle_) {
      handle_->Cancel(0);
      handle_->Close();
    }
    // A test may already have unloaded the driver itself, so the unload only runs while the driver
    // is still loaded.
    if (DriverLoaded("ostrikfs")) {
      UnloadReport report = UnloadDriver("ostrikfs");
      EXPECT_TRUE(report.Clean()) << report.Text();
    }
    ResetMachine();
  }
  // Goes through KsFsEventPush in the driver's context. Unlike a bare ring push, this also
  // completes a queued GET_EVENTS request.
  void Push(uint64_t sequence) {
    RunAsDriver("ostrikfs", [&] {
      FsEventRecord record = Record(sequence);
      EXPECT_TRUE(KsFsEventPush(&record));
    });
  }
  // Sends one IOCTL and waits for its completion; output is the size of the caller's output
  // buffer.
  IoResult Call(uint32_t code, const Bytes& input, uint32_t output) {
    return IoctlAndWait(*handle_, code, input, output);
  }
  std::shared_ptr<DeviceHandle> handle_;
};

TEST_F(FsDriverTest, EveryRowReachesItsHandlerAndUnknownCodesAreRefused) {
  // Each row is one IOCTL sent with no input: its code, the output buffer size, and the status and
  // information the completion must carry.
  struct Row {
    uint32_t code;
    uint32_t output;
    NTSTATUS status;
    uint64_t information;
  } rows[] = {
      {KS_FS_IOCTL_GET_VERSION, 15, STATUS_BUFFER_TOO_SMALL, 0},
      {KS_FS_IOCTL_GET_VERSION, 16, STATUS_SUCCESS, 16},
      {KS_FS_IOCTL_GET_STATS, 75, STATUS_BUFFER_TOO_SMALL, 0},
      {KS_FS_IOCTL_GET_STATS, 76, STATUS_SUCCESS, 76},
      {KS_FS_IOCTL_START, 0, STATUS_SUCCESS, 0},
      {KS_FS_IOCTL_STOP, 0, STATUS_SUCCESS, 0},
      {KS_FS_IOCTL_NOOP, 0, STATUS_SUCCESS, 0},
      {KS_FS_IOCTL_PUSH_IMAGE_FACTS, 0, STATUS_INVALID_PARAMETER, 0},
      {KS_FS_IOCTL_SET_POLICY, 0, STATUS_INVALID_PARAMETER, 3},
      {KS_FS_IOCTL_APPLY_SCOPE_MARKS, 24, STATUS_INVALID_PARAMETER, 0},
      {KS_FS_IOCTL_QUERY_APPLIST, 8, STATUS_INVALID_PARAMETER, 0},
      {KS_FS_IOCTL_GET_EVENTS, 1231, STATUS_BUFFER_TOO_SMALL, KS_FS_EVENT_V2_BYTES},
      {KS_NET_IOCTL_GET_STATS, 32, STATUS_INVALID_DEVICE_REQUEST, 0},
      {0x22E3FC, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
  };
  // Sizes on either side of each reply's length pin the boundary. GET_VERSION fails at 15 bytes
  // and succeeds at 16 with information 16; GET_STATS does the same at 75 and 76. A too-small
  // GET_EVENTS buffer still reports one record's size in information. A code from the net
  // interface and an arbitrary code both end as STATUS_INVALID_DEVICE_REQUEST.
  for (const Row& row : rows) {
    // Clearing the log before each call lets the check below require exactly one completion per
    // request.
    ClearCompletedRequests();
    IoResult result = Call(row.code, {}, row.output);
    std::vector<CompletedRequest> log = CompletedRequests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, row.status) << std::hex << row.code;
    EXPECT_EQ(log[0].information, row.information) << std::hex << row.code;
    EXPECT_EQ(result.status, row.status);
  }
  // Each refused code is logged once, printed as eight lowercase hex digits, so 0x22E3FC appears
  // as 0x0022e3fc.
  EXPECT_EQ(CountLines("keelstone-fs: KsIoctlDispatch unhandled IoControlCode 0x8b716018\n"), 1u);
  EXPECT_EQ(CountLines("keelstone-fs: KsIoctlDispatch unhandled IoControlCode 0x0022e3fc\n"), 1u);
}

TEST_F(FsDriverTest, VersionAndStatisticsReplies) {
  // The version reply is exactly 16 bytes: the policy magic, interface version 1, and version
  // 0.2.2.
  IoResult version = Call(KS_FS_IOCTL_GET_VERSION, {}, 16);
  ASSERT_EQ(version.output.size(), 16u);
  DriverVersionReply v;
  std::memcpy(&v, version.output.data(), sizeof v);
  EXPECT_EQ(v.magic, KS_FS_POLICY_MAGIC);
  EXPECT_EQ(v.interface_version, 1u);
  EXPECT_EQ(v.major, 0u);
  EXPECT_EQ(v.minor, 2u);
  EXPECT_EQ(v.revision, 2u);

  auto stats = [&] {
    // Asks for 100 bytes to show that the reply fills only its own 76. Copying the smaller of the
    // two sizes keeps memcpy inside both buffers.
    IoResult r = Call(KS_FS_IOCTL_GET_STATS, {}, 100);
    FsStatsReply s{};
    EXPECT_EQ(r.output.size(), 76u);
    std::memcpy(&s, r.output.data(), std::min(r.output.size(), sizeof s));
    return s;
  };
  FsStatsReply before = stats();
  EXPECT_EQ(before.layout_version, 2u);
  EXPECT_EQ(uint64_t{before.policy_generation}, 0u);  // packed: copied, not bound
  EXPECT_EQ(before.filtering, 0u);
  // START sets filtering to 1 and STOP clears it again; each writes one log line, checked below.
  EXPECT_EQ(Call(KS_FS_IOCTL_START, {}, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(stats().filtering, 1u);
  EXPECT_EQ(Call(KS_FS_IOCTL_STOP, {}, 0).status, STATUS_SUCCESS);
  FsStatsReply after = stats();
  EXPECT_EQ(after.filtering, 0u);
  // Every byte the reply does not define is zero (the buffer beyond the input is not).
  IoResult raw = Call(KS_FS_IOCTL_GET_STATS, {}, 76);
  for (size_t i : {0u, 15u, 48u, 55u}) EXPECT_EQ(raw.output[i], 0) << i;
  EXPECT_EQ(CountLines("keelstone-fs: START \xe2\x80\x94 g_filtering set to 1\n"), 1u);
  EXPECT_EQ(CountLines("keelstone-fs: STOP \xe2\x80\x94 g_filtering set to 0, pid cache flushed, backfill gate "
                       "reset, agent tree flushed\n"),
            1u);
}

// Unload begins between the first look at the stopping flag and taking the remove lock.
void StopDuringDispatch(PIRP) { InterlockedExchange(&g_KsFs.stopping, 1); }

// The hook raises the stopping flag from inside dispatch, so the request has passed the first
// check and is refused by the second with STATUS_DEVICE_NOT_READY. Once the hook is gone the flag
// is still set, so the next request is refused at the first check.
TEST_F(FsDriverTest, ARequestThatPassedTheFirstCheckIsRefusedOnceUnloadHasBegun) {
  KsIoctlDispatchSetTestPause(StopDuringDispatch);
  IoResult refused = Call(KS_FS_IOCTL_NOOP, {}, 0);
  EXPECT_EQ(refused.status, STATUS_DEVICE_NOT_READY);
  KsIoctlDispatchSetTestPause(nullptr);
  EXPECT_EQ(Call(KS_FS_IOCTL_NOOP, {}, 0).status, STATUS_DEVICE_NOT_READY);  // the first check
  // Without clearing the flag, every later request in this test would be refused as well.
  InterlockedExchange(&g_KsFs.stopping, 0);
  EXPECT_EQ(Call(KS_FS_IOCTL_NOOP, {}, 0).status, STATUS_SUCCESS);
}

// Three records pushed into an empty ring come back in push order in a buffer with room for ten.
// With the ring then empty, the next request pends until a push completes it with just that
// record.
TEST_F(FsDriverTest, GetEventsReturnsWhatTheRingHoldsAndPendsWhenItIsEmpty) {
  for (uint64_t i = 1; i <= 3; ++i) Push(i);
  IoResult three = Call(KS_FS_IOCTL_GET_EVENTS, {}, 10 * KS_FS_EVENT_V2_BYTES);
  EXPECT_EQ(three.status, STATUS_SUCCESS);
  ASSERT_EQ(three.information, 3u * KS_FS_EVENT_V2_BYTES);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(SequenceAt(three, i), i + 1);

  Pending pended;
  // The fourth argument tags the request; STATUS_PENDING means it was queued rather than
  // completed.
  EXPECT_EQ(handle_->Ioctl(KS_FS_IOCTL_GET_EVENTS, {}, KS_FS_EVENT_V2_BYTES, 1, pended.Callback()), STATUS_PENDING);
  EXPECT_FALSE(pended.Done());
  Push(4);
  IoResult one = pended.Get();
  EXPECT_EQ(one.status, STATUS_SUCCESS);
  ASSERT_EQ(one.information, KS_FS_EVENT_V2_BYTES);
  EXPECT_EQ(SequenceAt(one, 0), 4u);
}

// The request has room for 100 records. Forty go into the ring through KsEventRingPush, which
// completes no queued request; the forty-first, sent through Push, delivers. The queued request
// takes only the first 32 (sequences 1 to 32), so 41 − 32 = 9 records are left for the next call.
TEST_F(FsDriverTest, AQueuedRequestTakesAtMost32Records) {
  Pending pended;
  EXPECT_EQ(handle_->Ioctl(KS_FS_IOCTL_GET_EVENTS, {}, 100 * KS_FS_EVENT_V2_BYTES, 1, pended.Callback()),
            STATUS_PENDING);
  // Fill the ring behind the request's back, then let one push deliver.
  RunAsDriver("ostrikfs", [] {
    for (uint64_t i = 1; i <= 40; ++i) {
      FsEventRecord record = Record(i);
      ASSERT_TRUE(KsEventRingPush(&g_KsFs.ring, &record));
    }
  });
  Push(41);
  IoResult result = pended.Get();
  EXPECT_EQ(result.information, 32u * KS_FS_EVENT_V2_BYTES);
  EXPECT_EQ(SequenceAt(result, 31), 32u);
  IoResult rest = Call(KS_FS_IOCTL_GET_EVENTS, {}, 100 * KS_FS_EVENT_V2_BYTES);
  EXPECT_EQ(rest.information, 9u * KS_FS_EVENT_V2_BYTES);
}

// After the injected mapping failure, the request fails with STATUS_INSUFFICIENT_RESOURCES without
// consuming the record. The following request succeeds without the injection being cleared, so the
// failure hit only that one call.
TEST_F(FsDriverTest, MappingFailureAndCancellation) {
  Push(1);
  InjectFailure("MmMapLockedPagesSpecifyCache", STATUS_INSUFFICIENT_RESOURCES);
  IoResult direct = Call(KS_FS_IOCTL_GET_EVENTS, {}, KS_FS_EVENT_V2_BYTES);
  EXPECT_EQ(direct.status, STATUS_INSUFFICIENT_RESOURCES);
  // The record stayed in the ring for the next request.
  IoResult next = Call(KS_FS_IOCTL_GET_EVENTS, {}, KS_FS_EVENT_V2_BYTES);
  EXPECT_EQ(next.information, KS_FS_EVENT_V2_BYTES);

  Pending cancelled;
  EXPECT_EQ(handle_->Ioctl(KS_FS_IOCTL_GET_EVENTS, {}, KS_FS_EVENT_V2_BYTES, 7, cancelled.Callback()),
            STATUS_PENDING);
  // A queued request is cancelled by the tag it was sent with; it completes with STATUS_CANCELLED
  // and no bytes.
  handle_->Cancel(7);
  IoResult result = cancelled.Get();
  EXPECT_EQ(result.status, STATUS_CANCELLED);
  EXPECT_EQ(result.information, 0u);
}

// A forced unload completes both queued requests as cancelled and must still come back clean. The
// handle is then closed and dropped, so TearDown neither cancels nor closes a handle to an
// unloaded driver.
TEST_F(FsDriverTest, ForcedUnloadCancelsEveryQueuedRequest) {
  Pending first;
  Pending second;
  EXPECT_EQ(handle_->Ioctl(KS_FS_IOCTL_GET_EVENTS, {}, KS_FS_EVENT_V2_BYTES, 1, first.Callback()), STATUS_PENDING);
  EXPECT_EQ(handle_->Ioctl(KS_FS_IOCTL_GET_EVENTS, {}, KS_FS_EVENT_V2_BYTES, 2, second.Callback()), STATUS_PENDING);
  UnloadReport report = ForceUnloadDriver("ostrikfs");
  EXPECT_EQ(first.Get().status, STATUS_CANCELLED);
  EXPECT_EQ(second.Get().status, STATUS_CANCELLED);
  EXPECT_TRUE(report.Clean()) << report.Text();
  handle_->Close();
  handle_.reset();
  EXPECT_EQ(CountLines("keelstone-fs: KsFsUnload \xe2\x80\x94 complete\n"), 1u);
}

TEST_F(FsDriverTest, PushImageFacts) {
  // The request carries only a cache key and facts of layout 1. The pushed facts must then be
  // found in the cache through KsVcLookup with the same key.
  PushImageFactsRequest request{};
  request.key.path_hash = 77;
  request.facts.layout_version = 1;
  request.facts.trust = 1;
  Bytes bytes(sizeof request);
  std::memcpy(bytes.data(), &request, sizeof request);
  IoResult good = Call(KS_FS_IOCTL_PUSH_IMAGE_FACTS, bytes, 0);
  EXPECT_EQ(good.status, STATUS_SUCCESS);
  EXPECT_EQ(good.information, 0u);
  ImageFacts found{};
  RunAsDriver("ostrikfs", [&] { EXPECT_EQ(KsVcLookup(&g_KsFs.cache, &request.key, &found), KS_VC_HIT); });
  EXPECT_EQ(found.trust, 1);

  // One byte short of the structure is refused. The logged inLen of 423 shows that the request is
  // 424 bytes long.
  Bytes short_input(bytes.begin(), bytes.end() - 1);
  // Clearing the debug lines here means the count below sees only this call's message.
  ClearDebugLines();
  EXPECT_EQ(Call(KS_FS_IOCTL_PUSH_IMAGE_FACTS, short_input, 0).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(CountLines("keelstone-fs: PUSH_IMAGE_FACTS rejected \xe2\x80\x94 bad inLen=423\n"), 1u);
  // Even at full length, a facts layout other than 1 is refused.
  bytes[48 + 1] = 2;  // facts layout 2
  EXPECT_EQ(Call(KS_FS_IOCTL_PUSH_IMAGE_FACTS, bytes, 0).status, STATUS_INVALID_PARAMETER);
}

// Each row arms one failure inside DriverEntry and expects its failing step's log line with status
// 0xc000009a, STATUS_INSUFFICIENT_RESOURCES. Failures of IoCreateDevice and IoCreateSymbolicLink
// both surface as KsFsDeviceCreate, since that step creates both.
TEST(FsDriverEntry, AFailingStepUndoesWhatWasDone) {
  struct Row {
    const char* what;
    std::function<void()> arm;
    const char* line;
  } rows[] = {
      {"ring", [] { InjectPoolFailure(0x4B736645 /* KsfE */); },
       "keelstone-fs: DriverEntry: KsFsEventRingInit failed 0xc000009a\n"},
      {"cache", [] { InjectPoolFailure(0x4B736644 /* KsfD */); },
       "keelstone-fs: DriverEntry: KsVcInit failed 0xc000009a\n"},
      {"device", [] { InjectFailure("IoCreateDevice", STATUS_INSUFFICIENT_RESOURCES); },
       "keelstone-fs: DriverEntry: KsFsDeviceCreate failed 0xc000009a\n"},
      {"link", [] { InjectFailure("IoCreateSymbolicLink", STATUS_INSUFFICIENT_RESOURCES); },
       "keelstone-fs: DriverEntry: KsFsDeviceCreate failed 0xc000009a\n"},
      {"process notify", [] { InjectFailure("PsSetCreateProcessNotifyRoutine", STATUS_INSUFFICIENT_RESOURCES); },
       "keelstone-fs: DriverEntry: KsFsRegisterProcessNotify failed 0xc000009a\n"},
      {"filter", [] { InjectFailure("FltRegisterFilter", STATUS_INSUFFICIENT_RESOURCES); },
       "keelstone-fs: DriverEntry: KsFsRegisterFilter failed 0xc000009a\n"},
      {"PnP", [] { InjectFailure("IoRegisterPlugPlayNotification", STATUS_INSUFFICIENT_RESOURCES); },
       "keelstone-fs: DriverEntry: KsFsVolMapSubscribePnp failed 0xc000009a\n"},
      {"start", [] { InjectFailure("FltStartFiltering", STATUS_INSUFFICIENT_RESOURCES); },
       "keelstone-fs: DriverEntry: KsFsStartFiltering failed 0xc000009a\n"},
  };
  // For each row, the failed load must leave no pool allocation and no filter instance. After the
  // injection is cleared, a fresh load and a clean unload must succeed, so a failed start blocks
  // no later one.
  for (const Row& row : rows) {
    // Reset for each row, so no state from the previous row's load or unload carries over.
    ResetMachine();
    // A volume is there, so a filter left behind would keep an instance.
    VolumeSpec volume;
    volume.nt_name = u"\\Device\\HarddiskVolume2";
    volume.dos_name = u"C:";
    volume.native_root = "/nonexistent";
    AddVolume(volume);
    row.arm();
    EXPECT_EQ(LoadDriver("ostrikfs", DriverEntry), STATUS_INSUFFICIENT_RESOURCES) << row.what;
    EXPECT_EQ(CountLines(row.line), 1u) << row.what;
    EXPECT_TRUE(LivePoolAllocations("ostrikfs").empty()) << row.what;
    EXPECT_TRUE(FilterInstances().empty()) << row.what;
    ClearInjectedFailures();
    ASSERT_EQ(LoadDriver("ostrikfs", DriverEntry), STATUS_SUCCESS) << row.what;
    EXPECT_TRUE(UnloadDriver("ostrikfs").Clean()) << row.what;
  }
  // This test has no fixture TearDown, so the final reset leaves the simulated machine empty for
  // later tests.
  ResetMachine();
}

}  // namespace
}  // namespace keelstone::wdk
