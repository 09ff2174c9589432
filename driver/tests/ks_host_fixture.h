// The fixture of the drivers' host tests: one driver loaded into an ostrik-kernel-host of its
// own on a temporary machine root, reached as the service reaches it (CreateFileW and
// DeviceIoControl through the Win32 stand-in).
#ifndef OSTRIK_DRIVER_TESTS_KS_HOST_FIXTURE_H
#define OSTRIK_DRIVER_TESTS_KS_HOST_FIXTURE_H

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "compat/wdk/tests/host_process.h"
#include "compat/win32/kernel_device.h"
#include "compat/win32/machine_prefix.h"
#include "tests/support/temp_dir.h"

namespace keelstone::drvtest {

class DriverHostTest : public ::testing::Test {
 protected:
  DriverHostTest(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {}
  void SetUp() override {
    win32::SetMachineRootForTesting(root_.Path().string());
    win32::SetDeviceProvider(nullptr);
    ASSERT_TRUE(host_.Start(root_.Path().string(), false));
    ASSERT_EQ(host_.Command("load " + name_ + " " + path_), "ok");
  }
  void TearDown() override {
    EXPECT_EQ(host_.Stop(), 0);
    win32::SetMachineRootForTesting("");
  }
  // A request on an overlapped handle, waited for; false with the error in GetLastError.
  static bool Sync(HANDLE h, DWORD code, const void* in, DWORD in_len, void* out, DWORD out_len, DWORD* returned) {
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL ok = DeviceIoControl(h, code, const_cast<void*>(in), in_len, out, out_len, returned, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, returned, TRUE);
    DWORD error = GetLastError();
    CloseHandle(ov.hEvent);
    SetLastError(error);
    return ok;
  }

  keelstone::test::TempDir root_;
  wdk::test::HostProcess host_;

 private:
  std::string name_;
  std::string path_;
};

}  // namespace keelstone::drvtest

#endif
