// Drivers, device objects and symbolic links: the object-manager namespace of the stand-in,
// and driver load and unload.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "compat/wdk/filter_manager_internal.h"
#include "compat/wdk/io_internal.h"

namespace keelstone::wdk {
namespace {

// A link's canonical target and the driver that created it, so links still present when that
// driver goes away are reported and removed.
struct LinkEntry {
  std::string target;
  LoadedDriver* owner;
};

// One lock for drivers, device blocks, names, links and gates; IoMutex gives the rest of the I/O
// code the same lock.
std::mutex g_mutex;
std::map<std::string, std::unique_ptr<LoadedDriver>> g_drivers;
// Moving drivers here instead of destroying them keeps every LoadedDriver pointer valid after
// unload or a failed load.
std::vector<std::unique_ptr<LoadedDriver>> g_unloaded;  // kept: reports still name them
// Keyed by normalised name; unnamed devices appear only in g_blocks.
std::map<std::string, DeviceBlock*> g_devices_by_name;
std::map<PDEVICE_OBJECT, DeviceBlock*> g_blocks;
std::map<std::string, LinkEntry> g_links;
std::vector<UnloadGate> g_unload_gates;

// Lowercases ASCII letters only; bytes of multi-byte UTF-8 pass through unchanged.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// "\DosDevices\x", "\GLOBAL??\x" and "\\.\x" all name "\??\x".
std::string CanonicalLink(const std::string& lowered) {
  for (const char* prefix : {"\\dosdevices\\", "\\global??\\", "\\\\.\\"}) {
    std::string p(prefix);
    if (lowered.rfind(p, 0) == 0) return "\\??\\" + lowered.substr(p.size());
  }
  return lowered;
}

// Unlinks the device from its driver's DeviceObject list and from name lookup and marks its block
// deleted; the object and block are freed only by the dereference callback, which the caller
// triggers after releasing g_mutex.
void DeleteDeviceLocked(DeviceBlock* block) {
  PDRIVER_OBJECT driver = block->device->DriverObject;
  PDEVICE_OBJECT* link = &driver->DeviceObject;
  while (*link && *link != block->device) link = &(*link)->NextDevice;
  if (*link) *link = block->device->NextDevice;
  if (!block->name.empty()) g_devices_by_name.erase(block->name);
  block->deleted = true;
}

NTSTATUS CreateDevice(PDRIVER_OBJECT driverObject, ULONG extensionSize, PUNICODE_STRING name,
                      ULONG type, ULONG characteristics, const std::string& sddl, LPCGUID guid,
                      PDEVICE_OBJECT* deviceObject) {
  *deviceObject = nullptr;
  RequireBelowDispatch("IoCreateDevice");
  if (auto failure = TakeInjectedFailure("IoCreateDevice")) return *failure;
  std::string normalised = name ? NormaliseName(FromUnicodeString(name)) : std::string();
  std::lock_guard<std::mutex> lock(g_mutex);
  // Only device names are checked here; a link with the same name does not block the device.
  if (!normalised.empty() && g_devices_by_name.count(normalised)) return STATUS_OBJECT_NAME_COLLISION;
  auto* block = new DeviceBlock();
  auto* device = new DEVICE_OBJECT();
  block->device = device;
  block->driver = nullptr;
  // The owning driver is found by DRIVER_OBJECT address and stays null for an object no loaded
  // driver owns.
  for (auto& [n, d] : g_drivers) {
    if (&d->object == driverObject) block->driver = d.get();
  }
  block->name = normalised;
  block->sddl = sddl;
  if (guid) block->class_guid = *guid;
  // The extension lives in the block, zero-filled; a size of 0 leaves DeviceExtension null.
  block->extension.assign(extensionSize, 0);
  device->Type = 3;
  device->Size = sizeof(DEVICE_OBJECT);
  device->ReferenceCount = 0;
  device->DriverObject = driverObject;
  // New devices go to the head of the driver's list.
  device->NextDevice = driverObject->DeviceObject;
  driverObject->DeviceObject = device;
  // Cleared by LoadDriver only for devices that exist when DriverEntry succeeds; devices created
  // later keep the flag.
  device->Flags = DO_DEVICE_INITIALIZING;
  device->Characteristics = characteristics;
  device->DeviceExtension = extensionSize ? block->extension.data() : nullptr;
  device->DeviceType = type;
  device->StackSize = 1;
  if (!normalised.empty()) g_devices_by_name[normalised] = block;
  g_blocks[device] = block;
  // The release callback takes g_mutex itself, so the last dereference must come with g_mutex
  // released, as IoDeleteDevice and CollectLeftovers do.
  RegisterObject(device, ObjectKind::kDevice, [device, block] {
    std::lock_guard<std::mutex> inner(g_mutex);
    g_blocks.erase(device);
    delete device;
    delete block;
  });
  *deviceObject = device;
  return STATUS_SUCCESS;
}

LoadedDriver* FindDriverLocked(const std::string& name) {
  auto it = g_drivers.find(name);
  return it == g_drivers.end() ? nullptr : it->second.get();
}

void CollectLeftovers(LoadedDriver* driver, UnloadReport* report);

}  // namespace

std::mutex& IoMutex() { return g_mutex; }

std::string NormaliseName(const std::u16string& name) {
  return CanonicalLink(Lower(Utf16ToUtf8(name.data(), name.size())));
}

std::string DriverName(const LoadedDriver* driver) { return driver ? driver->name : std::string(); }

DeviceBlock* BlockOfDevice(PDEVICE_OBJECT device) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_blocks.find(device);
  return it == g_blocks.end() ? nullptr : it->second;
}

