// The high-resolution performance counter.
#pragma once

#include "windef.h"

OSTRIK_WIN32_BEGIN_DECLS

// Ticks of a monotonic clock that does not stop while the machine is suspended.
BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
// Ticks per second of that clock (10,000,000 here, as on current Windows).
BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);

OSTRIK_WIN32_END_DECLS
