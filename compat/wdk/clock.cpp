// The machine's clock in FILETIME units, real or virtual.
#include <time.h>

#include <mutex>

#include "compat/wdk/kernel_internal.h"

namespace keelstone::wdk {
namespace {

std::mutex g_mutex;
bool g_virtual = false;
int64_t g_value = 0;
int64_t g_tick = 0;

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
  return now;
}

void SetVirtualClock(int64_t filetime, int64_t tick) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_virtual = true;
  g_value = filetime;
  g_tick = tick;
}

void AdvanceClock(int64_t delta100ns) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_virtual) g_value += delta100ns;
}

void UseRealClock() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_virtual = false;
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

ULONGLONG KeQueryInterruptTime(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 10000000ULL + ts.tv_nsec / 100;
}

}  // extern "C"
