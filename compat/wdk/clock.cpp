// The machine's clocks: system time in FILETIME units, real or virtual, and interrupt time, which
// never goes backwards. A virtual system time can be set back; interrupt time then stays where it
// was and moves only with virtual delays and ticks, as the kernel's does.
#include <time.h>

#include <mutex>

#include "compat/wdk/kernel_internal.h"

namespace keelstone::wdk {
namespace {

std::mutex g_mutex;
bool g_virtual = false;
int64_t g_value = 0;
int64_t g_tick = 0;
// Interrupt time: while the clock is virtual it is g_interrupt (moved by delays and ticks); while
// it is real it is the monotonic clock plus g_real_offset, which keeps it from going back when the
// machine returns from a virtual clock.
uint64_t g_interrupt = 0;
uint64_t g_real_offset = 0;

uint64_t RealMonotonic() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 10000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 100;
}

uint64_t InterruptTimeLocked() {
  return g_virtual ? g_interrupt : RealMonotonic() + g_real_offset;
}

int64_t RealFileTime() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return kFileTimeUnixEpoch + static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

}  // namespace

int64_t NowFileTime() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_virtual) return RealFileTime();
  int64_t now = g_value;
  g_value += g_tick;
  g_interrupt += static_cast<uint64_t>(g_tick > 0 ? g_tick : 0);
  return now;
}

void SetVirtualClock(int64_t filetime, int64_t tick) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_virtual) g_interrupt = InterruptTimeLocked();
  g_virtual = true;
  g_value = filetime;
  g_tick = tick;
}

void AdvanceClock(int64_t delta100ns) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_virtual) return;
  g_value += delta100ns;
  if (delta100ns > 0) g_interrupt += static_cast<uint64_t>(delta100ns);
}

void UseRealClock() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_virtual) return;
  uint64_t real = RealMonotonic() + g_real_offset;
  if (real < g_interrupt) g_real_offset += g_interrupt - real;
  g_virtual = false;
}

uint64_t InterruptTime() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return InterruptTimeLocked();
}

bool ClockIsVirtual() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_virtual;
}

}  // namespace keelstone::wdk

extern "C" {

VOID KeQuerySystemTime(PLARGE_INTEGER currentTime) {
  currentTime->QuadPart = keelstone::wdk::NowFileTime();
}

VOID KeQuerySystemTimePrecise(PLARGE_INTEGER currentTime) {
  currentTime->QuadPart = keelstone::wdk::NowFileTime();
}

ULONGLONG KeQueryInterruptTime(void) { return keelstone::wdk::InterruptTime(); }

ULONGLONG KeQueryInterruptTimePrecise(PULONG64 qpcTimeStamp) {
  ULONGLONG now = keelstone::wdk::InterruptTime();
  if (qpcTimeStamp) *qpcTimeStamp = now;
  return now;
}

}  // extern "C"
