// Device I/O as the service does it, through the Win32 stand-in: CreateFileW("\\.\ksample"),
// DeviceIoControl synchronous and overlapped, CancelIoEx, and stale handles after unload, both
// with the driver in this process and with it in ostrik-kernel-host.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>
#include <winioctl.h>

#include <cstring>

#include "compat/wdk/in_process_devices.h"
#include "compat/wdk/tests/host_process.h"
#include "compat/wdk/tests/sample_driver_loader.h"
#include "compat/win32/kernel_device.h"
#include "compat/win32/machine_prefix.h"
#include "tests/support/temp_dir.h"

namespace keelstone::win32 {
namespace {

// The sample driver's codes, as a user-mode client spells them.
constexpr DWORD kEcho = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
// Park requests stay pending until the driver's work items run, and the pended test expects a
// later Fill with a DWORD count of 20 to complete the first parked request with 20 bytes.
constexpr DWORD kPark = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_OUT_DIRECT, FILE_READ_ACCESS);
constexpr DWORD kFill = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_BUFFERED, FILE_WRITE_ACCESS);

// Share mode 0 and OPEN_EXISTING; flags is 0 for synchronous handles or FILE_FLAG_OVERLAPPED for
// the pended test, and failure returns INVALID_HANDLE_VALUE with the reason in GetLastError.
HANDLE OpenSample(DWORD flags) {
  return CreateFileW(L"\\\\.\\ksample", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     flags, nullptr);
}

// The machine under test: the driver in this process, or in a host process.
class Machine {
 public:
  virtual ~Machine() = default;
  // After ManualWorkItems, queued work items wait for RunWorkItems, which is how the pended test
  // keeps its parked requests outstanding until it chooses to complete them.
  virtual void RunWorkItems() = 0;
  // A forced unload: handles that stay open go stale.
  virtual std::string ForceUnload() = 0;
  // Loads the sample driver again after ForceUnload, so a new open can reach it.
  virtual void Load() = 0;
  virtual void ManualWorkItems() = 0;
};

class InProcessMachine : public Machine {
 public:
  // The provider lambda reads the uid member at every open rather than capturing its value, so
  // setting uid after construction changes who later CreateFileW calls run as.
  InProcessMachine() {
    EXPECT_EQ(wdk::test::LoadSampleDriverInProcess(), 0);
    SetDeviceProvider(MakeKernelDeviceProvider([this](const std::string& name, DWORD access) {
      return wdk::OpenInProcessDevice(name, access, uid);
    }));
  }
  // Manual mode is turned off before the unload, and the unload runs only while loaded_ is true,
  // so a driver already removed by ForceUnload is not unloaded twice; the provider is then cleared
  // so later opens no longer reach this driver.
  ~InProcessMachine() override {
    wdk::test::SetSampleWorkItemsManual(false);
    if (loaded_) {
      EXPECT_EQ(wdk::test::UnloadSampleDriverInProcess(), "clean\n");
    }
    SetDeviceProvider(nullptr);
  }
  void RunWorkItems() override { wdk::test::RunSampleWorkItems(); }
  // loaded_ is cleared before the call, so the destructor skips its own unload even if the test
  // stops right after this.
  std::string ForceUnload() override {
    loaded_ = false;
    return wdk::test::ForceUnloadSampleDriverInProcess();
  }
  void Load() override {
    EXPECT_EQ(wdk::test::LoadSampleDriverInProcess(), 0);
    loaded_ = true;
  }
  void ManualWorkItems() override { wdk::test::SetSampleWorkItemsManual(true); }
  // 0 by default; the denied test sets 1000 so the next open is made as a non-administrator.
  uint32_t uid = 0;

 private:
  // Starts true because the constructor has already loaded the driver.
  bool loaded_ = true;
};

