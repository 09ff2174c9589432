/*
 * Decides the identity verdict of a measured image from its trust status and signer, set against
 * the app list's agents and the agent names that matched the image's path. All comparisons are
 * exact byte comparisons of strings.
 */
#include "service/tracking/known_agent_identities.h"

namespace keelstone::windows {

IdentityVerdict MatchKnownAgentIdentity(uint8_t trust_status, const std::string& signer_subject,
                                        const std::string& signer_thumbprint,
                                        const std::vector<applist::AppListEntry>& agents,
                                        const std::vector<std::string>& candidates) {
  // For a trusted image, the first enabled entry with Windows data whose subject matches wins. Its
  // thumbprint must also match, unless the entry lists none, so list order decides between several
  // matches.
  switch (trust_status) {
    case 0:
      for (const applist::AppListEntry& entry : agents) {
        if (!entry.enabled || !entry.windows) continue;
        if (entry.windows->authenticode_subject != signer_subject) continue;
        if (!entry.windows->signer_thumbprint.empty() && entry.windows->signer_thumbprint != signer_thumbprint) continue;
        return {kIdentityVerified, entry.name};
      }
      return {kIdentityUnknownPublisher, {}};
    case 1:
      // An unsigned image under the name of an agent that is known by its signer is an
      // impostor, not merely an unsigned tool.
      for (const std::string& candidate : candidates) {
        for (const applist::AppListEntry& entry : agents) {
          if (entry.name == candidate && entry.enabled && entry.windows &&
              !entry.windows->authenticode_subject.empty()) {
            return {kIdentityInvalid, {}};
          }
        }
      }
      return {kIdentityUnsigned, {}};
    case 2:
      return {kIdentityInvalid, {}};
    // Covers status 3 and any other value.
    default:
      return {kIdentityUndetermined, {}};
  }
}

}  // namespace keelstone::windows
