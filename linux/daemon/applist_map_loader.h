#pragma once

#include <cstdint>
#include <vector>

#include "core/local_policy_schema.h"
#include "linux/bpf/keelstone_abi.h"

namespace keelstone::applist {

// Descriptors of the process object's AppList maps; a negative value means the object lacks it.
struct ApplistMapFds {
  int root_candidates = -1;
  int block_list = -1;
  int config = -1;
  int exec_tables = -1;
  int file_tables = -1;
};

// Compiles `policy` and publishes it: new inner maps into the slot the kernel is not reading, the
// agent sets brought to the new membership, then one write of "applist_config" that flips the
// kernel to that slot and updates `active_slot`. 0, or -1 with the configuration entry and
// `active_slot` as they were. The caller serialises it with every other writer of the
// configuration entry (UpdateApplistBreakGlass).
int ApplyApplistToMaps(const ApplistMapFds& fds, const LocalPolicy& policy, uint32_t& active_slot);

// Rewrites only the break-glass byte of "applist_config". 0 when written or when there is nothing
// to write (no map, no entry); -1 when the write failed.
int UpdateApplistBreakGlass(int config_fd, bool break_glass);

// Creates one inner hash map holding `rows` (keyed by their hash) and stores it in `outer_fd` at
// `slot`. The map takes its key and value types from the BTF of `types_fd`, a map of the same
// object (the configuration map), so that every kernel finds it like the outer map's template;
// -1 creates it without types. 0, or -1 with nothing stored.
int BuildAndPublishInner(int outer_fd, uint32_t slot, const std::vector<applist_rule_row>& rows, const char* name,
                         int types_fd);

}  // namespace keelstone::applist
