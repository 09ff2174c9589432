#pragma once

// Which known agent an executable's signature belongs to: the identity verdict that the service
// reports once per change for every measured image of an agent tree.

#include <cstdint>
#include <string>
#include <vector>

#include "core/initapplist.h"

namespace keelstone::windows {

// Identity verdict codes.
inline constexpr uint8_t kIdentityVerified = 0;         // trusted signer of an enabled known agent
inline constexpr uint8_t kIdentityUnknownPublisher = 1;  // trusted, but no enabled agent has the signer
inline constexpr uint8_t kIdentityUnsigned = 2;          // unsigned, claims no signer-known agent's name
inline constexpr uint8_t kIdentityInvalid = 3;           // bad signature, or unsigned under such a name
inline constexpr uint8_t kIdentityUndetermined = 4;

struct IdentityVerdict {
  uint8_t code = kIdentityUndetermined;
  std::string name;  // the agent's canonical name, code 0 only

  bool operator==(const IdentityVerdict&) const = default;
};

// `trust_status` as measured (0 trusted, 1 unsigned, 2 invalid, 3 undetermined); `candidates`
// are the agent names the pattern table gives for the image path. Comparisons are exact.
IdentityVerdict MatchKnownAgentIdentity(uint8_t trust_status, const std::string& signer_subject,
                                        const std::string& signer_thumbprint,
                                        const std::vector<applist::AppListEntry>& agents,
                                        const std::vector<std::string>& candidates);

}  // namespace keelstone::windows
