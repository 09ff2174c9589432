#pragma once

#include <string>

#include "linux/daemon/release_key.h"

namespace keelstone {

// Checks a detached OpenPGP signature with gpgv against the release keyring built into the
// daemon: true only when gpgv accepts it and names the release key's fingerprint as the signer.
// Otherwise false with `error` set. Blocks until gpgv ends.
bool VerifyDetachedSig(const std::string& data_path, const std::string& sig_path, std::string& error);

// Writes the release keyring to a new mode-0600 file made from `templ` (a mkstemps template whose
// last `suffix_len` characters are kept) and stores its path in `path`. 0 on success; otherwise
// -1 with `error` set and no file left behind.
int WriteReleaseKeyring(const std::string& templ, int suffix_len, std::string& path, std::string& error);

// "/var/lib/ostrik/update-tmp" when it is a folder, else "/tmp": where keyring copies go.
std::string KeyringFolder();

}  // namespace keelstone
