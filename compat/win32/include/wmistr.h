// The WMI node header that heads a trace session's properties block.
#pragma once

#include "windef.h"

#define WNODE_FLAG_TRACED_GUID 0x00020000

typedef struct _WNODE_HEADER {
  ULONG BufferSize;
  ULONG ProviderId;
  union {
    ULONG64 HistoricalContext;
    struct {
      ULONG Version;
      ULONG Linkage;
    };
  };
  union {
    HANDLE KernelHandle;
    LARGE_INTEGER TimeStamp;
  };
  GUID Guid;
  ULONG ClientContext;
  ULONG Flags;
} WNODE_HEADER, *PWNODE_HEADER;

#ifdef __cplusplus
static_assert(sizeof(WNODE_HEADER) == 48, "WNODE_HEADER");
#endif
