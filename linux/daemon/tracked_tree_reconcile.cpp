#include "linux/daemon/tracked_tree_reconcile.h"

namespace keelstone::applist {

std::vector<uint32_t> StaleMembers(const std::vector<std::pair<uint32_t, uint32_t>>& members,
                                   const std::unordered_set<uint32_t>& live_roots) {
  std::vector<uint32_t> stale;
  for (const auto& [pid, root_hash] : members) {
    if (live_roots.count(root_hash) == 0) stale.push_back(pid);
  }
  return stale;
}

}  // namespace keelstone::applist
