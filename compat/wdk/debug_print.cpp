// The kernel's debug print: its own format rules (UTF-16 strings, 32-bit l), captured for tests.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "compat/wdk/kernel_internal.h"

namespace keelstone::wdk {
namespace {

// Guards g_lines and g_echo only; Capture formats the text before taking it and holds it just to
// settle echo and append the line.
std::mutex g_mutex;
// Every captured line in print order; DebugLines hands out a copy and ClearDebugLines empties it.
std::vector<DebugLine> g_lines;
// Once set to 0 or 1 the environment is not read again, so SetDebugEcho wins whether it runs
// before or after the first print.
int g_echo = -1;  // -1: not decided yet (environment)

// Counts UTF-16 units up to the first zero, stopping early at max_units when that is not negative:
// u"abc" with max_units 2 converts "ab". A precision of -1 therefore means no limit, and a null
// pointer prints "(null)".
std::string Utf16Text(const char16_t* text, long max_units) {
  if (!text) return "(null)";
  size_t units = 0;
  while ((max_units < 0 || static_cast<long>(units) < max_units) && text[units] != 0) units++;
  return Utf16ToUtf8(text, units);
}

// Pads with spaces up to width, after the text when left is set and before it otherwise: "ab", 5,
// false gives "   ab". Width of zero or less, or text already that long, returns the text
// unchanged.
std::string Pad(std::string text, int width, bool left) {
  if (width > 0 && static_cast<int>(text.size()) < width) {
    std::string fill(static_cast<size_t>(width) - text.size(), ' ');
    text = left ? text + fill : fill + text;
  }
  return text;
}

}  // namespace

// Parses each conversion itself (flags, width, precision, size, conversion) and reads the va_list
// in exactly that order, so every argument is fetched with the size the kernel's rules give it,
// not the host's long.
std::string FormatDebugText(const char* format, va_list args) {
  std::string out;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    // start keeps the '%' so a truncated or unknown conversion can be copied out as written.
    const char* start = p++;
    if (*p == '%') {
      out += '%';
      continue;
    }
    std::string flags;
    while (*p && std::strchr("-+ #0", *p)) flags += *p++;
    int width = -1;
    // A '*' width is an int argument read before the value itself; strtol moves p past the digits.
    if (*p == '*') {
      width = va_arg(args, int);
      ++p;
    } else if (*p >= '0' && *p <= '9') {
      width = static_cast<int>(std::strtol(p, const_cast<char**>(&p), 10));
    }
    int precision = -1;
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        precision = va_arg(args, int);
        ++p;
      } else {
        precision = static_cast<int>(std::strtol(p, const_cast<char**>(&p), 10));
      }
    }
    // Size: h 16, l 32 (LLP64), ll/I64 64, I pointer-sized, z size_t, w wide.
    int bits = 32;
    // wide picks UTF-16 text for s and UNICODE_STRING for Z.
    bool wide = false;
    if (*p == 'h') {
      bits = 16;
      ++p;
      if (*p == 'h') {
        bits = 8;
        ++p;
      }
    } else if (*p == 'l') {
      ++p;
      if (*p == 'l') {
        bits = 64;
        ++p;
      } else {
        wide = true;  // %ls is a wide string; %lu etc. stay 32-bit
      }
    } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      bits = 64;
      p += 3;
    } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
      bits = 32;
      p += 3;
    } else if (*p == 'I' || *p == 'z') {
      bits = 64;
      ++p;
    } else if (*p == 'w') {
      wide = true;
      ++p;
    }
    // A format that ends after '%' and its modifiers is copied out from the '%' to its end, and
    // scanning stops.
    char conv = *p;
    if (!conv) {
      out += start;
      break;
    }
    bool left = flags.find('-') != std::string::npos;
    switch (conv) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
      case 'c': {
        // Sizes below 64 bits are read as int because variadic calls promote them to it.
        long long value;
        if (bits == 64) {
          value = va_arg(args, long long);
        } else {
          value = va_arg(args, int);
        }
        bool is_signed = conv == 'd' || conv == 'i';
        // Unsigned conversions show only the bits of the size: %hx of -1 masks 0xffff...ffff to
        // 0xffff and prints ffff.
        unsigned long long uvalue = static_cast<unsigned long long>(value);
        if (bits == 32) uvalue &= 0xffffffffULL;
        if (bits == 16) uvalue &= 0xffffULL;
        if (bits == 8) uvalue &= 0xffULL;
        if (is_signed) {
          // Signed conversions sign-extend from the size instead: %hd of 65535 prints -1.
          if (bits == 32) value = static_cast<int32_t>(value);
          if (bits == 16) value = static_cast<int16_t>(value);
          if (bits == 8) value = static_cast<int8_t>(value);
        }
        // Rebuilds a host spec with an explicit ll so the 64-bit value always matches it; any '*'
        // has already been replaced by the number it read.
        std::string spec = "%" + flags;
        if (width >= 0) spec += std::to_string(width);
        if (precision >= 0) spec += "." + std::to_string(precision);
        char buffer[128];
        if (conv == 'c') {
          spec += "c";
          std::snprintf(buffer, sizeof buffer, spec.c_str(), static_cast<int>(value));
        } else if (is_signed) {
          spec += "lld";
          std::snprintf(buffer, sizeof buffer, spec.c_str(), value);
        } else {
          spec += "ll";
          spec += conv;
          std::snprintf(buffer, sizeof buffer, spec.c_str(), uvalue);
        }
        out += buffer;
        break;
      }
      case 'p': {
        char buffer[32];
        // Always 16 uppercase, zero-filled hex digits; precision and flags other than '-' are
        // ignored.
        std::snprintf(buffer, sizeof buffer, "%016llX",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(args, void*))));
        out += Pad(buffer, width, left);
        break;
      }
      case 's':
      case 'S': {
        std::string text;
        // %s is narrow unless w/l; %S is wide; %ws and %ls are wide.
        if (conv == 'S' || wide) {
          text = Utf16Text(va_arg(args, const char16_t*), precision);
        } else {
          const char* s = va_arg(args, const char*);
          if (!s) {
            text = "(null)";
          } else {
            text = precision >= 0 ? std::string(s, strnlen(s, static_cast<size_t>(precision)))
                                  : std::string(s);
          }
        }
        out += Pad(text, width, left);
        break;
      }
      case 'Z': {
        std::string text;
        if (wide) {
          auto* us = va_arg(args, PCUNICODE_STRING);
          // Length counts bytes, so it is halved to UTF-16 units and no terminating zero is
          // needed.
          text = us && us->Buffer ? Utf16ToUtf8(reinterpret_cast<const char16_t*>(us->Buffer),
                                                us->Length / 2)
                                  : "(null)";
        } else {
          auto* as = va_arg(args, const ANSI_STRING*);
          text = as && as->Buffer ? std::string(as->Buffer, as->Length) : "(null)";
        }
        out += Pad(text, width, left);
        break;
      }
      default:
        // An unknown conversion is copied through from '%' to its letter and reads no value
        // argument, though a '*' width or precision before it has already taken one.
        out.append(start, static_cast<size_t>(p - start + 1));
        break;
    }
  }
  return out;
}

