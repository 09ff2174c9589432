// Maps the kernel's status codes to the Win32 errors DeviceIoControl and CreateFileW report.
#pragma once

#include <cstdint>

namespace keelstone::wdk {

// 0 for success and for success-type statuses; ERROR_MR_MID_NOT_FOUND (317) for a status the
// table does not know, as the system answers.
uint32_t Win32ErrorFromNtStatus(int32_t status);

}  // namespace keelstone::wdk
