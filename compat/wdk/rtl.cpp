// Runtime library helpers: counted strings, memory comparison, upper-casing, UTF conversion.

#include <array>
#include <mutex>

#include "compat/wdk/kernel_internal.h"
#include "driver/common/upcase_table.h"

namespace keelstone::wdk {

// Combines a high surrogate and a following low surrogate into one code point. D83D DE00 gives
// 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is written as F0 9F 98 80. Any other surrogate
// unit becomes U+FFFD.
std::string Utf16ToUtf8(const char16_t* text, size_t units) {
  std::string out;
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // an unpaired surrogate
    }
    // The byte count is chosen by range: below 0x80 one byte, below 0x800 two, below 0x10000
    // three, otherwise four.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The lead byte supplies the top payload bits and tells how many continuation bytes follow. Each
// continuation byte then shifts six more bits in.
std::u16string Utf8ToUtf16(const std::string& text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    uint32_t c;
    size_t extra;
    // A byte matching none of these leads, such as a stray continuation byte or 0xF8 and above,
    // becomes U+FFFD and advances by one byte.
    if (b < 0x80) {
      c = b;
      extra = 0;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      extra = 3;
    } else {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    // With "\xE2\x82" the code has i=0 and extra=2, and 0+2 >= 2. A single U+FFFD is emitted and
    // decoding stops, dropping the remaining bytes.
    if (i + extra >= text.size()) {  // a sequence cut short
      out += u'\uFFFD';
      break;
    }
    bool ok = true;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char n = static_cast<unsigned char>(text[i + k]);
      if ((n & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (n & 0x3F);
    }
    // Only the lead byte is skipped, so the byte that broke the sequence is examined again as a
    // possible lead.
    if (!ok) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    i += extra + 1;
    // Code points above the BMP are split back into a surrogate pair, the inverse of the
    // combination in Utf16ToUtf8.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::u16string FromUnicodeString(PCUNICODE_STRING s) {
  if (!s || !s->Buffer) return {};
  // Length counts bytes, so halving it gives UTF-16 units; a null string or buffer yields an empty
  // result instead.
  return std::u16string(reinterpret_cast<const char16_t*>(s->Buffer), s->Length / 2);
}

}  // namespace keelstone::wdk

extern "C" {

// Buffer points at source itself, and MaximumLength counts the terminator. A null source leaves a
// null buffer with both lengths zero.
VOID RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  size_t units = 0;
  if (source) {
    while (source[units] != 0) units++;
  }
  // The cap keeps MaximumLength (Length + 2) within USHORT: 0xFFFC + 2 = 0xFFFE.
  if (units * 2 > 0xFFFC) units = 0xFFFC / 2;
  destination->Buffer = const_cast<PWSTR>(source);
  destination->Length = static_cast<USHORT>(units * 2);
  destination->MaximumLength = source ? static_cast<USHORT>(units * 2 + 2) : 0;
}

VOID RtlInitString(PSTRING destination, PCSZ source) {
  size_t length = source ? strlen(source) : 0;
  // Capping at 0xFFFE lets length + 1 still fit in a USHORT.
  if (length > 0xFFFE) length = 0xFFFE;
  destination->Buffer = const_cast<PCHAR>(source);
  destination->Length = static_cast<USHORT>(length);
  destination->MaximumLength = source ? static_cast<USHORT>(length + 1) : 0;
}

// Returns how many leading bytes match, from 0 up to length; full equality returns length.
SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length) {
  const auto* pa = static_cast<const unsigned char*>(a);
  const auto* pb = static_cast<const unsigned char*>(b);
  SIZE_T i = 0;
  while (i < length && pa[i] == pb[i]) ++i;
  return i;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR c) {
  // The kernel's table lives in pageable memory: callers at DISPATCH_LEVEL need a table of their own.
  keelstone::wdk::RequireAtMost(APC_LEVEL, "RtlUpcaseUnicodeChar");
  return KsUpcaseChar(c);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
  // Lengths are compared in bytes before any characters. In case-insensitive mode each character
  // goes through RtlUpcaseUnicodeChar, so that mode inherits its APC_LEVEL limit.
  if (a->Length != b->Length) return FALSE;
  for (USHORT i = 0; i < a->Length / 2; ++i) {
    WCHAR ca = a->Buffer[i];
    WCHAR cb = b->Buffer[i];
    if (caseInsensitive) {
      ca = RtlUpcaseUnicodeChar(ca);
      cb = RtlUpcaseUnicodeChar(cb);
    }
    if (ca != cb) return FALSE;
  }
  return TRUE;
}

}  // extern "C"
