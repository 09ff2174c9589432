// Plug and Play notifications of volume interface arrival and removal.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "compat/wdk/io_internal.h"

extern "C" {
const GUID GUID_DEVINTERFACE_VOLUME = {0x53F5630D, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
const GUID GUID_DEVICE_INTERFACE_ARRIVAL = {0xCB3A4004, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
const GUID GUID_DEVICE_INTERFACE_REMOVAL = {0xCB3A4005, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
}

namespace keelstone::wdk {
namespace {

struct Registration {
  GUID interface_class;
  PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback;
  PVOID context;
  LoadedDriver* driver;
};

std::mutex g_mutex;
std::vector<Registration*> g_registrations;

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void Notify(const Registration& r, const VolumeSpec& volume, bool arrival) {
  std::u16string link = volume.guid_path.empty() ? volume.nt_name : volume.guid_path;
  UNICODE_STRING name;
  name.Buffer = link.data();
  name.Length = name.MaximumLength = static_cast<USHORT>(link.size() * 2);
  DEVICE_INTERFACE_CHANGE_NOTIFICATION notification{};
  notification.Version = 1;
  notification.Size = sizeof notification;
  notification.Event = arrival ? GUID_DEVICE_INTERFACE_ARRIVAL : GUID_DEVICE_INTERFACE_REMOVAL;
  notification.InterfaceClassGuid = r.interface_class;
  notification.SymbolicLinkName = &name;
  DriverCall call(r.driver, "PnP notification callback");
  r.callback(&notification, r.context);
}

}  // namespace

void RaiseVolumeInterfaceChange(const VolumeSpec& volume, bool arrival) {
  std::vector<Registration> targets;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Registration* r : g_registrations) {
      if (SameGuid(r->interface_class, GUID_DEVINTERFACE_VOLUME)) targets.push_back(*r);
    }
  }
  for (const Registration& r : targets) Notify(r, volume, arrival);
}

}  // namespace keelstone::wdk

using namespace keelstone::wdk;

extern "C" {

NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY eventCategory,
                                        ULONG eventCategoryFlags, PVOID eventCategoryData,
                                        PDRIVER_OBJECT driverObject,
                                        PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callbackRoutine,
                                        PVOID context, PVOID* notificationEntry) {
  RequireBelowDispatch("IoRegisterPlugPlayNotification");
  *notificationEntry = nullptr;
  if (auto failure = TakeInjectedFailure("IoRegisterPlugPlayNotification")) return *failure;
  if (eventCategory != EventCategoryDeviceInterfaceChange || !eventCategoryData || !callbackRoutine) {
    return STATUS_INVALID_PARAMETER;
  }
  auto* registration = new Registration{*static_cast<const GUID*>(eventCategoryData), callbackRoutine,
                                        context, CurrentContext().driver};
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_registrations.push_back(registration);
  }
  *notificationEntry = registration;
  if ((eventCategoryFlags & PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES) &&
      SameGuid(registration->interface_class, GUID_DEVINTERFACE_VOLUME)) {
    for (const VolumeSpec& volume : Volumes()) Notify(*registration, volume, true);
  }
  return STATUS_SUCCESS;
}

NTSTATUS IoUnregisterPlugPlayNotificationEx(PVOID notificationEntry) {
  RequireBelowDispatch("IoUnregisterPlugPlayNotificationEx");
  auto* registration = static_cast<Registration*>(notificationEntry);
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = std::find(g_registrations.begin(), g_registrations.end(), registration);
  if (it == g_registrations.end()) return STATUS_INVALID_PARAMETER;
  g_registrations.erase(it);
  delete registration;
  return STATUS_SUCCESS;
}

}  // extern "C"

namespace keelstone::wdk {
size_t DropPnpRegistrationsOf(const LoadedDriver* driver) {
  std::lock_guard<std::mutex> lock(g_mutex);
  size_t dropped = 0;
  for (auto it = g_registrations.begin(); it != g_registrations.end();) {
    if ((*it)->driver == driver) {
      delete *it;
      it = g_registrations.erase(it);
      dropped++;
    } else {
      ++it;
    }
  }
  return dropped;
}
}  // namespace keelstone::wdk