class HostMachine : public Machine {
 public:
  // The machine root is pointed at a fresh temporary directory before the host starts on that same
  // path, so the default provider and the host agree on the prefix.
  HostMachine() {
    SetMachineRootForTesting(root_.Path().string());
    SetDeviceProvider(nullptr);  // the default: the prefix's kernel host
    EXPECT_TRUE(host_.Start(root_.Path().string()));
  }
  // The host's Stop must return 0; then the provider and machine root are reset so the next test
  // starts from the defaults.
  ~HostMachine() override {
    EXPECT_EQ(host_.Stop(), 0);
    SetDeviceProvider(nullptr);
    SetMachineRootForTesting("");
  }
  // rfind with position 0 is a prefix test: the reply must begin with "ran ".
  void RunWorkItems() override { EXPECT_EQ(host_.Command("work run").rfind("ran ", 0), 0u); }
  // The host's reply is returned as is, so the test can compare it with "clean\n" just as for the
  // in-process unload.
  std::string ForceUnload() override { return host_.Command("unload-forced ksample"); }
  void Load() override {
    EXPECT_EQ(host_.Command(std::string("load ksample ") + wdk::test::HostProcess::SampleDriverPath()), "ok");
  }
  void ManualWorkItems() override { EXPECT_EQ(host_.Command("work manual"), "ok"); }
  // Exposed so the denied test can open up the root directory for an unprivileged child.
  const std::filesystem::path& root() const { return root_.Path(); }

 private:
  keelstone::test::TempDir root_;
  wdk::test::HostProcess host_;
};

// The parameter picks the machine: true runs through the host process, false loads the driver in
// this process.
class Win32DeviceIoTest : public ::testing::TestWithParam<bool> {
 protected:
  // Each test gets a fresh machine, and TearDown destroys it so its unload and stop checks run
  // within that test.
  void SetUp() override {
    if (GetParam()) {
      machine_ = std::make_unique<HostMachine>();
    } else {
      machine_ = std::make_unique<InProcessMachine>();
    }
  }
  void TearDown() override { machine_.reset(); }
  std::unique_ptr<Machine> machine_;
};

