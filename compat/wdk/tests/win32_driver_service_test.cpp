// Driver services: the stand-in service control manager starts and stops a driver through the
// kernel host, as the service starts its drivers.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "compat/wdk/tests/host_process.h"
#include "compat/win32/device_namespace.h"
#include "compat/win32/kernel_driver_services.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/service_control_manager.h"
#include "tests/support/temp_dir.h"

namespace keelstone::win32 {
namespace {

// Each test gets its own machine root and host, and ksample is registered as a kernel driver
// service with query, start and stop rights on its handle.
class Win32DriverServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetMachineRootForTesting(root_.Path().string());
    SetDeviceProvider(nullptr);
    // The root is set before the host starts on it, and the service is registered before
    // OpenServiceW, which fails for names it does not know.
    ASSERT_TRUE(host_.Start(root_.Path().string(), false));
    RegisterKernelDriverService(L"ksample", wdk::test::HostProcess::SampleDriverPath());
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager_, nullptr);
    service_ = OpenServiceW(manager_, L"ksample", SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP);
    ASSERT_NE(service_, nullptr);
  }
  // Service handles are closed and the registered services cleared before the host stops, then the
  // machine root is reset.
  void TearDown() override {
    CloseServiceHandle(service_);
    CloseServiceHandle(manager_);
    ClearStandInServices();
    EXPECT_EQ(host_.Stop(), 0);
    SetMachineRootForTesting("");
  }
  // Every status query must also report the kernel driver service type; if the query fails, the
  // zeroed status makes this return 0.
  DWORD State() {
    SERVICE_STATUS status = {};
    EXPECT_TRUE(QueryServiceStatus(service_, &status));
    EXPECT_EQ(status.dwServiceType, static_cast<DWORD>(SERVICE_KERNEL_DRIVER));
    return status.dwCurrentState;
  }
  // A synchronous open of the driver's device name, used to tell whether the driver is loaded.
  HANDLE OpenDevice() {
    return CreateFileW(L"\\\\.\\ksample", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }

  keelstone::test::TempDir root_;
  wdk::test::HostProcess host_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

TEST_F(Win32DriverServiceTest, StartLoadsTheDriverAndStopUnloadsIt) {
  // Before any start the service is stopped and its device name does not exist.
  EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << GetLastError();
  EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
  // A second start while running fails with ERROR_SERVICE_ALREADY_RUNNING.
  EXPECT_FALSE(StartServiceW(service_, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
  HANDLE device = OpenDevice();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  // A driver unloads only once its handles are closed, as on Windows.
  CloseHandle(device);

  SERVICE_STATUS status = {};
  // The stop returns the new state in status, which must already be SERVICE_STOPPED.
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Stopping an already stopped service fails with ERROR_SERVICE_NOT_ACTIVE.
  EXPECT_FALSE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));

  // Started again, the device is back.
  ASSERT_TRUE(StartServiceW(service_, 0, nullptr));
  // The device name exists again once the driver is restarted.
  device = OpenDevice();
  EXPECT_NE(device, INVALID_HANDLE_VALUE);
  CloseHandle(device);
}

TEST_F(Win32DriverServiceTest, AFailedDriverEntryFailsTheStartWithItsError) {
  // The host makes the next IoCreateSymbolicLink call fail with the given NTSTATUS; the failed
  // driver entry must then fail StartServiceW with ERROR_NO_SYSTEM_RESOURCES.
  EXPECT_EQ(host_.Command("fault IoCreateSymbolicLink 0xC000009A"), "ok");
  EXPECT_FALSE(StartServiceW(service_, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));
  // A failed start leaves the service stopped.
  EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));
  // The injected failure was used up by the first attempt, so this start succeeds.
  ASSERT_TRUE(StartServiceW(service_, 0, nullptr));
  EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
}

// Another process of the machine (the service) knows a driver only from its service key, as
// the installer writes it: Type and an ImagePath below the system folder.
TEST_F(Win32DriverServiceTest, AServiceInstalledInTheRegistryOpensAndStarts) {
  // The driver is copied below the prefix's c/Windows/System32/drivers, where the test expects
  // \SystemRoot\System32\drivers to resolve.
  const auto drivers = root_.Path() / "c/Windows/System32/drivers";
  std::filesystem::create_directories(drivers);
  std::filesystem::copy_file(wdk::test::HostProcess::SampleDriverPath(), drivers / "kinstalled.sys");
  // Writes the two values the service manager reads: Type as a DWORD and ImagePath as
  // REG_EXPAND_SZ, whose byte length includes the terminating NUL; an ASSERT failure here returns
  // only from the lambda.
  auto install = [](const wchar_t* name, DWORD type, const std::wstring& image) {
    HKEY key = nullptr;
    const std::wstring path = std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + name;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, L"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof type),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, L"ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                             static_cast<DWORD>((image.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
  };
  // One usable kernel driver key, one with a user-mode service type, and one whose image file does
  // not exist.
  install(L"kinstalled", SERVICE_KERNEL_DRIVER, L"\\SystemRoot\\System32\\drivers\\kinstalled.sys");
  install(L"kuserland", SERVICE_WIN32_OWN_PROCESS, L"\\SystemRoot\\System32\\drivers\\kinstalled.sys");
  install(L"kmissing", SERVICE_KERNEL_DRIVER, L"\\SystemRoot\\System32\\drivers\\absent.sys");

  // kinstalled was never registered in code; it must be found from its registry key alone.
  SC_HANDLE installed = OpenServiceW(manager_, L"kinstalled", SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP);
  ASSERT_NE(installed, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceW(installed, 0, nullptr)) << GetLastError();
  // Only kinstalled is loaded, since ksample was registered but never started.
  EXPECT_EQ(host_.Command("drivers"), "kinstalled\n");
  SERVICE_STATUS status = {};
  EXPECT_TRUE(QueryServiceStatus(installed, &status));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(ControlService(installed, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  CloseServiceHandle(installed);

  // Not a driver, an image that is not there, no key at all: no such service.
  for (const wchar_t* name : {L"kuserland", L"kmissing", L"knowhere"}) {
    // All three names must fail the same way: with a null handle and ERROR_SERVICE_DOES_NOT_EXIST.
    EXPECT_EQ(OpenServiceW(manager_, name, SERVICE_QUERY_STATUS), nullptr) << name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST)) << name;
  }
}

}  // namespace
}  // namespace keelstone::win32
