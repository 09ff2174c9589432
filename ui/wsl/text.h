#pragma once

// Text helpers of the WSL integration: explicit UTF-16LE and lossy UTF-8 decoding (wsl.exe's
// output is bytes of either), wide text at the API edge whatever the width of wchar_t, and the
// line, blank and ASCII-case rules the listings are read by.

#include <string>
#include <string_view>
#include <vector>

namespace keelstone::ui::wsl::text {

// Little-endian 16-bit units (a trailing odd byte dropped) as UTF-8; unpaired surrogates become
// U+FFFD.
std::string Utf16LeToUtf8(std::string_view bytes);
// UTF-8 with each invalid sequence replaced by one U+FFFD (a lead byte and the continuation bytes
// that fit it form one sequence).
std::string Utf8Lossy(std::string_view bytes);
bool IsValidUtf8(std::string_view bytes);

std::wstring Widen(std::string_view utf8);
// Wide text as UTF-8; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view wide);
// False when the wide text holds an unpaired surrogate.
bool IsValidWide(std::wstring_view wide);

// Lines split at "\n", one "\r" before it dropped; no final empty line after a trailing "\n".
std::vector<std::string_view> Lines(std::string_view text);
// Leading and trailing Unicode white space removed (valid UTF-8 expected).
std::string_view TrimWhitespace(std::string_view text);
// The words between runs of Unicode white space.
std::vector<std::string_view> Words(std::string_view text);

std::string AsciiLower(std::string_view text);
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

}  // namespace keelstone::ui::wsl::text