LoadedDriver* DriverOfDevice(PDEVICE_OBJECT device) {
  DeviceBlock* block = BlockOfDevice(device);
  return block ? block->driver : nullptr;
}

bool DeviceDeleted(DeviceBlock* block) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return block->deleted;
}

// Follows at most 8 links so a cycle still ends, then looks up a device. The result carries a
// reference the caller now holds; null means the name is unknown or TryReferenceObject refused the
// device.
DeviceBlock* ReferenceDeviceByName(const std::string& name) {
  std::string key = CanonicalLink(Lower(name));
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int hops = 0; hops < 8; ++hops) {
    auto link = g_links.find(key);
    if (link == g_links.end()) break;
    key = link->second.target;
  }
  auto it = g_devices_by_name.find(key);
  if (it == g_devices_by_name.end()) return nullptr;
  if (!TryReferenceObject(it->second->device)) return nullptr;
  return it->second;
}

// Default for every major function a driver leaves unset: completes the IRP and returns
// STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT device, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// A status line only for failure, then one line per pool leak and per problem; "clean\n" when
// there is nothing.
std::string UnloadReport::Text() const {
  std::string text;
  if (status != STATUS_SUCCESS) {
    char buffer[48];
    snprintf(buffer, sizeof buffer, "status 0x%08x\n", static_cast<unsigned>(status));
    text += buffer;
  }
  for (const auto& leak : leaked_pool) {
    text += "leak tag '" + TagText(leak.tag) + "' " + std::to_string(leak.bytes) + " bytes" +
            (leak.paged ? " paged\n" : "\n");
  }
  for (const auto& problem : problems) text += problem + "\n";
  return text.empty() ? "clean\n" : text;
}

