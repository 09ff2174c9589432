#pragma once

// The installer-package signature check of the other platform's updater (see updater.h). Only
// that platform can assess its installer packages; the Linux build's verifier refuses everything.

#include <string>

namespace keelstone {

struct PkgVerifyResult {
  bool signature_valid = false;
  bool signer_matches = false;
  std::string signer;
  std::string team;
  std::string error;
};

class PkgVerifier {
 public:
  virtual ~PkgVerifier() = default;
  virtual PkgVerifyResult Verify(const std::string& pkg_path, const std::string& expected_signer);
};

}  // namespace keelstone
