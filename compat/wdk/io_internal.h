// Internals shared by the driver/device registry and the request path.
#pragma once

#include <map>
#include <memory>
#include <set>

#include "compat/wdk/kernel_internal.h"

namespace keelstone::wdk {

struct LoadedDriver {
  std::string name;
  DRIVER_OBJECT object{};
  std::u16string driver_name;
  std::u16string registry_text;
  UNICODE_STRING registry_path{};
  void* library = nullptr;
  // Threads running the driver's code right now; its image stays mapped while any does.
  std::atomic<int> active_calls{0};
  // Open file objects on the driver's devices (handles not yet closed).
  std::atomic<int> open_files{0};
  // An unload was asked for and waits for handles and requests to go away; no new opens.
  std::atomic<bool> unload_waiting{false};
};

struct DeviceBlock {
  DEVICE_OBJECT* device = nullptr;
  LoadedDriver* driver = nullptr;
  std::string name;          // normalised NT name ("" for an unnamed device)
  std::string sddl;          // "" when created without a security descriptor
  GUID class_guid{};
  bool deleted = false;      // guarded by IoMutex()
  std::vector<unsigned char> extension;
};

std::mutex& IoMutex();
// Looks up a device by name or link ("\\.\x", "\??\x", "\DosDevices\x", "\Device\x").
// Takes a reference on the device object. nullptr when there is none.
DeviceBlock* ReferenceDeviceByName(const std::string& name);
DeviceBlock* BlockOfDevice(PDEVICE_OBJECT device);
bool DeviceDeleted(DeviceBlock* block);
// Default dispatch: completes with STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT device, PIRP irp);
// Process object of a pid while it is in the table (no reference), or nullptr.
PEPROCESS ProcessForCall(uint64_t pid);
// Requests of a driver that have not completed yet.
size_t OutstandingRequestsOf(const LoadedDriver* driver);
// Completes every request still held by a driver (after its unload) with `status`.
size_t FailRequestsOfDriver(LoadedDriver* driver, NTSTATUS status);
// Drops the notify routines a driver left registered; returns how many there were.
size_t DropNotifyRoutinesOf(const LoadedDriver* driver);
std::string NormaliseName(const std::u16string& name);
// Drops the PnP registrations a driver left behind; returns how many there were.
size_t DropPnpRegistrationsOf(const LoadedDriver* driver);

}  // namespace keelstone::wdk