// Registers the driver under the lock but runs DriverEntry outside it, since DriverEntry calls
// back into routines here that take g_mutex. A duplicate name is refused before anything is built.
NTSTATUS LoadDriver(const std::string& name, PDRIVER_INITIALIZE entry) {
  LoadedDriver* driver;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (FindDriverLocked(name)) return STATUS_OBJECT_NAME_COLLISION;
    auto owned = std::make_unique<LoadedDriver>();
    driver = owned.get();
    driver->name = name;
    // driver_name and registry_text own the UTF-16 buffers that the UNICODE_STRINGs point into, so
    // those stay valid as long as the LoadedDriver.
    driver->driver_name = u"\\Driver\\" + Utf8ToUtf16(name);
    driver->registry_text =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + Utf8ToUtf16(name);
    DRIVER_OBJECT& object = driver->object;
    object.Type = 4;
    object.Size = sizeof(DRIVER_OBJECT);
    object.DriverName.Buffer = driver->driver_name.data();
    object.DriverName.Length = static_cast<USHORT>(driver->driver_name.size() * 2);
    object.DriverName.MaximumLength = object.DriverName.Length;
    object.DriverInit = entry;
    for (auto& dispatch : object.MajorFunction) dispatch = InvalidDeviceRequest;
    driver->registry_path.Buffer = driver->registry_text.data();
    driver->registry_path.Length = static_cast<USHORT>(driver->registry_text.size() * 2);
    driver->registry_path.MaximumLength = driver->registry_path.Length;
    g_drivers[name] = std::move(owned);
  }
  NTSTATUS status;
  {
    // DriverEntry runs inside a DriverCall scope for this driver.
    DriverCall call(driver, "DriverEntry");
    status = entry(&driver->object, &driver->registry_path);
  }
  if (!NT_SUCCESS(status)) {
    // A failed DriverEntry must have undone its own work: anything left is a driver bug, and it
    // is dropped so that nothing of it runs again; then the image goes away.
    UnloadReport leftovers;
    CollectLeftovers(driver, &leftovers);
    if (!leftovers.Clean()) {
      char code[16];
      snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(status));
      std::string text = leftovers.Text();
      if (!text.empty() && text.back() == '\n') text.pop_back();
      for (char& c : text) {
        if (c == '\n') c = ';';
      }
      ReportViolation("DriverEntry of " + name + " failed with " + code + " and left behind: " + text);
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    // A failed driver still moves to g_unloaded, so pointers its leftovers held stay valid.
    g_unloaded.push_back(std::move(g_drivers[name]));
    g_drivers.erase(name);
    return status;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  for (PDEVICE_OBJECT device = driver->object.DeviceObject; device; device = device->NextDevice) {
    device->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
  }
  return status;
}

