#pragma once

// Resolves the host names of network rules into addresses for the network blob compiler, with
// the system resolver, once per compile: no cache, no time-to-live, no retry.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/hostname_resolver.h"
#include "core/local_policy_schema.h"

namespace keelstone::windows {

// 64-bit FNV-1a over the name's bytes.
struct HostNameHash {
  size_t operator()(const std::string& name) const noexcept;
};

using HostAddressMap = std::unordered_map<std::string, std::vector<applist::Ip>, HostNameHash>;

// Every distinct host name of the rules (enabled or not; names holding '*' or '?' skipped) mapped
// to its addresses; a name that fails to resolve maps to an empty list.
HostAddressMap ResolveNetworkRuleHosts(const std::vector<applist::NetworkRule>& rules);

// The system resolver's answers in its order (duplicates kept); empty after a logged failure.
std::vector<applist::Ip> ResolveHostname(const std::string& name);

// inet_ntop of a 4-byte family-4 or 16-byte family-6 address; empty text for anything else.
std::string FormatIpAddress(const applist::Ip& ip);

class RuleHostResolver {
 public:
  virtual ~RuleHostResolver() = default;
  virtual HostAddressMap Resolve(const std::vector<applist::NetworkRule>& rules);
};

}  // namespace keelstone::windows
