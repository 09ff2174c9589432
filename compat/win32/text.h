#pragma once

// UTF-8 and wide-text helpers used inside the layer (the Win32 conversions themselves are
// MultiByteToWideChar and WideCharToMultiByte). Invalid input is replaced by U+FFFD, as Windows
// does without MB_ERR_INVALID_CHARS.

#include <windows.h>

#include <string>
#include <string_view>

namespace keelstone::win32 {

std::wstring ToWide(std::string_view utf8);
std::string ToUtf8(std::wstring_view wide);
// A NUL-terminated wide text, null counting as empty.
std::string ToUtf8(const wchar_t* wide);
// A copy of `text` (with its NUL) in memory from LocalAlloc, for calls whose caller frees
// the result with LocalFree.
wchar_t* LocalWideCopy(std::wstring_view text);
char* LocalNarrowCopy(std::string_view text);
// Lower-cases ASCII letters only (Windows names compare case-insensitively).
std::wstring AsciiLower(std::wstring_view text);

}  // namespace keelstone::win32
