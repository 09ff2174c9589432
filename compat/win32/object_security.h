#pragma once

// The owner of a named-pipe handle, for GetSecurityInfo.

#include <windows.h>

#include <cstdint>

namespace keelstone::win32 {

// False when `handle` is not a pipe end. Otherwise true, with the serving account's uid in *uid,
// or *error set (ERROR_PIPE_NOT_CONNECTED when the client end's peer is not known).
bool PipeOwnerUid(HANDLE handle, uint32_t* uid, DWORD* error);

}  // namespace keelstone::win32
