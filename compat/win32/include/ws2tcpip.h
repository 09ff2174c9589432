#pragma once

#include "winsock2.h"

// Text to binary address, wide form (AF_INET: 4 bytes, AF_INET6: 16 bytes, network order).
// 1 on success, 0 for text that is not an address of the family, -1 (WSAEAFNOSUPPORT) for
// another family.
#define WSAEAFNOSUPPORT 10047L
#ifndef WSAAPI
#define WSAAPI
#endif

OSTRIK_WIN32_BEGIN_DECLS
INT WSAAPI InetPtonW(INT Family, PCWSTR pszAddrString, PVOID pAddrBuf);
OSTRIK_WIN32_END_DECLS
