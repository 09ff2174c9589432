// Terminal services: session information.
#pragma once

#include "winbase.h"

// A null handle names the local server.
#define WTS_CURRENT_SERVER_HANDLE ((HANDLE)NULL)
// The all-ones session id selects the caller's own session.
#define WTS_CURRENT_SESSION ((DWORD)-1)

// The values are positions, from WTSInitialProgram at 0 to WTSClientProtocolType at 16, so the
// entries must keep this order.
typedef enum _WTS_INFO_CLASS {
  WTSInitialProgram,
  WTSApplicationName,
  WTSWorkingDirectory,
  WTSOEMId,
  WTSSessionId,
  WTSUserName,
  WTSWinStationName,
  WTSDomainName,
  WTSConnectState,
  WTSClientBuildNumber,
  WTSClientName,
  WTSClientDirectory,
  WTSClientProductId,
  WTSClientHardwareId,
  WTSClientAddress,
  WTSClientDisplay,
  WTSClientProtocolType,
} WTS_INFO_CLASS;

// A WTSConnectState query answers one of these values as the buffer's contents.
typedef enum _WTS_CONNECTSTATE_CLASS {
  WTSActive,
  WTSConnected,
  WTSConnectQuery,
  WTSShadow,
  WTSDisconnected,
  WTSIdle,
  WTSListen,
  WTSReset,
  WTSDown,
  WTSInit
} WTS_CONNECTSTATE_CLASS;

OSTRIK_WIN32_BEGIN_DECLS

BOOL WINAPI WTSQuerySessionInformationW(HANDLE hServer, DWORD SessionId,
                                        WTS_INFO_CLASS WTSInfoClass, LPWSTR* ppBuffer,
                                        DWORD* pBytesReturned);
// Frees the buffer that WTSQuerySessionInformationW hands back through ppBuffer.
void WINAPI WTSFreeMemory(PVOID pMemory);
// The primary token of the user logged on to a session (ERROR_NO_TOKEN when none is).
BOOL WINAPI WTSQueryUserToken(ULONG SessionId, PHANDLE phToken);

OSTRIK_WIN32_END_DECLS
