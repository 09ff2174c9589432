#pragma once

// The daemon's one logging call, log_printf: the line goes to standard error and to the logger.
// Until the shared logger is part of the build this prints to standard error only.
#include <cstdarg>
#include <cstdio>

__attribute__((format(printf, 1, 2))) inline void log_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}
