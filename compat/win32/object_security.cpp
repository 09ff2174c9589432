// The owner of a named-pipe handle for GetSecurityInfo (security_descriptor.cpp): the account of
// the process that serves the pipe. A client asks who serves before it trusts the pipe with a
// request, so the answer comes from the connection's peer credentials, by the one identity mapping.
#include "compat/win32/object_security.h"

#include <unistd.h>

#include "compat/win32/handle_table.h"
#include "compat/win32/pipe_end.h"

namespace keelstone::win32 {

bool PipeOwnerUid(HANDLE handle, uint32_t* uid, DWORD* error) {
  auto object = LookupHandle(handle);
  if (!object) return false;
  *error = ERROR_SUCCESS;
  if (object->Kind() == HandleKind::kPipeClient) {
    const PeerCredentials peer = std::static_pointer_cast<PipeEnd>(object)->Peer();
    if (!peer.known) {
      *error = ERROR_PIPE_NOT_CONNECTED;
    } else {
      *uid = peer.uid;
    }
    return true;
  }
  if (object->Kind() == HandleKind::kPipeServer) {
    *uid = static_cast<uint32_t>(geteuid());
    return true;
  }
  return false;
}

}  // namespace keelstone::win32
