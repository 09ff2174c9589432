// Overlapped completion records, GetOverlappedResult, CancelIoEx, and the generic I/O entry
// points that dispatch to the handle's object (ReadFile, WriteFile, FlushFileBuffers,
// DeviceIoControl).
#include "compat/win32/overlapped_io.h"

#include <chrono>
#include <thread>

#include "compat/win32/event_object.h"
#include "compat/win32/fault_injection.h"
#include "compat/win32/handle_table.h"

namespace keelstone::win32 {

namespace {

// Pairs one Win32 error with the NTSTATUS kept for it in OVERLAPPED::Internal. Both lookups take
// the first row that matches.
struct StatusPair {
  DWORD win32;
  ULONG_PTR status;
};
constexpr StatusPair kStatusTable[] = {
    {ERROR_SUCCESS, 0x00000000},
    {ERROR_MORE_DATA, 0x80000005},            // STATUS_BUFFER_OVERFLOW
    {ERROR_OPERATION_ABORTED, 0xC0000120},    // STATUS_CANCELLED
    {ERROR_BROKEN_PIPE, 0xC000014B},          // STATUS_PIPE_BROKEN
    {ERROR_NO_DATA, 0xC00000B1},              // STATUS_PIPE_CLOSING
    {ERROR_PIPE_NOT_CONNECTED, 0xC00000B0},   // STATUS_PIPE_DISCONNECTED
    {ERROR_INVALID_FUNCTION, 0xC0000010},     // STATUS_INVALID_DEVICE_REQUEST
    {ERROR_NOT_SUPPORTED, 0xC00000BB},        // STATUS_NOT_SUPPORTED
    {ERROR_INVALID_PARAMETER, 0xC000000D},    // STATUS_INVALID_PARAMETER
    {ERROR_INSUFFICIENT_BUFFER, 0xC0000023},  // STATUS_BUFFER_TOO_SMALL
    {ERROR_INVALID_USER_BUFFER, 0xC00000E8},  // STATUS_INVALID_USER_BUFFER
    {ERROR_NO_SYSTEM_RESOURCES, 0xC000009A},  // STATUS_INSUFFICIENT_RESOURCES
    {ERROR_GEN_FAILURE, 0xC0000001},          // STATUS_UNSUCCESSFUL
    {ERROR_ACCESS_DENIED, 0xC0000022},        // STATUS_ACCESS_DENIED
};
constexpr ULONG_PTR kStatusFromWin32Facility = 0xC0070000;

}  // namespace

// An error missing from the table is packed into the 0xC0070000 facility with its low 16 bits, so
// 1234 (0x4D2) becomes 0xC00704D2.
ULONG_PTR StatusFromWin32(DWORD error) {
  for (const auto& p : kStatusTable) {
    if (p.win32 == error) return p.status;
  }
  return kStatusFromWin32Facility | (error & 0xFFFF);
}

// Reverses StatusFromWin32: table rows first, then the low 16 bits of the facility form, so
// 0xC00704D2 returns 1234. Any other status becomes ERROR_GEN_FAILURE.
DWORD Win32FromStatus(ULONG_PTR status) {
  for (const auto& p : kStatusTable) {
    if (p.status == status) return p.win32;
  }
  if ((status & 0xFFFF0000) == kStatusFromWin32Facility) return status & 0xFFFF;
  return ERROR_GEN_FAILURE;
}

void BeginOverlapped(OVERLAPPED* ov) {
  // The byte count is cleared before the release store of STATUS_PENDING. The event is reset so a
  // waiter cannot wake on a signal left by an earlier operation.
  __atomic_store_n(&ov->InternalHigh, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&ov->Internal, static_cast<ULONG_PTR>(STATUS_PENDING), __ATOMIC_RELEASE);
  if (ov->hEvent != nullptr) ResetEvent(ov->hEvent);
}

void CompleteOverlapped(OVERLAPPED* ov, DWORD error, DWORD bytes) {
  HANDLE event = ov->hEvent;  // read before the caller may reuse the record
  // InternalHigh is written before the release store of Internal, so a reader that acquires a
  // finished status also sees its byte count.
  __atomic_store_n(&ov->InternalHigh, static_cast<ULONG_PTR>(bytes), __ATOMIC_RELAXED);
  __atomic_store_n(&ov->Internal, StatusFromWin32(error), __ATOMIC_RELEASE);
  SignalEventHandle(event);
}

}  // namespace keelstone::win32

