// The sample driver in ostrik-kernel-host, used from this (separate) process over the host's
// socket: the same exchanges as in-process, plus the test command interface.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "compat/wdk/device_protocol.h"
#include "compat/wdk/host_client.h"
#include "compat/wdk/ntstatus_win32.h"
#include "compat/wdk/tests/host_process.h"
#include "compat/wdk/tests/sample_driver.h"
#include "tests/support/temp_dir.h"

namespace keelstone::wdk {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kReadWrite = 0x80000000u | 0x40000000u;  // GENERIC_READ | GENERIC_WRITE
// Value that Ioctl returns when the driver has parked the request; the completion callback fires
// later.
constexpr int32_t kStatusPending = 0x103;

// Encodes v as four bytes, low byte first, which is the layout SampleFill reads as its ULONG count
// on a little-endian machine; U32(12) gives {12, 0, 0, 0}.
Bytes U32(uint32_t v) {
  return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
               static_cast<uint8_t>(v >> 24)};
}

// Turns an asynchronous completion into a future: pass Callback() to Ioctl, then poll with Done()
// or block with Get(). The callback captures this, so the Pending must outlive its request, and a
// promise can be set only once.
struct Pending {
  std::promise<IoResult> promise;
  std::future<IoResult> future = promise.get_future();
  IoCompletion Callback() {
    return [this](const IoResult& r) { promise.set_value(r); };
  }
  // Zero-timeout poll that is true only once the callback has already run. It is used to show that
  // a request is still parked.
  bool Done() { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  IoResult Get() {
    // Records a failure if no completion arrives within ten seconds; get() then waits for the
    // result.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  }
};

class KernelHostTest : public ::testing::Test {
 protected:
  // Starts a host process rooted in the temporary directory. Its socket path is kept for
  // OpenHostDevice, which talks to the host directly rather than through Command.
  void SetUp() override {
    ASSERT_TRUE(host_.Start(root_.Path().string()));
    socket_ = host_.socket();
  }
  // The host unloads its drivers on the way out and fails when one left anything behind.
  void TearDown() override { EXPECT_EQ(host_.Stop(), 0); }

  std::string Command(const std::string& line) { return host_.Command(line); }

  // The literal reads \\.\ksample, the name behind the driver's \DosDevices link. A failed open is
  // recorded, and whatever handle OpenResult holds is returned.
  std::shared_ptr<DeviceHandle> Open() {
    OpenResult open = OpenHostDevice(socket_, "\\\\.\\ksample", kReadWrite);
    EXPECT_EQ(open.status, 0);
    return open.handle;
  }

  keelstone::test::TempDir root_;
  test::HostProcess host_;
  std::string socket_;
};

TEST_F(KernelHostTest, OnlyAdministratorsOpenTheSecureDevice) {
  auto admin = Open();
  ASSERT_TRUE(admin);
  admin->Close();
  // An unknown device name maps to Win32 error 2, the mapping of STATUS_OBJECT_NAME_NOT_FOUND.
  EXPECT_EQ(Win32ErrorFromNtStatus(OpenHostDevice(socket_, "\\\\.\\nothere", kReadWrite).status), 2u);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to open as another uid";
  // The prefix must be reachable for the unprivileged child.
  chmod(root_.Path().c_str(), 0755);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The gid is changed first, because once the uid is 65534 the process may no longer change its
    // gid. Exit code 100 marks a failed drop and is distinct from the error the parent expects.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    OpenResult open = OpenHostDevice(socket_, "\\\\.\\ksample", kReadWrite);
    // The Win32 error comes back as the exit status. The parent expects 5, the mapping of
    // STATUS_ACCESS_DENIED, because the device's SDDL grants access only to SYSTEM and
    // administrators.
    _exit(static_cast<int>(Win32ErrorFromNtStatus(open.status)));
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST_F(KernelHostTest, BufferedRequestRoundTrips) {
  auto device = Open();
  // The driver reverses the input in place in the system buffer: abc comes back as cba, and
  // information holds the 3 input bytes.
  IoResult echo = IoctlAndWait(*device, IOCTL_SAMPLE_ECHO, {'a', 'b', 'c'}, 8);
  EXPECT_EQ(echo.status, 0);
  EXPECT_EQ(echo.information, 3u);
  EXPECT_EQ(echo.output, (Bytes{'c', 'b', 'a'}));
  // Output length 1 is below input length 3, so SampleEcho fails with STATUS_BUFFER_TOO_SMALL
  // (Win32 122) and still reports 3 in information as the size needed.
  IoResult small = IoctlAndWait(*device, IOCTL_SAMPLE_ECHO, {'a', 'b', 'c'}, 1);
  EXPECT_EQ(Win32ErrorFromNtStatus(small.status), 122u);
  EXPECT_EQ(small.information, 3u);
  device->Close();
}

TEST_F(KernelHostTest, ParkedRequestCompletesFromWorkItemAndCancelGives995) {
  // In manual mode, queued work items wait for a "work run" command, so the test decides when the
  // fill worker runs.
  EXPECT_EQ(Command("work manual"), "ok");
  auto device = Open();
  Pending parked;
  Pending cancelled;
  // Each PARK carries a 32-byte output buffer and a request id (1 and 2) that Cancel names later.
  // Both requests queue in the driver and return pending.
  EXPECT_EQ(device->Ioctl(IOCTL_SAMPLE_PARK, {}, 32, 1, parked.Callback()), kStatusPending);
  EXPECT_EQ(device->Ioctl(IOCTL_SAMPLE_PARK, {}, 32, 2, cancelled.Callback()), kStatusPending);
  // Cancelling id 2 goes through the driver's queue, which completes it with STATUS_CANCELLED
  // (Win32 995); id 1 stays queued.
  device->Cancel(2);
  IoResult aborted = cancelled.Get();
  EXPECT_EQ(Win32ErrorFromNtStatus(aborted.status), 995u);
  EXPECT_FALSE(parked.Done());

  // FILL with count 12 only queues the work item. "work pending" then shows it waiting, and "work
  // run" runs it, which takes the oldest parked request (id 1) and writes bytes 0..11 into it.
  EXPECT_EQ(IoctlAndWait(*device, IOCTL_SAMPLE_FILL, U32(12), 0).status, 0);
  EXPECT_EQ(Command("work pending"), "1");
  EXPECT_EQ(Command("work run"), "ran 1");
  IoResult filled = parked.Get();
  EXPECT_EQ(filled.status, 0);
  EXPECT_EQ(filled.information, 12u);
  ASSERT_EQ(filled.output.size(), 12u);
  // The worker writes i & 0xff at index i, so the last of 12 bytes is 11.
  EXPECT_EQ(filled.output[11], 11);
  device->Close();
}

// What a client saw of its requests, from the host's side: each completion with its status, and
// an unload as at system shutdown, which a driver cannot refuse.
TEST_F(KernelHostTest, CompletedRequestsAreListedAndAMandatoryUnloadRuns) {
  // Empties the host's completion record so that the listing below holds only this test's
  // requests.
  EXPECT_EQ(Command("completed clear"), "ok");
  EXPECT_EQ(Command("completed ksample"), "none");
  auto device = Open();
  Pending cancelled;
  EXPECT_EQ(device->Ioctl(IOCTL_SAMPLE_PARK, {}, 32, 1, cancelled.Callback()), kStatusPending);
  device->Cancel(1);
  EXPECT_EQ(Win32ErrorFromNtStatus(cancelled.Get().status), 995u);
  EXPECT_EQ(IoctlAndWait(*device, IOCTL_SAMPLE_FILL, U32(12), 0).status, 0);
  device->Close();
  // These are the expected listing lines for the cancelled PARK and for the FILL, each with its
  // control code printed in eight hex digits.
  char parked[96];
  std::snprintf(parked, sizeof parked, "ksample 14 0x%08x 0xc0000120 0\n", static_cast<unsigned>(IOCTL_SAMPLE_PARK));
  char filled[96];
  std::snprintf(filled, sizeof filled, "ksample 14 0x%08x 0x00000000 0\n", static_cast<unsigned>(IOCTL_SAMPLE_FILL));
  const std::string listed = Command("completed ksample");
  EXPECT_NE(listed.find(parked), std::string::npos) << listed;
  EXPECT_NE(listed.find(filled), std::string::npos) << listed;
  EXPECT_EQ(listed.find(parked), listed.find("ksample 14 "));  // in completion order
  EXPECT_EQ(Command("completed other"), "none");
  // A mandatory unload runs the unload routine and reports clean once nothing was left behind.
  // Afterwards no driver is loaded, so a second unload fails.
  EXPECT_EQ(Command("unload-mandatory ksample"), "clean\n");
  EXPECT_EQ(Command("drivers"), "");
  EXPECT_EQ(Command("unload-mandatory ksample"), "error not loaded");
}

// A driver's faulty transfer, as its issuer receives it: cut inside a record, or overwritten.
TEST_F(KernelHostTest, TransferFaultsDamageWhatTheIssuerReceives) {
  EXPECT_EQ(Command("work manual"), "ok");
  // An unknown kind of transfer damage is refused with the usage text.
  EXPECT_EQ(Command("transfer ksample sideways"), "error usage: transfer <driver> short|garbled [count]");
  auto device = Open();
  for (const char* fault : {"short", "garbled"}) {
    // Arms one damaged transfer for the driver; "transfer armed" reports how many are still armed.
    EXPECT_EQ(Command(std::string("transfer ksample ") + fault), "ok");
    EXPECT_EQ(Command("transfer armed"), "1");
    Pending parked;
    // The parked request is the one whose output comes back damaged when the work item completes
    // it.
    EXPECT_EQ(device->Ioctl(IOCTL_SAMPLE_PARK, {}, 32, 1, parked.Callback()), kStatusPending);
    EXPECT_EQ(IoctlAndWait(*device, IOCTL_SAMPLE_FILL, U32(12), 0).status, 0);  // no output: untouched
    EXPECT_EQ(Command("work run"), "ran 1");
    IoResult filled = parked.Get();
    EXPECT_EQ(filled.status, 0);
    if (std::string(fault) == "short") {
      EXPECT_EQ(filled.information, 7u);  // 12 - 12/3 - 1
      ASSERT_EQ(filled.output.size(), 7u);
      EXPECT_EQ(filled.output[6], 6);
    } else {
      ASSERT_EQ(filled.output.size(), 12u);
      int intact = 0;
      // Counts the bytes still equal to their index, as the fill worker writes them; fewer than 12
      // means at least one byte was overwritten.
      for (size_t i = 0; i < 12; ++i) intact += filled.output[i] == i;
      EXPECT_LT(intact, 12);
    }
  }
  // Used up: the next transfer is whole.
  EXPECT_EQ(Command("transfer armed"), "0");
  Pending parked;
  EXPECT_EQ(device->Ioctl(IOCTL_SAMPLE_PARK, {}, 32, 1, parked.Callback()), kStatusPending);
  EXPECT_EQ(IoctlAndWait(*device, IOCTL_SAMPLE_FILL, U32(12), 0).status, 0);
  EXPECT_EQ(Command("work run"), "ran 1");
  EXPECT_EQ(parked.Get().information, 12u);
  device->Close();
}

TEST_F(KernelHostTest, UnloadWaitsForHandlesThenForTheRemoveLock) {
  EXPECT_EQ(Command("work manual"), "ok");
  auto device = Open();
  Pending parked;
  // PARK with a 16-byte buffer, then FILL with count 4. The work item is queued but held back by
  // manual mode, and it holds the driver's remove lock until it runs.
  device->Ioctl(IOCTL_SAMPLE_PARK, {}, 16, 1, parked.Callback());
  EXPECT_EQ(IoctlAndWait(*device, IOCTL_SAMPLE_FILL, U32(4), 0).status, 0);

  // Unload blocks inside the host, so it runs on its own thread while the test keeps sending
  // commands.
  std::future<std::string> unload = std::async(std::launch::async, [&] { return Command("unload ksample"); });
  // An open handle and a parked request keep the unload routine from running.
  while (Command("unload-waiting ksample") != "yes") std::this_thread::sleep_for(std::chrono::milliseconds(1));
  device->Cancel(1);
  EXPECT_EQ(Win32ErrorFromNtStatus(parked.Get().status), 995u);
  // Cancelling the parked request is not enough, because the open handle still keeps the unload
  // waiting.
  EXPECT_EQ(unload.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  device->Close();
  // The work item still holds the remove lock: the unload routine waits for it.
  while (Command("remove-lock-waiters") != "1") std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(unload.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The work item finds no parked request, since the cancel removed it, and it releases the remove
  // lock. That lets SampleUnload's wait end and teardown finish.
  EXPECT_EQ(Command("work run"), "ran 1");
  EXPECT_EQ(unload.get(), "clean\n");
  // No pool allocation of the driver remains after the unload.
  EXPECT_EQ(Command("pool ksample"), "empty");

  // Reloading the same driver binary after a clean unload gives a working device again: the echo
  // of {1, 2} returns {2, 1}.
  EXPECT_EQ(Command(std::string("load ksample ") + test::HostProcess::SampleDriverPath()), "ok");
  auto fresh = Open();
  EXPECT_EQ(IoctlAndWait(*fresh, IOCTL_SAMPLE_ECHO, {1, 2}, 2).output, (Bytes{2, 1}));
  fresh->Close();
}

TEST_F(KernelHostTest, ForcedUnloadLeavesStaleHandles) {
  auto device = Open();
  // Forced unload removes the driver while this handle is still open.
  EXPECT_EQ(Command("unload-forced ksample"), "clean\n");
  IoResult stale = IoctlAndWait(*device, IOCTL_SAMPLE_ECHO, {1}, 1);
  // The old handle now fails with Win32 6 (STATUS_INVALID_HANDLE), and the name no longer
  // resolves, giving 2.
  EXPECT_EQ(Win32ErrorFromNtStatus(stale.status), 6u);
  EXPECT_EQ(Win32ErrorFromNtStatus(OpenHostDevice(socket_, "\\\\.\\ksample", kReadWrite).status), 2u);
  device->Close();
  EXPECT_EQ(Command(std::string("load ksample ") + test::HostProcess::SampleDriverPath()), "ok");
}

TEST_F(KernelHostTest, SimulatedProcessesGetTheDriversVerdict) {
  // A successful create answers "pid <n>". The number is kept to name this process as creator and
  // to make it exit.
  std::string created = Command("process create image=\\??\\C:\\Tools\\agent.exe cmdline=agent.exe --run");
  ASSERT_EQ(created.rfind("pid ", 0), 0u) << created;
  std::string pid = created.substr(4);
  // The driver's creation callback refuses images whose names end in \BLOCKED.EXE, compared
  // without regard to case, so the host answers denied with the status the callback set.
  EXPECT_EQ(Command("process create creator=" + pid + " image=\\??\\C:\\Tools\\blocked.exe"),
            "denied 0xc0000022");
  EXPECT_EQ(Command("process exit " + pid + " 0"), "ok");
  // Exiting the same pid a second time is refused with an error.
  EXPECT_EQ(Command("process exit " + pid), "error 0xc000000b");
  std::string log = Command("log");
  EXPECT_NE(log.find("77 3 ksample: vetoed"), std::string::npos) << log;

  auto device = Open();
  // STATS with a 12-byte buffer returns three 32-bit counters: created, exited and vetoed. Their
  // low bytes therefore sit at offsets 0, 4 and 8.
  IoResult stats = IoctlAndWait(*device, IOCTL_SAMPLE_STATS, {}, 12);
  ASSERT_EQ(stats.output.size(), 12u);
  EXPECT_EQ(stats.output[0], 1);
  EXPECT_EQ(stats.output[4], 2);  // the agent, and the vetoed process torn down again
  EXPECT_EQ(stats.output[8], 1);
  device->Close();
  EXPECT_EQ(Command("no such command"), "error unknown command");
}

TEST_F(KernelHostTest, CommandLineSendsOneCommandToTheRunningHost) {
  // Runs the host program as a separate client, passing the root and one command. It returns the
  // exit status together with everything printed on stdout.
  auto run = [&](const std::string& command) {
    std::string line = std::string(test::HostProcess::HostProgramPath()) + " --root '" +
                       root_.Path().string() + "' --command '" + command + "'";
    FILE* pipe = popen(line.c_str(), "r");
    std::string out;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    int status = pclose(pipe);
    return std::make_pair(WEXITSTATUS(status), out);
  };
  EXPECT_EQ(run("ping"), std::make_pair(0, std::string("pong\n")));
  auto created = run("process create image=\"\\??\\C:\\Program Files\\x.exe\"");
  EXPECT_EQ(created.first, 0);
  EXPECT_EQ(created.second.rfind("pid ", 0), 0u) << created.second;
  // An unknown command makes the program exit with status 1.
  EXPECT_EQ(run("nonsense").first, 1);
}

TEST_F(KernelHostTest, AProcessThatGoesAwayHasItsRequestsCancelled) {
  EXPECT_EQ(Command("work manual"), "ok");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens its own connection and parks a request with an 8-byte buffer and a callback
    // that does nothing.
    OpenResult open = OpenHostDevice(socket_, "\\\\.\\ksample", kReadWrite);
    if (open.status != 0) _exit(1);
    open.handle->Ioctl(IOCTL_SAMPLE_PARK, {}, 8, 1, [](const IoResult&) {});
    _exit(0);  // without closing: the host sees the process go away
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Its parked request was cancelled: a fill finds nothing to complete, and unload (at
  // shutdown) finds the queue empty and the pool clean.
  auto device = Open();
  Pending mine;
  // With the child's request gone, this PARK (id 7) is the only one queued, so FILL with count 2
  // completes it with 2 bytes. A leftover request from the child would have been taken first,
  // because the worker removes the oldest.
  device->Ioctl(IOCTL_SAMPLE_PARK, {}, 8, 7, mine.Callback());
  EXPECT_EQ(IoctlAndWait(*device, IOCTL_SAMPLE_FILL, U32(2), 0).status, 0);
  EXPECT_EQ(Command("work run"), "ran 1");
  EXPECT_EQ(mine.Get().information, 2u);
  device->Close();
}

}  // namespace
}  // namespace keelstone::wdk
