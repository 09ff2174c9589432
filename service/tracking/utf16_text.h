#pragma once

// The drivers report paths as UTF-16 code units (`char16_t`); the Win32 calls take `WCHAR`, which
// is not 16 bits everywhere. These conversions keep the two apart, and cut UTF-8 text without
// splitting a character.

#include <optional>
#include <string>
#include <string_view>

namespace keelstone::windows {

// UTF-16 units as WCHAR text: unit for unit where WCHAR is 16 bits; elsewhere surrogate pairs
// become one character and an unpaired surrogate stays a character of its own.
std::wstring Utf16ToWide(std::u16string_view units);
// WCHAR text as UTF-16 units (characters above U+FFFF as surrogate pairs).
std::u16string WideToUtf16(std::wstring_view text);
// UTF-16 to UTF-8; nothing when the units do not convert exactly (an unpaired surrogate).
std::optional<std::string> Utf16ToUtf8Strict(std::u16string_view units);
// The longest prefix of at most `max_bytes` bytes whose next byte is not a continuation byte.
std::string CutUtf8(const std::string& text, size_t max_bytes);

}  // namespace keelstone::windows
