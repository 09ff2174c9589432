/*
 * Reads the organisation's network_acl JSON into an OrgNetworkPolicy, rejecting the whole document
 * at the first problem. It also merges that policy with the local policy's network rules. Parsing
 * checks the root fields, reads and tests each rule with the service or the common reader and
 * validator as the build selects, and rejects duplicate ids; it then checks slot_index and the
 * rule cap. MergeNetworkRules places the local rules inside the organisation's list at the slot
 * and flags a result over the same cap.
 */
#include "core/org_network_policy.h"

#include <cstring>
#include <unordered_set>
#include <variant>

#include <rapidjson/document.h>

#include "core/destination_literal.h"
#include "core/local_policy_json.h"
#include "core/local_policy_validation.h"

namespace keelstone::applist {
namespace {

bool StringIs(const rapidjson::Value& value, const char* expected) {
  const size_t length = std::strlen(expected);
  // Length is compared first, so a longer string that starts with the expected text, or one
  // holding a NUL after it, does not match.
  return value.GetStringLength() == length && std::memcmp(value.GetString(), expected, length) == 0;
}

// The Windows service's per-rule test; empty when the rule passes.
std::string ServiceRuleProblem(const NetworkRule& rule, int32_t i) {
  // Returns the first problem found: ports 0/443 fail the mixed check, 443/80 fail the inverted
  // check, and 0/0 passes as any port.
  const std::string where = "org network_acl rules[" + std::to_string(i) + "]";
  if (rule.id.empty()) return where + ": id is empty";
  if (rule.destinations.empty()) return where + " '" + rule.id + "': destinations must be non-empty";
  for (size_t j = 0; j < rule.destinations.size(); ++j) {
    const Destination& destination = rule.destinations[j];
    const std::string at = where + " '" + rule.id + "'.destinations[" + std::to_string(j);
    if (destination.value.empty()) return at + "]: value is empty";
    if (destination.kind == Destination::Kind::host && destination.value.find('*') != std::string::npos) {
      return at + "]: hostname contains wildcard '*' (not supported)";
    }
    if ((destination.port_lo == 0) != (destination.port_hi == 0)) {
      return at + "]: port range mixes 0 (any) with a real port; use 0/0 for any port or 1-65535 for a real range";
    }
    if (destination.port_hi < destination.port_lo) return at + "]: port range inverted (lo > hi)";
    std::string parse_error;
    if (!ValidateDestinationText(destination, parse_error)) return at + "]: " + parse_error;
  }
  return std::string();
}

}  // namespace

bool ParseOrgNetworkPolicy(const std::string& text, OrgNetworkPolicy& out, std::string& error) {
  return ParseOrgNetworkPolicyFor(text, out, error, kPolicyBuild);
}

bool ParseOrgNetworkPolicyFor(const std::string& text, OrgNetworkPolicy& out, std::string& error, PolicyBuild build) {
  error.clear();
  // Reset first, so nothing from an earlier call survives; on failure, fields read before the
  // error stay set.
  out = OrgNetworkPolicy{};

  size_t start = 0;
  // A UTF-8 byte-order mark is skipped, and the iterative flag makes the reader parse without
  // recursion, so deep nesting does not grow the stack.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;
  rapidjson::Document document;
  document.Parse<rapidjson::kParseIterativeFlag>(text.data() + start, text.size() - start);
  // The reader takes a NUL byte for the end of its input; whatever follows one would go unread.
  if (document.HasParseError() || std::memchr(text.data() + start, '\0', text.size() - start) != nullptr) {
    error = "org network_acl: JSON parse error";
    return false;
  }
  if (!document.IsObject()) {
    error = "org network_acl: root is not an object";
    return false;
  }

  auto action = document.FindMember("default_action");
  if (action == document.MemberEnd() || !action->value.IsString()) {
    error = "org network_acl missing or invalid 'default_action'";
    return false;
  }
  // Matching is exact and case-sensitive, so "Deny" is rejected.
  if (!StringIs(action->value, "allow") && !StringIs(action->value, "log") && !StringIs(action->value, "deny")) {
    error = "org network_acl has unknown default_action '" +
            std::string(action->value.GetString(), action->value.GetStringLength()) +
            "' (must be 'allow', 'log', or 'deny')";
    return false;
  }
  out.default_action.assign(action->value.GetString(), action->value.GetStringLength());

  auto rules = document.FindMember("rules");
  if (rules == document.MemberEnd()) {
    error = "org network_acl missing required 'rules' field";
    return false;
  }
  if (!rules->value.IsArray()) {
    error = "org network_acl 'rules' must be an array";
    return false;
  }
  std::unordered_set<std::string> ids;
  int32_t i = 0;
  for (const auto& element : rules->value.GetArray()) {
    NetworkRule rule;
    std::string reason;
    const bool read = build == PolicyBuild::Service
                          ? ParseServiceNetworkRule(element, static_cast<size_t>(i), rule, reason)
                          : ParseNetworkRule(element, rule, reason);
    if (!read) {
      error = "org network_acl rules[" + std::to_string(i) + "]: " + reason;
      return false;
    }
    rule.source = AppListSource::org;
    if (build == PolicyBuild::Service) {
      // Service messages already carry their own rules[i] prefix and are used as they are, while
      // the common validator's message is prefixed here.
      error = ServiceRuleProblem(rule, i);
      if (!error.empty()) return false;
    } else {
      const ValidationResult check = ValidateNetworkRule(rule, i);
      if (!check.ok) {
        error = "org network_acl rules[" + std::to_string(i) + "]: " + check.message;
        return false;
      }
    }
    // Ids are compared as exact strings across the whole list, and the second occurrence is the
    // one reported.
    if (!ids.insert(rule.id).second) {
      error = "org network_acl has duplicate rule id: " + rule.id;
      return false;
    }
    out.rules.push_back(std::move(rule));
    ++i;
  }

  const size_t n = out.rules.size();
  auto slot = document.FindMember("slot_index");
  if (slot != document.MemberEnd()) {
    // IsUint accepts only integers that fit in 32 unsigned bits, so negative, fractional or larger
    // values are refused.
    if (!slot->value.IsUint()) {
      error = "org network_acl 'slot_index' must be a non-negative JSON integer";
      return false;
    }
    const uint64_t value = slot->value.GetUint();
    // The slot may equal the rule count, meaning after every rule: with 3 rules, 3 is accepted and
    // 4 is not.
    if (value > n) {
      error = "org network_acl 'slot_index' " + std::to_string(value) + " out of range (policy has " +
              std::to_string(n) + " rules)";
      return false;
    }
    out.slot_index = value;
  }
  // The cap is checked only after every rule and the slot have passed, so a 101-rule policy with a
  // bad rule reports that rule instead.
  if (n > kMergedNetworkRuleCap) {
    error = "org network_acl has " + std::to_string(n) + " rules; cap " + std::to_string(kMergedNetworkRuleCap);
    return false;
  }
  return true;
}

MergedNetworkRules MergeNetworkRules(const OrgNetworkPolicy* org, const LocalPolicy& local) {
  MergedNetworkRules merged;
  size_t split = 0;
  if (org != nullptr) {
    merged.default_action = org->default_action;
    merged.org_count = org->rules.size();
    // The slot is clamped to the rule count. For org rules A, B, C with slot 1 and local rules L1,
    // L2, the result is A, L1, L2, B, C.
    split = org->slot_index ? std::min<uint64_t>(*org->slot_index, org->rules.size()) : org->rules.size();
    merged.rules.insert(merged.rules.end(), org->rules.begin(), org->rules.begin() + static_cast<ptrdiff_t>(split));
  }
  for (const auto& entry : local.network_rules) {
    // Only entries holding a NetworkRule are taken; other alternatives of the variant are skipped.
    if (const auto* rule = std::get_if<NetworkRule>(&entry)) merged.rules.push_back(*rule);
  }
  if (org != nullptr) {
    merged.rules.insert(merged.rules.end(), org->rules.begin() + static_cast<ptrdiff_t>(split), org->rules.end());
  }
  // Over the cap, ok stays false and the full list is still returned, so 100 org rules plus one
  // local rule fail.
  if (merged.rules.size() > kMergedNetworkRuleCap) {
    merged.error = "merged network rules has " + std::to_string(merged.rules.size()) + " rules; cap " +
                   std::to_string(kMergedNetworkRuleCap);
  } else {
    merged.ok = true;
  }
  return merged;
}

}  // namespace keelstone::applist
