#include "linux/daemon/tracked_tree_reclaim.h"

#include <bpf/bpf.h>

#include "linux/bpf/keelstone_abi.h"

namespace keelstone::applist {

int ReclaimStaleSeeds(int tracked_tree_fd, const std::vector<SeedRow>& stale) {
  int deleted = 0;
  for (const SeedRow& seed : stale) {
    tracked_tree_value value{};
    if (bpf_map_lookup_elem(tracked_tree_fd, &seed.pid, &value) != 0) continue;
    if (value.root_hash != seed.root_hash || value.start_time != seed.start_time) continue;
    if (bpf_map_delete_elem(tracked_tree_fd, &seed.pid) == 0) ++deleted;
  }
  return deleted;
}

}  // namespace keelstone::applist
