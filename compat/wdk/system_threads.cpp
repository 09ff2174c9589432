// System threads: real threads running driver routines, waitable as thread objects.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <string>

#include "compat/wdk/kernel_internal.h"

struct _ETHREAD {
  DISPATCHER_HEADER Header;  // first: waits treat the thread as a dispatcher object
  // The OS thread id, filled in by the thread itself or on the first PsGetCurrentThread.
  uint64_t thread_id = 0;
  keelstone::wdk::LoadedDriver* driver = nullptr;
  PKSTART_ROUTINE routine = nullptr;
  PVOID context = nullptr;
  // Set only by PsTerminateSystemThread; a routine that returns leaves STATUS_SUCCESS.
  NTSTATUS exit_status = STATUS_SUCCESS;
  // True only for threads from PsCreateSystemThread. Hold points and PsTerminateSystemThread act
  // on those alone.
  bool system = false;
};

namespace keelstone::wdk {
namespace {

constexpr UCHAR kThreadObject = 6;

// Never destroyed: threads end while the process exits.
std::mutex& g_mutex = *new std::mutex();
// Live system threads per driver. The count is raised before pthread_create and lowered at thread
// exit or on a failed create. Entries are erased at zero, so ThreadsRunningOf reports 0 for them.
std::map<const LoadedDriver*, size_t>& g_running = *new std::map<const LoadedDriver*, size_t>();

uint64_t OsThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

// The object starts unsignaled, and the deleter given to RegisterObject frees it.
_ETHREAD* NewThreadObject(bool system) {
  auto* thread = new _ETHREAD();
  thread->Header.Type = kThreadObject;
  thread->Header.SignalState = 0;
  InitializeListHead(&thread->Header.WaitListHead);
  thread->system = system;
  RegisterObject(thread, ObjectKind::kThread, [thread] { delete thread; });
  return thread;
}

// Runs when a system thread ends, by return or by PsTerminateSystemThread.
struct SystemThreadExit {
  _ETHREAD* thread = nullptr;
  // Thread-local destructors run however the thread ends, including through pthread_exit.
  // Signalling comes before the dereference, so waiters are woken while the object is still alive.
  ~SystemThreadExit() {
    if (!thread) return;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (--g_running[thread->driver] == 0) g_running.erase(thread->driver);
    }
    SignalObject(&thread->Header);
    ObfDereferenceObject(thread);
  }
};

thread_local _ETHREAD* t_current = nullptr;

void* SystemThreadMain(void* argument) {
  // Being thread_local, its destructor runs at this thread's exit.
  static thread_local SystemThreadExit on_exit;
  auto* thread = static_cast<_ETHREAD*>(argument);
  thread->thread_id = OsThreadId();
  t_current = thread;
  on_exit.thread = thread;
  DriverCall call(thread->driver, "system thread");
  thread->routine(thread->context);
  return nullptr;
}

// Drivers whose system threads stop as they come out of a wait, and how many are stopped there.
std::mutex& g_hold_mutex = *new std::mutex();
std::condition_variable& g_hold_condition = *new std::condition_variable();
// Held driver names mapped to the number of their threads now parked at a wait point.
std::map<std::string, size_t>& g_held = *new std::map<std::string, size_t>();

}  // namespace

void HoldDriverThreads(const std::string& driver, bool hold) {
  {
    std::lock_guard<std::mutex> lock(g_hold_mutex);
    if (hold) {
      // emplace keeps an existing count if the driver is already held. Releasing erases the entry,
      // which is the condition parked threads wait for.
      g_held.emplace(driver, 0);
    } else {
      g_held.erase(driver);
    }
  }
  g_hold_condition.notify_all();
}

void ResetThreadHolds() {
  {
    std::lock_guard<std::mutex> lock(g_hold_mutex);
    g_held.clear();
  }
  g_hold_condition.notify_all();
}

size_t HeldThreadsOf(const std::string& driver) {
  std::lock_guard<std::mutex> lock(g_hold_mutex);
  auto it = g_held.find(driver);
  return it == g_held.end() ? 0 : it->second;
}

