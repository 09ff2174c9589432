#pragma once

// The native process query as user-mode code reaches it through ntdll.dll.

#include "windef.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _UNICODE_STRING {
  USHORT Length;         // bytes, not counting a terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;

typedef enum _PROCESSINFOCLASS { ProcessBasicInformation = 0 } PROCESSINFOCLASS;

// Class 60 (the command line) fills a UNICODE_STRING whose text follows it in the same buffer.
NTSTATUS NTAPI NtQueryInformationProcess(HANDLE ProcessHandle, PROCESSINFOCLASS ProcessInformationClass,
                                         PVOID ProcessInformation, ULONG ProcessInformationLength,
                                         PULONG ReturnLength);

#ifdef __cplusplus
}
#endif
