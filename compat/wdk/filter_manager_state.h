// The Filter Manager stand-in's objects and their one lock.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "compat/wdk/filter_manager_sim.h"
#include "compat/wdk/include/fltKernel.h"
#include "compat/wdk/io_internal.h"

struct _FLT_VOLUME {
  keelstone::wdk::VolumeSpec spec;
};

struct _FLT_INSTANCE {
  struct _FLT_FILTER* filter;
  _FLT_VOLUME* volume;
};

struct _FLT_FILTER {
  keelstone::wdk::LoadedDriver* driver = nullptr;
  FLT_REGISTRATION registration{};
  std::vector<FLT_OPERATION_REGISTRATION> operations;
  bool started = false;
  bool unregistering = false;
  std::vector<_FLT_INSTANCE*> instances;
  int active = 0;      // callbacks running or about to run
  int work_items = 0;  // generic work items queued or running
};

namespace keelstone::wdk {

// A name information object; `info` first, so the driver's pointer is the block's.
struct NameBlock {
  FLT_FILE_NAME_INFORMATION info{};
  std::u16string text;
  LoadedDriver* driver = nullptr;
  int refs = 0;
};

struct GenericItem {
  LoadedDriver* driver = nullptr;
};

struct FilterManagerState {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<_FLT_FILTER*> filters;  // registration order
  std::set<_FLT_INSTANCE*> live_instances;
  std::vector<_FLT_VOLUME*> volumes;  // one object per NT name, kept until reset
  std::set<NameBlock*> names;
  std::set<GenericItem*> generic_items;
  size_t work_items_running = 0;
  std::map<PDEVICE_OBJECT, std::u16string> disk_devices;  // disk device -> volume NT name
};

FilterManagerState& Fm();
_FLT_VOLUME* VolumeObjectLocked(const VolumeSpec& spec);
_FLT_FILTER* FilterOfObjectLocked(PVOID object);
// A referenced name information object of `text`, charged to the calling driver.
PFLT_FILE_NAME_INFORMATION NewNameInformation(const std::u16string& text, FLT_FILE_NAME_OPTIONS format);

}  // namespace keelstone::wdk
