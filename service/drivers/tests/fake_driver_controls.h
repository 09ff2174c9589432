#pragma once

// The fake drivers' test-only requests (service/tests/fake_driver/fake_driver.h), each sent on a
// device handle of its own, as a test process drives them from outside the code under test.

#include <windows.h>

#include <cstdint>
#include <vector>

#include "service/drivers/device_io.h"
#include "service/tests/fake_driver/fake_driver.h"

namespace keelstone::windows::test {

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
