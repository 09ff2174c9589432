// test-label: wdk tsan
// The stand-in's building blocks on their own: debug formatting, spin-lock and list checks,
// events and system threads, SDDL checks, process queries and the status mapping.
#include <gtest/gtest.h>

#include <cstdarg>
#include <thread>

#include "compat/wdk/kernel_sim.h"
#include "compat/wdk/ntstatus_win32.h"

namespace keelstone::wdk {
namespace {

// Packs the variadic arguments into a va_list so that each check can call FormatDebugText like a
// printf-style function.
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatDebugText(format, args);
  va_end(args);
  return text;
}

TEST(DebugPrintFormat, FollowsTheKernelsRules) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"C:\\Temp\\na\u00efve.txt");
  EXPECT_EQ(Format("fs: failed 0x%08x\n", 0xC000009Au), "fs: failed 0xc000009a\n");
  EXPECT_EQ(Format("%08X|%x|%d|%u", 0x2Au, 255u, -5, 7u), "0000002A|ff|-5|7");
  // l is 32 bits, as on Windows: a following argument is not swallowed.
  EXPECT_EQ(Format("%lu %lu", 1u, 2u), "1 2");
  // %llu and %I64u both read 64 bits; 1 << 40 prints as 1099511627776.
  EXPECT_EQ(Format("%llu %I64u", 1ULL << 40, 5ULL), "1099511627776 5");
  EXPECT_EQ(Format("%ls|%S|%ws", u"wide", u"caps", u"ws"), "wide|caps|ws");
  // The precision counts UTF-16 units: 4 of abcdefgh gives abcd.
  EXPECT_EQ(Format("[%.*S]", 4, u"abcdefgh"), "[abcd]");
  // %wZ takes a UNICODE_STRING pointer and prints its UTF-16 text as UTF-8, so the i with
  // diaeresis becomes two bytes.
  EXPECT_EQ(Format("%wZ", &name), "C:\\Temp\\na\xc3\xafve.txt");
  EXPECT_EQ(Format("%s — %s", "START", "g_filtering set to 1"), "START — g_filtering set to 1");
  // A width pads on the left, a minus sign pads on the right, and %% prints a single percent sign.
  EXPECT_EQ(Format("%5s|%-4d|%%", "ab", 7), "   ab|7   |%");
}

// Fixture that resets the simulated machine and collects each violation message in seen instead of
// leaving it to the default handler. TearDown removes the handler so later tests get the default
// again.
class ViolationRecorder : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetMachine();
    SetViolationHandler([this](const std::string& what) { seen.push_back(what); });
  }
  void TearDown() override { SetViolationHandler(nullptr); }
  std::vector<std::string> seen;
};

TEST_F(ViolationRecorder, SpinLockRulesAreChecked) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  // Acquiring raises the IRQL to DISPATCH_LEVEL and saves the previous level in old.
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KIRQL again;
  KeAcquireSpinLock(&lock, &again);  // would deadlock on a real machine
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("SPIN_LOCK_ALREADY_OWNED"), std::string::npos);
  // Waiting with a timeout and sleeping are not allowed at DISPATCH_LEVEL; a poll is.
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LARGE_INTEGER zero{};
  // A zero timeout is a poll and is allowed, so the count stays at one; the unsignalled event
  // gives STATUS_TIMEOUT.
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  EXPECT_EQ(seen.size(), 1u);
  LARGE_INTEGER ms{};
  // Negative times are relative, in 100 ns units, so -10000 is one millisecond. The timed wait and
  // the delay each add one violation, making three.
  ms.QuadPart = -10000;
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &ms);
  KeDelayExecutionThread(KernelMode, FALSE, &ms);
  EXPECT_EQ(seen.size(), 3u);
  // Releasing with old restores PASSIVE_LEVEL.
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  KeReleaseSpinLock(&lock, PASSIVE_LEVEL);  // not held any more
  EXPECT_NE(seen.back().find("SPIN_LOCK_NOT_OWNED"), std::string::npos);
}

