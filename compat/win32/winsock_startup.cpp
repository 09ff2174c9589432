// Windows sockets start-up: Linux sockets need none, so start-up only reports the version.
#include <winsock2.h>

#include <cstring>

#include "compat/win32/fault_injection.h"

// Returns an armed failure before lpWSAData is checked, so a test gets its code even with a null
// pointer.
extern "C" int WINAPI WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
  DWORD injected;
  if (keelstone::win32::TakeInjectedFailure("WSAStartup", &injected)) return static_cast<int>(injected);
  if (lpWSAData == nullptr) return WSAEFAULT;
  std::memset(lpWSAData, 0, sizeof(*lpWSAData));
  // LOBYTE is the major version: MAKEWORD(1,1) fails here after the struct was zeroed, while
  // MAKEWORD(2,0) is answered with 2.2.
  if (LOBYTE(wVersionRequested) < 2) return WSAVERNOTSUPPORTED;
  lpWSAData->wVersion = MAKEWORD(2, 2);
  lpWSAData->wHighVersion = MAKEWORD(2, 2);
  std::strcpy(lpWSAData->szDescription, "Linux sockets");
  std::strcpy(lpWSAData->szSystemStatus, "Running");
  return 0;
}

extern "C" int WINAPI WSACleanup(void) { return 0; }
extern "C" int WINAPI WSAGetLastError(void) { return static_cast<int>(GetLastError()); }
