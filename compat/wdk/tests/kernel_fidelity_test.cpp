// test-label: wdk tsan
// Where the stand-in behaves as Windows does although a looser model would let a driver pass:
// unload timing, a failed DriverEntry's leftovers, notify removal against running callbacks, the
// exit of a vetoed process, overlapping work items, interrupt time, IRQL limits, pending and
// completion rules, and memory a driver forgot to initialise.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "compat/wdk/kernel_sim.h"
#include "compat/wdk/tests/sample_driver.h"

namespace keelstone::wdk {
namespace {

using Bytes = std::vector<uint8_t>;

// Bytes 0–3 hold the case number in host byte order, and byte 4 is 1 for the right way and 0 for
// the wrong way; the rest are zero. On a little-endian host, case 3 done the right way is 03 00 00
// 00 01 00 00 00.
Bytes Case(uint32_t what, bool right) {
  Bytes input(8, 0);
  std::memcpy(input.data(), &what, 4);
  input[4] = right ? 1 : 0;
  return input;
}

// Mirrors the 28-byte stats reply: five 4-byte counters at offsets 0–16, then the 8-byte
// after_complete at offset 20.
struct Stats {
  uint32_t created = 0, exited = 0, vetoed = 0, pairs = 0, overlapped = 0;
  uint64_t after_complete = 0;
};

class KernelFidelityTest : public ::testing::Test {
 protected:
  // Violations can be reported from driver or worker threads, so the handler appends under the
  // mutex. Each test starts with the sample driver loaded.
  void SetUp() override {
    ResetMachine();
    SetViolationHandler([this](const std::string& what) {
      std::lock_guard<std::mutex> lock(mutex_);
      violations_.push_back(what);
    });
    ASSERT_EQ(LoadDriver("ksample", DriverEntry), STATUS_SUCCESS);
  }
  // A test that expects violations must take them first, because any still listed fail here. The
  // streamed front() is evaluated only when the EXPECT fails, so it is never called on an empty
  // list.
  void TearDown() override {
    if (DriverLoaded("ksample")) {
      UnloadReport report = UnloadDriver("ksample");
      EXPECT_TRUE(report.Clean()) << report.Text();
    }
    EXPECT_TRUE(Violations().empty()) << Violations().front();
    SetViolationHandler(nullptr);
    ResetMachine();
  }
  std::vector<std::string> Violations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return violations_;
  }
  // Moving the list out leaves it empty, so each check sees only the violations raised since the
  // previous take.
  std::vector<std::string> TakeViolations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(violations_);
  }
  std::shared_ptr<DeviceHandle> Open() {
    OpenResult open = OpenDevice("\\\\.\\ksample", GENERIC_READ | GENERIC_WRITE, SystemToken());
    EXPECT_EQ(open.status, STATUS_SUCCESS);
    return open.handle;
  }
  // Asks for 28 bytes. A short reply records a failure and returns all-zero counters.
  Stats ReadStats(DeviceHandle& handle) {
    IoResult r = IoctlAndWait(handle, IOCTL_SAMPLE_STATS, {}, 28);
    Stats s;
    EXPECT_EQ(r.output.size(), 28u);
    if (r.output.size() < 28) return s;
    std::memcpy(&s.created, &r.output[0], 4);
    std::memcpy(&s.exited, &r.output[4], 4);
    std::memcpy(&s.vetoed, &r.output[8], 4);
    std::memcpy(&s.pairs, &r.output[12], 4);
    std::memcpy(&s.overlapped, &r.output[16], 4);
    std::memcpy(&s.after_complete, &r.output[20], 8);
    return s;
  }

  std::mutex mutex_;
  std::vector<std::string> violations_;
};

// ---- 1. Unload waits for handles and requests -------------------------------------------------

