// The Filter Manager stand-in: filter registration, instances per attached volume, the unload
// gate that asks FilterUnload, volume queries, file name information objects and generic work
// items. The operation simulator is in filter_operations.cpp.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "compat/wdk/filter_manager_internal.h"
#include "compat/wdk/filter_manager_state.h"

namespace keelstone::wdk {

// Created on first use and never destroyed. Its mutex guards all bookkeeping in this file. Its
// changed condition is notified whenever a filter's active or work-item count drops, and
// WaitQuietLocked, DismountVolume, DetachFilterInstance and WaitFilterWorkItems wait on it.
FilterManagerState& Fm() {
  static auto* state = new FilterManagerState();
  return *state;
}

namespace {

// Folds ASCII A–Z only; volume names that differ in other letters stay distinct.
std::u16string Lower(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return text;
}

// Matched ignoring ASCII case: "fat", "fat16" and "fat32" all map to FAT, and any unlisted name
// maps to FLT_FSTYPE_UNKNOWN.
FLT_FILESYSTEM_TYPE TypeOf(const std::u16string& text) {
  std::u16string t = Lower(text);
  if (t == u"ntfs") return FLT_FSTYPE_NTFS;
  if (t == u"fat" || t == u"fat32" || t == u"fat16") return FLT_FSTYPE_FAT;
  if (t == u"exfat") return FLT_FSTYPE_EXFAT;
  if (t == u"refs") return FLT_FSTYPE_REFS;
  if (t == u"cdfs") return FLT_FSTYPE_CDFS;
  return FLT_FSTYPE_UNKNOWN;
}

// Only filter, volume and instance are filled in; every other field stays zero.
FLT_RELATED_OBJECTS RelatedObjects(_FLT_INSTANCE* instance) {
  FLT_RELATED_OBJECTS objects{};
  objects.Size = sizeof objects;
  objects.Filter = instance->filter;
  objects.Volume = instance->volume;
  objects.Instance = instance;
  return objects;
}

// Asks the filter to attach to the volume; true when it did. Called at PASSIVE_LEVEL inside the
// filter's driver.
bool AttachInstance(_FLT_FILTER* filter, _FLT_VOLUME* volume, FLT_INSTANCE_SETUP_FLAGS flags) {
  // The instance is live before the callback runs, so calls such as FltGetFileSystemType on it
  // already succeed during setup.
  auto* instance = new _FLT_INSTANCE{filter, volume};
  {
    std::lock_guard<std::mutex> lock(Fm().mutex);
    Fm().live_instances.insert(instance);
  }
  NTSTATUS status = STATUS_SUCCESS;
  if (filter->registration.InstanceSetupCallback) {
    FLT_RELATED_OBJECTS objects = RelatedObjects(instance);
    status = filter->registration.InstanceSetupCallback(&objects, flags, FILE_DEVICE_DISK_FILE_SYSTEM,
                                                        TypeOf(volume->spec.fs_type));
  }
  // Checked again under the lock: if the setup callback failed, or if an unregistration began
  // during it, the instance is freed at once with no teardown callbacks. Only a kept instance
  // joins filter->instances.
  std::lock_guard<std::mutex> lock(Fm().mutex);
  if (!NT_SUCCESS(status) || filter->unregistering) {
    Fm().live_instances.erase(instance);
    delete instance;
    return false;
  }
  filter->instances.push_back(instance);
  return true;
}

// Runs the start and complete callbacks back to back without the lock, then frees the instance;
// callers remove it from filter->instances first.
void TeardownInstance(_FLT_INSTANCE* instance, FLT_INSTANCE_TEARDOWN_FLAGS reason) {
  _FLT_FILTER* filter = instance->filter;
  FLT_RELATED_OBJECTS objects = RelatedObjects(instance);
  if (filter->registration.InstanceTeardownStartCallback) {
    filter->registration.InstanceTeardownStartCallback(&objects, reason);
  }
  if (filter->registration.InstanceTeardownCompleteCallback) {
    filter->registration.InstanceTeardownCompleteCallback(&objects, reason);
  }
  std::lock_guard<std::mutex> lock(Fm().mutex);
  Fm().live_instances.erase(instance);
  delete instance;
}

// Waits, with the lock held, until no operation or work item of the filter is in flight.
void WaitQuietLocked(std::unique_lock<std::mutex>& lock, _FLT_FILTER* filter) {
  // Every place that lowers active or work_items notifies changed; without that notification this
  // wait would not wake.
  Fm().changed.wait(lock, [&] { return filter->active == 0 && filter->work_items == 0; });
}

// Filters already unregistering are skipped, so a driver may register again while its old filter
// is being torn down.
_FLT_FILTER* FilterOfDriverLocked(LoadedDriver* driver) {
  for (_FLT_FILTER* f : Fm().filters) {
    if (f->driver == driver && !f->unregistering) return f;
  }
  return nullptr;
}

}  // namespace

// One _FLT_VOLUME per NT name, matched ignoring ASCII case. A remount refreshes the spec in place,
// so PFLT_VOLUME pointers held by filters stay the same. Volume objects are freed only by
// ResetFilterManager.
_FLT_VOLUME* VolumeObjectLocked(const VolumeSpec& spec) {
  for (_FLT_VOLUME* v : Fm().volumes) {
    if (Lower(v->spec.nt_name) == Lower(spec.nt_name)) {
      v->spec = spec;
      return v;
    }
  }
  auto* volume = new _FLT_VOLUME{spec};
  Fm().volumes.push_back(volume);
  return volume;
}

// Accepts a filter or an instance; the pointer is read as an instance only after live_instances
// confirms that it is one.
_FLT_FILTER* FilterOfObjectLocked(PVOID object) {
  for (_FLT_FILTER* f : Fm().filters) {
    if (f == object) return f;
  }
  auto* instance = static_cast<_FLT_INSTANCE*>(object);
  if (Fm().live_instances.count(instance)) return instance->filter;
  return nullptr;
}

// Keeps the low eight bits of the options as the format, records the calling driver for leak
// counts and starts with one reference; Name points into block->text.
// FltReferenceFileNameInformation and FltReleaseFileNameInformation cast the returned pointer back
// to a NameBlock and look it up in names.
PFLT_FILE_NAME_INFORMATION NewNameInformation(const std::u16string& text, FLT_FILE_NAME_OPTIONS format) {
  auto* block = new NameBlock();
  block->text = text;
  block->driver = CurrentContext().driver;
  block->refs = 1;
  block->info.Size = sizeof(FLT_FILE_NAME_INFORMATION);
  block->info.Format = format & 0xFF;
  block->info.Name.Buffer = reinterpret_cast<PWSTR>(block->text.data());
  block->info.Name.Length = static_cast<USHORT>(block->text.size() * 2);
  block->info.Name.MaximumLength = block->info.Name.Length;
  std::lock_guard<std::mutex> lock(Fm().mutex);
  Fm().names.insert(block);
  return &block->info;
}

// The volume is added to the file system first, so path lookups see it while filters attach. Each
// started filter that is not unregistering gets active raised under the lock, which keeps
// FltUnregisterFilter and CollectFilterLeftovers waiting until its InstanceSetup, run unlocked
// inside the filter's driver, is done. The count then drops filter by filter. The interface change
// is raised after every attach.
void MountVolume(const VolumeSpec& volume) {
  AddVolume(volume);
  std::vector<_FLT_FILTER*> filters;
  _FLT_VOLUME* object;
  {
    std::lock_guard<std::mutex> lock(Fm().mutex);
    object = VolumeObjectLocked(volume);
    for (_FLT_FILTER* f : Fm().filters) {
      if (f->started && !f->unregistering) {
        f->active++;
        filters.push_back(f);
      }
    }
  }
  for (_FLT_FILTER* f : filters) {
    {
      DriverCall call(f->driver, "InstanceSetup");
      AttachInstance(f, object, FLTFL_INSTANCE_SETUP_AUTOMATIC_ATTACHMENT | FLTFL_INSTANCE_SETUP_NEWLY_MOUNTED_VOLUME);
    }
    std::lock_guard<std::mutex> lock(Fm().mutex);
    f->active--;
    Fm().changed.notify_all();
  }
  RaiseVolumeInterfaceChange(volume, true);
}

NTSTATUS DismountVolume(const std::u16string& nt_name) {
  std::optional<VolumeSpec> spec;
  // If several volumes match, the last one wins.
  for (const VolumeSpec& v : Volumes()) {
    if (Lower(v.nt_name) == Lower(nt_name)) spec = v;
  }
  if (!spec) return STATUS_NOT_FOUND;
  std::vector<_FLT_INSTANCE*> instances;
  std::set<_FLT_FILTER*> touched;
  {
    std::unique_lock<std::mutex> lock(Fm().mutex);
    // Requests in flight on the volume's instances finish first.
    Fm().changed.wait(lock, [&] {
      for (_FLT_FILTER* f : Fm().filters) {
        for (_FLT_INSTANCE* i : f->instances) {
          if (f->active > 0 && Lower(i->volume->spec.nt_name) == Lower(nt_name)) return false;
        }
      }
      return true;
    });
    for (_FLT_FILTER* f : Fm().filters) {
      for (auto it = f->instances.begin(); it != f->instances.end();) {
        if (Lower((*it)->volume->spec.nt_name) == Lower(nt_name)) {
          instances.push_back(*it);
          // Each affected filter gets active raised once, however many instances it loses, so its
          // unregistration waits for the teardowns below.
          if (touched.insert(f).second) f->active++;
          it = f->instances.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  // Teardown callbacks run without the lock, each inside its filter's driver.
  for (_FLT_INSTANCE* instance : instances) {
    DriverCall call(instance->filter->driver, "instance teardown");
    TeardownInstance(instance, FLTFL_INSTANCE_TEARDOWN_VOLUME_DISMOUNT);
  }
  {
    std::lock_guard<std::mutex> lock(Fm().mutex);
    for (_FLT_FILTER* f : touched) f->active--;
    Fm().changed.notify_all();
  }
  // Listeners hear of the removal before the file system forgets the volume; the _FLT_VOLUME
  // object stays for a later remount.
  RaiseVolumeInterfaceChange(*spec, false);
  RemoveVolume(nt_name);
  return STATUS_SUCCESS;
}

// Waits for the named driver's requests in flight to drain, then finds that filter's instance on
// the volume and asks InstanceQueryTeardown. Returns STATUS_FLT_FILTER_NOT_FOUND when no such
// instance exists and the callback's status otherwise; the instance is torn down only on success.
NTSTATUS DetachFilterInstance(const std::string& filter_name, const std::u16string& nt_name) {
  _FLT_INSTANCE* instance = nullptr;
  {
    std::unique_lock<std::mutex> lock(Fm().mutex);
    // Requests in flight through the filter finish first.
    Fm().changed.wait(lock, [&] {
      for (_FLT_FILTER* f : Fm().filters) {
        if (DriverName(f->driver) == filter_name && f->active > 0) return false;
      }
      return true;
    });
    for (_FLT_FILTER* f : Fm().filters) {
      if (DriverName(f->driver) != filter_name || f->unregistering) continue;
      for (_FLT_INSTANCE* i : f->instances) {
        if (Lower(i->volume->spec.nt_name) == Lower(nt_name)) instance = i;
      }
      if (instance) f->active++;
    }
  }
  if (!instance) return STATUS_FLT_FILTER_NOT_FOUND;
  _FLT_FILTER* filter = instance->filter;
  NTSTATUS status = STATUS_SUCCESS;
  {
    DriverCall call(filter->driver, "InstanceQueryTeardown");
    FLT_RELATED_OBJECTS objects = RelatedObjects(instance);
    // A filter without the callback cannot be detached by hand.
    status = filter->registration.InstanceQueryTeardownCallback
                 ? filter->registration.InstanceQueryTeardownCallback(&objects, 0)
                 : STATUS_FLT_DO_NOT_DETACH;
  }
  bool detach = false;
  if (NT_SUCCESS(status)) {
    std::lock_guard<std::mutex> lock(Fm().mutex);
    auto it = std::find(filter->instances.begin(), filter->instances.end(), instance);
    // The instance may already be gone if a dismount took it while the callback ran; in that case
    // no second teardown happens.
    if (it != filter->instances.end()) {
      filter->instances.erase(it);
      detach = true;
    }
  }
  if (detach) {
    DriverCall call(filter->driver, "instance teardown");
    TeardownInstance(instance, FLTFL_INSTANCE_TEARDOWN_MANUAL);
  }
  // active drops whether or not the filter agreed, so waiters are released either way.
  std::lock_guard<std::mutex> lock(Fm().mutex);
  filter->active--;
  Fm().changed.notify_all();
  return status;
}

// A snapshot of live instances by driver name, volume NT name and file system type, skipping
// filters that are unregistering.
std::vector<FilterInstanceInfo> FilterInstances() {
  std::lock_guard<std::mutex> lock(Fm().mutex);
  std::vector<FilterInstanceInfo> out;
  for (_FLT_FILTER* f : Fm().filters) {
    if (f->unregistering) continue;
    for (_FLT_INSTANCE* i : f->instances) {
      out.push_back({DriverName(f->driver), i->volume->spec.nt_name, i->volume->spec.fs_type});
    }
  }
  return out;
}

// Counts the name objects the named driver has not released; each NewNameInformation adds one
// until its last reference goes.
size_t LiveFileNameInformation(const std::string& driver) {
  std::lock_guard<std::mutex> lock(Fm().mutex);
  size_t n = 0;
  for (NameBlock* b : Fm().names) {
    if (DriverName(b->driver) == driver) n++;
  }
  return n;
}

// Waits for the generic work items of every filter, not of one filter alone.
void WaitFilterWorkItems() {
  std::unique_lock<std::mutex> lock(Fm().mutex);
  Fm().changed.wait(lock, [] { return Fm().work_items_running == 0; });
}

// active stays raised for the length of the FilterUnload call, and changed is notified afterwards.
// A driver without a filter gets STATUS_SUCCESS, and so does a mandatory unload, whatever the
// callback answered.
NTSTATUS AskFilterUnload(LoadedDriver* driver, bool mandatory) {
  _FLT_FILTER* filter;
  {
    std::lock_guard<std::mutex> lock(Fm().mutex);
    filter = FilterOfDriverLocked(driver);
    if (!filter) return STATUS_SUCCESS;
    filter->active++;
  }
  NTSTATUS status = STATUS_FLT_DO_NOT_DETACH;  // a filter without the callback cannot be unloaded
  if (filter->registration.FilterUnloadCallback) {
    DriverCall call(driver, "FilterUnload");
    status = filter->registration.FilterUnloadCallback(mandatory ? FLTFL_FILTER_UNLOAD_MANDATORY : 0);
  }
  {
    std::lock_guard<std::mutex> lock(Fm().mutex);
    filter->active--;
    Fm().changed.notify_all();
  }
  return mandatory ? STATUS_SUCCESS : status;
}

// For a driver being unloaded, each filter it never unregistered is marked unregistering, waited
// on until quiet and dropped together with its instances, without teardown callbacks. Name objects
// and generic work items it still holds are freed. Each kind that had leftovers adds one counted
// line to problems.
void CollectFilterLeftovers(LoadedDriver* driver, std::vector<std::string>* problems) {
  std::vector<_FLT_FILTER*> dropped;
  size_t names = 0;
  size_t items = 0;
  {
    std::unique_lock<std::mutex> lock(Fm().mutex);
    for (auto it = Fm().filters.begin(); it != Fm().filters.end();) {
      if ((*it)->driver == driver) {
        (*it)->unregistering = true;
        WaitQuietLocked(lock, *it);
        dropped.push_back(*it);
        it = Fm().filters.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = Fm().names.begin(); it != Fm().names.end();) {
      if ((*it)->driver == driver) {
        names++;
        delete *it;
        it = Fm().names.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = Fm().generic_items.begin(); it != Fm().generic_items.end();) {
      if ((*it)->driver == driver) {
        items++;
        delete *it;
        it = Fm().generic_items.erase(it);
      } else {
        ++it;
      }
    }
    for (_FLT_FILTER* f : dropped) {
      for (_FLT_INSTANCE* i : f->instances) {
        Fm().live_instances.erase(i);
        delete i;
      }
      delete f;
    }
  }
  if (!dropped.empty()) problems->push_back(std::to_string(dropped.size()) + " filter(s) still registered");
  if (names) problems->push_back(std::to_string(names) + " file name information object(s) not released");
  if (items) problems->push_back(std::to_string(items) + " generic work item(s) not freed");
}

// Waits for running work items, then frees every filter, instance, name, work item and volume
// without calling any driver; PFLT_VOLUME pointers taken earlier are invalid afterwards.
void ResetFilterManager() {
  WaitFilterWorkItems();
  std::lock_guard<std::mutex> lock(Fm().mutex);
  for (_FLT_FILTER* f : Fm().filters) {
    for (_FLT_INSTANCE* i : f->instances) delete i;
    delete f;
  }
  Fm().filters.clear();
  Fm().live_instances.clear();
  for (NameBlock* b : Fm().names) delete b;
  Fm().names.clear();
  for (GenericItem* g : Fm().generic_items) delete g;
  Fm().generic_items.clear();
  for (_FLT_VOLUME* v : Fm().volumes) delete v;
  Fm().volumes.clear();
}

}  // namespace keelstone::wdk

using namespace keelstone::wdk;

extern "C" {

// An injected failure returns before the arguments are checked. The registration is copied
// shallowly, but the operation table is copied entry by entry up to IRP_MJ_OPERATION_END, so the
// caller's table need not outlive the call.
NTSTATUS FltRegisterFilter(PDRIVER_OBJECT driver, const FLT_REGISTRATION* registration, PFLT_FILTER* retFilter) {
  RequireBelowDispatch("FltRegisterFilter");
  *retFilter = nullptr;
  if (auto failure = TakeInjectedFailure("FltRegisterFilter")) return *failure;
  if (!driver || !registration || registration->Version != FLT_REGISTRATION_VERSION_0203 ||
      registration->Size < sizeof(FLT_REGISTRATION)) {
    return STATUS_INVALID_PARAMETER;
  }
  LoadedDriver* owner = CurrentContext().driver;
  auto* filter = new _FLT_FILTER();
  filter->driver = owner;
  filter->registration = *registration;
  for (const FLT_OPERATION_REGISTRATION* op = registration->OperationRegistration;
       op && op->MajorFunction != IRP_MJ_OPERATION_END; ++op) {
    filter->operations.push_back(*op);
  }
  std::lock_guard<std::mutex> lock(Fm().mutex);
  // A driver may hold one registered filter at a time; a second registration gets
  // STATUS_OBJECT_NAME_COLLISION.
  if (FilterOfDriverLocked(owner)) {
    delete filter;
    return STATUS_OBJECT_NAME_COLLISION;
  }
  Fm().filters.push_back(filter);
  *retFilter = filter;
  return STATUS_SUCCESS;
}

// Starts a filter once, then attaches it to every volume the file system knows at that moment,
// creating _FLT_VOLUME objects as needed. Attach results are ignored, so this returns
// STATUS_SUCCESS even if every InstanceSetup declined.
NTSTATUS FltStartFiltering(PFLT_FILTER filter) {
  RequireBelowDispatch("FltStartFiltering");
  if (auto failure = TakeInjectedFailure("FltStartFiltering")) return *failure;
  std::vector<_FLT_VOLUME*> volumes;
  {
    std::lock_guard<std::mutex> lock(Fm().mutex);
    if (!FilterOfObjectLocked(filter) || filter->started) return STATUS_INVALID_PARAMETER;
    filter->started = true;
    for (const VolumeSpec& spec : Volumes()) volumes.push_back(VolumeObjectLocked(spec));
  }
  for (_FLT_VOLUME* volume : volumes) AttachInstance(filter, volume, FLTFL_INSTANCE_SETUP_AUTOMATIC_ATTACHMENT);
  return STATUS_SUCCESS;
}

// Marking the filter unregistering first keeps MountVolume and DetachFilterInstance from picking
// it. The wait then drains the operations and work items already running, and each instance is
// torn down with FILTER_UNLOAD before the filter is removed and freed. A second call, or a call on
// an unknown pointer, reports a violation and does nothing.
VOID FltUnregisterFilter(PFLT_FILTER filter) {
  RequireBelowDispatch("FltUnregisterFilter");
  std::vector<_FLT_INSTANCE*> instances;
  {
    std::unique_lock<std::mutex> lock(Fm().mutex);
    if (!FilterOfObjectLocked(filter) || filter->unregistering) {
      ReportViolation("FltUnregisterFilter of a filter that is not registered");
      return;
    }
    filter->unregistering = true;
    // Operations in flight and queued generic work items finish first.
    WaitQuietLocked(lock, filter);
    instances.swap(filter->instances);
  }
  for (_FLT_INSTANCE* instance : instances) TeardownInstance(instance, FLTFL_INSTANCE_TEARDOWN_FILTER_UNLOAD);
  std::lock_guard<std::mutex> lock(Fm().mutex);
  Fm().filters.erase(std::remove(Fm().filters.begin(), Fm().filters.end(), filter), Fm().filters.end());
  delete filter;
}

// bufferSizeNeeded is set before volumeName is checked, so a null volumeName yields the size along
// with STATUS_INVALID_PARAMETER. The copy has no terminator, and MaximumLength is left unchanged.
NTSTATUS FltGetVolumeName(PFLT_VOLUME volume, PUNICODE_STRING volumeName, PULONG bufferSizeNeeded) {
  RequireBelowDispatch("FltGetVolumeName");
  if (auto failure = TakeInjectedFailure("FltGetVolumeName")) return *failure;
  std::u16string name;
  {
    std::lock_guard<std::mutex> lock(Fm().mutex);
    if (std::find(Fm().volumes.begin(), Fm().volumes.end(), volume) == Fm().volumes.end()) {
      return STATUS_INVALID_PARAMETER;
    }
    name = volume->spec.nt_name;
  }
  ULONG bytes = static_cast<ULONG>(name.size() * 2);
  if (bufferSizeNeeded) *bufferSizeNeeded = bytes;
  if (!volumeName) return STATUS_INVALID_PARAMETER;
  if (volumeName->MaximumLength < bytes || bytes > 0xFFFF) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(volumeName->Buffer, name.data(), bytes);
  volumeName->Length = static_cast<USHORT>(bytes);
  return STATUS_SUCCESS;
}

// Each call creates a new DEVICE_OBJECT, recorded in disk_devices against the volume's NT name;
// its release callback removes the record and deletes the object.
NTSTATUS FltGetDiskDeviceObject(PFLT_VOLUME volume, PDEVICE_OBJECT* diskDeviceObject) {
  *diskDeviceObject = nullptr;
  if (auto failure = TakeInjectedFailure("FltGetDiskDeviceObject")) return *failure;
  std::u16string name;
  {
    std::lock_guard<std::mutex> lock(Fm().mutex);
    if (std::find(Fm().volumes.begin(), Fm().volumes.end(), volume) == Fm().volumes.end()) {
      return STATUS_INVALID_PARAMETER;
    }
    name = volume->spec.nt_name;
  }
  auto* device = new DEVICE_OBJECT();
  device->Type = 3;
  device->Size = sizeof(DEVICE_OBJECT);
  {
    std::lock_guard<std::mutex> lock(Fm().mutex);
    Fm().disk_devices[device] = name;
  }
  RegisterObject(device, ObjectKind::kDevice, [device] {
    {
      std::lock_guard<std::mutex> lock(Fm().mutex);
      Fm().disk_devices.erase(device);
    }
    delete device;
  });
  *diskDeviceObject = device;
  return STATUS_SUCCESS;
}

// Takes an instance or a volume; a filter pointer or anything else gives STATUS_INVALID_PARAMETER,
// with the output left at FLT_FSTYPE_UNKNOWN.
NTSTATUS FltGetFileSystemType(PVOID fltObject, PFLT_FILESYSTEM_TYPE fileSystemType) {
  *fileSystemType = FLT_FSTYPE_UNKNOWN;
  if (auto failure = TakeInjectedFailure("FltGetFileSystemType")) return *failure;
  std::lock_guard<std::mutex> lock(Fm().mutex);
  _FLT_VOLUME* volume = nullptr;
  if (Fm().live_instances.count(static_cast<_FLT_INSTANCE*>(fltObject))) {
    volume = static_cast<_FLT_INSTANCE*>(fltObject)->volume;
  } else if (std::find(Fm().volumes.begin(), Fm().volumes.end(), fltObject) != Fm().volumes.end()) {
    volume = static_cast<_FLT_VOLUME*>(fltObject);
  }
  if (!volume) return STATUS_INVALID_PARAMETER;
  *fileSystemType = TypeOf(volume->spec.fs_type);
  return STATUS_SUCCESS;
}

VOID FltReferenceFileNameInformation(PFLT_FILE_NAME_INFORMATION info) {
  std::lock_guard<std::mutex> lock(Fm().mutex);
  auto* block = reinterpret_cast<NameBlock*>(info);
  if (!Fm().names.count(block)) {
    ReportViolation("FltReferenceFileNameInformation of a released name");
    return;
  }
  block->refs++;
}

VOID FltReleaseFileNameInformation(PFLT_FILE_NAME_INFORMATION info) {
  RequireBelowDispatch("FltReleaseFileNameInformation");
  std::lock_guard<std::mutex> lock(Fm().mutex);
  auto* block = reinterpret_cast<NameBlock*>(info);
  if (!Fm().names.count(block)) {
    ReportViolation("FltReleaseFileNameInformation of a released name");
    return;
  }
  // The block is freed when its count reaches zero.
  if (--block->refs == 0) {
    Fm().names.erase(block);
    delete block;
  }
}

// The parts are views into the block's text with no copies, valid until the block is released.
// Example: "\Device\HarddiskVolume2\dir\a.txt:s" gives Volume "\Device\HarddiskVolume2", ParentDir
// "\dir\", FinalComponent "a.txt:s", Extension "txt" and Stream ":s". A name without the
// "\Device\" prefix, or with nothing after the device name, becomes the whole Volume and leaves
// the other parts empty.
NTSTATUS FltParseFileNameInformation(PFLT_FILE_NAME_INFORMATION info) {
  auto* block = reinterpret_cast<NameBlock*>(info);
  const std::u16string& text = block->text;
  auto part = [&](size_t start, size_t end) {
    UNICODE_STRING s{};
    if (end > start) {
      s.Buffer = reinterpret_cast<PWSTR>(const_cast<char16_t*>(text.data() + start));
      s.Length = s.MaximumLength = static_cast<USHORT>((end - start) * 2);
    }
    return s;
  };
  // "\Device\Name\dir\final.ext:stream"
  size_t volume_end = text.size();
  if (text.rfind(u"\\Device\\", 0) == 0) {
    // Index 8 is just past "\Device\".
    size_t slash = text.find(u'\\', 8);
    volume_end = slash == std::u16string::npos ? text.size() : slash;
  }
  info->Volume = part(0, volume_end);
  size_t last = text.rfind(u'\\');
  size_t final_start = last == std::u16string::npos || last < volume_end ? text.size() : last + 1;
  if (last != std::u16string::npos && last >= volume_end) final_start = last + 1;
  info->FinalComponent = part(final_start, text.size());
  size_t colon = text.find(u':', final_start);
  size_t name_end = colon == std::u16string::npos ? text.size() : colon;
  info->Stream = part(name_end, text.size());
  size_t dot = text.rfind(u'.', name_end);
  info->Extension = dot != std::u16string::npos && dot >= final_start ? part(dot + 1, name_end) : UNICODE_STRING{};
  info->ParentDir = part(volume_end, final_start);
  info->NamesParsed = 0x0F;
  return STATUS_SUCCESS;
}

// An injected failure returns null. The item records the calling driver so that
// CollectFilterLeftovers can count it.
PFLT_GENERIC_WORKITEM FltAllocateGenericWorkItem(VOID) {
  if (TakeInjectedFailure("FltAllocateGenericWorkItem")) return nullptr;
  auto* item = new GenericItem();
  item->driver = CurrentContext().driver;
  std::lock_guard<std::mutex> lock(Fm().mutex);
  Fm().generic_items.insert(item);
  return item;
}

VOID FltFreeGenericWorkItem(PFLT_GENERIC_WORKITEM fltWorkItem) {
  std::lock_guard<std::mutex> lock(Fm().mutex);
  auto* item = static_cast<GenericItem*>(fltWorkItem);
  // Freeing an item twice, or freeing one never allocated, reports a violation.
  if (!Fm().generic_items.erase(item)) {
    ReportViolation("FltFreeGenericWorkItem of an item that is not allocated");
    return;
  }
  delete item;
}

// The queue type is ignored, and each queued item runs on its own detached thread inside its
// driver. The counts rise before the thread starts, so WaitQuietLocked and WaitFilterWorkItems
// cover the item from the moment this returns. The item must be allocated, and fltObject must be a
// filter or a live instance.
NTSTATUS FltQueueGenericWorkItem(PFLT_GENERIC_WORKITEM fltWorkItem, PVOID fltObject,
                                 PFLT_GENERIC_WORKITEM_ROUTINE workItemRoutine, WORK_QUEUE_TYPE queueType,
                                 PVOID context) {
  (void)queueType;
  if (auto failure = TakeInjectedFailure("FltQueueGenericWorkItem")) return *failure;
  LoadedDriver* driver;
  _FLT_FILTER* filter;
  {
    std::lock_guard<std::mutex> lock(Fm().mutex);
    auto* item = static_cast<GenericItem*>(fltWorkItem);
    filter = FilterOfObjectLocked(fltObject);
    if (!Fm().generic_items.count(item) || !filter) return STATUS_INVALID_PARAMETER;
    driver = item->driver;
    filter->work_items++;
    Fm().work_items_running++;
  }
  std::thread([=] {
    {
      DriverCall call(driver, "generic work item");
      workItemRoutine(fltWorkItem, fltObject, context);
    }
    std::lock_guard<std::mutex> lock(Fm().mutex);
    filter->work_items--;
    Fm().work_items_running--;
    Fm().changed.notify_all();
  }).detach();
  return STATUS_SUCCESS;
}

}  // extern "C"