TEST_F(ViolationRecorder, PoolFreesAreChecked) {
  // Runs the body in a driver context, where pool blocks are tracked by their tag.
  RunAsDriver("", [&] {
    void* p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, 0x41424344);
    ASSERT_NE(p, nullptr);
    ExFreePoolWithTag(p, 0x41424345);  // wrong tag
    EXPECT_EQ(seen.size(), 1u);
    ExFreePoolWithTag(p, 0x41424344);
    ExFreePool(p);  // twice
    EXPECT_EQ(seen.size(), 2u);
  });
  EXPECT_NE(seen[0].find("tag 'ABCE'"), std::string::npos) << seen[0];
}

TEST(ListIntegrity, BrokenLinksStopTheMachine) {
  // The threadsafe style runs the death test in a freshly started copy of the binary rather than a
  // plain fork of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LIST_ENTRY head;
  LIST_ENTRY a;
  LIST_ENTRY b;
  InitializeListHead(&head);
  InsertTailList(&head, &a);
  InsertTailList(&head, &b);
  a.Flink = &head;  // b is lost from the forward chain
  // RemoveEntryList on b checks b's neighbours. b.Blink is a, whose Flink now points to head
  // instead of b, so the check fails and the process dies with the expected message.
  EXPECT_DEATH(RemoveEntryList(&b), "fast fail 3");
}

// Shared with the system thread: go releases it, and ran counts how often it got past the wait.
struct ThreadContextData {
  KEVENT go;
  volatile LONG ran;
};

// Thread body: it blocks until the test sets go, counts the run, then ends the thread, which
// signals the thread object.
VOID ThreadRoutine(PVOID context) {
  auto* data = static_cast<ThreadContextData*>(context);
  KeWaitForSingleObject(&data->go, Executive, KernelMode, FALSE, nullptr);
  InterlockedIncrement(&data->ran);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST(SystemThreads, WaitOnTheThreadObjectUntilItEnds) {
  ResetMachine();
  ThreadContextData data{};
  KeInitializeEvent(&data.go, SynchronizationEvent, FALSE);
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                 ThreadRoutine, &data),
            STATUS_SUCCESS);
  PVOID thread;
  // Two successful references are taken, here and at the second thread-type call. They are
  // balanced by the dereference before the close and the one after the final wait. The
  // process-type request in between fails with a type mismatch.
  ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsProcessType, KernelMode, &thread, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);
  ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
            STATUS_SUCCESS);
  ObDereferenceObject(thread);
  // Closing the handle neither ends the thread nor frees the object while a reference is held; the
  // waits below use that reference.
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  LARGE_INTEGER shortly{};
  // Twenty milliseconds, relative. The thread is still blocked on go, so the wait times out.
  shortly.QuadPart = -10 * 1000 * 20;
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &shortly), STATUS_TIMEOUT);
  KeSetEvent(&data.go, IO_NO_INCREMENT, FALSE);
  // Once go is set, the thread runs and terminates, so an unbounded wait on the thread object
  // returns success.
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(data.ran, 1);
  ObDereferenceObject(thread);
  // The handle was already closed, so a second close is rejected.
  EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);

  // Makes the next PsCreateSystemThread fail with the given status. ResetMachine afterwards
  // returns the machine to its initial state for later tests.
  InjectFailure("PsCreateSystemThread", STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                 ThreadRoutine, &data),
            STATUS_INSUFFICIENT_RESOURCES);
  ResetMachine();
}

