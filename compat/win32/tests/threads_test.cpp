// test-label: win32 tsan
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <windows.h>

#include <atomic>
#include <pthread.h>

#include "compat/win32/fault_injection.h"

namespace {

// Shared by the test and Routine: the thread polls release and writes the other fields, which the
// test reads after the thread ends. nice starts below any real nice value.
struct Seen {
  std::atomic<bool> release{false};
  size_t stack = 0;
  int nice = -100;
  long io_priority = -1;
  bool background = false;
};

// Records its own stack size through pthread. In background mode it enters
// THREAD_MODE_BACKGROUND_BEGIN and reads the nice value and I/O priority of its own kernel thread
// id. It then spins until released and returns 42 as its exit code.
DWORD WINAPI Routine(LPVOID raw) {
  auto* seen = static_cast<Seen*>(raw);
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &seen->stack);
    pthread_attr_destroy(&attributes);
  }
  if (seen->background) {
    // background is overwritten with whether the call succeeded, which the test checks afterwards.
    seen->background = SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN) != FALSE;
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    seen->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    seen->io_priority = syscall(SYS_ioprio_get, 1, tid);
  }
  while (!seen->release.load()) usleep(1000);
  return 42;
}

TEST(Threads, HandleSignalsAtTheEndWithTheExitCodeAndTheStackAskedFor) {
  Seen seen;
  DWORD id = 0;
  // Asks for a 0x800000-byte reservation; the stack the thread reports must be at least that
  // large.
  HANDLE thread = CreateThread(nullptr, 0x800000, &Routine, &seen, STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  // The thread is held in its release loop, so a short wait times out and the exit code reads
  // STILL_ACTIVE.
  EXPECT_EQ(WaitForSingleObject(thread, 50), static_cast<DWORD>(WAIT_TIMEOUT));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  seen.release.store(true);
  EXPECT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);  // stays signalled
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_GE(seen.stack, 0x800000u);
  EXPECT_TRUE(CloseHandle(thread));
}

TEST(Threads, BackgroundModeLowersOnlyTheCallingThread) {
  Seen seen;
  seen.background = true;
  // Released before the thread starts, so it returns right after measuring.
  seen.release.store(true);
  HANDLE thread = CreateThread(nullptr, 0, &Routine, &seen, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_TRUE(seen.background);
  EXPECT_EQ(seen.nice, 10);
  EXPECT_EQ(seen.io_priority >> 13, 2);    // best effort
  EXPECT_EQ(seen.io_priority & 0xff, 7);  // at its lowest level
  // The test's own thread is untouched.
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))), 0);
}

TEST(Threads, RefusalsAndInjectedFailure) {
  Seen seen;
  seen.release.store(true);
  // A null start routine and CREATE_SUSPENDED are both refused. The injected failure then makes
  // the next CreateThread fail with the given error.
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, &seen, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(CreateThread(nullptr, 0, &Routine, &seen, CREATE_SUSPENDED, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  keelstone::win32::InjectFailure("CreateThread", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(CreateThread(nullptr, 0, &Routine, &seen, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));

  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // An event handle is rejected by both thread calls.
  EXPECT_FALSE(SetThreadPriority(event, THREAD_MODE_BACKGROUND_BEGIN));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(GetExitCodeThread(event, nullptr));
  CloseHandle(event);
}

}  // namespace
