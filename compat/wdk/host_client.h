// The client side of ostrik-kernel-host: devices opened over its socket, and its test commands.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "compat/wdk/device_channel.h"

namespace keelstone::wdk {

// Opens a device served by the host listening on `socket_path`. The host checks the device's
// security against this process's uid. A host that does not answer gives
// STATUS_OBJECT_NAME_NOT_FOUND (the device does not exist). Completions run on the device's
// reader thread: a completion callback must not send a request on the same device (it would
// wait for an answer only that thread can read); signal another thread instead.
OpenResult OpenHostDevice(const std::string& socket_path, const std::string& name,
                          uint32_t desired_access);

// A process of the simulated machine as the host's process table has it.
struct HostProcessRecord {
  uint64_t pid = 0;
  uint64_t parent = 0;
  uint64_t creator = 0;
  int64_t create_time = 0;  // FILETIME
  bool exited = false;
  uint32_t exit_status = 0;
  std::string owner_sid;
  std::string nt_image;     // UTF-8
  std::string win32_image;  // UTF-8
  bool held = false;         // kept referenced: openable after its exit
  std::u16string command_line;
};
// Parses one line of the "processes" / "process get" answers.
bool ParseHostProcessLine(const std::string& line, HostProcessRecord* record);
// The host's live processes; nullopt when the host cannot be reached.
std::optional<std::vector<HostProcessRecord>> ListHostProcesses(const std::string& socket_path);
// One process, live or exited (the last one under the pid). nullopt: host unreachable; a record
// with pid 0: the host knows no such process.
std::optional<HostProcessRecord> GetHostProcess(const std::string& socket_path, uint64_t pid);

// Sends one command line to the host; false when the host could not be reached.
bool HostCommand(const std::string& socket_path, const std::string& line, std::string* reply);

}  // namespace keelstone::wdk