TEST_F(KernelFidelityTest, UnloadWaitsUntilHandlesAreClosedAndRequestsDone) {
  // The parked request stays pending until it is cancelled. The unloader thread blocks while a
  // handle or a request remains, and in the meantime new opens get DELETE_PENDING. Cancelling ends
  // the request, but the unload still waits until the handle is closed.
  auto handle = Open();
  std::promise<IoResult> parked;
  EXPECT_EQ(handle->Ioctl(IOCTL_SAMPLE_PARK, {}, 16, 1, [&](const IoResult& r) { parked.set_value(r); }),
            STATUS_PENDING);
  std::vector<std::string> waits;
  std::mutex waits_mutex;
  std::atomic<bool> unloaded{false};
  UnloadReport report;
  std::thread unloader([&] {
    report = UnloadDriver("ksample", [&](const std::string& what) {
      std::lock_guard<std::mutex> lock(waits_mutex);
      waits.push_back(what);
    });
    unloaded = true;
  });
  while (!UnloadWaiting("ksample")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // No new handle while the unload waits.
  EXPECT_EQ(OpenDevice("\\\\.\\ksample", GENERIC_READ, SystemToken()).status, STATUS_DELETE_PENDING);
  // 1 is the same value given to Ioctl for the parked request.
  handle->Cancel(1);
  EXPECT_EQ(parked.get_future().get().status, STATUS_CANCELLED);
  EXPECT_FALSE(unloaded.load());  // the handle is still open
  handle->Close();
  unloader.join();
  EXPECT_TRUE(report.Clean()) << report.Text();
  std::lock_guard<std::mutex> lock(waits_mutex);
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits.front(), "unload of ksample waits for 1 open handle(s) and 1 outstanding request(s)");
}

// ---- 2. A failed DriverEntry's leftovers ------------------------------------------------------

TEST_F(KernelFidelityTest, FailedDriverEntryThatLeavesThingsBehindIsAViolation) {
  // The driver is unloaded first because SetUp loaded it. A failed entry that leaves things behind
  // must raise exactly one violation naming each leftover. Afterwards blocked.exe starts, which
  // shows the veto routine is gone, and the device name no longer resolves.
  ASSERT_TRUE(UnloadDriver("ksample").Clean());
  SampleSetSloppyEntry(TRUE);
  EXPECT_EQ(LoadDriver("ksample", DriverEntry), STATUS_UNSUCCESSFUL);
  SampleSetSloppyEntry(FALSE);
  std::vector<std::string> seen = TakeViolations();
  ASSERT_EQ(seen.size(), 1u);
  for (const char* part : {"DriverEntry of ksample failed with 0xc0000001 and left behind:",
                           "device \\device\\ksample not deleted", "symbolic link \\??\\ksample not deleted",
                           "1 process notify routine(s) still registered", "1 work item(s) not freed",
                           "leak tag 'SmpS'"}) {
    EXPECT_NE(seen[0].find(part), std::string::npos) << part << " in " << seen[0];
  }
  // Nothing of it is called again: the veto routine is gone and the device name is free.
  ProcessSpec blocked;
  blocked.nt_image = u"\\??\\C:\\Tools\\blocked.exe";
  EXPECT_EQ(CreateProcess(blocked).status, STATUS_SUCCESS);
  EXPECT_EQ(OpenDevice("\\\\.\\ksample", GENERIC_READ, SystemToken()).status, STATUS_OBJECT_NAME_NOT_FOUND);
}

// ---- 3. Removing a notify routine waits for its running calls --------------------------------