NTSTATUS LoadDriverFile(const std::string& name, const std::string& path, std::string* error) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    if (error) *error = dlerror();
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(library, "DriverEntry"));
  if (!entry) {
    if (error) *error = path + " has no DriverEntry";
    dlclose(library);
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status = LoadDriver(name, entry);
  if (!NT_SUCCESS(status)) {
    // Keep the code mapped: a failed driver may have left callbacks behind.
    return status;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  // The library handle is kept only for a driver that loaded; RunUnload closes it.
  if (LoadedDriver* driver = FindDriverLocked(name)) driver->library = library;
  return status;
}

namespace {

// Collects what a driver left behind once its code is done (after its unload routine, or after a
// failed DriverEntry) and drops it, so that none of it is called again.
void CollectLeftovers(LoadedDriver* driver, UnloadReport* report) {
  // Devices are detached under the lock but dereferenced after it, because their release callback
  // takes g_mutex.
  std::vector<PDEVICE_OBJECT> leftover_devices;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // DeleteDeviceLocked unlinks the head each time, so this ends when the driver's list is empty.
    while (PDEVICE_OBJECT device = driver->object.DeviceObject) {
      DeviceBlock* block = g_blocks[device];
      report->problems.push_back("device " + (block->name.empty() ? "(unnamed)" : block->name) +
                                 " not deleted");
      DeleteDeviceLocked(block);
      leftover_devices.push_back(device);
    }
    for (auto it = g_links.begin(); it != g_links.end();) {
      if (it->second.owner == driver) {
        report->problems.push_back("symbolic link " + it->first + " not deleted");
        it = g_links.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (PDEVICE_OBJECT device : leftover_devices) ObfDereferenceObject(device);
  // Each helper removes what the driver still owns in its area and returns the count, and only a
  // nonzero count becomes a problem line.
  if (size_t n = FailRequestsOfDriver(driver, STATUS_INVALID_HANDLE)) {
    report->problems.push_back(std::to_string(n) + " request(s) left pending");
  }
  if (size_t n = DropNotifyRoutinesOf(driver)) {
    report->problems.push_back(std::to_string(n) + " process notify routine(s) still registered");
  }
  if (size_t n = DropPnpRegistrationsOf(driver)) {
    report->problems.push_back(std::to_string(n) + " PnP notification(s) still registered");
  }
  if (size_t n = WorkItemsOf(driver)) {
    report->problems.push_back(std::to_string(n) + " work item(s) not freed");
  }
  if (size_t n = ThreadsRunningOf(driver)) {
    report->problems.push_back(std::to_string(n) + " system thread(s) still running");
  }
  if (size_t n = WfpRegistrationsOf(driver)) {
    report->problems.push_back(std::to_string(n) + " filtering-platform callout(s) still registered");
  }
  CollectFilterLeftovers(driver, &report->problems);
  // Pool still held under the driver's name is listed but kept out of problems.
  report->leaked_pool = LivePoolAllocations(driver->name);
}

LoadedDriver* FindDriver(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return FindDriverLocked(name);
}

// Asks the unload gates; a refusal ends the unload with its status.
NTSTATUS AskUnloadGates(const std::string& name) {
  // Gates are copied under the lock and called without it, so a gate may itself take g_mutex.
  std::vector<UnloadGate> gates;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    gates = g_unload_gates;
  }
  for (const UnloadGate& gate : gates) {
    NTSTATUS refusal = gate(name);
    // The first refusal wins and later gates are not asked.
    if (!NT_SUCCESS(refusal)) return refusal;
  }
  return STATUS_SUCCESS;
}

UnloadReport RunUnload(LoadedDriver* driver) {
  UnloadReport report;
  {
    DriverCall call(driver, "DriverUnload");
    driver->object.DriverUnload(&driver->object);
  }
  CollectLeftovers(driver, &report);
  // Code that released its last hold may still be on its way out of the driver (a work item
  // returning after its final release): the image goes only when no thread runs it.
  while (driver->active_calls.load() != 0) std::this_thread::yield();
  std::lock_guard<std::mutex> lock(g_mutex);
  // The image is closed only when problems is empty; pool leaks alone do not keep it mapped.
  if (report.problems.empty() && driver->library) {
    dlclose(driver->library);
    driver->library = nullptr;
  }
  driver->unload_waiting = false;
  g_unloaded.push_back(std::move(g_drivers[driver->name]));
  g_drivers.erase(driver->name);
  return report;
}

// Order: find, require an unload routine, ask the gates (a refusal is ignored when mandatory), ask
// a minifilter, optionally wait for handles and requests to drain, then run the unload.
UnloadReport Unload(const std::string& name, bool wait, const UnloadWaitObserver& waiting, bool mandatory) {
  UnloadReport report;
  LoadedDriver* driver = FindDriver(name);
  if (!driver) {
    report.status = STATUS_OBJECT_NAME_NOT_FOUND;
    return report;
  }
  if (!driver->object.DriverUnload) {
    report.status = STATUS_INVALID_DEVICE_REQUEST;
    return report;
  }
  report.status = AskUnloadGates(name);
  if (!NT_SUCCESS(report.status) && !mandatory) return report;
  // A minifilter is asked through its FilterUnload callback; at shutdown its answer is ignored.
  report.status = AskFilterUnload(driver, mandatory);
  if (!NT_SUCCESS(report.status)) return report;
  if (wait) {
    driver->unload_waiting = true;
    std::string last;
    for (;;) {
      // Polls every millisecond and calls the observer only when the message changes, for example
      // from 2 outstanding requests to 1.
      int files = driver->open_files.load();
      size_t requests = OutstandingRequestsOf(driver);
      if (files == 0 && requests == 0) break;
      std::string what = "unload of " + name + " waits for " + std::to_string(files) +
                         " open handle(s) and " + std::to_string(requests) +
                         " outstanding request(s)";
      if (what != last && waiting) waiting(what);
      last = what;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return RunUnload(driver);
}

}  // namespace

// Waits and honours gate refusals; ForceUnloadDriver skips the wait, and ShutdownUnloadDriver
// ignores refusals and waits unless force is set.
UnloadReport UnloadDriver(const std::string& name, const UnloadWaitObserver& waiting) {
  return Unload(name, true, waiting, false);
}

UnloadReport ForceUnloadDriver(const std::string& name) { return Unload(name, false, nullptr, false); }

UnloadReport ShutdownUnloadDriver(const std::string& name, bool force) {
  return Unload(name, !force, nullptr, true);
}

bool UnloadWaiting(const std::string& name) {
  LoadedDriver* driver = FindDriver(name);
  return driver && driver->unload_waiting.load();
}

bool DriverBusy(const std::string& name) {
  LoadedDriver* driver = FindDriver(name);
  return driver && (driver->open_files.load() != 0 || OutstandingRequestsOf(driver) != 0);
}

void AddUnloadGate(UnloadGate gate) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_unload_gates.push_back(std::move(gate));
}

bool DriverLoaded(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return FindDriverLocked(name) != nullptr;
}

std::vector<std::string> LoadedDrivers() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<std::string> names;
  for (const auto& [name, driver] : g_drivers) names.push_back(name);
  return names;
}

// Runs fn inside a DriverCall scope for the named driver; for an unknown name the scope gets a
// null driver.
void RunAsDriver(const std::string& name, const std::function<void()>& fn) {
  LoadedDriver* driver;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    driver = FindDriverLocked(name);
  }
  DriverCall call(driver, "harness call");
  fn();
}

// Drivers still loaded are reported, not unloaded; pending work items are drained before the other
// tables are cleared.
void ResetMachine() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_drivers.empty()) ReportViolation("ResetMachine with drivers still loaded");
  }
  DrainWorkItems();
  SetWorkItemsManual(false);
  ClearInjectedFailures();
  ClearDebugLines();
  ClearCompletedRequests();
  ResetProcessTable();
  ResetFilterManager();
  ResetFileSystem();
  ResetWfp();
  ResetThreadHolds();
  ResetPool();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_unload_gates.clear();
  }
  // UseRealClock keeps interrupt time from going backwards when leaving a virtual clock.
  UseRealClock();
}

}  // namespace keelstone::wdk

