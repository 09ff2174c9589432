#pragma once

// Strict conversions between the tool's UTF-16 edge and its UTF-8 inside.

#include <windows.h>

#include <string>

namespace keelstone::ctl {

// A NUL-terminated argument as UTF-8; empty when it does not convert.
std::string WideArgToUtf8(const wchar_t* arg);
// False when `text` is not valid UTF-8.
bool Utf8ToWide(const std::string& text, std::wstring* wide);

}  // namespace keelstone::ctl
