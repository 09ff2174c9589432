#pragma once

// Device handles of CreateFileW("\\.\name"): the drivers' control devices, served either by
// ostrik-kernel-host over its socket in the machine prefix (the default provider) or by drivers
// linked into the calling process (tests). DeviceIoControl builds one request per call: a
// synchronous call waits for its completion; on a handle opened with FILE_FLAG_OVERLAPPED a
// request the driver keeps answers ERROR_IO_PENDING and completes through the OVERLAPPED's event
// later, CancelIoEx completes it with ERROR_OPERATION_ABORTED, and kernel statuses become their
// Win32 errors. After the driver is unloaded, an old handle fails with ERROR_INVALID_HANDLE.

#include <functional>
#include <memory>
#include <string>

#include "compat/wdk/device_channel.h"
#include "compat/win32/device_namespace.h"

namespace keelstone::win32 {

// Opens device `name` ("\\.\x" form, UTF-8) for `access`: the kernel-level answer.
using DeviceOpener = std::function<wdk::OpenResult(const std::string& name, DWORD access)>;

std::shared_ptr<DeviceProvider> MakeKernelDeviceProvider(DeviceOpener opener);
// Devices of the ostrik-kernel-host serving the current machine prefix.
std::shared_ptr<DeviceProvider> KernelHostDeviceProvider();

}  // namespace keelstone::win32
