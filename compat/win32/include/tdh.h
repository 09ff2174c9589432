// Trace Data Helper: reading an event's properties by name. The stand-in answers from the named
// properties that the test producer attached to the event (compat/win32/event_tracing.h).
#pragma once

#include "windef.h"
#include "winerror.h"
#include "evntcons.h"

typedef ULONG TDHSTATUS;

typedef enum _TDH_CONTEXT_TYPE {
  TDH_CONTEXT_WPP_TMFFILE = 0,
  TDH_CONTEXT_WPP_TMFSEARCHPATH = 1,
  TDH_CONTEXT_WPP_GMT = 2,
  TDH_CONTEXT_POINTERSIZE = 3,
  TDH_CONTEXT_PDB_PATH = 4,
  TDH_CONTEXT_MAXIMUM = 5
} TDH_CONTEXT_TYPE;

typedef struct _TDH_CONTEXT {
  ULONGLONG ParameterValue;
  TDH_CONTEXT_TYPE ParameterType;
  ULONG ParameterSize;
} TDH_CONTEXT, *PTDH_CONTEXT;

typedef struct _PROPERTY_DATA_DESCRIPTOR {
  ULONGLONG PropertyName;  // address of the property's name (a wide string)
  ULONG ArrayIndex;        // ULONG_MAX: not an array element
  ULONG Reserved;
} PROPERTY_DATA_DESCRIPTOR, *PPROPERTY_DATA_DESCRIPTOR;

OSTRIK_WIN32_BEGIN_DECLS

TDHSTATUS WINAPI TdhGetPropertySize(PEVENT_RECORD pEvent, ULONG TdhContextCount,
                                    PTDH_CONTEXT pTdhContext, ULONG PropertyDataCount,
                                    PPROPERTY_DATA_DESCRIPTOR pPropertyData, ULONG* pPropertySize);
TDHSTATUS WINAPI TdhGetProperty(PEVENT_RECORD pEvent, ULONG TdhContextCount,
                                PTDH_CONTEXT pTdhContext, ULONG PropertyDataCount,
                                PPROPERTY_DATA_DESCRIPTOR pPropertyData, ULONG BufferSize,
                                PBYTE pBuffer);

OSTRIK_WIN32_END_DECLS
