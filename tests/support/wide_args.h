#pragma once

// The UTF-8 text of a wmain argument, for the test programs written as Windows code.

#include <windows.h>

#include <string>

namespace keelstone::test {

inline std::string WideArgToUtf8(const wchar_t* wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();
  return out;
}

}  // namespace keelstone::test
