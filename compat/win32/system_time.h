#pragma once

// Conversions between Unix time and FILETIME (100 ns units since 1601-01-01 UTC), shared by the
// file, process and time functions of the layer.

#include <windows.h>

#include <cstdint>
#include <ctime>
#include <functional>

namespace keelstone::win32 {

constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

uint64_t FileTimeFromTimespec(const timespec& ts);
FILETIME ToFileTime(uint64_t value);
uint64_t FromFileTime(const FILETIME& ft);

// Replaces what Sleep does (tests that must not wait); null restores real sleeping.
void SetSleepFunctionForTesting(std::function<void(DWORD)> sleeper);

// Moves the tick count (GetTickCount64, GetTickCount) forward by `ms` on top of what earlier calls
// added, so a test can pass a deadline without waiting for it; the count stays monotonic and keeps
// running. Reset takes the added time away again, for use between tests only.
void AdvanceTickCountForTesting(uint64_t ms);
void ResetTickCountForTesting();

}  // namespace keelstone::win32
