#pragma once

// The JSON form of the local policy document. The whole-document reader and writer are the
// static members LocalPolicyStore::Deserialize and LocalPolicyStore::Serialize (their bodies live
// in local_policy_json.cpp); the pieces below are shared with the organisation network-policy
// reader, which reads its rules with the same rules and messages.

#include <cstddef>
#include <string>

#include <rapidjson/document.h>

#include "core/local_policy_schema.h"

namespace keelstone::applist {

// Reads one network rule object into `rule`, which must be default-constructed (destinations are
// appended). Clears `error` first; on failure returns false with the reason, which carries no
// list prefix of its own. The rule's source is always local.
bool ParseNetworkRule(const rapidjson::Value& value, NetworkRule& rule, std::string& error);

// Exactly "allow" or "deny", compared by length and bytes (no case folding, no embedded NUL).
// Leaves `action` unchanged on false.
bool ParseAction(const char* bytes, size_t length, RuleAction& action);

}  // namespace keelstone::applist
