// Remove locks: a hold count that unload drains, refusing new holds once removal has begun.
// Holds are also tracked by tag, so a test can see which ones were never released.
#include <map>
#include <set>
#include <mutex>

#include "compat/wdk/kernel_internal.h"

namespace keelstone::wdk {
namespace {

// Guards g_holds and g_waiters only; IoCount and Removed in each lock are changed with atomics
// outside this mutex.
std::mutex g_mutex;
// Tags currently held on each lock. A multiset lets the same tag be acquired more than once, and
// each release removes one instance of it.
std::map<PIO_REMOVE_LOCK, std::multiset<PVOID>> g_holds;
// Threads now blocked in IoReleaseRemoveLockAndWaitEx waiting for other holds to drain;
// RemoveLockWaiters reads it.
size_t g_waiters = 0;

}  // namespace

size_t RemoveLockWaiters() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_waiters;
}

}  // namespace keelstone::wdk

using namespace keelstone::wdk;

extern "C" {

VOID IoInitializeRemoveLockEx(PIO_REMOVE_LOCK lock, ULONG allocateTag, ULONG maxLockedMinutes,
                              ULONG highWatermark, ULONG remlockSize) {
  lock->Common.Removed = FALSE;
  // The count starts at 1, an initial hold that only IoReleaseRemoveLockAndWaitEx drops. Until
  // removal begins, ordinary releases can therefore never bring it to zero, and
  // IoReleaseRemoveLockEx reports a violation if one does.
  lock->Common.IoCount = 1;
  lock->AllocateTag = allocateTag;
  KeInitializeEvent(&lock->Common.RemoveEvent, NotificationEvent, FALSE);
  std::lock_guard<std::mutex> guard(g_mutex);
  // Drops any tags left from an earlier lock at the same address.
  g_holds.erase(lock);
}

NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK lock, PVOID tag, PCSTR file, ULONG line,
                               ULONG remlockSize) {
  // The count is raised before Removed is read. If removal has already begun, the increment is
  // undone. If that undo is what reaches zero, the waiter may already be blocked on the event and
  // must be woken here.
  InterlockedIncrement(&lock->Common.IoCount);
  if (__atomic_load_n(&lock->Common.Removed, __ATOMIC_SEQ_CST)) {
    if (InterlockedDecrement(&lock->Common.IoCount) == 0) {
      KeSetEvent(&lock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_DELETE_PENDING;
  }
  std::lock_guard<std::mutex> guard(g_mutex);
  g_holds[lock].insert(tag);
  return STATUS_SUCCESS;
}

VOID IoReleaseRemoveLockEx(PIO_REMOVE_LOCK lock, PVOID tag, ULONG remlockSize) {
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    auto& holds = g_holds[lock];
    auto it = holds.find(tag);
    if (it == holds.end()) {
      ReportViolation("remove lock released with a tag that holds nothing");
    } else {
      holds.erase(it);
    }
  }
  // Tag bookkeeping is done under the mutex first; the count itself changes atomically afterwards.
  LONG count = InterlockedDecrement(&lock->Common.IoCount);
  if (count < 0) ReportViolation("remove lock released more often than acquired");
  if (count == 0) {
    if (!__atomic_load_n(&lock->Common.Removed, __ATOMIC_SEQ_CST)) {
      ReportViolation("remove lock count reached zero before removal began");
    }
    KeSetEvent(&lock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
  }
}

VOID IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK lock, PVOID tag, ULONG remlockSize) {
  RequireAtMost(PASSIVE_LEVEL, "IoReleaseRemoveLockAndWaitEx");
  // Removed is set before the counts drop, so any acquire from this point on is refused with
  // STATUS_DELETE_PENDING.
  __atomic_store_n(&lock->Common.Removed, TRUE, __ATOMIC_SEQ_CST);
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    auto& holds = g_holds[lock];
    auto it = holds.find(tag);
    if (it == holds.end()) {
      ReportViolation("IoReleaseRemoveLockAndWait without a hold of its own");
    } else {
      holds.erase(it);
    }
  }
  InterlockedDecrement(&lock->Common.IoCount);  // the caller's own hold
  // Suppose two other holds are outstanding, giving a count of 1+1+2=4. The two decrements leave
  // 2, so the caller waits until those releases bring the count to zero and set the event. A
  // result of 0 means no hold remains and there is no wait.
  if (InterlockedDecrement(&lock->Common.IoCount) > 0) {  // the initial count
    {
      std::lock_guard<std::mutex> guard(g_mutex);
      g_waiters++;
    }
    KeWaitForSingleObject(&lock->Common.RemoveEvent, Executive, KernelMode, FALSE, nullptr);
    std::lock_guard<std::mutex> guard(g_mutex);
    g_waiters--;
  }
  std::lock_guard<std::mutex> guard(g_mutex);
  // Tracking for the drained lock is discarded, so the address starts empty if it is initialized
  // again.
  g_holds.erase(lock);
}

}  // extern "C"
