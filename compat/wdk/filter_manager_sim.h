// The harness side of the Filter Manager stand-in: volumes arriving and leaving, manual detach,
// the attached instances, and an operation simulator that sends a process's create or
// set-information request through the filters' callbacks and then does it on the machine's files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compat/wdk/kernel_sim.h"

namespace keelstone::wdk {

// A volume arrives: it joins the machine's table, every filtering filter is asked to attach
// (InstanceSetup), and volume-interface arrival is raised.
void MountVolume(const VolumeSpec& volume);
// The volume goes away: its instances are torn down, volume-interface removal is raised and it
// leaves the table. STATUS_NOT_FOUND for an unknown name.
NTSTATUS DismountVolume(const std::u16string& nt_name);
// Manual detach of a filter's instance: InstanceQueryTeardown may refuse with its status.
NTSTATUS DetachFilterInstance(const std::string& filter, const std::u16string& nt_name);

struct FilterInstanceInfo {
  std::string filter;      // the driver's name
  std::u16string volume;   // the volume's NT name
  std::u16string fs_type;  // "NTFS", ...
};
// Every attached instance, per filter in registration order, then in attach order.
std::vector<FilterInstanceInfo> FilterInstances();

// One request of a process, as the simulator sends it.
struct FileOperation {
  enum class Kind { kOpen, kRename, kLink, kDelete, kSetInfo };
  Kind kind = Kind::kOpen;
  uint64_t pid = 0;
  std::u16string path;             // as a process gives it: "\??\C:\dir\file", "\??\Volume{...}\x"
  ACCESS_MASK access = 0x80000000; // GENERIC_READ
  ULONG disposition = 1;           // FILE_OPEN
  ULONG options = 0;               // create options without the disposition byte
  std::u16string to;               // rename/link destination: a path as above, or a bare name
  std::optional<ULONG> info_class; // set-information class (defaults per kind)
  std::optional<std::vector<uint8_t>> info_buffer;  // raw set-information buffer, as sent
  bool kernel = false;             // kernel-mode requestor
  bool paging = false;             // paging I/O
  bool no_security = false;        // a create without security context
  std::optional<NTSTATUS> name_failure;  // the target's name query fails so
  std::optional<NTSTATUS> dest_failure;  // the destination's name query fails so
  std::u16string tunnel;           // the file system tunnels this final component in
  bool unsafe = false;             // the post-operation runs at DISPATCH_LEVEL, not safe to complete
  bool draining = false;           // the post-operation is called draining
};
// Runs the pre-operations of every instance on the path's volume; a pre-operation that completes
// the request gives its status, otherwise the operation is done on the files and the
// post-operations run. Returns the request's final status.
NTSTATUS RunFileOperation(const FileOperation& operation);

// File name information objects a driver has not released yet.
size_t LiveFileNameInformation(const std::string& driver);
// Waits until no generic work item is queued or running.
void WaitFilterWorkItems();

}  // namespace keelstone::wdk
