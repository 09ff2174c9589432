#pragma once

#include <vector>

#include "linux/daemon/proc_reseed.h"

namespace keelstone::applist {

// Deletes the "tracked_tree" entries of `stale` seeds that still hold what the reseed wrote (root
// hash and start time); an entry the kernel has since rewritten for another process stays.
// Returns the number deleted.
int ReclaimStaleSeeds(int tracked_tree_fd, const std::vector<SeedRow>& stale);

}  // namespace keelstone::applist
