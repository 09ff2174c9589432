// Client side of named pipes. Until the pipe sockets are in place no pipe exists, so every open
// answers ERROR_FILE_NOT_FOUND, as for a machine where no server runs.
#include "compat/win32/named_pipe.h"

namespace keelstone::win32 {

HANDLE OpenPipeClient(const std::wstring&, DWORD, DWORD) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  return INVALID_HANDLE_VALUE;
}

}  // namespace keelstone::win32