using keelstone::win32::HandleObject;
using keelstone::win32::LookupHandle;

namespace {

// Turns a handle object's answer into the Win32 BOOL convention.
BOOL Finish(DWORD error) {
  if (error == ERROR_SUCCESS) return TRUE;
  SetLastError(error);
  return FALSE;
}

}  // namespace

extern "C" BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                           LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
  if (lpOverlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The acquire load pairs with the release stores in BeginOverlapped and CompleteOverlapped.
  auto pending = [&] {
    return __atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE) ==
           static_cast<ULONG_PTR>(STATUS_PENDING);
  };
  if (pending()) {
    if (!bWait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    // The status is rechecked after every wake, so the wait ends only once the record stops being
    // pending, and a failed wait returns FALSE at once. With no event there is nothing to wait on,
    // so the status is polled every millisecond.
    if (lpOverlapped->hEvent != nullptr) {
      while (pending()) {
        if (WaitForSingleObject(lpOverlapped->hEvent, INFINITE) == WAIT_FAILED) return FALSE;
      }
    } else {
      while (pending()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The count is read only after Internal has left STATUS_PENDING, so it belongs to the finished
  // operation; it is reported even when the status is a failure.
  DWORD bytes = static_cast<DWORD>(__atomic_load_n(&lpOverlapped->InternalHigh, __ATOMIC_RELAXED));
  if (lpNumberOfBytesTransferred != nullptr) *lpNumberOfBytesTransferred = bytes;
  return Finish(keelstone::win32::Win32FromStatus(
      __atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE)));
}

extern "C" BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
  auto object = LookupHandle(hFile);
  if (!object) return FALSE;
  // ERROR_NOT_FOUND from Cancel, meaning nothing matched, reaches the caller as a failure here,
  // unlike in CancelIo below.
  return Finish(object->Cancel(lpOverlapped));
}

extern "C" BOOL WINAPI CancelIo(HANDLE hFile) {
  auto object = LookupHandle(hFile);
  if (!object) return FALSE;
  DWORD error = object->Cancel(nullptr);
  // Cancelling all I/O when none is pending counts as success.
  return Finish(error == ERROR_NOT_FOUND ? ERROR_SUCCESS : error);
}

extern "C" BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
  // A fault injected for this call name fails it before the handle is looked up.
  if (keelstone::win32::FailInjected("ReadFile")) return FALSE;
  auto object = LookupHandle(hFile);
  if (!object) return FALSE;
  // With neither a count pointer nor an OVERLAPPED, the result could not be reported, so the call
  // is refused.
  if (lpNumberOfBytesRead == nullptr && lpOverlapped == nullptr) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  DWORD done = 0;
  DWORD error = object->Read(lpBuffer, nNumberOfBytesToRead, &done, lpOverlapped);
  // A pending read reports 0 bytes here; the real count arrives in the OVERLAPPED and is read with
  // GetOverlappedResult.
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = error == ERROR_IO_PENDING ? 0 : done;
  return Finish(error);
}

extern "C" BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
  if (keelstone::win32::FailInjected("WriteFile")) return FALSE;
  auto object = LookupHandle(hFile);
  if (!object) return FALSE;
  if (lpNumberOfBytesWritten == nullptr && lpOverlapped == nullptr) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  DWORD done = 0;
  DWORD error = object->Write(lpBuffer, nNumberOfBytesToWrite, &done, lpOverlapped);
  if (lpNumberOfBytesWritten != nullptr) {
    *lpNumberOfBytesWritten = error == ERROR_IO_PENDING ? 0 : done;
  }
  return Finish(error);
}

extern "C" BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
  if (keelstone::win32::FailInjected("FlushFileBuffers")) return FALSE;
  auto object = LookupHandle(hFile);
  if (!object) return FALSE;
  return Finish(object->Flush());
}

extern "C" BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                       DWORD nInBufferSize, LPVOID lpOutBuffer,
                                       DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                       LPOVERLAPPED lpOverlapped) {
  if (keelstone::win32::FailInjected("DeviceIoControl")) return FALSE;
  auto object = LookupHandle(hDevice);
  if (!object) return FALSE;
  DWORD returned = 0;
  DWORD error = object->DeviceControl(dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                                      nOutBufferSize, &returned, lpOverlapped);
  // As with reads and writes, a pending request reports 0 bytes returned until it completes.
  if (lpBytesReturned != nullptr) *lpBytesReturned = error == ERROR_IO_PENDING ? 0 : returned;
  return Finish(error);
}