TEST(Sddl, OnlyTheListedSidsGetAccess) {
  // A protected DACL with two allow-all entries, for local system (SY) and built-in administrators
  // (BA). The sample driver gives its device the same string.
  const std::string secure = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
  struct Case {
    std::string sddl;
    Token token;
    ACCESS_MASK desired;
    bool allowed;
  } cases[] = {
      {secure, SystemToken(), GENERIC_READ | GENERIC_WRITE, true},
      {secure, AdministratorToken(), GENERIC_ALL, true},
      {secure, UserToken(1000), GENERIC_READ, false},
      {secure, TokenForUid(0), GENERIC_READ, true},
      {secure, TokenForUid(65534), GENERIC_READ, false},
      {"D:P(A;;GR;;;WD)", UserToken(5), GENERIC_READ, true},
      {"D:P(A;;GR;;;WD)", UserToken(5), GENERIC_WRITE, false},
      {"D:P(D;;GA;;;BU)(A;;GA;;;WD)", UserToken(5), GENERIC_READ, false},
      {"D:P(A;;GA;;;S-1-22-1-7)", UserToken(7), GENERIC_ALL, true},
      {"D:P(A;;GA;;;S-1-22-1-7)", UserToken(8), GENERIC_READ, false},
      {"O:SYD:", SystemToken(), GENERIC_READ, false},  // empty DACL: nobody
      {"", UserToken(5), GENERIC_READ, true},         // no DACL: everybody
      {"D:P(A;;ZZ;;;SY)", SystemToken(), GENERIC_READ, false},  // unparsable
  };
  // CheckSddlAccess returns the granted mask when access is allowed and nothing when it is denied.
  // The rows show that a user token falls under BU, that the BU deny entry wins over the later WD
  // allow, and that S-1-22-1-<n> matches uid n.
  for (const auto& c : cases) {
    EXPECT_EQ(CheckSddlAccess(c.sddl, c.token, c.desired).has_value(), c.allowed)
        << c.sddl << " for " << c.token.user_sid;
  }
  // GENERIC_READ is mapped to specific file rights before the check, so the granted mask holds
  // FILE_READ_DATA but no write right.
  auto granted = CheckSddlAccess(secure, SystemToken(), GENERIC_READ);
  ASSERT_TRUE(granted);
  EXPECT_TRUE(*granted & FILE_READ_DATA);
  EXPECT_FALSE(*granted & FILE_WRITE_DATA);
}

