// InetPtonW over the C library's inet_pton, for the two families this system parses.

#include <windows.h>
#include <ws2tcpip.h>

#include "compat/win32/text.h"

INT WSAAPI InetPtonW(INT Family, PCWSTR pszAddrString, PVOID pAddrBuf) {
  if (Family != AF_INET && Family != AF_INET6) {
    SetLastError(WSAEAFNOSUPPORT);
    return -1;
  }
  if (pszAddrString == nullptr || pAddrBuf == nullptr) {
    SetLastError(WSAEFAULT);
    return -1;
  }
  std::wstring_view text(pszAddrString);
  // Only ASCII can spell an address; anything else is simply not one.
  for (wchar_t c : text) {
    if (c <= 0 || c > 0x7F) return 0;
  }
  std::string narrow = keelstone::win32::ToUtf8(text);
  return inet_pton(Family, narrow.c_str(), pAddrBuf) == 1 ? 1 : 0;
}