using namespace keelstone::wdk;

extern "C" {

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize,
                        PUNICODE_STRING deviceName, ULONG deviceType,
                        ULONG deviceCharacteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject) {
  // exclusive is not used; the device gets no SDDL and no class GUID.
  return CreateDevice(driverObject, deviceExtensionSize, deviceName, deviceType,
                      deviceCharacteristics, std::string(), nullptr, deviceObject);
}

NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize,
                              PUNICODE_STRING deviceName, ULONG deviceType,
                              ULONG deviceCharacteristics, BOOLEAN exclusive,
                              PCUNICODE_STRING defaultSDDLString, LPCGUID deviceClassGuid,
                              PDEVICE_OBJECT* deviceObject) {
  *deviceObject = nullptr;
  std::u16string text = FromUnicodeString(defaultSDDLString);
  std::string sddl = Utf16ToUtf8(text.data(), text.size());
  // An empty SDDL, or one that CheckSddlAccess yields no answer for with the system token, is
  // refused before any device is made.
  if (sddl.empty() || !CheckSddlAccess(sddl, SystemToken(), 0).has_value()) {
    return STATUS_INVALID_PARAMETER;
  }
  return CreateDevice(driverObject, deviceExtensionSize, deviceName, deviceType,
                      deviceCharacteristics, sddl, deviceClassGuid, deviceObject);
}

VOID IoDeleteDevice(PDEVICE_OBJECT deviceObject) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_blocks.find(deviceObject);
    // Deleting an unknown device or one already deleted is reported and otherwise ignored.
    if (it == g_blocks.end() || it->second->deleted) {
      ReportViolation("IoDeleteDevice of a device that does not exist");
      return;
    }
    DeleteDeviceLocked(it->second);
  }
  // Dropping the creation reference outside the lock may free the device, since the callback takes
  // g_mutex.
  ObfDereferenceObject(deviceObject);
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING symbolicLinkName, PUNICODE_STRING deviceName) {
  RequireBelowDispatch("IoCreateSymbolicLink");
  if (auto failure = TakeInjectedFailure("IoCreateSymbolicLink")) return *failure;
  std::string link = NormaliseName(FromUnicodeString(symbolicLinkName));
  std::string target = NormaliseName(FromUnicodeString(deviceName));
  if (link.empty() || target.empty()) return STATUS_OBJECT_NAME_INVALID;
  std::lock_guard<std::mutex> lock(g_mutex);
  // A link may not reuse an existing link's name or a device's name.
  if (g_links.count(link) || g_devices_by_name.count(link)) return STATUS_OBJECT_NAME_COLLISION;
  // The owner is taken from the current driver context, which lets unload find links a driver left
  // behind.
  g_links[link] = LinkEntry{target, CurrentContext().driver};
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING symbolicLinkName) {
  RequireBelowDispatch("IoDeleteSymbolicLink");
  std::string link = NormaliseName(FromUnicodeString(symbolicLinkName));
  std::lock_guard<std::mutex> lock(g_mutex);
  // Deletion does not check the owner, so any caller may remove any link.
  if (g_links.erase(link) == 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  return STATUS_SUCCESS;
}

}  // extern "C"
