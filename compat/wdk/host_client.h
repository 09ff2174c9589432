// The client side of ostrik-kernel-host: devices opened over its socket, and its test commands.
#pragma once

#include <string>

#include "compat/wdk/device_channel.h"

namespace keelstone::wdk {

// Opens a device served by the host listening on `socket_path`. The host checks the device's
// security against this process's uid. A host that does not answer gives
// STATUS_OBJECT_NAME_NOT_FOUND (the device does not exist).
OpenResult OpenHostDevice(const std::string& socket_path, const std::string& name,
                          uint32_t desired_access);

// Sends one command line to the host; false when the host could not be reached.
bool HostCommand(const std::string& socket_path, const std::string& line, std::string* reply);

}  // namespace keelstone::wdk
