// GetSecurityInfo for named-pipe handles: the owner of a pipe is the account of the process that
// serves it. A client asks who serves before it trusts the pipe with a request, so the answer
// comes from the connection's peer credentials, by the one identity mapping.
#include <aclapi.h>
#include <windows.h>

#include <unistd.h>

#include <cstring>

#include "compat/win32/handle_table.h"
#include "compat/win32/identity.h"
#include "compat/win32/pipe_end.h"

using namespace keelstone::win32;

extern "C" DWORD WINAPI GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo,
                                        PSID* ppsidOwner, PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                                        PSECURITY_DESCRIPTOR* ppSecurityDescriptor) {
  if (ppsidGroup != nullptr) *ppsidGroup = nullptr;
  if (ppDacl != nullptr) *ppDacl = nullptr;
  if (ppSacl != nullptr) *ppSacl = nullptr;
  if (ObjectType != SE_KERNEL_OBJECT && ObjectType != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  if (SecurityInfo != OWNER_SECURITY_INFORMATION || ppsidOwner == nullptr || ppSecurityDescriptor == nullptr) {
    return ERROR_NOT_SUPPORTED;
  }
  auto object = LookupHandle(handle);
  if (!object) return ERROR_INVALID_HANDLE;
  uint32_t uid;
  if (object->Kind() == HandleKind::kPipeClient) {
    const PeerCredentials peer = std::static_pointer_cast<PipeEnd>(object)->Peer();
    if (!peer.known) return ERROR_PIPE_NOT_CONNECTED;
    uid = peer.uid;
  } else if (object->Kind() == HandleKind::kPipeServer) {
    uid = static_cast<uint32_t>(geteuid());
  } else {
    return ERROR_NOT_SUPPORTED;
  }
  const SidBytes sid = SidForUid(uid);
  void* block = LocalAlloc(LPTR, sid.size());
  if (block == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(block, sid.data(), sid.size());
  *ppsidOwner = block;
  *ppSecurityDescriptor = block;
  return ERROR_SUCCESS;
}
