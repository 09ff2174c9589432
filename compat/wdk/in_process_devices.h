// Devices of drivers linked into this process, for user-mode code (the Win32 stand-in's device
// handles) that must not see kernel declarations.
#pragma once

#include <cstdint>
#include <string>

#include "compat/wdk/device_channel.h"

namespace keelstone::wdk {

// Opens `name` as a process of this machine owned by `uid` would (uid 0 is LocalSystem).
OpenResult OpenInProcessDevice(const std::string& name, uint32_t access, uint32_t uid);

}  // namespace keelstone::wdk
