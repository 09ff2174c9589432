// Clocks, Sleep, process identity and the computer name.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "compat/win32/system_time.h"
#include "compat/win32/text.h"

namespace keelstone::win32 {

// kFileTimeUnixEpoch is 1970-01-01 in 100 ns units since 1601. Seconds add ten million units each,
// and nanoseconds are truncated to whole 100 ns units. For example, {tv_sec 1, tv_nsec 250} gives
// the epoch plus 10000002.
uint64_t FileTimeFromTimespec(const timespec& ts) {
  return kFileTimeUnixEpoch + static_cast<uint64_t>(ts.tv_sec) * 10000000ULL +
         static_cast<uint64_t>(ts.tv_nsec) / 100;
}

// Splits the 64-bit count into FILETIME's two 32-bit halves. FromFileTime joins them back, so each
// undoes the other.
FILETIME ToFileTime(uint64_t value) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(value >> 32);
  return ft;
}

uint64_t FromFileTime(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

namespace {
std::mutex sleep_mu;
// The function object is allocated once and never deleted, so Sleep still finds a live object
// during static destruction. Reads and writes of it go through sleep_mu.
std::function<void(DWORD)>& Sleeper() {
  static auto* sleeper = new std::function<void(DWORD)>();
  return *sleeper;
}
}  // namespace

void SetSleepFunctionForTesting(std::function<void(DWORD)> sleeper) {
  std::lock_guard<std::mutex> lock(sleep_mu);
  Sleeper() = std::move(sleeper);
}

}  // namespace keelstone::win32

using keelstone::win32::FileTimeFromTimespec;
using keelstone::win32::ToFileTime;

extern "C" void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  *lpSystemTimeAsFileTime = ToFileTime(FileTimeFromTimespec(ts));
}

extern "C" void WINAPI GetSystemTimePreciseAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
  GetSystemTimeAsFileTime(lpSystemTimeAsFileTime);
}

extern "C" BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime,
                                            LPSYSTEMTIME lpSystemTime) {
  uint64_t v = keelstone::win32::FromFileTime(*lpFileTime);
  // Counts with the top bit set are refused with ERROR_INVALID_PARAMETER before any date
  // arithmetic.
  if (v >= 0x8000000000000000ULL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Days since 1601-01-01, then a proleptic Gregorian civil date.
  uint64_t total_ms = v / 10000;
  uint64_t days = total_ms / 86400000ULL;
  uint64_t ms_of_day = total_ms % 86400000ULL;
  // Here 134774 is the number of days from 1601-01-01 to 1970-01-01, and 719468 the number from
  // 0000-03-01 to 1970-01-01. For days 0, z is 584694.
  int64_t z = static_cast<int64_t>(days) - 134774 + 719468;  // shift to 0000-03-01 base
  // era is the 400-year cycle of 146097 days, and doe is the day within it. For days 0, era is 4
  // and doe is 306.
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  // The three divisions remove the leap days before dividing by 365, giving the year of the era (0
  // to 399). For doe 306, yoe is 0, so y is 1600.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March, so mp 0 is March and mp 11 is February. For doy 306, mp is 10,
  // d is 1 and m is 1.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began the previous civil year, so
  // they move one year on. In the worked case, 1600 becomes 1601, giving 1601-01-01.
  if (m <= 2) ++y;
  // Dates beyond year 30827 are refused rather than stored in the WORD fields.
  if (y > 30827) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  lpSystemTime->wYear = static_cast<WORD>(y);
  lpSystemTime->wMonth = static_cast<WORD>(m);
  lpSystemTime->wDay = static_cast<WORD>(d);
  // wDayOfWeek counts Sunday as 0, so day 0, a Monday, maps to 1.
  lpSystemTime->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  lpSystemTime->wHour = static_cast<WORD>(ms_of_day / 3600000);
  lpSystemTime->wMinute = static_cast<WORD>(ms_of_day / 60000 % 60);
  lpSystemTime->wSecond = static_cast<WORD>(ms_of_day / 1000 % 60);
  lpSystemTime->wMilliseconds = static_cast<WORD>(ms_of_day % 1000);
  return TRUE;
}

extern "C" BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME lpFileTime) {
  // Only the field ranges are checked here. Day 31 passes for every month.
  if (st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 || st->wDay > 31 || st->wHour > 23 ||
      st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999 || st->wYear < 1601) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t y = st->wYear, m = st->wMonth, d = st->wDay;
  // This is the inverse of the conversion above: January and February are counted in the previous
  // year, so a March-based year keeps February's leap day at its end.
  y -= m <= 2;
  int64_t era = y / 400;
  int64_t yoe = y - era * 400;
  // doy counts from March. For 1601-01-01, y is 1600 and doy is (153*10+2)/5 = 306. Then era is 4,
  // doe is 306, and days is 584388 + 306 - 719468 + 134774 = 0.
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468 + 134774;
  // Milliseconds since 1601, times 10000, give 100 ns units.
  uint64_t ms = static_cast<uint64_t>(days) * 86400000ULL + st->wHour * 3600000ULL +
                st->wMinute * 60000ULL + st->wSecond * 1000ULL + st->wMilliseconds;
  *lpFileTime = ToFileTime(ms * 10000);
  return TRUE;
}