TEST_P(Win32DeviceIoTest, SynchronousBufferedRequest) {
  HANDLE h = OpenSample(0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  char out[16] = {};
  DWORD returned = 0;
  char in[] = "abcd";
  // in holds five bytes with its NUL, but only the four letters are sent; the driver echoes them
  // reversed, so "abcd" comes back as "dcba" with 4 bytes returned.
  ASSERT_TRUE(DeviceIoControl(h, kEcho, in, 4, out, sizeof out, &returned, nullptr));
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(std::string(out, 4), "dcba");
  // The same echo with only 2 bytes of output room must fail rather than truncate.
  EXPECT_FALSE(DeviceIoControl(h, kEcho, in, 4, out, 2, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // Function 0x9FF is not a code the driver handles, so the request fails with
  // ERROR_INVALID_FUNCTION.
  EXPECT_FALSE(DeviceIoControl(h, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x9FF, METHOD_BUFFERED, 0), nullptr,
                               0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  EXPECT_TRUE(CloseHandle(h));

  // No device has this name, so the open reports ERROR_FILE_NOT_FOUND.
  HANDLE missing = CreateFileW(L"\\\\.\\nosuch", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(missing, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_P(Win32DeviceIoTest, PendedRequestCompletesByEventAndCancelGives995) {
  // Manual work items keep both parked requests pending until RunWorkItems below.
  machine_->ManualWorkItems();
  HANDLE h = OpenSample(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  unsigned char first[64] = {};
  unsigned char second[64] = {};
  OVERLAPPED ov1 = {};
  OVERLAPPED ov2 = {};
  // Manual-reset events created unsignalled, one per request, so each completion can be waited on
  // separately.
  ov1.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ov2.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD returned = 0;
  // On an overlapped handle a parked request returns FALSE with ERROR_IO_PENDING instead of
  // blocking.
  EXPECT_FALSE(DeviceIoControl(h, kPark, nullptr, 0, first, sizeof first, &returned, &ov1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_FALSE(DeviceIoControl(h, kPark, nullptr, 0, second, sizeof second, &returned, &ov2));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  // A zero timeout only polls: the first request must still be pending.
  EXPECT_EQ(WaitForSingleObject(ov1.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // Cancels only the second request; the first stays parked for the fill.
  ASSERT_TRUE(CancelIoEx(h, &ov2));
  EXPECT_EQ(WaitForSingleObject(ov2.hEvent, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  // Starts at 1, so reading 0 afterwards shows that GetOverlappedResult wrote the count for the
  // aborted request.
  DWORD bytes = 1;
  EXPECT_FALSE(GetOverlappedResult(h, &ov2, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(bytes, 0u);

  // The synchronous fill on an overlapped handle uses an OVERLAPPED of its own.
  DWORD count = 20;
  OVERLAPPED ov3 = {};
  ov3.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Expected to return TRUE at once instead of pending; its count of 20 is what the first parked
  // request later reports.
  EXPECT_TRUE(DeviceIoControl(h, kFill, &count, sizeof count, nullptr, 0, &returned, &ov3));
  // Runs the queued work so the completion reaches the first request's event.
  machine_->RunWorkItems();
  EXPECT_EQ(WaitForSingleObject(ov1.hEvent, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  // bWait is TRUE, but the event is already signalled, so this returns without blocking.
  ASSERT_TRUE(GetOverlappedResult(h, &ov1, &bytes, TRUE));
  EXPECT_EQ(bytes, 20u);
  // The last of the 20 returned bytes must hold 19.
  EXPECT_EQ(first[19], 19);
  // Cleared first, so the ERROR_NOT_FOUND checked below must come from CancelIoEx itself.
  SetLastError(0);
  EXPECT_FALSE(CancelIoEx(h, &ov1));  // nothing left to cancel
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  CloseHandle(ov1.hEvent);
  CloseHandle(ov2.hEvent);
  CloseHandle(ov3.hEvent);
  CloseHandle(h);
}

TEST_P(Win32DeviceIoTest, ForcedUnloadMakesHandlesStaleAndReloadServesAgain) {
  HANDLE h = OpenSample(0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Unlike a service stop, a forced unload goes ahead while h is still open.
  EXPECT_EQ(machine_->ForceUnload(), "clean\n");
  char out[4];
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(h, kEcho, out, 1, out, 1, &returned, nullptr));
  // The stale handle is still a handle, but requests on it fail with ERROR_INVALID_HANDLE.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(OpenSample(0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // The stale handle is closed before the reload; its result is not checked.
  CloseHandle(h);
  machine_->Load();
  HANDLE again = OpenSample(0);
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  // The same one-byte echo succeeds on a handle opened after the reload.
  EXPECT_TRUE(DeviceIoControl(again, kEcho, out, 1, out, 1, &returned, nullptr));
  CloseHandle(again);
}

TEST_P(Win32DeviceIoTest, NonAdministratorOpenIsDenied) {
  if (!GetParam()) {
    // The provider reads uid at the next open, so the same loaded driver now sees a
    // non-administrator caller.
    static_cast<InProcessMachine*>(machine_.get())->uid = 1000;
    EXPECT_EQ(OpenSample(0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    return;
  }
  // Dropping to another uid in the child needs root, so the host case is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to open as another uid";
  // Opened up so the child running as uid 65534 can traverse the temporary machine root; the chmod
  // result is not checked.
  chmod(static_cast<HostMachine*>(machine_.get())->root().c_str(), 0755);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The gid is dropped before the uid, since after setuid the process could no longer change its
    // gid; exit status 100 marks a failed drop.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    HANDLE h = OpenSample(0);
    // The child reports the open's error through its exit status, or 0 if the open succeeded;
    // WEXITSTATUS keeps only 8 bits, which holds ERROR_ACCESS_DENIED.
    _exit(h == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError()) : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), ERROR_ACCESS_DENIED);
}

// Runs every test twice, with names ending in "InProcess" for false and "Host" for true.
INSTANTIATE_TEST_SUITE_P(InProcessAndThroughTheHost, Win32DeviceIoTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Host" : "InProcess"; });

}  // namespace
}  // namespace keelstone::win32
