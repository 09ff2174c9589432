/*
 * One process-wide release key lives in a function-local static, and each registration overwrites
 * it.
 */
#include "linux/daemon/release_key.h"

#include <cstring>

namespace keelstone {
namespace {
ReleaseKey& Slot() {
  static ReleaseKey key;
  return key;
}
}  // namespace

bool RegisterReleaseKey(const unsigned char* kbx, size_t kbx_size, const char* fingerprint) {
  // A null fingerprint becomes empty, so the strlen in the check never sees null.
  Slot() = ReleaseKey{kbx, kbx_size, fingerprint != nullptr ? fingerprint : ""};
  return true;
}

const ReleaseKey& BuiltInReleaseKey() { return Slot(); }

bool ReleaseKeyBuiltIn() {
  const ReleaseKey& key = Slot();
  return key.kbx != nullptr && key.kbx_size > 0 && std::strlen(key.fingerprint) == 40;
}

}  // namespace keelstone
