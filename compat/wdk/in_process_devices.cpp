/*
 * Opens a device of a driver linked into this process. The uid becomes a token, this process is
 * registered under its own pid for that token's user, and then the device is opened.
 */
#include "compat/wdk/in_process_devices.h"

#include <unistd.h>

#include "compat/wdk/kernel_internal.h"

namespace keelstone::wdk {

OpenResult OpenInProcessDevice(const std::string& name, uint32_t access, uint32_t uid) {
  Token token = TokenForUid(uid);
  uint64_t pid = static_cast<uint64_t>(getpid());
  EnsureProcess(pid, u"ostrik-test", token.user_sid);
  return OpenDevice(name, access, token, pid);
}

}  // namespace keelstone::wdk
