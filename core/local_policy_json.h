#pragma once

// The JSON form of the local policy document. The whole-document reader and writer are the
// static members LocalPolicyStore::Deserialize and LocalPolicyStore::Serialize (their bodies live
// in local_policy_json.cpp); the pieces below are shared with the organisation network-policy
// reader, which reads its rules with the same rules and messages.

#include <cstddef>
#include <cstdint>
#include <string>

#include <rapidjson/document.h>

#include "core/local_policy_schema.h"

namespace keelstone::applist {

// The Windows service reads and writes the same document with a few rules of its own: a leading
// UTF-8 byte-order mark is skipped, "default_action" and "agents" are neither read nor written,
// a network slot marker is accepted and dropped, and network destinations are checked strictly
// with messages of their own; its table of shipped rules differs too. LocalPolicyStore::Deserialize
// and ::Serialize, and the shipped-rule upgrade, follow the build they are compiled into
// (OSTRIK_SERVICE_BUILD, or a Windows compiler, selects the service's rules).
enum class PolicyBuild : int32_t {
  Daemon = 0,
  Service = 1,
};

// Core's sources compiled once for both builds must not read the build flag.
#ifdef OSTRIK_CORE_NEUTRAL
#error "this source depends on OSTRIK_SERVICE_BUILD: list it in core's OSTRIK_CORE_FLAVOURED_SOURCES"
#endif
#if defined(_WIN32) || defined(OSTRIK_SERVICE_BUILD)
inline constexpr PolicyBuild kPolicyBuild = PolicyBuild::Service;
#else
inline constexpr PolicyBuild kPolicyBuild = PolicyBuild::Daemon;
#endif

// The reader and writer with one build's rules, whichever build this is.
bool DeserializeLocalPolicy(const std::string& text, LocalPolicy& policy, std::string& error, PolicyBuild build);
std::string SerializeLocalPolicy(const LocalPolicy& policy, PolicyBuild build);

// Reads one network rule object into `rule`, which must be default-constructed (destinations are
// appended). Clears `error` first; on failure returns false with the reason, which carries no
// list prefix of its own. The rule's source is always local.
bool ParseNetworkRule(const rapidjson::Value& value, NetworkRule& rule, std::string& error);

// The Windows service's reader of one network rule object (the rule at `index` of its list): its
// own messages, each beginning "network_rules[" index "]", and strict destinations. Fills a
// default-constructed `rule`; the rule's source is local.
bool ParseServiceNetworkRule(const rapidjson::Value& value, size_t index, NetworkRule& rule, std::string& error);

// Exactly "allow" or "deny", compared by length and bytes (no case folding, no embedded NUL).
// Leaves `action` unchanged on false.
bool ParseAction(const char* bytes, size_t length, RuleAction& action);

}  // namespace keelstone::applist
