// Firmware tables: the raw SMBIOS data ('RSMB'). The table comes from the machine prefix's
// machine/smbios file when there is one (tests write it), else from the kernel's copy of the DMI
// table; both hold the structures as the firmware laid them out, and the 8-byte header in front
// is made here.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "compat/win32/machine_facts.h"

namespace keelstone::win32 {
namespace {

constexpr DWORD kRawSmbios = 0x52534D42;  // 'RSMB'

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The 3.x entry point carries the version; without it the table is taken as version 3.0.
void SmbiosVersion(uint8_t* major, uint8_t* minor, uint8_t* revision) {
  *major = 3;
  *minor = 0;
  *revision = 0;
  std::vector<uint8_t> entry;
  if (!ReadWholeFile("/sys/firmware/dmi/tables/smbios_entry_point", &entry)) return;
  if (entry.size() >= 10 && std::memcmp(entry.data(), "_SM3_", 5) == 0) {
    *major = entry[7];
    *minor = entry[8];
    *revision = entry[9];
  } else if (entry.size() >= 8 && std::memcmp(entry.data(), "_SM_", 4) == 0) {
    *major = entry[6];
    *minor = entry[7];
  }
}

}  // namespace
}  // namespace keelstone::win32

using namespace keelstone::win32;

extern "C" UINT WINAPI GetSystemFirmwareTable(DWORD FirmwareTableProviderSignature,
                                              DWORD FirmwareTableID, PVOID pFirmwareTableBuffer,
                                              DWORD BufferSize) {
  if (FailInjected("GetSystemFirmwareTable")) return 0;
  if (FirmwareTableProviderSignature != kRawSmbios || FirmwareTableID != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::vector<uint8_t> table;
  bool from_prefix = ReadWholeFile(MachineFactsFile("smbios"), &table);
  if (!from_prefix && !ReadWholeFile("/sys/firmware/dmi/tables/DMI", &table)) {
    SetLastError(ERROR_NOT_FOUND);
    return 0;
  }
  if (table.size() > 0xFFFFFFFFu - 8) {
    SetLastError(ERROR_INVALID_DATA);
    return 0;
  }
  uint8_t header[8] = {0, 3, 0, 0, 0, 0, 0, 0};
  if (!from_prefix) SmbiosVersion(&header[1], &header[2], &header[3]);
  const DWORD length = static_cast<DWORD>(table.size());
  std::memcpy(header + 4, &length, sizeof(length));
  const DWORD needed = length + 8;
  if (pFirmwareTableBuffer == nullptr || BufferSize < needed) return needed;
  auto* out = static_cast<uint8_t*>(pFirmwareTableBuffer);
  std::memcpy(out, header, sizeof(header));
  if (length != 0) std::memcpy(out + 8, table.data(), length);
  return needed;
}
