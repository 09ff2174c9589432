#pragma once

// Driver services of the simulated machine: the stand-in service control manager starts and
// stops them through the ostrik-kernel-host of the machine prefix. StartServiceW loads the
// driver image (its DriverEntry runs), SERVICE_CONTROL_STOP unloads it, and the status is
// RUNNING while the host has it loaded.

#include <string>

namespace keelstone::win32 {

// Adds `name` (e.g. L"ostrikfs") to the service table as a kernel driver whose image is the
// shared object at `image_path`.
void RegisterKernelDriverService(const std::wstring& name, const std::string& image_path);

}  // namespace keelstone::win32
