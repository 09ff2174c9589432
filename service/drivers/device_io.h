#pragma once

// The service's side of the three drivers' control devices: which driver, which operation, the
// IOCTL code the service sends for the pair, the device path, and the two device back ends (a
// synchronous one for commands and queries, an overlapped one for the event pump).

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace keelstone::windows {

// Also the index of every per-driver table; only the low byte of a wider value is used.
enum class DriverId : uint8_t {
  exec = 0,
  fs = 1,
  net = 2,
};
inline constexpr size_t kDriverCount = 3;

// One driver's entry of a per-driver atomic array; zero for an id outside the three drivers.
template <typename T>
T PerDriverValue(const std::atomic<T> (&values)[kDriverCount], DriverId driver) {
  const auto i = static_cast<size_t>(driver);
  return i < kDriverCount ? values[i].load() : T{};
}

enum class DriverOp : uint8_t {
  get_stats = 0,
  set_policy = 1,
  start = 2,
  stop = 3,
  get_events = 4,
  get_version = 5,
  apply_scope_marks = 6,
  push_image_facts = 7,
  query_applist = 8,
};

// The driver's IOCTL code for the operation; 0 for any other pair.
uint32_t IoctlCodeFor(DriverId driver, DriverOp op);
// L"\\.\ostrikex", L"\\.\ostrikfs", L"\\.\ostriknet"; null for any other value.
const wchar_t* DriverDevicePath(DriverId driver);
// "ostrikex", "ostrikfs", "ostriknet"; null for any other value.
const wchar_t* DriverServiceName(DriverId driver);

// Synchronous device calls. Results are Win32 errors, 0 for success.
class IDeviceIo {
 public:
  virtual ~IDeviceIo() = default;
  virtual DWORD Open(const wchar_t* path, HANDLE* handle) = 0;
  // A null `returned` is replaced by a local counter.
  virtual DWORD Ioctl(HANDLE handle, DWORD code, const void* in, DWORD in_len, void* out, DWORD out_len,
                      DWORD* returned) = 0;
  virtual void Close(HANDLE handle) = 0;
};

class Win32DeviceIo final : public IDeviceIo {
 public:
  DWORD Open(const wchar_t* path, HANDLE* handle) override;
  DWORD Ioctl(HANDLE handle, DWORD code, const void* in, DWORD in_len, void* out, DWORD out_len,
              DWORD* returned) override;
  void Close(HANDLE handle) override;
};

// Overlapped device calls on handles of the event pump's own; a call blocks its thread until the
// driver completes the request or Cancel (from another thread) cancels it.
class IDriverEventBackend {
 public:
  virtual ~IDriverEventBackend() = default;
  virtual DWORD Open(const wchar_t* path, HANDLE* handle) = 0;
  virtual DWORD WaitForIoctl(HANDLE handle, DWORD code, void* out, DWORD out_len, DWORD* returned) = 0;
  virtual void Cancel(HANDLE handle) = 0;
  virtual void Close(HANDLE handle) = 0;
};

class OverlappedDeviceIo final : public IDriverEventBackend {
 public:
  DWORD Open(const wchar_t* path, HANDLE* handle) override;
  DWORD WaitForIoctl(HANDLE handle, DWORD code, void* out, DWORD out_len, DWORD* returned) override;
  void Cancel(HANDLE handle) override;
  void Close(HANDLE handle) override;
};

}  // namespace keelstone::windows
