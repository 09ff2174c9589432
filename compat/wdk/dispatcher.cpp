// Events and waits on dispatcher objects (events, threads, processes), and delays.
#include <chrono>
#include <thread>

#include "compat/wdk/kernel_internal.h"

namespace keelstone::wdk {
namespace {

constexpr UCHAR kSynchronizationEvent = 1;

// Never destroyed: system threads may signal their objects while the process exits.
std::mutex& g_lock = *new std::mutex();
std::condition_variable& g_condition = *new std::condition_variable();

// The deadline of a kernel timeout (negative relative, positive absolute system time).
std::chrono::steady_clock::time_point Deadline(const LARGE_INTEGER* timeout) {
  int64_t relative100ns = timeout->QuadPart < 0 ? -timeout->QuadPart
                                                : timeout->QuadPart - NowFileTime();
  if (relative100ns < 0) relative100ns = 0;
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(relative100ns * 100);
}

}  // namespace

std::mutex& DispatcherLock() { return g_lock; }
std::condition_variable& DispatcherCondition() { return g_condition; }

void SignalObject(DISPATCHER_HEADER* header) {
  {
    std::lock_guard<std::mutex> lock(g_lock);
    header->SignalState = 1;
  }
  g_condition.notify_all();
}

}  // namespace keelstone::wdk

using namespace keelstone::wdk;

extern "C" {

VOID KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  std::lock_guard<std::mutex> lock(g_lock);
  event->Header.Type = static_cast<UCHAR>(type);
  event->Header.SignalState = state ? 1 : 0;
  InitializeListHead(&event->Header.WaitListHead);
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait) {
  LONG previous;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    previous = event->Header.SignalState;
    event->Header.SignalState = 1;
  }
  g_condition.notify_all();
  return previous;
}

VOID KeClearEvent(PRKEVENT event) {
  std::lock_guard<std::mutex> lock(g_lock);
  event->Header.SignalState = 0;
}

LONG KeResetEvent(PRKEVENT event) {
  std::lock_guard<std::mutex> lock(g_lock);
  LONG previous = event->Header.SignalState;
  event->Header.SignalState = 0;
  return previous;
}

LONG KeReadStateEvent(PRKEVENT event) {
  std::lock_guard<std::mutex> lock(g_lock);
  return event->Header.SignalState;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON waitReason, KPROCESSOR_MODE waitMode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout) {
  bool poll = timeout && timeout->QuadPart == 0;
  if (!poll) RequireBelowDispatch("KeWaitForSingleObject with a timeout");
  auto* header = static_cast<DISPATCHER_HEADER*>(object);
  std::unique_lock<std::mutex> lock(g_lock);
  auto ready = [header] { return header->SignalState != 0; };
  if (poll) {
    if (!ready()) return STATUS_TIMEOUT;
  } else if (timeout) {
    if (!g_condition.wait_until(lock, Deadline(timeout), ready)) return STATUS_TIMEOUT;
  } else {
    g_condition.wait(lock, ready);
  }
  if (header->Type == kSynchronizationEvent) header->SignalState = 0;
  lock.unlock();
  // A held driver's system thread stays here, its wait satisfied, until the test releases it.
  HoldPointOfWait();
  return STATUS_SUCCESS;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE waitMode, BOOLEAN alertable,
                                PLARGE_INTEGER interval) {
  RequireBelowDispatch("KeDelayExecutionThread");
  int64_t relative100ns = interval->QuadPart < 0 ? -interval->QuadPart
                                                 : interval->QuadPart - NowFileTime();
  if (relative100ns < 0) relative100ns = 0;
  if (ClockIsVirtual()) {
    // A virtual clock moves by the delay at once; the thread only yields.
    AdvanceClock(relative100ns);
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::nanoseconds(relative100ns * 100));
  }
  return STATUS_SUCCESS;
}

}  // extern "C"
