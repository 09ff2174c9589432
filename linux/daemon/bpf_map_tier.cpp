/*
 * Picks one of three fixed map sizing tiers, either from a variable naming A, B or C or else from
 * host memory, and logs the choice with its caps. HostMemoryMib supplies the memory figure, where
 * 0 means unknown. ChooseMapTier returns a copy of the chosen tier, and the tier functions return
 * references to function-local statics.
 */
#include "linux/daemon/bpf_map_tier.h"

#include <unistd.h>

#include "linux/daemon/daemon_log.h"

namespace keelstone {

const MapSizingTier& MapTierA() {
  static const MapSizingTier tier{"A-conservative", 16384, 65536, 65536, 9};
  return tier;
}

const MapSizingTier& MapTierB() {
  static const MapSizingTier tier{"B-balanced", 65536, 262144, 262144, 36};
  return tier;
}

const MapSizingTier& MapTierC() {
  static const MapSizingTier tier{"C-aggressive", 262144, 1048576, 1048576, 144};
  return tier;
}

const MapSizingTier* MapTierFromVariable(const char* value) {
  if (value == nullptr || value[0] == '\0') return nullptr;
  if (value[1] != '\0' && value[1] != '-') return nullptr;
  switch (value[0]) {
    case 'A':
    case 'a':
      return &MapTierA();
    case 'B':
    case 'b':
      return &MapTierB();
    case 'C':
    case 'c':
      return &MapTierC();
    default:
      return nullptr;
  }
}

// An unrecognized variable falls back to memory. Unknown memory (0) gives B, under 1024 MiB gives
// A, under 16384 MiB gives B, and anything else gives C. For example, 8192 MiB picks B.
MapSizingTier ChooseMapTier(const char* variable, uint64_t memory_mib) {
  const MapSizingTier* chosen = nullptr;
  if (variable != nullptr) {
    chosen = MapTierFromVariable(variable);
    if (chosen == nullptr) {
      log_printf("BPF: WARNING: KEELSTONE_BPF_MAP_TIER=\"%s\" not recognized (expected A/B/C), falling back to "
                 "memory-based selection\n",
                 variable);
    }
  }
  if (chosen == nullptr) {
    if (memory_mib == 0) {
      log_printf("BPF: WARNING: host memory unknown (sysconf failed); defaulting to tier=B (balanced)\n");
      chosen = &MapTierB();
    } else if (memory_mib < 1024) {
      chosen = &MapTierA();
    } else if (memory_mib < 16384) {
      chosen = &MapTierB();
    } else {
      chosen = &MapTierC();
    }
  }
  log_printf("BPF: system_memory_mib=%llu tier=%s pid_monitored_cap=%u pid_path_allow_cap=%u pid_path_deny_cap=%u "
             "est_kernel_alloc_mib=%zu\n",
             static_cast<unsigned long long>(memory_mib), chosen->name, chosen->pid_monitored, chosen->pid_path_allow,
             chosen->pid_path_deny, chosen->est_kernel_mib);
  return *chosen;
}

uint64_t HostMemoryMib() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages < 1 || page_size < 1) return 0;
  // For example, 2097152 pages of 4096 bytes give 8192 MiB. The division truncates any partial
  // MiB.
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) / 1048576u;
}

}  // namespace keelstone
