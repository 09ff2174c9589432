// The Linux build of the other platform's package verifier: nothing here can assess an installer
// package, so every package is refused.
#include "linux/daemon/pkg_verify.h"

namespace keelstone {

PkgVerifyResult PkgVerifier::Verify(const std::string&, const std::string&) {
  PkgVerifyResult result;
  result.error = "PkgVerifier not implemented on Linux";
  return result;
}

}  // namespace keelstone
