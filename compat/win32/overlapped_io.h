#pragma once

// Completion of overlapped operations. An operation that goes pending marks its OVERLAPPED
// (Internal = STATUS_PENDING, event reset); when it ends, its status and byte count are stored and
// its event is signalled, which is all GetOverlappedResult and the waits look at. Handle kinds
// outside this library (device handles) complete their requests with the same two calls.

#include <windows.h>

namespace keelstone::win32 {

void BeginOverlapped(OVERLAPPED* ov);
// Stores the Win32 result (0, ERROR_MORE_DATA, ERROR_OPERATION_ABORTED ...) and the byte count,
// then signals ov->hEvent.
void CompleteOverlapped(OVERLAPPED* ov, DWORD error, DWORD bytes);

// The NTSTATUS kept in OVERLAPPED::Internal for a Win32 result, and back.
ULONG_PTR StatusFromWin32(DWORD error);
DWORD Win32FromStatus(ULONG_PTR status);

}  // namespace keelstone::win32