std::vector<DebugLine> DebugLines() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

void ClearDebugLines() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
}

void SetDebugEcho(bool on) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_echo = on ? 1 : 0;
}

namespace {

// True when the format converts wide text (%wZ, %ls, %S, with any flags, width or precision):
// those conversions touch pageable Unicode tables and are allowed at PASSIVE_LEVEL only.
bool ConvertsWideText(const char* format) {
  // Skips flags, digits, '.' and '*' after each '%' and then looks only at the size and conversion
  // letters that FormatDebugText treats as wide.
  for (const char* p = format; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    // "%%" is passed over so that "%%S" is not taken for a wide conversion.
    if (*p == '%') continue;
    while (*p && std::strchr("-+ #0123456789.*", *p)) ++p;
    if (p[0] == 'w' && p[1] == 'Z') return true;
    if (p[0] == 'l' && (p[1] == 's' || p[1] == 'S')) return true;
    if (p[0] == 'w' && (p[1] == 's' || p[1] == 'S')) return true;
    if (p[0] == 'S') return true;
    // A '%' at the very end leaves p on the terminator; breaking here keeps the loop's ++p from
    // stepping past it.
    if (!*p) break;
  }
  return false;
}

// Checks the IRQL rule before formatting, then formats, then stores the line; every call reports
// STATUS_SUCCESS.
ULONG Capture(ULONG component, ULONG level, const char* format, va_list args) {
  if (ConvertsWideText(format)) RequireAtMost(PASSIVE_LEVEL, "DbgPrintEx with a wide-text conversion");
  DebugLine line{component, level, FormatDebugText(format, args)};
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_echo < 0) {
    const char* env = std::getenv("OSTRIK_WDK_ECHO");
    g_echo = env && std::strcmp(env, "1") == 0 ? 1 : 0;
  }
  if (g_echo == 1) {
    std::fprintf(stderr, "%s", line.text.c_str());
    // Echoed output always ends a line even when the text lacks a newline; the stored text keeps
    // exactly what was printed.
    if (line.text.empty() || line.text.back() != '\n') std::fputc('\n', stderr);
  }
  g_lines.push_back(std::move(line));
  return STATUS_SUCCESS;
}

}  // namespace
}  // namespace keelstone::wdk

extern "C" {

ULONG DbgPrintEx(ULONG componentId, ULONG level, PCSTR format, ...) {
  va_list args;
  va_start(args, format);
  ULONG result = keelstone::wdk::Capture(componentId, level, format, args);
  va_end(args);
  return result;
}

// Stored with component 0 and level 0.
ULONG DbgPrint(PCSTR format, ...) {
  va_list args;
  va_start(args, format);
  ULONG result = keelstone::wdk::Capture(0, 0, format, args);
  va_end(args);
  return result;
}

}  // extern "C"
