// GenerateUUID of the Windows service: the RPC runtime's random UUID. Only a globally unique one
// is taken; a local-only UUID (RPC_S_UUID_LOCAL_ONLY) would not identify rows across machines.
#ifdef OSTRIK_SERVICE_BUILD

#include <windows.h>
#include <rpc.h>

#include <cstring>

#include "core/platform_posix.h"

namespace keelstone {

bool GenerateUUID(char* buffer, size_t size) {
  constexpr size_t kTextLength = 36;
  if (size == 0) return false;
  buffer[0] = '\0';
  if (size <= kTextLength) return false;
  UUID uuid;
  if (UuidCreate(&uuid) != RPC_S_OK) return false;
  RPC_CSTR text = nullptr;
  if (UuidToStringA(&uuid, &text) != RPC_S_OK || text == nullptr) return false;
  const char* chars = reinterpret_cast<const char*>(text);
  const bool whole = std::strlen(chars) == kTextLength;
  if (whole) {
    std::memcpy(buffer, chars, kTextLength);
    buffer[kTextLength] = '\0';
  }
  RpcStringFreeA(&text);
  return whole;
}

}  // namespace keelstone

#endif
