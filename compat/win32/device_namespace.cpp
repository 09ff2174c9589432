#include "compat/win32/device_namespace.h"

#include "compat/win32/kernel_device.h"

#include <mutex>

namespace keelstone::win32 {

namespace {
std::mutex mu;
std::shared_ptr<DeviceProvider>& Provider() {
  static auto* provider = new std::shared_ptr<DeviceProvider>();
  return *provider;
}
}  // namespace

void SetDeviceProvider(std::shared_ptr<DeviceProvider> provider) {
  std::lock_guard<std::mutex> lock(mu);
  Provider() = std::move(provider);
}

std::shared_ptr<DeviceProvider> CurrentDeviceProvider() {
  std::lock_guard<std::mutex> lock(mu);
  // Without a provider of their own, devices are those of the prefix's ostrik-kernel-host.
  if (!Provider()) Provider() = KernelHostDeviceProvider();
  return Provider();
}

}  // namespace keelstone::win32
