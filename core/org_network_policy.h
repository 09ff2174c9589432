#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/local_policy_json.h"
#include "core/local_policy_schema.h"

namespace keelstone::applist {

// The organisation's network access list, delivered as the network_acl part of a sync reply.
struct OrgNetworkPolicy {
  std::string default_action;  // "allow", "log" or "deny"
  std::vector<NetworkRule> rules;  // every rule's source is org
  std::optional<uint64_t> slot_index;  // where the local rules go; absent: after every org rule
};

// The organisation's rules with the local network rules placed at the organisation's slot.
struct MergedNetworkRules {
  bool ok = false;
  std::string error;
  std::string default_action;  // the organisation's; empty without an organisation policy
  std::vector<NetworkRule> rules;  // filled even when over the cap
  uint64_t org_count = 0;
};

inline constexpr size_t kMergedNetworkRuleCap = 100;

// Reads the network_acl document strictly. On failure the output is not to be used. The Windows
// service reads each rule with its own rule reader and tests it with texts of its own (its
// destinations through the service's address parser); the build chooses which.
bool ParseOrgNetworkPolicy(const std::string& text, OrgNetworkPolicy& out, std::string& error);
bool ParseOrgNetworkPolicyFor(const std::string& text, OrgNetworkPolicy& out, std::string& error, PolicyBuild build);

// `org` may be null (no organisation policy installed).
MergedNetworkRules MergeNetworkRules(const OrgNetworkPolicy* org, const LocalPolicy& local);

}  // namespace keelstone::applist
