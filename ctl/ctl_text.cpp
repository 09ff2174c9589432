/*
 * Converts between the UTF-16 of command-line arguments and paths and the UTF-8 used inside,
 * failing on invalid sequences instead of substituting characters.
 */
#include "ctl/ctl_text.h"

#include <climits>

namespace keelstone::ctl {

std::string WideArgToUtf8(const wchar_t* arg) {
  if (arg == nullptr || *arg == L'\0') return std::string();
  // With length -1 the size counts the terminating NUL, so L"ab" gives 3 and the resize below cuts
  // it to 2.
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, arg, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return std::string();
  std::string out(static_cast<size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, arg, -1, &out[0], size, nullptr, nullptr) != size) {
    return std::string();
  }
  out.resize(static_cast<size_t>(size - 1));
  return out;
}

bool Utf8ToWide(const std::string& text, std::wstring* wide) {
  wide->clear();
  if (text.empty()) return true;
  // The conversion call takes an int length, so longer text is refused rather than truncated.
  if (text.size() > static_cast<size_t>(INT_MAX)) return false;
  const int length = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (size <= 0) return false;
  wide->resize(static_cast<size_t>(size));
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, &(*wide)[0], size) != size) {
    wide->clear();
    return false;
  }
  return true;
}

}  // namespace keelstone::ctl
