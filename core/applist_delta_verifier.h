#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/initapplist.h"

namespace keelstone::applist {

enum class DeltaVerifyStatus : int32_t {
  kOk = 0,
  kBadSignature = 1,  // wrong signature or key length, or the signature does not verify
  kMalformed = 2,     // envelope or payload not of the required form
  kNotNewer = 3,      // version not above the last accepted one
  kOutsideWindow = 4, // now is before not_before or after not_after
};

struct DeltaVerifyResult {
  DeltaVerifyStatus status = DeltaVerifyStatus::kMalformed;
  int32_t version = 0;               // filled only for kOk
  std::vector<AppListEntry> agents;  // filled only for kOk
};

// Checks a signed catalogue delta: {"payload": <Base64 of the payload JSON>,
// "ed25519_signature": <Base64 of the detached signature over the payload's Base64 text>}.
// Nothing of the payload is read before its signature verifies. Keeps no state between calls.
class ApplistDeltaVerifier {
 public:
  // `public_key`: the raw 32-byte Ed25519 key; any other length verifies nothing.
  explicit ApplistDeltaVerifier(const std::string& public_key);
  // Same, with the crypto library's initialiser supplied by the caller (called on every Verify;
  // a negative result refuses every envelope). The one-argument form initialises libsodium once
  // per process.
  ApplistDeltaVerifier(const std::string& public_key, int (*crypto_init)());

  DeltaVerifyResult Verify(const std::string& envelope, int64_t now_seconds, int32_t last_accepted_version) const;

  // "%Y-%m-%dT%H:%M:%SZ", UTC, the whole text, year 1970..2100. Writes `ret_seconds` on success only.
  static bool ParseIso8601(const std::string& text, int64_t& ret_seconds);

 private:
  std::string public_key_;
  int (*crypto_init_)() = nullptr;
};

}  // namespace keelstone::applist
