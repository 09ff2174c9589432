// Event Tracing for Windows: the event record that real-time consumers receive.
#pragma once

#include "evntrace.h"
#include "evntprov.h"

// Bits for ProcessTraceMode in EVENT_TRACE_LOGFILEW; with the EVENT_RECORD bit the callback union
// is called as EventRecordCallback.
#define PROCESS_TRACE_MODE_REAL_TIME 0x00000100
#define PROCESS_TRACE_MODE_RAW_TIMESTAMP 0x00001000
#define PROCESS_TRACE_MODE_EVENT_RECORD 0x10000000

#define EVENT_HEADER_FLAG_64_BIT_HEADER 0x0040

// 80 bytes: eight for the four USHORTs, eight for the two ids, eight for TimeStamp, 16 each for
// ProviderId, the descriptor and ActivityId, and eight for the processor-time union.
typedef struct _EVENT_HEADER {
  USHORT Size;
  USHORT HeaderType;
  USHORT Flags;
  USHORT EventProperty;
  ULONG ThreadId;
  ULONG ProcessId;
  LARGE_INTEGER TimeStamp;
  GUID ProviderId;
  EVENT_DESCRIPTOR EventDescriptor;
  union {
    struct {
      ULONG KernelTime;
      ULONG UserTime;
    };
    ULONG64 ProcessorTime;
  };
  GUID ActivityId;
} EVENT_HEADER, *PEVENT_HEADER;

// DataPtr holds the item's address as a 64-bit integer and DataSize its length in bytes.
typedef struct _EVENT_HEADER_EXTENDED_DATA_ITEM {
  USHORT Reserved1;
  USHORT ExtType;
  struct {
    USHORT Linkage : 1;
    USHORT Reserved2 : 15;
  };
  USHORT DataSize;
  ULONGLONG DataPtr;
} EVENT_HEADER_EXTENDED_DATA_ITEM, *PEVENT_HEADER_EXTENDED_DATA_ITEM;

typedef struct _EVENT_RECORD {
  EVENT_HEADER EventHeader;
  ETW_BUFFER_CONTEXT BufferContext;
  USHORT ExtendedDataCount;
  USHORT UserDataLength;
  PEVENT_HEADER_EXTENDED_DATA_ITEM ExtendedData;
  PVOID UserData;
  PVOID UserContext;
} EVENT_RECORD, *PEVENT_RECORD;
typedef const EVENT_RECORD* PCEVENT_RECORD;

#ifdef __cplusplus
// EVENT_RECORD adds four bytes of BufferContext, four for the two counts and three eight-byte
// pointers to the header: 80 + 4 + 4 + 24 = 112 on a 64-bit build.
static_assert(sizeof(EVENT_HEADER) == 80, "EVENT_HEADER");
static_assert(sizeof(EVENT_RECORD) == 112, "EVENT_RECORD");
#endif
