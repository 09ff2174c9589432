// The filter manager's user-mode instance enumeration. On the stand-in the instances of a filter
// are the ones ostrik-kernel-host reports for it ("filter-instances NAME"); each enumerated entry
// is an INSTANCE_BASIC_INFORMATION followed by the instance's UTF-16 name.
#pragma once

#include "windows.h"

typedef enum _INSTANCE_INFORMATION_CLASS {
  InstanceBasicInformation = 0,
  InstancePartialInformation = 1,
  InstanceFullInformation = 2,
  InstanceAggregateStandardInformation = 3,
} INSTANCE_INFORMATION_CLASS;

typedef struct _INSTANCE_BASIC_INFORMATION {
  ULONG NextEntryOffset;
  USHORT InstanceNameLength;        // bytes
  USHORT InstanceNameBufferOffset;  // from the start of this entry
} INSTANCE_BASIC_INFORMATION, *PINSTANCE_BASIC_INFORMATION;

OSTRIK_WIN32_BEGIN_DECLS
// S_OK with the first entry; HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) (0x8007007A) with the
// size needed in *lpBytesReturned for a short buffer; HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS)
// (0x80070103) when there is no (further) instance.
HRESULT WINAPI FilterInstanceFindFirst(LPCWSTR lpFilterName, INSTANCE_INFORMATION_CLASS dwInformationClass,
                                       LPVOID lpBuffer, DWORD dwBufferSize, LPDWORD lpBytesReturned,
                                       LPHANDLE lpFilterInstanceFind);
HRESULT WINAPI FilterInstanceFindNext(HANDLE hFilterInstanceFind, INSTANCE_INFORMATION_CLASS dwInformationClass,
                                      LPVOID lpBuffer, DWORD dwBufferSize, LPDWORD lpBytesReturned);
HRESULT WINAPI FilterInstanceFindClose(HANDLE hFilterInstanceFind);
OSTRIK_WIN32_END_DECLS