extern "C" void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  // The current time is always in range, so the result of the conversion is not checked.
  FileTimeToSystemTime(&ft, lpSystemTime);
}

namespace keelstone::win32 {
namespace {
// The offset is added to every reading. fetch_add accumulates earlier advances, and the base clock
// keeps running under it.
std::atomic<uint64_t> tick_offset_ms{0};
}
void AdvanceTickCountForTesting(uint64_t ms) { tick_offset_ms.fetch_add(ms); }
void ResetTickCountForTesting() { tick_offset_ms.store(0); }
}  // namespace keelstone::win32

extern "C" ULONGLONG WINAPI GetTickCount64(void) {
  timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);  // counts suspended time, as the Windows tick count does
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000 + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000 +
         keelstone::win32::tick_offset_ms.load();
}

// Keeps only the low 32 bits of the 64-bit count, so the value wraps after about 49.7 days.
extern "C" DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(GetTickCount64()); }

extern "C" void WINAPI Sleep(DWORD dwMilliseconds) {
  // The sleeper is copied under the lock and called outside it. A test sleeper that blocks
  // therefore never holds sleep_mu, and SetSleepFunctionForTesting can replace it at the same
  // time.
  std::function<void(DWORD)> sleeper;
  {
    std::lock_guard<std::mutex> lock(keelstone::win32::sleep_mu);
    sleeper = keelstone::win32::Sleeper();
  }
  if (sleeper) {
    sleeper(dwMilliseconds);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

extern "C" DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }
extern "C" DWORD WINAPI GetCurrentThreadId(void) { return static_cast<DWORD>(gettid()); }

extern "C" BOOL WINAPI GetComputerNameExW(COMPUTER_NAME_FORMAT NameType, LPWSTR lpBuffer,
                                          LPDWORD nSize) {
  if (nSize == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char host[256] = {};
  // The buffer is zero-filled and one byte is withheld from gethostname, so the name is
  // null-terminated even if it is cut short.
  if (gethostname(host, sizeof(host) - 1) != 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  std::string name = host;
  // For a host "box.example.org", the host-name forms give "box" and the domain forms give
  // "example.org". A host name without a dot gives an empty domain. Any other format keeps the
  // whole host name.
  if (NameType == ComputerNameNetBIOS || NameType == ComputerNameDnsHostname ||
      NameType == ComputerNamePhysicalNetBIOS || NameType == ComputerNamePhysicalDnsHostname) {
    name = name.substr(0, name.find('.'));
  } else if (NameType == ComputerNameDnsDomain || NameType == ComputerNamePhysicalDnsDomain) {
    auto dot = name.find('.');
    name = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  }
  std::wstring wide = keelstone::win32::ToWide(name);
  // Sizes count wide characters. On a null or short buffer, nSize reports the room needed
  // including the terminator. On success, nSize is the length without it.
  if (lpBuffer == nullptr || *nSize < wide.size() + 1) {
    *nSize = static_cast<DWORD>(wide.size() + 1);
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::memcpy(lpBuffer, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  *nSize = static_cast<DWORD>(wide.size());
  return TRUE;
}
