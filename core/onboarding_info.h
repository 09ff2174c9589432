#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/local_policy_schema.h"

namespace keelstone::applist {

// Usual project folders, relative to the home folder, that a first-run assistant offers.
inline constexpr std::array<const char*, 9> kOnboardingSuggestions = {
    "code", "projects", "dev", "src", "repos", "git", "workspace", "Developer", "Documents/GitHub",
};

// What ExistsUnderHomeNoFollow counts as present.
enum class PresenceKind : int32_t {
  Any = 0,        // any kind of entry, a symbolic link included
  Directory = 1,  // a real directory
};

// A file rule path starting with this stands for a folder in the user's home.
inline constexpr char kCatalogHomePrefix[] = "/Users/*/";

// The home folder of `uid` from the user database. For root (uid 0) the fallback uid is looked
// up instead; without one there is no answer.
std::optional<std::string> ResolveOnboardingHome(uint32_t uid, std::optional<uint32_t> fallback_uid);

// "/Users/*/.ssh/**" -> ".ssh"; empty when the path has no plain home-relative form.
std::string CatalogRelPath(const std::string& rule_path);

// Whether `rel` exists under `home`, walking one component at a time and never following a
// symbolic link, the home folder itself included.
bool ExistsUnderHomeNoFollow(const std::string& home, const std::string& rel, PresenceKind kind);

// The onboarding document: whose home, the starter policy (may be absent) and its status, and
// which of the starter's sensitive-folder rules and which usual project folders exist there.
std::string BuildOnboardingInfoJson(const std::string& home, const LocalPolicy* starter,
                                    const std::string& starter_status);

}  // namespace keelstone::applist
