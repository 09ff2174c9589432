// test-label: win32 tsan
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>

#include "compat/win32/fault_injection.h"
#include "compat/win32/handle_table.h"

namespace {

// Every wait in this test uses a zero timeout, which only polls. The manual-reset event starts
// unsignalled and the auto-reset one starts signalled.
TEST(Events, ManualResetStaysSignalledAutoResetIsConsumed) {
  HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE automatic = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  ASSERT_NE(manual, nullptr);
  ASSERT_NE(automatic, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(SetEvent(manual));
  // Setting an already signalled event succeeds and still leaves one signalled state, which a
  // single ResetEvent clears. The two satisfied polls show that a wait does not reset a
  // manual-reset event.
  ASSERT_TRUE(SetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);  // initially signalled
  // The previous poll consumed the initial signal, so this one times out.
  EXPECT_EQ(WaitForSingleObject(automatic, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(automatic);
  SetEvent(automatic);  // two sets before a wait release one waiter, as on Windows
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(manual);
  CloseHandle(automatic);
}

// With bWaitAll FALSE the result is WAIT_OBJECT_0 plus the lowest signalled index, so index 1 wins
// although index 2 was set first. The INFINITE waits run only while an event is already set, so
// they return at once.
TEST(Waits, LowestSignalledIndexWinsAndTimeOutsReport258) {
  HANDLE events[3];
  for (auto& e : events) e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 20), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(events[2]);
  SetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  // Manual-reset events stay set after a wait, so index 1 is reset by hand to let index 2 win.
  ResetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, INFINITE), WAIT_OBJECT_0 + 2);
  for (auto& e : events) CloseHandle(e);
}

// Each thread counts a wake whenever work, at index 1, wins, and it stops when stop, at index 0,
// wins. One SetEvent on the auto-reset work event must wake only one thread. The main thread waits
// for the first wake, then gives a second waiter 20 ms to show a wrong extra one.
TEST(Waits, AnotherThreadWakesTheWaiterAndOnlyOneAutoResetWaiterRuns) {
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE work = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> woke{0};
  std::thread a([&] {
    HANDLE both[2] = {stop, work};
    while (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) ++woke;
  });
  std::thread b([&] {
    HANDLE both[2] = {stop, work};
    while (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) ++woke;
  });
  SetEvent(work);
  while (woke.load() == 0) Sleep(1);
  Sleep(20);
  EXPECT_EQ(woke.load(), 1);
  // stop is manual-reset, so one set ends both loops.
  SetEvent(stop);
  a.join();
  b.join();
  CloseHandle(stop);
  CloseHandle(work);
}

TEST(Handles, StaleAndForeignHandlesFail) {
  // The event is created signalled, so it would satisfy the wait if the closed handle still
  // reached it.
  HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_TRUE(CloseHandle(e));
  EXPECT_FALSE(CloseHandle(e));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetEvent(e));
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
}

// A new thread starts with a last error of 0, and the value it sets does not reach this thread.
TEST(Handles, LastErrorIsPerThread) {
  SetLastError(42);
  std::thread t([] {
    EXPECT_EQ(GetLastError(), 0u);
    SetLastError(7);
  });
  t.join();
  EXPECT_EQ(GetLastError(), 42u);
}

TEST(FaultInjection, NextCallsFailWithTheChosenError) {
  // A count of 2 fails exactly the next two calls and sets the given error as the last error. A
  // count of -1, used further down, fails every call until ClearInjectedFailures.
  keelstone::win32::InjectFailure("CreateEventW", ERROR_NOT_ENOUGH_MEMORY, 2);
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr);
  HANDLE ok = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_NE(ok, nullptr);

  keelstone::win32::InjectFailure("WaitForMultipleObjects", ERROR_INVALID_HANDLE, -1);
  EXPECT_EQ(WaitForMultipleObjects(1, &ok, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(1, &ok, FALSE, 0), WAIT_FAILED);
  keelstone::win32::ClearInjectedFailures();
  EXPECT_EQ(WaitForMultipleObjects(1, &ok, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(ok);
}

}  // namespace