TEST_F(KernelFidelityTest, NotifyRemovalWaitsForACallbackInFlight) {
  // Creation blocks inside the driver's slow callback while the unload runs. The 20 ms pause only
  // shows that the unload had not finished within that window, and releasing the callback lets
  // both the creation and the unload complete.
  ProcessSpec slow;
  slow.nt_image = u"\\??\\C:\\Tools\\slow.exe";
  std::future<CreateProcessResult> creation = std::async(std::launch::async, [&] { return CreateProcess(slow); });
  while (SampleSlowCallbackEntered() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> unloaded{false};
  std::thread unloader([&] {
    UnloadReport report = UnloadDriver("ksample");
    EXPECT_TRUE(report.Clean()) << report.Text();
    unloaded = true;
  });
  // The unload routine removes the routine and must not return (and free the driver's state)
  // while the callback still runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(unloaded.load());
  SampleReleaseSlowCallback();
  EXPECT_EQ(creation.get().status, STATUS_SUCCESS);
  unloader.join();
}

// ---- 4. Exit notification after a veto: a machine setting ------------------------------------

TEST_F(KernelFidelityTest, ExitOfAVetoedCreationIsReportedOrNotByMachineSetting) {
  // With the machine setting on, a vetoed creation still produces one exit notification; with it
  // off, none. Reloading the driver for each row resets its counters.
  struct Row {
    bool notify;
    uint32_t exited;
  } rows[] = {{true, 1}, {false, 0}};
  for (const Row& row : rows) {
    ASSERT_TRUE(UnloadDriver("ksample").Clean());
    ASSERT_EQ(LoadDriver("ksample", DriverEntry), STATUS_SUCCESS);
    SetExitNotifyForVetoedCreation(row.notify);
    ProcessSpec blocked;
    blocked.nt_image = u"\\??\\C:\\Tools\\blocked.exe";
    EXPECT_EQ(CreateProcess(blocked).status, STATUS_ACCESS_DENIED);
    auto handle = Open();
    Stats stats = ReadStats(*handle);
    EXPECT_EQ(stats.vetoed, 1u) << row.notify;
    EXPECT_EQ(stats.exited, row.exited) << row.notify;
    handle->Close();
  }
}

// While the creation routines run, the new process is already in the table: a routine (or the
// service that a routine's record reaches at once) finds it by pid; a vetoed one is gone after.
std::atomic<int> g_found_during_creation{0};
// exchange(false) vetoes only the next creation.
std::atomic<bool> g_veto_next{false};
// Acts only on creation, where info is non-null. A hit is counted only when both FindProcess and
// PsLookupProcessByProcessId see the pid, and the lookup's reference is released at once.
VOID LookUpTheNewProcess(PEPROCESS, HANDLE pid, PPS_CREATE_NOTIFY_INFO info) {
  if (info == nullptr) return;
  const auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pid));
  PEPROCESS found = nullptr;
  if (FindProcess(id) && NT_SUCCESS(PsLookupProcessByProcessId(pid, &found))) {
    g_found_during_creation++;
    ObDereferenceObject(found);
  }
  if (g_veto_next.exchange(false)) info->CreationStatus = STATUS_ACCESS_DENIED;
}

