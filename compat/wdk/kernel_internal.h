// Internals shared by the stand-in's units: the per-thread execution context (IRQL, current
// driver and process), the object table and the dispatcher lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "compat/wdk/kernel_sim.h"

namespace keelstone::wdk {

struct LoadedDriver;

// What the current thread is doing in the simulated kernel.
struct ThreadContext {
  KIRQL irql = PASSIVE_LEVEL;
  LoadedDriver* driver = nullptr;
  PEPROCESS process = nullptr;  // nullptr: the System process
  int spin_locks_held = 0;
};
ThreadContext& CurrentContext();

// Sets the context for a call into driver code and checks on the way out that the code came
// back at the level it was entered with.
class DriverCall {
 public:
  DriverCall(LoadedDriver* driver, const char* what, PEPROCESS process = nullptr);
  ~DriverCall();
  DriverCall(const DriverCall&) = delete;
  DriverCall& operator=(const DriverCall&) = delete;

 private:
  ThreadContext saved_;
  LoadedDriver* driver_;
  const char* what_;
};

std::string DriverName(const LoadedDriver* driver);
// The driver that owns a device object.
LoadedDriver* DriverOfDevice(PDEVICE_OBJECT device);

// Asserts that the current IRQL is below DISPATCH_LEVEL for `what`.
void RequireBelowDispatch(const char* what);
// Asserts that the current IRQL is at most `highest` for `what`.
void RequireAtMost(KIRQL highest, const char* what);

// One lock and condition for every dispatcher object: waits are rare and short in the stand-in,
// and one lock keeps them simple and visible to the thread sanitizer.
std::mutex& DispatcherLock();
std::condition_variable& DispatcherCondition();
// Signals a thread or process object (it stays signalled).
void SignalObject(DISPATCHER_HEADER* header);

// Object table: reference counts for process, thread, device and file objects.
enum class ObjectKind { kProcess, kThread, kDevice, kFile };
void RegisterObject(void* object, ObjectKind kind, std::function<void()> destroy);
bool ObjectIsKind(void* object, ObjectKind kind);
// Adds a reference unless the object is already being destroyed.
bool TryReferenceObject(void* object);
// Creates a kernel handle holding one reference (taken by the caller beforehand).
HANDLE CreateKernelHandle(void* object, ACCESS_MASK access);

// UTF helpers.
std::string Utf16ToUtf8(const char16_t* text, size_t units);
std::u16string Utf8ToUtf16(const std::string& text);
std::u16string FromUnicodeString(PCUNICODE_STRING s);

// Process notify routines are kept per driver so unload can report leftovers.
size_t NotifyRoutinesOf(const LoadedDriver* driver);
// Work items allocated by a driver and not freed.
size_t WorkItemsOf(const LoadedDriver* driver);
size_t ThreadsRunningOf(const LoadedDriver* driver);
// Run-time filtering-platform callouts a driver registered and did not unregister.
size_t WfpRegistrationsOf(const LoadedDriver* driver);
void ResetWfp();
// Holds a system thread of a held driver as it comes out of a wait (HoldDriverThreads).
void HoldPointOfWait();
void ResetThreadHolds();
// Wakes and forgets the machine's processes (ResetMachine).
void ResetProcessTable();
void ResetPool();

}  // namespace keelstone::wdk

namespace keelstone::wdk {
// The object a kernel handle refers to, when it is of that kind (no reference is added).
void* ObjectOfHandle(HANDLE handle, ObjectKind kind);
}  // namespace keelstone::wdk

namespace keelstone::wdk {
// Opens a file of the machine as ZwOpenFile does; the file object carries one reference.
PFILE_OBJECT OpenFileObject(const std::u16string& nt_path, ULONG options, NTSTATUS* status);
void ResetFileSystem();
}  // namespace keelstone::wdk
