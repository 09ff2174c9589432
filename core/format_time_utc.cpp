// FormatTimeUTC lives apart from the POSIX platform routines because the Windows service builds
// it too, with the C runtime's gmtime_s in place of gmtime_r.
#include <cstdio>
#include <ctime>

#include "core/platform_posix.h"

namespace keelstone {

bool FormatTimeUTC(int64_t seconds, char* buffer, size_t size) {
  constexpr size_t kTextLength = 20;
  if (size == 0) return false;
  buffer[0] = '\0';
  if (size <= kTextLength) return false;
  const time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
#ifdef _WIN32
  if (gmtime_s(&parts, &t) != 0) return false;
#else
  if (gmtime_r(&t, &parts) == nullptr) return false;
#endif
  const long long year = static_cast<long long>(parts.tm_year) + 1900;
  if (year > 9999) return false;
  const int written = snprintf(buffer, size, "%04lld-%02d-%02dT%02d:%02d:%02dZ", year, parts.tm_mon + 1,
                               parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return written == static_cast<int>(kTextLength);
}

}  // namespace keelstone
