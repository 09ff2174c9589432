// LCMapStringEx for upper-casing, the only mapping the Windows code asks for. Each unit is folded
// with the drivers' one upper-case table, so user-mode keys fold exactly as the drivers' matches
// do. WCHAR is 32 bits here: code points beyond the basic plane have no simple upper case in that
// table and are copied.
#include <windows.h>

#include "driver/common/upcase_table.h"

int WINAPI LCMapStringEx(LPCWSTR /*lpLocaleName*/, DWORD dwMapFlags, LPCWSTR lpSrcStr, int cchSrc,
                         LPWSTR lpDestStr, int cchDest, LPNLSVERSIONINFO /*lpVersionInformation*/,
                         LPVOID lpReserved, LPARAM sortHandle) {
  if (dwMapFlags != LCMAP_UPPERCASE) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  if (lpSrcStr == nullptr || cchSrc == 0 || cchSrc < -1 || cchDest < 0 || lpReserved != nullptr ||
      sortHandle != 0 || (cchDest > 0 && lpDestStr == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // -1: NUL-terminated, and the terminator is counted and copied.
  size_t length = 0;
  if (cchSrc == -1) {
    while (lpSrcStr[length] != 0) ++length;
    ++length;
  } else {
    length = static_cast<size_t>(cchSrc);
  }
  if (cchDest == 0) return static_cast<int>(length);
  if (static_cast<size_t>(cchDest) < length) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  for (size_t i = 0; i < length; ++i) {
    auto unit = static_cast<unsigned long>(lpSrcStr[i]);
    lpDestStr[i] = unit <= 0xFFFF ? static_cast<WCHAR>(KsUpcaseChar(static_cast<uint16_t>(unit)))
                                  : lpSrcStr[i];
  }
  return static_cast<int>(length);
}
