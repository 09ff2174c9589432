// UuidCreate (random, version 4) and the text forms of UUIDs.
#include <openssl/rand.h>
#include <rpc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compat/win32/fault_injection.h"
#include "compat/win32/text.h"

namespace {

// Renders the 8-4-4-4-12 lowercase hex form. Data1, Data2 and Data3 print as integers and Data4
// prints byte by byte, so the text is 36 characters and the 37-byte buffer leaves room for the
// NUL.
std::string Format(const UUID& u) {
  char text[37];
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", u.Data1,
                u.Data2, u.Data3, u.Data4[0], u.Data4[1], u.Data4[2], u.Data4[3], u.Data4[4],
                u.Data4[5], u.Data4[6], u.Data4[7]);
  return text;
}

}  // namespace

extern "C" RPC_STATUS WINAPI UuidCreate(UUID* Uuid) {
  DWORD injected;
  // An injected failure returns its code before the argument is checked, so even a null pointer
  // gets the staged status.
  if (keelstone::win32::TakeInjectedFailure("UuidCreate", &injected)) return static_cast<RPC_STATUS>(injected);
  if (Uuid == nullptr) return ERROR_INVALID_PARAMETER;
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return RPC_S_UUID_NO_ADDRESS;
  // The random bytes fill every field in host order. The two lines below then set Data3's top
  // nibble to 4 and the top two bits of Data4[0] to binary 10, which leaves 122 random bits.
  std::memcpy(Uuid, bytes, sizeof(bytes));
  Uuid->Data3 = static_cast<uint16_t>((Uuid->Data3 & 0x0FFF) | 0x4000);
  Uuid->Data4[0] = static_cast<uint8_t>((Uuid->Data4[0] & 0x3F) | 0x80);
  return RPC_S_OK;
}

extern "C" RPC_STATUS WINAPI UuidToStringA(const UUID* Uuid, RPC_CSTR* StringUuid) {
  if (Uuid == nullptr || StringUuid == nullptr) return ERROR_INVALID_PARAMETER;
  std::string text = Format(*Uuid);
  // Allocated with malloc because RpcStringFreeA releases it with free; the caller owns the string
  // until then.
  auto* out = static_cast<unsigned char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return RPC_S_OUT_OF_MEMORY;
  std::memcpy(out, text.c_str(), text.size() + 1);
  *StringUuid = out;
  return RPC_S_OK;
}

extern "C" RPC_STATUS WINAPI UuidToStringW(const UUID* Uuid, RPC_WSTR* StringUuid) {
  if (Uuid == nullptr || StringUuid == nullptr) return ERROR_INVALID_PARAMETER;
  std::wstring text = keelstone::win32::ToWide(Format(*Uuid));
  auto* out = static_cast<WCHAR*>(std::malloc((text.size() + 1) * sizeof(WCHAR)));
  if (out == nullptr) return RPC_S_OUT_OF_MEMORY;
  std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  *StringUuid = out;
  return RPC_S_OK;
}

extern "C" RPC_STATUS WINAPI RpcStringFreeA(RPC_CSTR* String) {
  if (String != nullptr) {
    std::free(*String);
    *String = nullptr;
  }
  return RPC_S_OK;
}

extern "C" RPC_STATUS WINAPI RpcStringFreeW(RPC_WSTR* String) {
  if (String != nullptr) {
    std::free(*String);
    *String = nullptr;
  }
  return RPC_S_OK;
}
