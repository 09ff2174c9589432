// RPC run-time: UUID creation and text form.
#pragma once

#include "winbase.h"

// The RPC status code, a signed LONG, returned by every function below.
typedef LONG RPC_STATUS;
typedef unsigned char* RPC_CSTR;
typedef WCHAR* RPC_WSTR;
// UUID is the same type as GUID, so a UUID from UuidCreate can be passed wherever a GUID is
// expected.
typedef GUID UUID;

OSTRIK_WIN32_BEGIN_DECLS

RPC_STATUS WINAPI UuidCreate(UUID* Uuid);
// Release the string from UuidToStringA with RpcStringFreeA, which takes the pointer's address;
// the W pair works the same way.
RPC_STATUS WINAPI UuidToStringA(const UUID* Uuid, RPC_CSTR* StringUuid);
RPC_STATUS WINAPI UuidToStringW(const UUID* Uuid, RPC_WSTR* StringUuid);
RPC_STATUS WINAPI RpcStringFreeA(RPC_CSTR* String);
RPC_STATUS WINAPI RpcStringFreeW(RPC_WSTR* String);

OSTRIK_WIN32_END_DECLS
