/*
 * Forwards a printf-style format and its arguments unchanged to standard error, adding nothing.
 */
#include "core/store_diagnostics.h"

#include <cstdarg>
#include <cstdio>

namespace keelstone {

void StoreDiagnostic(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

}  // namespace keelstone
