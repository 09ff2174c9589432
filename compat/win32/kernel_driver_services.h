#pragma once

// Driver services of the simulated machine: the stand-in service control manager starts and
// stops them through the ostrik-kernel-host of the machine prefix. StartServiceW loads the
// driver image (its DriverEntry runs), SERVICE_CONTROL_STOP unloads it, and the status is
// RUNNING while the host has it loaded.

#include <memory>
#include <string>

namespace keelstone::win32 {

class StandInService;

// Adds `name` (e.g. L"ostrikfs") to the service table as a kernel driver whose image is the
// shared object at `image_path`.
void RegisterKernelDriverService(const std::wstring& name, const std::string& image_path);

// A driver the machine has installed, as another process of the machine (the service) finds it:
// the key HKLM\SYSTEM\CurrentControlSet\Services\<name> with Type 1 (kernel driver) or 2 (file
// system driver) and an ImagePath naming a readable file of the prefix, written as the installer
// writes it ("\SystemRoot\System32\drivers\x.sys", "\??\C:\..." or "C:\..."). Null when there is
// no such service. OpenServiceW asks this for a name that no one registered in the process.
std::shared_ptr<StandInService> InstalledKernelDriverService(const std::wstring& name);

}  // namespace keelstone::win32
