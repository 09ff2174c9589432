#pragma once

// The "\\.\name" device namespace. CreateFileW hands every device path to the provider
// registered here; until one is registered, the devices are those of the ostrik-kernel-host
// serving the machine prefix (none while no host runs: ERROR_FILE_NOT_FOUND). The provider
// answers a handle object of its own kind, whose DeviceControl, Read, Write and Cancel serve
// DeviceIoControl, ReadFile, WriteFile and CancelIoEx.

#include <memory>
#include <string>

#include "compat/win32/handle_table.h"

namespace keelstone::win32 {

class DeviceProvider {
 public:
  virtual ~DeviceProvider() = default;
  // Opens device `name` (the part after "\\.\"); answers a Win32 error, and the object on success.
  virtual DWORD Open(const std::wstring& name, DWORD access, DWORD flags,
                     std::shared_ptr<HandleObject>* object) = 0;
};

void SetDeviceProvider(std::shared_ptr<DeviceProvider> provider);
std::shared_ptr<DeviceProvider> CurrentDeviceProvider();

}  // namespace keelstone::win32
