// Simulated interrupt request levels, spin locks and the checks a checked kernel makes on them.
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "compat/wdk/io_internal.h"

namespace keelstone::wdk {
namespace {

std::mutex g_handler_mutex;
ViolationHandler g_handler;

// A value unique to the calling thread, stored in a spin lock while the thread holds it.
ULONG_PTR ThreadToken() {
  static thread_local char marker;
  // Each live thread has its own marker, so its address differs from thread to thread. Setting the
  // low bit keeps the token nonzero, because zero marks a free spin lock.
  return reinterpret_cast<ULONG_PTR>(&marker) | 1;
}

}  // namespace

void SetViolationHandler(ViolationHandler handler) {
  std::lock_guard<std::mutex> lock(g_handler_mutex);
  g_handler = std::move(handler);
}

void ReportViolation(const std::string& what) {
  ViolationHandler handler;
  {
    std::lock_guard<std::mutex> lock(g_handler_mutex);
    // The handler is copied under the lock and called after the lock is released, so a handler
    // that calls SetViolationHandler or reports another violation does not deadlock on
    // g_handler_mutex.
    handler = g_handler;
  }
  // With a handler installed, ReportViolation returns and the caller goes on. Only the default
  // path prints the line and aborts.
  if (handler) {
    handler(what);
    return;
  }
  std::fprintf(stderr, "wdk: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

ThreadContext& CurrentContext() {
  static thread_local ThreadContext context;
  return context;
}

// saved_ copies the whole context before it is overwritten, so a nested driver call restores the
// outer driver, process, IRQL and lock count on return.
DriverCall::DriverCall(LoadedDriver* driver, const char* what, PEPROCESS process)
    : saved_(CurrentContext()), driver_(driver), what_(what) {
  ThreadContext& context = CurrentContext();
  context.irql = PASSIVE_LEVEL;
  context.driver = driver;
  context.process = process;
  context.spin_locks_held = 0;
  if (driver) driver->active_calls++;
}

DriverCall::~DriverCall() {
  ThreadContext& context = CurrentContext();
  if (context.irql != PASSIVE_LEVEL || context.spin_locks_held != 0) {
    ReportViolation(std::string("IRQL_NOT_LESS_OR_EQUAL: ") + what_ + " of driver " +
                    DriverName(context.driver) + " returned at IRQL " +
                    std::to_string(context.irql) + " holding " +
                    std::to_string(context.spin_locks_held) + " spin lock(s)");
  }
  if (driver_) driver_->active_calls--;
  // The context is restored only after the check, so the report names the driver that returned
  // rather than its caller.
  context = saved_;
}

void RequireBelowDispatch(const char* what) {
  if (CurrentContext().irql >= DISPATCH_LEVEL) {
    ReportViolation(std::string("IRQL_NOT_LESS_OR_EQUAL: ") + what + " called at IRQL " +
                    std::to_string(CurrentContext().irql) + " by driver " +
                    DriverName(CurrentContext().driver));
  }
}

// Unlike RequireBelowDispatch, RequireAtMost(DISPATCH_LEVEL) passes at DISPATCH_LEVEL and reports
// only above it.
void RequireAtMost(KIRQL highest, const char* what) {
  if (CurrentContext().irql > highest) {
    ReportViolation(std::string("IRQL_NOT_LESS_OR_EQUAL: ") + what + " called at IRQL " +
                    std::to_string(CurrentContext().irql) + " (at most " + std::to_string(highest) +
                    ") by driver " + DriverName(CurrentContext().driver));
  }
}

}  // namespace keelstone::wdk

using keelstone::wdk::CurrentContext;
using keelstone::wdk::ReportViolation;

extern "C" {

void KsimFastFail(ULONG code, const char* what) {
  ReportViolation("fast fail " + std::to_string(code) + ": " + what);
  std::abort();  // a handler that returns cannot resume a corrupted structure
}

void KsimAssertFailed(const char* expression, const char* file, int line) {
  ReportViolation(std::string("assertion failed: ") + expression + " at " + file + ":" +
                  std::to_string(line));
}

VOID KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
  char text[160];
  // Each value prints as at most 16 hex digits, so the longest line is about 101 bytes and fits
  // the 160-byte buffer.
  std::snprintf(text, sizeof text, "bug check 0x%08x (0x%llx, 0x%llx, 0x%llx, 0x%llx)", code,
                static_cast<unsigned long long>(p1), static_cast<unsigned long long>(p2),
                static_cast<unsigned long long>(p3), static_cast<unsigned long long>(p4));
  ReportViolation(text);
  std::abort();
}

KIRQL KeGetCurrentIrql(void) { return CurrentContext().irql; }

KIRQL KfRaiseIrql(KIRQL newIrql) {
  KIRQL old = CurrentContext().irql;
  // An equal level passes this check. For example, raising from DISPATCH_LEVEL to DISPATCH_LEVEL
  // reports nothing.
  if (newIrql < old) {
    ReportViolation("IRQL_NOT_GREATER_OR_EQUAL: KeRaiseIrql from " + std::to_string(old) +
                    " to " + std::to_string(newIrql));
  }
  // The level is set even after a reported violation, so a handler that returns leaves the thread
  // at newIrql.
  CurrentContext().irql = newIrql;
  return old;
}

VOID KeLowerIrql(KIRQL newIrql) {
  KIRQL old = CurrentContext().irql;
  if (newIrql > old) {
    ReportViolation("IRQL_NOT_LESS_OR_EQUAL: KeLowerIrql from " + std::to_string(old) + " to " +
                    std::to_string(newIrql));
  }
  CurrentContext().irql = newIrql;
}

KIRQL KeRaiseIrqlToDpcLevel(void) { return KfRaiseIrql(DISPATCH_LEVEL); }

// Zero is the free state that the compare-exchange in KeAcquireSpinLockAtDpcLevel waits for.
VOID KeInitializeSpinLock(PKSPIN_LOCK lock) { __atomic_store_n(lock, 0, __ATOMIC_RELEASE); }

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  if (CurrentContext().irql < DISPATCH_LEVEL) {
    ReportViolation("IRQL_NOT_GREATER_OR_EQUAL: KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL");
  }
  ULONG_PTR token = keelstone::wdk::ThreadToken();
  // This check runs before spinning, because a thread spinning on a lock it holds would never
  // stop. If the handler returns, nothing is acquired and spin_locks_held stays the same.
  if (__atomic_load_n(lock, __ATOMIC_RELAXED) == token) {
    ReportViolation("SPIN_LOCK_ALREADY_OWNED: the thread acquires a spin lock it holds");
    return;
  }
  for (;;) {
    // expected is reset on every pass because a failed compare-exchange writes the current owner's
    // token into it.
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, token, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED)) {
      break;
    }
    // The thread yields between tries so that the owning thread can run and release the lock.
    sched_yield();
  }
  CurrentContext().spin_locks_held++;
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
  // Only the thread whose token is stored may release the lock. Any other release reports a
  // violation and, if the handler returns, leaves both the lock and the count unchanged.
  if (__atomic_load_n(lock, __ATOMIC_RELAXED) != keelstone::wdk::ThreadToken()) {
    ReportViolation("SPIN_LOCK_NOT_OWNED: the thread releases a spin lock it does not hold");
    return;
  }
  __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
  CurrentContext().spin_locks_held--;
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock) {
  // The IRQL is raised first because KeAcquireSpinLockAtDpcLevel reports a violation below
  // DISPATCH_LEVEL. The previous level is returned for KeReleaseSpinLock.
  KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
  KeAcquireSpinLockAtDpcLevel(lock);
  return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
  // The lock is released before the IRQL is lowered, the reverse of the order used to acquire it.
  KeReleaseSpinLockFromDpcLevel(lock);
  KeLowerIrql(newIrql);
}

}  // extern "C"
