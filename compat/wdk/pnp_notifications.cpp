// Plug and Play notifications of volume interface arrival and removal.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "compat/wdk/io_internal.h"

extern "C" {
// Interface class and event GUIDs exported for drivers to compare against.
const GUID GUID_DEVINTERFACE_VOLUME = {0x53F5630D, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
const GUID GUID_DEVICE_INTERFACE_ARRIVAL = {0xCB3A4004, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
const GUID GUID_DEVICE_INTERFACE_REMOVAL = {0xCB3A4005, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
}

namespace keelstone::wdk {
namespace {

// Allocated on the heap. Its address is the notification entry handed back to the driver.
struct Registration {
  GUID interface_class;
  PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback;
  PVOID context;
  LoadedDriver* driver;
  // Callbacks about to run or running; unregistering waits until they are done.
  std::atomic<int> active{0};
};

// g_mutex guards the list only. Each registration's active count is atomic, and it is raised only
// under g_mutex while the registration is still listed.
std::mutex g_mutex;
std::vector<Registration*> g_registrations;

// The caller must have removed the registration from g_registrations first. Then nothing can raise
// active again, and the spin ends once the running callbacks finish.
void WaitAndDelete(Registration* registration) {
  while (registration->active.load() != 0) std::this_thread::yield();
  delete registration;
}

// Compares the GUIDs byte for byte.
bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The link string lives until the callback returns. It prefers guid_path and falls back to
// nt_name. Length is in bytes: a 10-unit name gives 20.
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
  // DriverCall stays in scope for the whole callback, attributing the call to the registering
  // driver.
  DriverCall call(r.driver, "PnP notification callback");
  r.callback(&notification, r.context);
}

}  // namespace

// Only registrations for the volume interface class are notified.
void RaiseVolumeInterfaceChange(const VolumeSpec& volume, bool arrival) {
  std::vector<Registration*> targets;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Registration* r : g_registrations) {
      if (SameGuid(r->interface_class, GUID_DEVINTERFACE_VOLUME)) {
        // Raising active while still under the lock keeps an unregister from deleting the
        // registration between the snapshot and the call.
        r->active.fetch_add(1);
        targets.push_back(r);
      }
    }
  }
  // Callbacks run without g_mutex held, so a callback can call IoRegisterPlugPlayNotification
  // without blocking on it.
  for (Registration* r : targets) {
    Notify(*r, volume, arrival);
    r->active.fetch_sub(1);
  }
}

}  // namespace keelstone::wdk

using namespace keelstone::wdk;

extern "C" {

// Only device interface change events are accepted. Existing interfaces are replayed only for the
// volume class; for any other class, the flag asking for existing interfaces has no effect.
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
  auto* registration = new Registration();
  registration->interface_class = *static_cast<const GUID*>(eventCategoryData);
  registration->callback = callbackRoutine;
  registration->context = context;
  // The driver is taken from the current call context, so DropPnpRegistrationsOf can find the
  // registration at unload.
  registration->driver = CurrentContext().driver;
  bool existing = (eventCategoryFlags & PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES) &&
                  SameGuid(registration->interface_class, GUID_DEVINTERFACE_VOLUME);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_registrations.push_back(registration);
    // active is raised before the lock is released, so an unregister that runs meanwhile waits
    // until the replay below has finished.
    if (existing) registration->active.fetch_add(1);
  }
  *notificationEntry = registration;
  if (existing) {
    // Each known volume is reported as an arrival, one call per volume.
    for (const VolumeSpec& volume : Volumes()) Notify(*registration, volume, true);
    registration->active.fetch_sub(1);
  }
  return STATUS_SUCCESS;
}

NTSTATUS IoUnregisterPlugPlayNotificationEx(PVOID notificationEntry) {
  RequireBelowDispatch("IoUnregisterPlugPlayNotificationEx");
  auto* registration = static_cast<Registration*>(notificationEntry);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = std::find(g_registrations.begin(), g_registrations.end(), registration);
    // An entry that is unknown or was already removed fails without being touched.
    if (it == g_registrations.end()) return STATUS_INVALID_PARAMETER;
    g_registrations.erase(it);
  }
  // No callback of the registration runs once this returns.
  WaitAndDelete(registration);
  return STATUS_SUCCESS;
}

}  // extern "C"

namespace keelstone::wdk {
// Removes every registration of the driver, waits for its callbacks in flight, and returns how
// many were dropped.
size_t DropPnpRegistrationsOf(const LoadedDriver* driver) {
  std::vector<Registration*> dropped;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto it = g_registrations.begin(); it != g_registrations.end();) {
      if ((*it)->driver == driver) {
        dropped.push_back(*it);
        it = g_registrations.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Registration* r : dropped) WaitAndDelete(r);
  return dropped.size();
}
}  // namespace keelstone::wdk
