// test-label: wdk tsan
// The sample driver run in-process on the kernel stand-in: secure open, buffered and out-direct
// requests, cancellation, unload against the remove lock, and the IRQL check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "compat/wdk/kernel_sim.h"
#include "compat/wdk/ntstatus_win32.h"
#include "compat/wdk/tests/sample_driver.h"

namespace keelstone::wdk {
namespace {

using Bytes = std::vector<uint8_t>;

// A pool tag as the driver writes it ('SmpS'): first character in the high byte.
ULONG Tag(const char* text) {
  // Packs the four characters big-endian: the first lands in bits 24 to 31 and the last in bits 0
  // to 7. The result is the value InjectPoolFailure matches against the driver's allocations.
  return (ULONG(uint8_t(text[0])) << 24) | (ULONG(uint8_t(text[1])) << 16) |
         (ULONG(uint8_t(text[2])) << 8) | ULONG(uint8_t(text[3]));
}

// Little-endian encoding of a u32 request input, so U32(10) yields {10, 0, 0, 0}. FILL reads its
// count n from these four bytes.
Bytes U32(uint32_t v) {
  return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
               static_cast<uint8_t>(v >> 24)};
}

// Collects the completion of an asynchronous request.
struct Pending {
  // promise must stay declared before future, because future's initialiser calls
  // promise.get_future() in member order.
  std::promise<IoResult> promise;
  std::future<IoResult> future = promise.get_future();
  // The callback captures this, so a Pending must outlive its request. A second completion would
  // make set_value throw.
  IoCompletion Callback() {
    return [this](const IoResult& r) { promise.set_value(r); };
  }
  // Zero-timeout poll: it is true only once the completion callback has run, and it never blocks.
  bool Done() { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  IoResult Get() {
    // A timeout records a failure instead of aborting, but get() still blocks after it, so a
    // request that never completes hangs the test once the failure is logged.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  }
};

// Every test starts from a reset machine with the sample loaded. TearDown unloads only if the
// driver is still loaded, because some tests force-unload it, and it expects a clean report, so
// leftovers fail the test that caused them.
class SampleDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetMachine();
    ASSERT_EQ(LoadDriver("ksample", DriverEntry), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (DriverLoaded("ksample")) {
      UnloadReport report = UnloadDriver("ksample");
      EXPECT_TRUE(report.Clean()) << report.Text();
    }
    ResetMachine();
  }
  std::shared_ptr<DeviceHandle> OpenAdmin() {
    // The C string is \\.\ksample. The SYSTEM token passes the device SDDL, which grants GA to SY
    // and BA only.
    OpenResult open = OpenDevice("\\\\.\\ksample", GENERIC_READ | GENERIC_WRITE, SystemToken());
    EXPECT_EQ(open.status, STATUS_SUCCESS);
    return open.handle;
  }
};

TEST_F(SampleDriverTest, SecureDeviceAdmitsSystemAndAdministratorsOnly) {
  struct Case {
    const char* who;
    Token token;
    NTSTATUS status;
    uint32_t win32;
  } cases[] = {
      {"LocalSystem", SystemToken(), STATUS_SUCCESS, 0},
      {"administrator", AdministratorToken(), STATUS_SUCCESS, 0},
      {"plain user", UserToken(1000), STATUS_ACCESS_DENIED, 5},
  };
  // Only a successful open returns a handle to close. The plain user's denial maps to Win32 error
  // 5.
  for (const auto& c : cases) {
    OpenResult open = OpenDevice("\\\\.\\ksample", GENERIC_READ | GENERIC_WRITE, c.token);
    EXPECT_EQ(open.status, c.status) << c.who;
    EXPECT_EQ(Win32ErrorFromNtStatus(open.status), c.win32) << c.who;
    if (open.handle) open.handle->Close();
  }
  // Both link spellings and the device name reach the same device; an unknown name is 2.
  for (const char* name : {"\\??\\ksample", "\\DosDevices\\KSAMPLE", "\\Device\\ksample"}) {
    // The SYSTEM token isolates name resolution from access. KSAMPLE in a different case still
    // reaches the device.
    OpenResult open = OpenDevice(name, GENERIC_READ, SystemToken());
    EXPECT_EQ(open.status, STATUS_SUCCESS) << name;
    if (open.handle) open.handle->Close();
  }
  OpenResult missing = OpenDevice("\\\\.\\nosuchdevice", GENERIC_READ, SystemToken());
  EXPECT_EQ(Win32ErrorFromNtStatus(missing.status), 2u);
}

TEST_F(SampleDriverTest, BufferedRequestRoundTrips) {
  auto handle = OpenAdmin();
  Bytes input = {'h', 'e', 'l', 'l', 'o'};
  // 16 bytes of room exceed the 5 input bytes, so ECHO writes all of them reversed and sets
  // Information to 5.
  IoResult echo = IoctlAndWait(*handle, IOCTL_SAMPLE_ECHO, input, 16);
  EXPECT_EQ(echo.status, STATUS_SUCCESS);
  EXPECT_EQ(echo.information, 5u);
  EXPECT_EQ(echo.output, (Bytes{'o', 'l', 'l', 'e', 'h'}));

  // A failure keeps the driver's Information but returns no bytes.
  IoResult small = IoctlAndWait(*handle, IOCTL_SAMPLE_ECHO, input, 2);
  // With room for only 2 of the 5 bytes, the request fails but Information still carries 5, the
  // size a caller needs to retry. Win32 sees 122.
  EXPECT_EQ(small.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(small.information, 5u);
  EXPECT_TRUE(small.output.empty());
  EXPECT_EQ(Win32ErrorFromNtStatus(small.status), 122u);

  // Function 0x9FF has no handler in the driver, and its status maps to Win32 error 1.
  IoResult unknown = IoctlAndWait(*handle, CTL_CODE(0x22, 0x9FF, METHOD_BUFFERED, 0), {}, 0);
  EXPECT_EQ(Win32ErrorFromNtStatus(unknown.status), 1u);
  handle->Close();

  // The completion log has the raw statuses: create, the three requests, close.
  std::vector<CompletedRequest> log = CompletedRequests();
  // The entries are CREATE at 0, the three control requests at 1 to 3 in issue order, and CLOSE at
  // 4. Index 2 is the too-small ECHO, logged with its raw status.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].major_function, IRP_MJ_CREATE);
  EXPECT_EQ(log[2].control_code, static_cast<ULONG>(IOCTL_SAMPLE_ECHO));
  EXPECT_EQ(log[2].status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(log[2].information, 5u);
  EXPECT_EQ(log[4].major_function, IRP_MJ_CLOSE);
  EXPECT_EQ(log[4].driver, "ksample");
}

TEST_F(SampleDriverTest, RequiredAccessOfTheCodeIsCheckedAgainstTheHandle) {
  OpenResult open = OpenDevice("\\\\.\\ksample", GENERIC_READ, SystemToken());
  ASSERT_EQ(open.status, STATUS_SUCCESS);
  // The handle holds only GENERIC_READ. FILL's code requires FILE_WRITE_ACCESS, so it is denied,
  // while STATS needs only read access and succeeds.
  EXPECT_EQ(IoctlAndWait(*open.handle, IOCTL_SAMPLE_FILL, U32(1), 0).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(IoctlAndWait(*open.handle, IOCTL_SAMPLE_STATS, {}, 12).status, STATUS_SUCCESS);
  open.handle->Close();
}

TEST_F(SampleDriverTest, ParkedOutDirectRequestCompletesFromWorkItemWithItsByteCount) {
  // In manual mode queued work items wait for RunWorkItems, so the parked request can be seen
  // still pending after FILL.
  SetWorkItemsManual(true);
  auto handle = OpenAdmin();
  Pending parked;
  // This request has empty input, 64 bytes of out-direct output, and id 1. Cancel later takes the
  // same id.
  EXPECT_EQ(handle->Ioctl(IOCTL_SAMPLE_PARK, {}, 64, 1, parked.Callback()), STATUS_PENDING);
  EXPECT_FALSE(parked.Done());

  // FILL completes at once; it only queues the work item that will complete the parked request.
  EXPECT_EQ(IoctlAndWait(*handle, IOCTL_SAMPLE_FILL, U32(10), 0).status, STATUS_SUCCESS);
  EXPECT_EQ(PendingWorkItems(), 1u);
  EXPECT_FALSE(parked.Done());
  // Running the one queued item fills the pattern 0 through 9, which is 10 bytes and well under
  // the 64-byte buffer.
  EXPECT_EQ(RunWorkItems(), 1u);

  IoResult result = parked.Get();
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.information, 10u);
  ASSERT_EQ(result.output.size(), 10u);
  for (uint8_t i = 0; i < 10; ++i) EXPECT_EQ(result.output[i], i);
  handle->Close();
}

TEST_F(SampleDriverTest, ThreadedWorkItemsCompleteParkedRequestsInOrder) {
  // Without manual mode, work items run by themselves, so the test synchronises only through
  // futures and DrainWorkItems.
  auto handle = OpenAdmin();
  Pending first;
  Pending second;
  EXPECT_EQ(handle->Ioctl(IOCTL_SAMPLE_PARK, {}, 8, 1, first.Callback()), STATUS_PENDING);
  EXPECT_EQ(handle->Ioctl(IOCTL_SAMPLE_PARK, {}, 8, 2, second.Callback()), STATUS_PENDING);
  EXPECT_EQ(IoctlAndWait(*handle, IOCTL_SAMPLE_FILL, U32(100), 0).status, STATUS_SUCCESS);
  IoResult r1 = first.Get();
  // n is 100 but the parked buffer is 8 bytes, so the fill writes min(100, 8) = 8.
  EXPECT_EQ(r1.information, 8u);  // clamped to the MDL's byte count
  // One FILL completes only the oldest parked request; the second stays queued.
  EXPECT_FALSE(second.Done());
  // Lets the first fill's work item finish before another FILL queues one.
  DrainWorkItems();
  EXPECT_EQ(IoctlAndWait(*handle, IOCTL_SAMPLE_FILL, U32(3), 0).status, STATUS_SUCCESS);
  // The second request's 8-byte buffer exceeds n = 3, so Information is 3.
  EXPECT_EQ(second.Get().information, 3u);
  DrainWorkItems();
  handle->Close();
}

TEST_F(SampleDriverTest, CancelGivesOperationAborted) {
  SetWorkItemsManual(true);
  auto handle = OpenAdmin();
  Pending keep;
  Pending cancel;
  EXPECT_EQ(handle->Ioctl(IOCTL_SAMPLE_PARK, {}, 16, 1, keep.Callback()), STATUS_PENDING);
  EXPECT_EQ(handle->Ioctl(IOCTL_SAMPLE_PARK, {}, 16, 2, cancel.Callback()), STATUS_PENDING);
  // Cancelling id 2 completes only that request, with Information 0 and Win32 error 995.
  handle->Cancel(2);
  IoResult cancelled = cancel.Get();
  EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
  EXPECT_EQ(cancelled.information, 0u);
  EXPECT_EQ(Win32ErrorFromNtStatus(cancelled.status), 995u);
  EXPECT_FALSE(keep.Done());

  // The surviving request is still first in line.
  EXPECT_EQ(IoctlAndWait(*handle, IOCTL_SAMPLE_FILL, U32(4), 0).status, STATUS_SUCCESS);
  // The FILL reaches the request with id 1, because cancelling removed the other from the queue
  // without disturbing the order.
  RunWorkItems();
  EXPECT_EQ(keep.Get().information, 4u);

  // Cancel of everything on the handle.
  Pending third;
  EXPECT_EQ(handle->Ioctl(IOCTL_SAMPLE_PARK, {}, 16, 3, third.Callback()), STATUS_PENDING);
  // Id 0 cancels every outstanding request on the handle.
  handle->Cancel(0);
  EXPECT_EQ(third.Get().status, STATUS_CANCELLED);
  handle->Close();
}

TEST_F(SampleDriverTest, MdlMappingFailureCompletesWithInsufficientResources) {
  SetWorkItemsManual(true);
  auto handle = OpenAdmin();
  Pending parked;
  handle->Ioctl(IOCTL_SAMPLE_PARK, {}, 16, 1, parked.Callback());
  // The work item maps the parked request's MDL when it runs. With the mapping failing, it
  // completes the request with that status instead of filling it, which Win32 sees as 1450.
  InjectFailure("MmMapLockedPagesSpecifyCache", STATUS_INSUFFICIENT_RESOURCES);
  IoctlAndWait(*handle, IOCTL_SAMPLE_FILL, U32(4), 0);
  RunWorkItems();
  IoResult result = parked.Get();
  EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Win32ErrorFromNtStatus(result.status), 1450u);
  handle->Close();
}

TEST_F(SampleDriverTest, ForcedUnloadCancelsParkedRequestsAndWaitsForTheRemoveLock) {
  SetWorkItemsManual(true);
  auto handle = OpenAdmin();
  Pending parked;
  EXPECT_EQ(handle->Ioctl(IOCTL_SAMPLE_PARK, {}, 16, 1, parked.Callback()), STATUS_PENDING);
  // The queued work item holds the remove lock until it runs.
  EXPECT_EQ(IoctlAndWait(*handle, IOCTL_SAMPLE_FILL, U32(4), 0).status, STATUS_SUCCESS);

  // The forced unload runs on its own thread because it blocks on the remove lock that the queued
  // FILL work item still holds.
  std::atomic<bool> unloaded{false};
  UnloadReport report;
  std::thread unloader([&] {
    report = ForceUnloadDriver("ksample");
    unloaded = true;
  });
  // The unload cancels the parked request before it starts waiting.
  EXPECT_EQ(parked.Get().status, STATUS_CANCELLED);
  while (RemoveLockWaiters() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Once a waiter on the remove lock exists, the unload must still be blocked. Running the single
  // queued item releases the lock and lets join return.
  EXPECT_FALSE(unloaded.load());
  EXPECT_EQ(RunWorkItems(), 1u);
  unloader.join();
  EXPECT_TRUE(unloaded.load());
  EXPECT_TRUE(report.Clean()) << report.Text();
  // No pool allocation attributed to ksample survives the forced unload.
  EXPECT_TRUE(LivePoolAllocations("ksample").empty());

  // The old handle is stale; the name is gone until the driver is loaded again.
  EXPECT_TRUE(handle->Stale());
  // Requests on the stale handle map to Win32 error 6, and the name maps to 2 until the driver is
  // loaded again.
  IoResult stale = IoctlAndWait(*handle, IOCTL_SAMPLE_ECHO, {1}, 1);
  EXPECT_EQ(Win32ErrorFromNtStatus(stale.status), 6u);
  EXPECT_EQ(Win32ErrorFromNtStatus(OpenDevice("\\\\.\\ksample", GENERIC_READ, SystemToken()).status), 2u);
  handle->Close();
  // Reloading under the same name works, and a new handle reaches the new instance.
  ASSERT_EQ(LoadDriver("ksample", DriverEntry), STATUS_SUCCESS);
  auto fresh = OpenAdmin();
  EXPECT_EQ(IoctlAndWait(*fresh, IOCTL_SAMPLE_ECHO, {1, 2}, 2).output, (Bytes{2, 1}));
  fresh->Close();
}

TEST_F(SampleDriverTest, AnUnloadGateCanRefuseTheUnload) {
  // The flag is shared so the gate still reads it during TearDown's unload, which the gate also
  // sees.
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  AddUnloadGate([refuse](const std::string& driver) {
    return driver == "ksample" && refuse->load() ? STATUS_DEVICE_BUSY : STATUS_SUCCESS;
  });
  // The refused unload leaves the driver loaded and serving requests.
  UnloadReport refused = UnloadDriver("ksample");
  EXPECT_EQ(refused.status, STATUS_DEVICE_BUSY);
  EXPECT_TRUE(DriverLoaded("ksample"));
  auto handle = OpenAdmin();
  EXPECT_EQ(IoctlAndWait(*handle, IOCTL_SAMPLE_ECHO, {1}, 1).status, STATUS_SUCCESS);
  handle->Close();
  refuse->store(false);  // the fixture's unload goes through
}

TEST_F(SampleDriverTest, PagedAllocationUnderSpinLockTripsTheIrqlCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto handle = OpenAdmin();
  // By default a violation ends the process, with a message naming the rule and the 'SmpX' tag.
  EXPECT_DEATH(IoctlAndWait(*handle, IOCTL_SAMPLE_PAGED_UNDER_LOCK, {}, 0),
               "IRQL_NOT_LESS_OR_EQUAL: paged pool allocation \\(tag 'SmpX'");
  // With a handler that records instead of stopping, the same call reports exactly that.
  std::vector<std::string> seen;
  // A recording handler lets execution continue, so the driver goes on to free the paged block
  // still at DISPATCH_LEVEL, which produces a second report.
  SetViolationHandler([&](const std::string& what) { seen.push_back(what); });
  IoctlAndWait(*handle, IOCTL_SAMPLE_PAGED_UNDER_LOCK, {}, 0);
  SetViolationHandler(nullptr);
  // The allocation, then the free of paged memory at the same level.
  ASSERT_EQ(seen.size(), 2u);
  // IRQL 2 is DISPATCH_LEVEL, the level held while the spin lock is taken.
  EXPECT_NE(seen[0].find("at IRQL 2 in driver ksample"), std::string::npos) << seen[0];
  EXPECT_NE(seen[1].find("ExFreePoolWithTag of paged memory at DISPATCH_LEVEL"), std::string::npos)
      << seen[1];
  handle->Close();
}

TEST_F(SampleDriverTest, ProcessCreationCallbackCanVetoACreation) {
  ProcessSpec allowed;
  allowed.nt_image = u"\\??\\C:\\Tools\\agent.exe";
  // The agent's creation is allowed and counts as the one created process.
  CreateProcessResult agent = CreateProcess(allowed);
  ASSERT_EQ(agent.status, STATUS_SUCCESS);
  ProcessSpec blocked;
  blocked.creator = agent.pid;
  blocked.nt_image = u"\\??\\C:\\Tools\\Blocked.EXE";
  // The driver's creation callback refuses Blocked.EXE, which the agent creates, and the caller
  // sees STATUS_ACCESS_DENIED.
  CreateProcessResult vetoed = CreateProcess(blocked);
  EXPECT_EQ(vetoed.status, STATUS_ACCESS_DENIED);
  // The vetoed process is not listed after its refusal.
  EXPECT_EQ(ListProcesses().size(), 2u);  // System and the agent
  EXPECT_EQ(ExitProcess(agent.pid, 3), STATUS_SUCCESS);
  EXPECT_FALSE(FindProcess(agent.pid).has_value());

  auto handle = OpenAdmin();
  // 12 bytes of room return only the three u32 counters. Each counter is small, so its low byte at
  // offsets 0, 4 and 8 holds it.
  IoResult stats = IoctlAndWait(*handle, IOCTL_SAMPLE_STATS, {}, 12);
  ASSERT_EQ(stats.output.size(), 12u);
  EXPECT_EQ(stats.output[0], 1);  // created
  EXPECT_EQ(stats.output[4], 2);  // exited: the agent, and the vetoed process torn down again
  EXPECT_EQ(stats.output[8], 1);  // vetoed
  handle->Close();

  bool found = false;
  for (const auto& line : DebugLines()) {
    // Expects the vetoed process to have taken the pid 4 above the agent, and the line to carry
    // component 77 and level 3.
    if (line.text == "ksample: vetoed " + std::to_string(agent.pid + 4) + " from " +
                         std::to_string(agent.pid) + " — \\??\\C:\\Tools\\Blocked.EXE\n") {
      found = true;
      EXPECT_EQ(line.component, 77u);
      EXPECT_EQ(line.level, 3u);
    }
  }
  EXPECT_TRUE(found);
}

// Each case arms one failure at a different step of DriverEntry. The load must return that status
// and leave no driver, pool allocation or name behind.
TEST(SampleDriverEntry, EveryFailedStepLeavesNothingBehind) {
  struct Case {
    const char* what;
    std::function<void()> arm;
    NTSTATUS status;
  } cases[] = {
      {"state allocation", [] { InjectPoolFailure(Tag("SmpS")); }, STATUS_INSUFFICIENT_RESOURCES},
      {"device", [] { InjectFailure("IoCreateDevice", STATUS_OBJECT_NAME_COLLISION); },
       STATUS_OBJECT_NAME_COLLISION},
      {"link", [] { InjectFailure("IoCreateSymbolicLink", STATUS_INSUFFICIENT_RESOURCES); },
       STATUS_INSUFFICIENT_RESOURCES},
      {"work item", [] { InjectFailure("IoAllocateWorkItem", STATUS_INSUFFICIENT_RESOURCES); },
       STATUS_INSUFFICIENT_RESOURCES},
      {"notify routine", [] { InjectFailure("PsSetCreateProcessNotifyRoutine", STATUS_ACCESS_DENIED); },
       STATUS_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    // Resets per case, since this test has no fixture and a previous case's state or armed failure
    // must not carry over.
    ResetMachine();
    c.arm();
    EXPECT_EQ(LoadDriver("ksample", DriverEntry), c.status) << c.what;
    EXPECT_FALSE(DriverLoaded("ksample")) << c.what;
    EXPECT_TRUE(LivePoolAllocations("ksample").empty()) << c.what;
    // Without the device object the name is unresolved, so the open gets
    // STATUS_OBJECT_NAME_NOT_FOUND.
    EXPECT_EQ(OpenDevice("\\\\.\\ksample", GENERIC_READ, SystemToken()).status,
              STATUS_OBJECT_NAME_NOT_FOUND)
        << c.what;
    // The name is free again: a clean load works.
    ClearInjectedFailures();
    // With the failures cleared, a second load succeeds only if the failed one released the name
    // and its resources.
    ASSERT_EQ(LoadDriver("ksample", DriverEntry), STATUS_SUCCESS) << c.what;
    EXPECT_TRUE(UnloadDriver("ksample").Clean()) << c.what;
  }
  // Leaves a reset machine for later tests, since no TearDown runs here.
  ResetMachine();
}

}  // namespace
}  // namespace keelstone::wdk
