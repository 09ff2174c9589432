// Event descriptors and the provider-side filter descriptors of Event Tracing for Windows.
#pragma once

#include "windef.h"

#ifndef ANYSIZE_ARRAY
#define ANYSIZE_ARRAY 1
#endif

#define EVENT_FILTER_TYPE_EVENT_ID 0x80000200
#define MAX_EVENT_FILTER_EVENT_ID_COUNT 64

typedef struct _EVENT_DESCRIPTOR {
  USHORT Id;
  UCHAR Version;
  UCHAR Channel;
  UCHAR Level;
  UCHAR Opcode;
  USHORT Task;
  ULONGLONG Keyword;
} EVENT_DESCRIPTOR, *PEVENT_DESCRIPTOR;
typedef const EVENT_DESCRIPTOR* PCEVENT_DESCRIPTOR;

// 16 bytes: Ptr carries the filter data's address as a 64-bit integer, Size its length and Type
// its layout, such as EVENT_FILTER_TYPE_EVENT_ID.
typedef struct _EVENT_FILTER_DESCRIPTOR {
  ULONGLONG Ptr;
  ULONG Size;
  ULONG Type;
} EVENT_FILTER_DESCRIPTOR, *PEVENT_FILTER_DESCRIPTOR;

// Variable length: Events stands for Count ids, so a filter of n ids takes 4 + 2 * n bytes, up to
// MAX_EVENT_FILTER_EVENT_ID_COUNT ids.
typedef struct _EVENT_FILTER_EVENT_ID {
  BOOLEAN FilterIn;
  UCHAR Reserved;
  USHORT Count;
  USHORT Events[ANYSIZE_ARRAY];
} EVENT_FILTER_EVENT_ID, *PEVENT_FILTER_EVENT_ID;

#ifdef __cplusplus
static_assert(sizeof(EVENT_DESCRIPTOR) == 16, "EVENT_DESCRIPTOR");
static_assert(sizeof(EVENT_FILTER_DESCRIPTOR) == 16, "EVENT_FILTER_DESCRIPTOR");
#endif
