#pragma once

// Shipped content of the local policy: the in-place upgrade of file rules that were shipped with
// a single-level trailing wildcard, and the installation of a starter document where no policy
// file exists yet.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/local_policy_json.h"
#include "core/local_policy_schema.h"

namespace keelstone::applist {

// One rule as it was once shipped, with the recursive path that replaces its old one.
struct ShippedOriginal {
  const char* id;
  bool numbered;  // the id may also carry a suffix "-N" (N a number without leading zero)
  const char* old_path;
  const char* new_path;
  int32_t operation;  // 0 read, 1 modify, 2 any
  int32_t action;     // 0 allow, 1 deny
  bool no_event;
  const char* vendor_group;
  const char* vendor_group_label;
};

// The built-in table of this build, in match order; built once, read-only for the life of the
// process. The Windows service shipped its own rows with Windows paths.
const std::vector<ShippedOriginal>& ShippedOriginals();
const std::vector<ShippedOriginal>& ShippedOriginalsOf(PolicyBuild build);

// Replaces the path of every file rule that still matches a shipped row exactly; nothing else
// of the document changes. Idempotent. `changed`, when given, receives the number of rules
// upgraded.
LocalPolicy UpgradeShippedOriginals(LocalPolicy policy, int* changed = nullptr);
LocalPolicy UpgradeShippedOriginalsOf(LocalPolicy policy, PolicyBuild build, int* changed = nullptr);

enum class SeedResult : int32_t {
  seeded = 0,
  not_absent = 1,
  no_starter = 2,
  failed = 3,
  lost_race = 4,
};

const char* SeedResultName(SeedResult result);

// Installs a copy of `starter` at `target` when nothing exists there. The copy is made in a
// temporary file beside the target and hard-linked into place, so an existing target is never
// replaced, not even one created concurrently (lost_race). `hook`, when set, runs just before
// the link.
SeedResult SeedLocalPolicyIfAbsent(const std::string& target, const std::string& starter,
                                   const std::function<void()>& hook);

}  // namespace keelstone::applist
