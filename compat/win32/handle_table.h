#pragma once

// The stand-in's kernel-object table. Every HANDLE (and HKEY, SC_HANDLE, BCrypt handle) the
// layer hands out names one HandleObject here. Values are never reused, so a stale handle fails
// with ERROR_INVALID_HANDLE instead of reaching another object. Other parts of the stand-in (the
// device side, for one) add kinds of their own by deriving from HandleObject.

#include <windows.h>

#include <memory>

namespace keelstone::win32 {

enum class HandleKind {
  kEvent,
  kFile,
  kFind,
  kStdStream,
  kPipeServer,
  kPipeClient,
  kToken,
  kProcess,
  kRegistryKey,
  kServiceManager,
  kService,
  kHashAlgorithm,
  kHash,
  kDevice,
  kEventSource,
  kThread,
  kOther,
};

class HandleObject {
 public:
  virtual ~HandleObject() = default;
  virtual HandleKind Kind() const = 0;

  // Waitable objects: a descriptor that polls readable while the object is signalled.
  virtual int WaitFd() const { return -1; }
  // Called after a wait saw WaitFd readable. An auto-reset object consumes its signal here and
  // answers false when another waiter took it first (the wait then goes on).
  virtual bool ConsumeSignal() { return true; }

  // I/O. Each answers a Win32 error: 0 on success, ERROR_IO_PENDING when an overlapped
  // operation was queued (it completes through the OVERLAPPED later), ERROR_MORE_DATA with
  // *done set for a partial message read.
  virtual DWORD Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov);
  virtual DWORD Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov);
  virtual DWORD Flush();
  // Cancels the handle's pending operation that uses ov, or all of them when ov is null.
  // Answers ERROR_NOT_FOUND when there was nothing to cancel.
  virtual DWORD Cancel(OVERLAPPED* ov);
  virtual DWORD DeviceControl(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                              DWORD* returned, OVERLAPPED* ov);

  // Runs once, when CloseHandle removes the object from the table. Pending operations are
  // expected to complete with ERROR_OPERATION_ABORTED here.
  virtual void OnClose() {}
};

// Adds an object and answers its new handle value (never null, never INVALID_HANDLE_VALUE).
HANDLE InsertHandle(std::shared_ptr<HandleObject> object);
// The object a handle names, or null (with ERROR_INVALID_HANDLE set) when it names none.
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle);
// The object, when it is of the given kind; else null with ERROR_INVALID_HANDLE set.
std::shared_ptr<HandleObject> LookupHandleOfKind(HANDLE handle, HandleKind kind);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle, HandleKind kind) {
  return std::static_pointer_cast<T>(LookupHandleOfKind(handle, kind));
}
// Removes the handle and runs the object's OnClose. False when the handle names nothing.
bool RemoveHandle(HANDLE handle);
// Number of live handles, for leak checks in tests.
size_t LiveHandleCount();

}  // namespace keelstone::win32
