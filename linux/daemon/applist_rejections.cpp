/*
 * Lists the enabled process and file rules whose patterns no kernel rule row can hold, so that
 * policy replies can report them. PatternEnforceableInKernel accepts exactly the patterns that
 * ClassifyPattern gives a kind other than unenforceable, so the two must change together.
 */
#include "linux/daemon/applist_rejections.h"

#include <variant>

namespace keelstone::applist {

bool PatternEnforceableInKernel(const std::string& pattern, RuleAction action) {
  const bool deny = action == RuleAction::deny;
  if (pattern.empty() || pattern.find('?') != std::string::npos || pattern.find('\0') != std::string::npos) {
    return false;
  }
  const size_t first_star = pattern.find('*');
  if (first_star == std::string::npos) {
    // Allow rows hash at most 63 bytes; a longer allow pattern would hash like a shorter path.
    if (pattern[0] == '/') return deny || (pattern.size() <= 63 && pattern.back() != '/');
    if (pattern.find('/') == std::string::npos) return deny || pattern.size() <= 63;
    return false;  // a relative path
  }
  // "*" or "**" is accepted for either action.
  if (pattern.find_first_not_of('*') == std::string::npos) return true;
  const size_t last_slash = pattern.rfind('/');
  if (pattern[0] != '/' || last_slash == std::string::npos || first_star != last_slash + 1 ||
      pattern.find_first_not_of('*', first_star) != std::string::npos) {
    return false;
  }
  const size_t stars = pattern.size() - first_star;
  if (stars == 1) return deny;
  return first_star <= 64;  // the prefix, its '/' included
}

ApplistRejections ComputeApplistRejections(const LocalPolicy& policy) {
  ApplistRejections out;
  for (const auto& entry : policy.process_rules) {
    // Entries holding another alternative of the variant are skipped, like disabled rules, and are
    // never reported.
    const ProcessRule* rule = std::get_if<ProcessRule>(&entry);
    if (rule == nullptr || !rule->enabled) continue;
    if (!PatternEnforceableInKernel(rule->app, rule->action)) {
      // Each pattern and its id are pushed together, so ids stay aligned with patterns within each
      // list. All file rule patterns come after all process ones.
      out.patterns.push_back(rule->app);
      out.process_ids.push_back(rule->id);
    }
  }
  for (const auto& entry : policy.file_rules) {
    const FileRule* rule = std::get_if<FileRule>(&entry);
    if (rule == nullptr || !rule->enabled) continue;
    if (!PatternEnforceableInKernel(rule->path, rule->action)) {
      out.patterns.push_back(rule->path);
      out.file_ids.push_back(rule->id);
    }
  }
  return out;
}

}  // namespace keelstone::applist