// The vetoed creation is also found during its notification, which brings the count to 2.
// Afterwards it is absent from ListProcesses.
TEST_F(KernelFidelityTest, ANewProcessIsFoundByPidWhileItsCreationIsNotified) {
  ASSERT_EQ(PsSetCreateProcessNotifyRoutineEx(LookUpTheNewProcess, FALSE), STATUS_SUCCESS);
  ProcessSpec spec;
  spec.nt_image = u"\\??\\C:\\Tools\\agent.exe";
  const CreateProcessResult created = CreateProcess(spec);
  ASSERT_EQ(created.status, STATUS_SUCCESS);
  EXPECT_EQ(g_found_during_creation.load(), 1);
  EXPECT_TRUE(FindProcess(created.pid));
  g_veto_next = true;
  spec.nt_image = u"\\??\\C:\\Tools\\vetoed.exe";
  const CreateProcessResult vetoed = CreateProcess(spec);
  EXPECT_EQ(vetoed.status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(g_found_during_creation.load(), 2);
  for (const ProcessInfo& process : ListProcesses()) EXPECT_NE(process.nt_image, spec.nt_image);
  EXPECT_EQ(PsSetCreateProcessNotifyRoutineEx(LookUpTheNewProcess, TRUE), STATUS_SUCCESS);
}

// ---- 5. Work items overlap --------------------------------------------------------------------

TEST_F(KernelFidelityTest, TwoWorkItemsOfOneDriverRunAtTheSameTime) {
  // IOCTL_SAMPLE_PAIR starts two work items, and the stats are polled for up to 30 s until the
  // pair is counted. DrainWorkItems waits for queued items before TearDown unloads the driver.
  auto handle = Open();
  EXPECT_EQ(IoctlAndWait(*handle, IOCTL_SAMPLE_PAIR, {}, 0).status, STATUS_SUCCESS);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Stats stats;
  while ((stats = ReadStats(*handle)).pairs < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(stats.pairs, 1u);
  EXPECT_EQ(stats.overlapped, 1u);
  handle->Close();
  DrainWorkItems();
}

// ---- 6. Interrupt time ------------------------------------------------------------------------

TEST_F(KernelFidelityTest, InterruptTimeMovesWithDelaysAndNeverBackWhenSystemTimeIsSetBack) {
  // kSecond is 10^7 100-ns ticks, and start is a fixed virtual system time. Advancing 10 s raises
  // interrupt time by 10^8. Setting system time back an hour moves NowFileTime but not interrupt
  // time. A 5 s delay adds 5×10^7, and switching to the real clock never goes below that.
  constexpr int64_t kSecond = 10000000;
  const int64_t start = kFileTimeUnixEpoch + 1700000000LL * kSecond;
  SetVirtualClock(start);
  uint64_t i1 = KeQueryInterruptTime();
  AdvanceClock(10 * kSecond);
  uint64_t i2 = KeQueryInterruptTime();
  EXPECT_EQ(i2, i1 + 10 * kSecond);
  SetVirtualClock(start - 3600 * kSecond);  // system time set back an hour
  EXPECT_EQ(NowFileTime(), start - 3600 * kSecond);
  EXPECT_EQ(KeQueryInterruptTime(), i2);
  RunAsDriver("ksample", [] {
    LARGE_INTEGER delay;
    // A negative QuadPart is a relative interval, here 5 s.
    delay.QuadPart = -5 * kSecond;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
  });
  EXPECT_EQ(KeQueryInterruptTime(), i2 + 5 * kSecond);
  ULONG64 precise_stamp = 0;
  EXPECT_EQ(KeQueryInterruptTimePrecise(&precise_stamp), i2 + 5 * kSecond);
  UseRealClock();
  EXPECT_GE(KeQueryInterruptTime(), i2 + 5 * kSecond);
}

// ---- 7, 8, 9. IRQL limits, pending and completion rules ---------------------------------------

TEST_F(KernelFidelityTest, EachWrongThingIsReportedOnceAndTheRightWayIsNot) {
  // Each wrong case must raise exactly one violation beginning with the given text, and the right
  // way must succeed with none. IRQL 2 is DISPATCH_LEVEL and IRQL 1 is APC_LEVEL.
  struct Row {
    uint32_t what;
    const char* violation;
  } rows[] = {
      {SAMPLE_UPCASE_AT_DISPATCH, "IRQL_NOT_LESS_OR_EQUAL: RtlUpcaseUnicodeChar called at IRQL 2"},
      {SAMPLE_LOOKUP_AT_DISPATCH, "IRQL_NOT_LESS_OR_EQUAL: PsLookupProcessByProcessId called at IRQL 2"},
      {SAMPLE_WIDE_PRINT_AT_DISPATCH, "IRQL_NOT_LESS_OR_EQUAL: DbgPrintEx with a wide-text conversion called at IRQL 2"},
      {SAMPLE_RELEASE_AND_WAIT_AT_APC, "IRQL_NOT_LESS_OR_EQUAL: IoReleaseRemoveLockAndWaitEx called at IRQL 1"},
      {SAMPLE_PENDING_THEN_SUCCESS,
       "IRP_MJ_DEVICE_CONTROL dispatch marked the IRP pending and returned 0x00000000 instead of STATUS_PENDING"},
      {SAMPLE_COMPLETE_UNDER_LOCK, "IoCompleteRequest while holding a spin lock (driver ksample)"},
  };
  auto handle = Open();
  for (const Row& row : rows) {
    IoctlAndWait(*handle, IOCTL_SAMPLE_MISBEHAVE, Case(row.what, false), 0);
    std::vector<std::string> seen = TakeViolations();
    ASSERT_EQ(seen.size(), 1u) << row.violation;
    // rfind with position 0 matches only at the start, so this is a prefix check and the message
    // may add detail after it.
    EXPECT_EQ(seen[0].rfind(row.violation, 0), 0u) << seen[0];
    IoResult right = IoctlAndWait(*handle, IOCTL_SAMPLE_MISBEHAVE, Case(row.what, true), 0);
    EXPECT_EQ(right.status, STATUS_SUCCESS) << row.violation;
    EXPECT_TRUE(TakeViolations().empty()) << row.violation;
  }
  handle->Close();
}

// ---- 10, 11. Memory a driver forgot to initialise; a zero pool tag ----------------------------

TEST_F(KernelFidelityTest, UninitialisedOutputAndPoolShowTheFillPattern) {
  // For the output case, the first 8 bytes of the 24-byte reply held the input, so the check
  // starts at byte 8. For the pool case all 24 bytes must show kUninitialisedFill. The right way
  // returns 24 zero bytes.
  auto handle = Open();
  for (uint32_t what : {uint32_t{SAMPLE_UNINITIALISED_OUTPUT}, uint32_t{SAMPLE_UNINITIALISED_POOL}}) {
    IoResult wrong = IoctlAndWait(*handle, IOCTL_SAMPLE_MISBEHAVE, Case(what, false), 24);
    ASSERT_EQ(wrong.output.size(), 24u) << what;
    // The first 8 bytes of the output area held the input; the rest was never written.
    for (size_t i = what == SAMPLE_UNINITIALISED_OUTPUT ? 8 : 0; i < 24; ++i) {
      EXPECT_EQ(wrong.output[i], kUninitialisedFill) << what << " byte " << i;
    }
    IoResult right = IoctlAndWait(*handle, IOCTL_SAMPLE_MISBEHAVE, Case(what, true), 24);
    EXPECT_EQ(right.output, Bytes(24, 0)) << what;
  }
  // The first output byte is 1 when the case is done the wrong way and 0 when done the right way.
  IoResult zero_tag = IoctlAndWait(*handle, IOCTL_SAMPLE_MISBEHAVE, Case(SAMPLE_POOL2_TAG_ZERO, false), 4);
  EXPECT_EQ(zero_tag.output, (Bytes{1, 0, 0, 0}));  // NULL, and no crash
  IoResult good_tag = IoctlAndWait(*handle, IOCTL_SAMPLE_MISBEHAVE, Case(SAMPLE_POOL2_TAG_ZERO, true), 4);
  EXPECT_EQ(good_tag.output, (Bytes{0, 0, 0, 0}));
  handle->Close();
}

#if defined(__SANITIZE_ADDRESS__)
// Defined when AddressSanitizer is on, detected either through the GCC macro or through Clang's
// __has_feature. __has_feature is tested in a nested #if only after defined() confirms it exists,
// since compilers without it would reject the expression.
#define OSTRIK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTRIK_TEST_ASAN 1
#endif
#endif

// Done the right way, after_complete stays 0. Done the wrong way under AddressSanitizer, the touch
// must die with "use-after-poison". The threadsafe death-test style re-executes the test binary,
// which the machine's threads require.
TEST_F(KernelFidelityTest, TouchingACompletedIrpIsCaught) {
  auto handle = Open();
  IoctlAndWait(*handle, IOCTL_SAMPLE_MISBEHAVE, Case(SAMPLE_TOUCH_AFTER_COMPLETE, true), 0);
  EXPECT_EQ(ReadStats(*handle).after_complete, 0u);
#ifdef OSTRIK_TEST_ASAN
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(IoctlAndWait(*handle, IOCTL_SAMPLE_MISBEHAVE, Case(SAMPLE_TOUCH_AFTER_COMPLETE, false), 0),
               "use-after-poison");
#else
  // Without the sanitizer the completed IRP reads as the fill pattern.
  IoctlAndWait(*handle, IOCTL_SAMPLE_MISBEHAVE, Case(SAMPLE_TOUCH_AFTER_COMPLETE, false), 0);
  // Without the sanitizer, the value read back from the completed IRP is the fill pattern.
  EXPECT_EQ(ReadStats(*handle).after_complete, 0xA5A5A5A5A5A5A5A5ull);
#endif
  handle->Close();
}

}  // namespace
}  // namespace keelstone::wdk
