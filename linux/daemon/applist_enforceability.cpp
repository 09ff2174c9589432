/*
 * Sorts each rule pattern, for its action, into a shape that a kernel hash row can hold, and
 * derives from a policy the agent data the kernel maps are built from. ClassifyPattern is stricter
 * for allow than for deny, so the same text can be enforceable as deny and unenforceable as allow.
 */
#include "linux/daemon/applist_enforceability.h"

#include "core/path_hash.h"

namespace keelstone::applist {

namespace {

// HashPath stops after 64 bytes, so a 64-byte allow text would also allow every longer path that
// begins with it; allow texts stay one byte shorter.
constexpr size_t kAllowTextMax = 63;
// The directory text of a "/dir/**" row: HashPath's bound.
constexpr size_t kPrefixTextMax = 64;

PatternClass Unenforceable() { return PatternClass{PatternKind::unenforceable, {}}; }

}  // namespace

PatternClass ClassifyPattern(const std::string& pattern, RuleAction action) {
  const bool deny = action == RuleAction::deny;
  // '?' and an embedded NUL have no row shape for either action, and an empty pattern has none
  // either.
  if (pattern.empty() || pattern.find('?') != std::string::npos || pattern.find('\0') != std::string::npos) {
    return Unenforceable();
  }
  const size_t first_star = pattern.find('*');
  if (first_star == std::string::npos) {
    if (pattern[0] == '/') {
      // Deny accepts any length and a trailing '/'. Allow needs at most 63 bytes and no trailing
      // '/', so "/usr/bin/" as an allow rule is refused.
      if (deny || (pattern.size() <= kAllowTextMax && pattern.back() != '/')) {
        return PatternClass{PatternKind::exact, pattern};
      }
      return Unenforceable();
    }
    if (pattern.find('/') == std::string::npos) {
      if (deny || pattern.size() <= kAllowTextMax) return PatternClass{PatternKind::basename, pattern};
      return Unenforceable();
    }
    return Unenforceable();  // a relative path such as bin/tool
  }
  // A pattern of stars only, such as "*" or "**", matches every path and carries no text.
  if (pattern.find_first_not_of('*') == std::string::npos) return PatternClass{PatternKind::any, {}};
  const size_t last_slash = pattern.rfind('/');
  if (pattern[0] != '/' || last_slash == std::string::npos || first_star != last_slash + 1 ||
      pattern.find_first_not_of('*', first_star) != std::string::npos) {
    return Unenforceable();  // *.sh, /usr/*/bin, /opt/tool*
  }
  std::string prefix = pattern.substr(0, first_star);
  const size_t stars = pattern.size() - first_star;
  if (stars == 1) {
    if (deny) return PatternClass{PatternKind::prefix, std::move(prefix)};
    return Unenforceable();
  }
  // The prefix keeps its trailing '/': "/usr/bin/" is 9 bytes, well under the 64-byte bound.
  if (prefix.size() <= kPrefixTextMax) return PatternClass{PatternKind::prefix, std::move(prefix)};
  return Unenforceable();
}

bool OperationCoversAccess(FileOperation operation, bool is_write) {
  switch (operation) {
    case FileOperation::read:
      return !is_write;
    case FileOperation::modify:
      return is_write;
    case FileOperation::any:
      return true;
  }
  // This is reached only for a value outside the three enumerators, which is treated as covering
  // every access.
  return true;
}

LocalPolicy EffectiveApplistPolicyForBpf(const LocalPolicy& policy, const std::vector<AppListEntry>* catalogue) {
  LocalPolicy effective = policy;
  // A null catalogue leaves the policy's own agents in place.
  if (catalogue != nullptr) effective.agents = *catalogue;
  return effective;
}

std::unordered_map<std::string, uint32_t> BuildReseedCandidates(const LocalPolicy& policy) {
  std::unordered_map<std::string, uint32_t> candidates;
  for (const AppListEntry& agent : policy.agents) {
    // Disabled agents never become candidates. On a duplicate name, emplace keeps the first entry.
    // The hash is of the bare name, read as a path.
    if (!agent.enabled) continue;
    candidates.emplace(agent.name, HashPath(agent.name.c_str()));
  }
  return candidates;
}

}  // namespace keelstone::applist
