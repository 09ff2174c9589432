#pragma once

// Tests that run the three real drivers in a kernel host: registers them with the stand-in
// service manager under their real names and starts each. The test target defines the driver
// paths (OSTRIK_EXEC_DRIVER, OSTRIK_FS_DRIVER, OSTRIK_NET_DRIVER).

#include <gtest/gtest.h>

#include "compat/win32/kernel_driver_services.h"
#include "service/drivers/driver_services.h"

namespace keelstone::test {

// True once all three report running; a failure is also a test failure.
[[nodiscard]] inline bool StartRealDrivers() {
  win32::RegisterKernelDriverService(L"ostrikex", OSTRIK_EXEC_DRIVER);
  win32::RegisterKernelDriverService(L"ostrikfs", OSTRIK_FS_DRIVER);
  win32::RegisterKernelDriverService(L"ostriknet", OSTRIK_NET_DRIVER);
  using windows::DriverId;
  windows::Win32ServiceControl services;
  for (const DriverId driver : {DriverId::exec, DriverId::fs, DriverId::net}) {
    const auto status = services.StartAndWait(windows::DriverServiceName(driver), 30000);
    EXPECT_EQ(status, 0u) << static_cast<int>(driver);
    if (status != 0u) return false;
  }
  return true;
}

}  // namespace keelstone::test