// Only system threads of a held driver park here. They bump the count and notify, then sleep until
// HoldDriverThreads(false) or ResetThreadHolds removes the entry.
void HoldPointOfWait() {
  if (!t_current || !t_current->system) return;
  std::string driver = DriverName(t_current->driver);
  std::unique_lock<std::mutex> lock(g_hold_mutex);
  auto it = g_held.find(driver);
  if (it == g_held.end()) return;
  it->second++;
  g_hold_condition.notify_all();
  g_hold_condition.wait(lock, [&] { return g_held.find(driver) == g_held.end(); });
}

size_t ThreadsRunningOf(const LoadedDriver* driver) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_running.find(driver);
  return it == g_running.end() ? 0 : it->second;
}

}  // namespace keelstone::wdk

using namespace keelstone::wdk;

extern "C" {

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess,
                              POBJECT_ATTRIBUTES objectAttributes, HANDLE processHandle,
                              PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine,
                              PVOID startContext) {
  RequireBelowDispatch("PsCreateSystemThread");
  *threadHandle = nullptr;
  // An injected failure returns before any object exists, leaving the handle null.
  if (auto failure = TakeInjectedFailure("PsCreateSystemThread")) return *failure;
  _ETHREAD* thread = NewThreadObject(true);
  thread->driver = CurrentContext().driver;
  thread->routine = startRoutine;
  thread->context = startContext;
  // Together with the reference from object creation this makes two; the failure path drops both.
  ObfReferenceObject(thread);  // the running thread's own reference
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The thread is counted before it starts, so ThreadsRunningOf cannot miss it; SystemThreadExit
    // takes the count back down.
    g_running[thread->driver]++;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // Nothing joins the thread; callers wait on the object's signal instead.
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  int rc = pthread_create(&id, &attributes, SystemThreadMain, thread);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (--g_running[thread->driver] == 0) g_running.erase(thread->driver);
    }
    ObfDereferenceObject(thread);
    ObfDereferenceObject(thread);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *threadHandle = CreateKernelHandle(thread, desiredAccess);
  if (clientId) {
    clientId->UniqueProcess = reinterpret_cast<HANDLE>(4);
    // The thread id handed out is the thread object's address.
    clientId->UniqueThread = thread;
  }
  return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus) {
  if (!t_current || !t_current->system) {
    ReportViolation("PsTerminateSystemThread called outside a system thread");
  } else {
    t_current->exit_status = exitStatus;
  }
  // pthread_exit ends the thread here, which runs the SystemThreadExit destructor, so the exit
  // status is recorded before that.
  CurrentContext().irql = PASSIVE_LEVEL;
  pthread_exit(nullptr);
}

NTSTATUS ZwWaitForSingleObject(HANDLE handle, BOOLEAN alertable, PLARGE_INTEGER timeout) {
  RequireBelowDispatch("ZwWaitForSingleObject");
  // Thread handles are tried first, then process handles; any other kind gives
  // STATUS_INVALID_HANDLE.
  void* object = ObjectOfHandle(handle, ObjectKind::kThread);
  if (!object) object = ObjectOfHandle(handle, ObjectKind::kProcess);
  if (!object) return STATUS_INVALID_HANDLE;
  return KeWaitForSingleObject(object, Executive, KernelMode, alertable, timeout);
}

PETHREAD PsGetCurrentThread(void) {
  // Threads not started by PsCreateSystemThread get an object with system false on first use,
  // cached per thread, so holds and PsTerminateSystemThread leave them alone.
  if (!t_current) {
    // Threads the stand-in did not start (test threads, host workers) get an object too.
    t_current = NewThreadObject(false);
    t_current->thread_id = OsThreadId();
  }
  return t_current;
}

HANDLE PsGetCurrentThreadId(void) {
  return reinterpret_cast<HANDLE>(PsGetCurrentThread()->thread_id);
}

}  // extern "C"
