// QueryPerformanceCounter over CLOCK_BOOTTIME (monotonic, counting suspend), in 100-ns ticks.

#include <windows.h>

#include <ctime>

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
  if (lpPerformanceCount == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  // Example: 5 s and 250 ns give 5 × 10,000,000 + 2 = 50,000,002 ticks; the 50 ns below one tick
  // are dropped.
  lpPerformanceCount->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
  return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
  if (lpFrequency == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Ten million ticks per second, matching the counter's 100-ns unit.
  lpFrequency->QuadPart = 10000000LL;
  return TRUE;
}
