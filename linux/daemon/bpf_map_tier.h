#pragma once

#include <cstdint>
#include <string>

// The sizing of the file object's per-process maps, chosen from KEELSTONE_BPF_MAP_TIER or the
// host's memory.
namespace keelstone {

struct MapSizingTier {
  const char* name = nullptr;
  uint32_t pid_monitored = 0;
  uint32_t pid_path_allow = 0;
  uint32_t pid_path_deny = 0;  // pid_rename_guard has the same capacity
  size_t est_kernel_mib = 0;
};

const MapSizingTier& MapTierA();
const MapSizingTier& MapTierB();
const MapSizingTier& MapTierC();

// The tier a KEELSTONE_BPF_MAP_TIER value names (A/a, B/b, C/c alone or followed by '-'), or
// null for any other text.
const MapSizingTier* MapTierFromVariable(const char* value);

// The whole choice. `variable` is the environment value or null; `memory_mib` is 0 when the host
// memory is unknown. Warnings and the choice line go to the daemon's log.
MapSizingTier ChooseMapTier(const char* variable, uint64_t memory_mib);

// Physical pages times page size in MiB; 0 when either system value is below 1.
uint64_t HostMemoryMib();

}  // namespace keelstone
