#pragma once

#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

namespace keelstone::applist {

// The pids of (pid, root hash) members whose root hash is not live, in list order.
std::vector<uint32_t> StaleMembers(const std::vector<std::pair<uint32_t, uint32_t>>& members,
                                   const std::unordered_set<uint32_t>& live_roots);

}  // namespace keelstone::applist
