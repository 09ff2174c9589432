// TdhGetPropertySize and TdhGetProperty of the stand-in: an event's properties are the named
// byte strings its producer attached (compat/win32/event_tracing.h), found by name.

#include <windows.h>
#include <tdh.h>

#include <climits>
#include <cstring>

#include "compat/win32/trace_sessions.h"

namespace {

// Looks up one top-level property by name. PropertyName carries a pointer to the wide name as an
// integer. An ArrayIndex of 0xFFFFFFFF means "not an array element", and any other index is
// refused. Both TDH entry points share this check, so they accept and reject the same descriptors.
ULONG Find(PEVENT_RECORD event, ULONG count, PPROPERTY_DATA_DESCRIPTOR data, const uint8_t** bytes,
           uint64_t* size) {
  // Top-level, non-array properties by name are all this system reads.
  if (event == nullptr || data == nullptr || count != 1 || data->PropertyName == 0) {
    return ERROR_INVALID_PARAMETER;
  }
  if (data->ArrayIndex != 0xFFFFFFFFu) return ERROR_INVALID_PARAMETER;
  const auto* name = reinterpret_cast<const WCHAR*>(static_cast<uintptr_t>(data->PropertyName));
  if (!keelstone::win32::etw::FindProperty(event->UserData, name, bytes, size)) {
    return ERROR_NOT_FOUND;
  }
  return ERROR_SUCCESS;
}

}  // namespace

TDHSTATUS WINAPI TdhGetPropertySize(PEVENT_RECORD pEvent, ULONG TdhContextCount,
                                    PTDH_CONTEXT pTdhContext, ULONG PropertyDataCount,
                                    PPROPERTY_DATA_DESCRIPTOR pPropertyData, ULONG* pPropertySize) {
  // The size pointer is checked before the lookup, so a null one fails even for a property that
  // exists.
  if (pPropertySize == nullptr) return ERROR_INVALID_PARAMETER;
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;
  ULONG status = Find(pEvent, PropertyDataCount, pPropertyData, &bytes, &size);
  if (status != ERROR_SUCCESS) return status;
  *pPropertySize = static_cast<ULONG>(size);
  return ERROR_SUCCESS;
}

TDHSTATUS WINAPI TdhGetProperty(PEVENT_RECORD pEvent, ULONG TdhContextCount,
                                PTDH_CONTEXT pTdhContext, ULONG PropertyDataCount,
                                PPROPERTY_DATA_DESCRIPTOR pPropertyData, ULONG BufferSize,
                                PBYTE pBuffer) {
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;
  ULONG status = Find(pEvent, PropertyDataCount, pPropertyData, &bytes, &size);
  if (status != ERROR_SUCCESS) return status;
  // A buffer one byte short fails with ERROR_INSUFFICIENT_BUFFER before anything is written. A
  // zero-size property succeeds even with a null buffer, because nothing is copied.
  if (BufferSize < size) return ERROR_INSUFFICIENT_BUFFER;
  if (size != 0) {
    if (pBuffer == nullptr) return ERROR_INVALID_PARAMETER;
    std::memcpy(pBuffer, bytes, size);
  }
  return ERROR_SUCCESS;
}
