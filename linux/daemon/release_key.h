#pragma once

#include <cstddef>

// The release public keyring (a GnuPG keybox) and the fingerprint of the key that signs the
// packages. A generated unit compiled into the program registers them before main runs: the
// shipped daemon's comes from the build's OSTRIK_RELEASE_KEYRING and
// OSTRIK_RELEASE_KEY_FINGERPRINT options (empty when they are not set, and then every package is
// refused), the test build's holds a throw-away key made in the build tree.
namespace keelstone {

struct ReleaseKey {
  const unsigned char* kbx = nullptr;
  size_t kbx_size = 0;
  const char* fingerprint = "";
};

// Called by the generated unit's static initialiser; the last call wins.
bool RegisterReleaseKey(const unsigned char* kbx, size_t kbx_size, const char* fingerprint);
const ReleaseKey& BuiltInReleaseKey();
// True when a keyring and a 40-character fingerprint were built in.
bool ReleaseKeyBuiltIn();

}  // namespace keelstone
