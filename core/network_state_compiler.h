#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/hostname_resolver.h"
#include "core/org_network_policy.h"
#include "core/watch_applist.h"

namespace keelstone::applist {

// The compiled, read-only view of the effective network policy served to control clients: the
// merged rules with their destinations in canonical order, the resolved addresses of host
// destinations, and the watched processes. A pure function of its inputs.
class NetworkStateCompiler {
 public:
  static std::string Compile(const MergedNetworkRules& merged, const std::map<std::string, std::vector<Ip>>& resolved,
                             const WatchAppListSnapshot& snapshot, uint64_t version);
};

}  // namespace keelstone::applist
