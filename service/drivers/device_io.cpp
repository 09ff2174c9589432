/*
 * Maps each driver and operation to its IOCTL code, device path and service name, and implements
 * the two device back ends over the Win32 file and device-control calls. Win32DeviceIo opens
 * handles for blocking calls. OverlappedDeviceIo opens its handles with FILE_FLAG_OVERLAPPED,
 * which its WaitForIoctl needs, and blocks on an event made for each call until the request
 * completes or Cancel ends it from another thread. Every status is a Win32 error code, with 0 for
 * success.
 */
#include "service/drivers/device_io.h"

#include "driver/include/ks_abi.h"

namespace keelstone::windows {
namespace {

// Rows by DriverOp, columns exec, fs, net.
constexpr uint32_t kCodes[9][kDriverCount] = {
    {KS_EXEC_IOCTL_GET_STATS, KS_FS_IOCTL_GET_STATS, KS_NET_IOCTL_GET_STATS},
    {KS_EXEC_IOCTL_SET_POLICY, KS_FS_IOCTL_SET_POLICY, KS_NET_IOCTL_SET_POLICY},
    {KS_EXEC_IOCTL_START, KS_FS_IOCTL_START, KS_NET_IOCTL_START},
    {KS_EXEC_IOCTL_STOP, KS_FS_IOCTL_STOP, KS_NET_IOCTL_STOP},
    {KS_EXEC_IOCTL_GET_EVENTS, KS_FS_IOCTL_GET_EVENTS, KS_NET_IOCTL_GET_EVENTS},
    {KS_EXEC_IOCTL_GET_VERSION, KS_FS_IOCTL_GET_VERSION, KS_NET_IOCTL_GET_VERSION},
    {KS_EXEC_IOCTL_APPLY_SCOPE_MARKS, KS_FS_IOCTL_APPLY_SCOPE_MARKS, KS_NET_IOCTL_APPLY_SCOPE_MARKS},
    {KS_EXEC_IOCTL_PUSH_IMAGE_FACTS, KS_FS_IOCTL_PUSH_IMAGE_FACTS, KS_NET_IOCTL_PUSH_IMAGE_FACTS},
    {KS_EXEC_IOCTL_QUERY_APPLIST, KS_FS_IOCTL_QUERY_APPLIST, KS_NET_IOCTL_QUERY_APPLIST},
};

// Both null and INVALID_HANDLE_VALUE count as no handle, so Close and Cancel on a handle that was
// never opened do nothing.
bool Usable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

}  // namespace

// Both ids are checked against the table bounds before indexing. For example, fs (1) with start
// (2) gives kCodes[2][1], KS_FS_IOCTL_START, while any op value of 9 or more gives 0.
uint32_t IoctlCodeFor(DriverId driver, DriverOp op) {
  const auto d = static_cast<uint8_t>(driver);
  const auto o = static_cast<uint8_t>(op);
  if (d >= kDriverCount || o >= 9) return 0;
  return kCodes[o][d];
}

const wchar_t* DriverDevicePath(DriverId driver) {
  switch (driver) {
    case DriverId::exec:
      return L"\\\\.\\ostrikex";
    case DriverId::fs:
      return L"\\\\.\\ostrikfs";
    case DriverId::net:
      return L"\\\\.\\ostriknet";
  }
  return nullptr;
}

const wchar_t* DriverServiceName(DriverId driver) {
  switch (driver) {
    case DriverId::exec:
      return L"ostrikex";
    case DriverId::fs:
      return L"ostrikfs";
    case DriverId::net:
      return L"ostriknet";
  }
  return nullptr;
}

DWORD Win32DeviceIo::Open(const wchar_t* path, HANDLE* handle) {
  *handle = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  return *handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
}

DWORD Win32DeviceIo::Ioctl(HANDLE handle, DWORD code, const void* in, DWORD in_len, void* out, DWORD out_len,
                           DWORD* returned) {
  DWORD local = 0;
  if (returned == nullptr) returned = &local;
  if (!DeviceIoControl(handle, code, const_cast<void*>(in), in_len, out, out_len, returned, nullptr)) {
    return GetLastError();
  }
  return 0;
}

void Win32DeviceIo::Close(HANDLE handle) {
  if (Usable(handle)) CloseHandle(handle);
}

DWORD OverlappedDeviceIo::Open(const wchar_t* path, HANDLE* handle) {
  *handle = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  return *handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
}

// Sends a request with no input and waits on a manual-reset event that belongs to this call alone;
// every path closes the event. The byte count reaches `returned` only when the request succeeds,
// and stays 0 otherwise.
DWORD OverlappedDeviceIo::WaitForIoctl(HANDLE handle, DWORD code, void* out, DWORD out_len, DWORD* returned) {
  if (returned == nullptr) return ERROR_INVALID_PARAMETER;
  *returned = 0;
  OVERLAPPED overlapped = {};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent == nullptr) return GetLastError();
  DWORD count = 0;
  // A true return means the request finished at once, so the count is already final and there is
  // nothing to wait for.
  if (DeviceIoControl(handle, code, nullptr, 0, out, out_len, &count, &overlapped)) {
    CloseHandle(overlapped.hEvent);
    *returned = count;
    return 0;
  }
  DWORD error = GetLastError();
  if (error != ERROR_IO_PENDING) {
    CloseHandle(overlapped.hEvent);
    return error;
  }
  if (WaitForSingleObject(overlapped.hEvent, INFINITE) != WAIT_OBJECT_0) {
    // The error is read before the cleanup calls, which could overwrite it.
    error = GetLastError();
    // The request must be over before its OVERLAPPED leaves this frame.
    CancelIoEx(handle, &overlapped);
    GetOverlappedResult(handle, &overlapped, &count, TRUE);
    CloseHandle(overlapped.hEvent);
    return error;
  }
  error = GetOverlappedResult(handle, &overlapped, &count, FALSE) ? 0 : GetLastError();
  CloseHandle(overlapped.hEvent);
  if (error == 0) *returned = count;
  return error;
}

// Cancels every pending request on the handle and may be called from any thread. The event of a
// blocked WaitForIoctl is then signalled, and that call returns the error GetOverlappedResult
// reports for the cancelled request.
void OverlappedDeviceIo::Cancel(HANDLE handle) {
  if (Usable(handle)) CancelIoEx(handle, nullptr);
}

void OverlappedDeviceIo::Close(HANDLE handle) {
  if (Usable(handle)) CloseHandle(handle);
}

}  // namespace keelstone::windows
