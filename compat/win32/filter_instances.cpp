// FilterInstanceFindFirst/Next/Close over the instance count ostrik-kernel-host keeps per filter.

#include <fltuser.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "compat/wdk/device_protocol.h"
#include "compat/wdk/host_client.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/text.h"

namespace {

// Win32 error codes in HRESULT form. FindFirst reports both a failed host command and an
// unparsable reply as kFileNotFound.
constexpr HRESULT kInsufficientBuffer = static_cast<HRESULT>(0x8007007Au);
constexpr HRESULT kNoMoreItems = static_cast<HRESULT>(0x80070103u);
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002u);

// The handle given to the caller is a pointer to one of these on the heap. It lives until
// FilterInstanceFindClose deletes it.
struct InstanceFind {
  std::wstring filter;
  // The instance count parsed from the host's reply. Entries 0 to count-1 are synthesised from it.
  unsigned count = 0;
  unsigned next = 0;  // the index the next entry describes
};

// Writes entry `index` of `find`: the basic record and the name "<filter> Instance <index>".
HRESULT WriteEntry(const InstanceFind& find, INSTANCE_INFORMATION_CLASS information_class, void* buffer, DWORD size,
                   DWORD* returned) {
  if (information_class != InstanceBasicInformation) return E_INVALIDARG;
  // For filter "demo" and next 2, this builds "demo Instance 2".
  const std::wstring name = find.filter + L" Instance " + std::to_wstring(find.next);
  const DWORD name_bytes = static_cast<DWORD>(name.size() * 2);
  // For "demo Instance 0", which is 15 units, this is 30 bytes plus the record. The name follows
  // the record directly, as the offset on the next lines records.
  const DWORD needed = static_cast<DWORD>(sizeof(INSTANCE_BASIC_INFORMATION)) + name_bytes;
  // The required size is reported even when the buffer is too small, so the caller can allocate
  // and call again.
  if (returned != nullptr) *returned = needed;
  if (buffer == nullptr || size < needed) return kInsufficientBuffer;
  INSTANCE_BASIC_INFORMATION info = {};
  info.InstanceNameLength = static_cast<USHORT>(name_bytes);
  info.InstanceNameBufferOffset = static_cast<USHORT>(sizeof info);
  std::memcpy(buffer, &info, sizeof info);
  auto* out = static_cast<unsigned char*>(buffer) + sizeof info;
  // Writes the low 16 bits of each wchar_t in little-endian order, whatever the host's byte order
  // or wchar_t width.
  for (size_t i = 0; i < name.size(); ++i) {
    const auto unit = static_cast<uint16_t>(name[i]);
    out[2 * i] = static_cast<unsigned char>(unit & 0xFF);
    out[2 * i + 1] = static_cast<unsigned char>(unit >> 8);
  }
  return S_OK;
}

}  // namespace

extern "C" HRESULT WINAPI FilterInstanceFindFirst(LPCWSTR lpFilterName, INSTANCE_INFORMATION_CLASS dwInformationClass,
                                                  LPVOID lpBuffer, DWORD dwBufferSize, LPDWORD lpBytesReturned,
                                                  LPHANDLE lpFilterInstanceFind) {
  if (lpFilterName == nullptr || lpFilterInstanceFind == nullptr) return E_INVALIDARG;
  std::string reply;
  const std::string line = "filter-instances " + keelstone::win32::ToUtf8(lpFilterName);
  // Any failure to reach the host or get a reply turns into kFileNotFound.
  if (!keelstone::wdk::HostCommand(keelstone::wdk::HostSocketPath(keelstone::win32::MachineRoot()), line, &reply)) {
    return kFileNotFound;
  }
  char* end = nullptr;
  // strtoul reads the leading decimal digits, so a reply of "3\n" gives 3. A reply that starts
  // with no digit leaves end at the start.
  const unsigned long count = std::strtoul(reply.c_str(), &end, 10);
  if (end == reply.c_str()) return kFileNotFound;
  if (count == 0) return kNoMoreItems;
  auto* find = new InstanceFind{lpFilterName, static_cast<unsigned>(count), 0};
  const HRESULT result = WriteEntry(*find, dwInformationClass, lpBuffer, dwBufferSize, lpBytesReturned);
  // On failure, such as a buffer that is too small, no handle is produced. The caller must start
  // again with FindFirst.
  if (result != S_OK) {
    delete find;
    return result;
  }
  // Entry 0 has been delivered. With count 3, FindNext then yields 1 and 2 and then kNoMoreItems.
  find->next = 1;
  *lpFilterInstanceFind = find;
  return S_OK;
}

extern "C" HRESULT WINAPI FilterInstanceFindNext(HANDLE hFilterInstanceFind,
                                                 INSTANCE_INFORMATION_CLASS dwInformationClass, LPVOID lpBuffer,
                                                 DWORD dwBufferSize, LPDWORD lpBytesReturned) {
  auto* find = static_cast<InstanceFind*>(hFilterInstanceFind);
  if (find == nullptr) return E_INVALIDARG;
  if (find->next >= find->count) return kNoMoreItems;
  // next only advances on success, so a retry with a larger buffer returns the same entry.
  const HRESULT result = WriteEntry(*find, dwInformationClass, lpBuffer, dwBufferSize, lpBytesReturned);
  if (result == S_OK) ++find->next;
  return result;
}

extern "C" HRESULT WINAPI FilterInstanceFindClose(HANDLE hFilterInstanceFind) {
  if (hFilterInstanceFind == nullptr) return E_INVALIDARG;
  // The handle is dangling after this call. Closing it twice deletes the same object twice.
  delete static_cast<InstanceFind*>(hFilterInstanceFind);
  return S_OK;
}
