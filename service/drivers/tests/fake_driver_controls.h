#pragma once

// The fake drivers' test-only requests (service/tests/fake_driver/fake_driver.h), each sent on a
// device handle of its own, as a test process drives them from outside the code under test.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "compat/wdk/tests/host_process.h"
#include "compat/win32/device_namespace.h"
#include "compat/win32/kernel_driver_services.h"
#include "compat/win32/machine_prefix.h"
#include "service/drivers/device_io.h"
#include "service/tests/fake_driver/fake_driver.h"

namespace keelstone::windows::test {

// The test's simulated machine: the prefix, its kernel host, and the three fake drivers as kernel
// services under the real names (not started). `fakes` are the exec, fs and net images.
inline bool SetUpFakeDriverMachine(const std::string& root, wdk::test::HostProcess& host,
                                   const char* const (&fakes)[kDriverCount]) {
  win32::SetMachineRootForTesting(root);
  win32::SetDeviceProvider(nullptr);
  if (!host.Start(root, false)) return false;
  for (size_t i = 0; i < kDriverCount; ++i) {
    win32::RegisterKernelDriverService(DriverServiceName(static_cast<DriverId>(i)), fakes[i]);
  }
  return true;
}

inline uint32_t FakeDeviceType(DriverId driver) {
  const uint32_t types[] = {KS_EXEC_DEVICE_TYPE, KS_FS_DEVICE_TYPE, KS_NET_DEVICE_TYPE};
  return types[static_cast<size_t>(driver)];
}

// A Win32 error; `out` receives the reply (the blob read back).
inline DWORD FakeControl(DriverId driver, uint32_t function, const void* in, DWORD in_len,
                         std::vector<uint8_t>* out = nullptr) {
  Win32DeviceIo io;
  HANDLE handle = nullptr;
  DWORD error = io.Open(DriverDevicePath(driver), &handle);
  if (error != 0) return error;
  std::vector<uint8_t> buffer(out ? KS_POLICY_BLOB_MAX_BYTES : 0);
  DWORD returned = 0;
  error = io.Ioctl(handle, KS_FAKE_CODE(FakeDeviceType(driver), function), in, in_len,
                   buffer.empty() ? nullptr : buffer.data(), static_cast<DWORD>(buffer.size()), &returned);
  io.Close(handle);
  if (out) out->assign(buffer.begin(), buffer.begin() + returned);
  return error;
}

// The next request of `op` fails with the NTSTATUS, or (status 0) answers only `short_length` bytes.
inline DWORD FakeFailNext(DriverId driver, DriverOp op, int32_t status, uint32_t short_length = 0xFFFFFFFFu) {
  const KsFakeFailNext fail{static_cast<uint32_t>(op), status, short_length};
  return FakeControl(driver, KS_FAKE_FUNCTION_FAIL_NEXT, &fail, sizeof fail);
}

}  // namespace keelstone::windows::test
