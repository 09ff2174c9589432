/*
 * Upper-cases UTF-8 text through UTF-16 under the invariant locale, making each Win32 call twice:
 * once for the size and once to fill.
 */
#include "service/recording/fold_case.h"

#include <windows.h>

#include <climits>
#include <vector>

namespace keelstone::windows {

std::string FoldCaseUpper(std::string_view text) {
  // Empty text, and text too long for the int lengths the Win32 calls take, is returned as it is.
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return std::string(text);
  const int length = static_cast<int>(text.size());
  // MB_ERR_INVALID_CHARS makes invalid UTF-8 fail here, which returns the input unchanged.
  int wide_length =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (wide_length <= 0) return std::string(text);
  std::vector<WCHAR> wide(static_cast<size_t>(wide_length));
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(),
                          wide_length) <= 0) {
    return std::string(text);
  }
  // The upper-cased length is queried rather than assumed equal to the input length.
  int upper_length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), wide_length,
                                   nullptr, 0, nullptr, nullptr, 0);
  if (upper_length <= 0) return std::string(text);
  std::vector<WCHAR> upper(static_cast<size_t>(upper_length));
  upper_length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), wide_length,
                               upper.data(), upper_length, nullptr, nullptr, 0);
  if (upper_length <= 0) return std::string(text);
  int narrow_length =
      WideCharToMultiByte(CP_UTF8, 0, upper.data(), upper_length, nullptr, 0, nullptr, nullptr);
  if (narrow_length <= 0) return std::string(text);
  std::string out(static_cast<size_t>(narrow_length), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, upper.data(), upper_length, out.data(), narrow_length,
                          nullptr, nullptr) <= 0) {
    return std::string(text);
  }
  return out;
}

}  // namespace keelstone::windows