TEST(ProcessQueries, ImageNamesAndTheSystemProcessList) {
  ResetMachine();
  SetVirtualClock(133000000000000000LL, 1);
  ProcessSpec spec;
  spec.nt_image = u"\\??\\C:\\Windows\\System32\\cmd.exe";
  spec.command_line = u"cmd /c dir";
  // Creates a simulated process from an NT path and a command line; the status and the pid come
  // back in the result.
  CreateProcessResult created = CreateProcess(spec);
  ASSERT_EQ(created.status, STATUS_SUCCESS);

  PEPROCESS process;
  ASSERT_EQ(PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(created.pid), &process), STATUS_SUCCESS);
  EXPECT_EQ(PsGetProcessCreateTimeQuadPart(process), FindProcess(created.pid)->create_time);
  // A process that has not exited reports STATUS_PENDING as its exit status.
  EXPECT_EQ(PsGetProcessExitStatus(process), STATUS_PENDING);
  HANDLE handle;
  ASSERT_EQ(ObOpenObjectByPointer(process, OBJ_KERNEL_HANDLE, nullptr, PROCESS_QUERY_LIMITED_INFORMATION,
                                  *PsProcessType, KernelMode, &handle),
            STATUS_SUCCESS);
  ULONG needed = 0;
  // A null buffer of length zero asks only for the size. The call fails with
  // STATUS_INFO_LENGTH_MISMATCH and writes the needed byte count.
  EXPECT_EQ(ZwQueryInformationProcess(handle, ProcessImageFileNameWin32, nullptr, 0, &needed),
            STATUS_INFO_LENGTH_MISMATCH);
  // The size is 16 bytes of UNICODE_STRING header on a 64-bit build, plus 27 UTF-16 units of
  // C:\Windows\System32\cmd.exe at 2 bytes each, plus 2 more bytes after the text.
  EXPECT_EQ(needed, 16u + 27u * 2 + 2);
  std::vector<unsigned char> buffer(needed);
  ASSERT_EQ(ZwQueryInformationProcess(handle, ProcessImageFileNameWin32, buffer.data(), needed, &needed),
            STATUS_SUCCESS);
  auto* name = reinterpret_cast<PUNICODE_STRING>(buffer.data());
  EXPECT_EQ(std::u16string(name->Buffer, name->Length / 2), u"C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);

  // Exited but still referenced: the exit code is readable, the pid no longer resolves.
  ASSERT_EQ(ExitProcess(created.pid, 7), STATUS_SUCCESS);
  EXPECT_EQ(PsGetProcessExitStatus(process), 7);
  ObDereferenceObject(process);
  EXPECT_EQ(PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(created.pid), &process), STATUS_INVALID_CID);

  ProcessSpec child;
  // Creator 4 is the System process in the listing below. b is then created by a, which gives the
  // chain System, a, b.
  child.creator = 4;
  child.nt_image = u"\\??\\C:\\a.exe";
  uint64_t a = CreateProcess(child).pid;
  child.creator = a;
  child.nt_image = u"\\??\\C:\\b.exe";
  uint64_t b = CreateProcess(child).pid;
  ULONG size = 0;
  // Same two-call pattern as above: ask for the size first, then fill a buffer of that size.
  EXPECT_EQ(ZwQuerySystemInformation(SystemProcessInformation, nullptr, 0, &size), STATUS_INFO_LENGTH_MISMATCH);
  std::vector<unsigned char> table(size);
  ASSERT_EQ(ZwQuerySystemInformation(SystemProcessInformation, table.data(), size, &size), STATUS_SUCCESS);
  std::map<uint64_t, uint64_t> parents;
  // Records are chained by NextEntryOffset, counted in bytes from the current record; zero marks
  // the last record.
  for (size_t offset = 0;;) {
    auto* record = reinterpret_cast<PSYSTEM_PROCESS_INFORMATION>(table.data() + offset);
    parents[reinterpret_cast<uint64_t>(record->UniqueProcessId)] =
        reinterpret_cast<uint64_t>(record->InheritedFromUniqueProcessId);
    if (record->NextEntryOffset == 0) break;
    offset += record->NextEntryOffset;
  }
  EXPECT_EQ(parents.size(), 4u);  // idle, System, a, b
  // The idle process has pid 0 and parent 0. The exited cmd.exe is not among the four entries.
  EXPECT_EQ(parents[0], 0u);
  EXPECT_EQ(parents[b], a);
  EXPECT_EQ(parents[a], 4u);
  ResetMachine();
}

TEST(StatusMapping, DeviceStatusesBecomeTheirWin32Errors) {
  struct Case {
    NTSTATUS status;
    uint32_t error;
  } cases[] = {
      {STATUS_SUCCESS, 0},
      {STATUS_INVALID_PARAMETER, 87},
      {STATUS_BUFFER_TOO_SMALL, 122},
      {STATUS_DEVICE_NOT_READY, 21},
      {STATUS_INVALID_DEVICE_REQUEST, 1},
      {STATUS_CANCELLED, 995},
      {STATUS_NOT_FOUND, 1168},
      {STATUS_DEVICE_BUSY, 170},
      {STATUS_INSUFFICIENT_RESOURCES, 1450},
      {STATUS_ACCESS_DENIED, 5},
      {STATUS_DELETE_PENDING, 303},
      {STATUS_INVALID_DEVICE_STATE, 5023},
      {STATUS_NOT_SUPPORTED, 50},
      {STATUS_BUFFER_OVERFLOW, 234},
      {STATUS_INVALID_USER_BUFFER, 1784},
      {STATUS_UNSUCCESSFUL, 31},
      {STATUS_INVALID_HANDLE, 6},
      {STATUS_OBJECT_NAME_NOT_FOUND, 2},
      {static_cast<NTSTATUS>(0xC0DE0001), 317},
  };
  // Each row pairs an NTSTATUS with its expected Win32 error. The last row uses a status absent
  // from the other rows, which maps to 317. A failing row prints its status in hex.
  for (const auto& c : cases) {
    EXPECT_EQ(Win32ErrorFromNtStatus(c.status), c.error) << std::hex << c.status;
  }
}

}  // namespace
}  // namespace keelstone::wdk
