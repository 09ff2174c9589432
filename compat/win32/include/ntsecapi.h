// Local security authority: the data of a logon session. Texts are counted strings whose lengths
// are in bytes of WCHAR (4 bytes a unit here).
#pragma once

#include "winbase.h"

#ifndef STATUS_NO_SUCH_LOGON_SESSION
#define STATUS_NO_SUCH_LOGON_SESSION ((NTSTATUS)0xC000005FL)
#endif

typedef struct _LSA_UNICODE_STRING {
  USHORT Length;         // bytes, without a final NUL
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
} LSA_UNICODE_STRING, *PLSA_UNICODE_STRING;

typedef struct _SECURITY_LOGON_SESSION_DATA {
  ULONG Size;
  LUID LogonId;
  LSA_UNICODE_STRING UserName;
  LSA_UNICODE_STRING LogonDomain;
  LSA_UNICODE_STRING AuthenticationPackage;
  ULONG LogonType;
  ULONG Session;
  PSID Sid;
  LARGE_INTEGER LogonTime;
  LSA_UNICODE_STRING LogonServer;
  LSA_UNICODE_STRING DnsDomainName;
  LSA_UNICODE_STRING Upn;
} SECURITY_LOGON_SESSION_DATA, *PSECURITY_LOGON_SESSION_DATA;

OSTRIK_WIN32_BEGIN_DECLS

// One block from the callee's allocator; release it with LsaFreeReturnBuffer.
NTSTATUS WINAPI LsaGetLogonSessionData(PLUID LogonId,
                                       PSECURITY_LOGON_SESSION_DATA* ppLogonSessionData);
NTSTATUS WINAPI LsaFreeReturnBuffer(PVOID Buffer);

OSTRIK_WIN32_END_DECLS
