#pragma once

// The rule library's way into the local policy: the rule lists to and from the local-policy JSON,
// the read through the service host's get-local-policy hook, the write back through its
// set-local-policy hook with the version that was read, the rule-count limits of the Windows
// drivers, and the platform hooks the catalogue reader uses. Nothing here writes a file or logs.

#include <cstdint>
#include <functional>
#include <string>

#include <rapidjson/document.h>

#include "core/local_policy_schema.h"
#include "service/rulelib/rule_types.h"

namespace keelstone::windows::rule_library_win {

using rule_library::PlatformHooks;
using rule_library::PolicyRuleSet;
using rule_library::RuleEntry;
using rule_library::RuleList;

// Rule-count limits of the Windows enforcement; slot placeholders do not count.
inline constexpr size_t kMaxFileRules = 200;
inline constexpr size_t kMaxProcessRules = 200;
inline constexpr size_t kMaxNetworkRules = 100;
// Deepest bracket nesting accepted in a hook reply before any of it is written back as text.
inline constexpr int kMaxReplyDepth = 64;

// What an edit step hands back to ApplyPolicyEdit.
struct EditOutcome {
  int32_t code = 1;  // 0 write `rules`; 1 nothing to change; 2 refused with `reason`
  PolicyRuleSet rules;
  std::string reason;
};

using GetLocalPolicyHook = std::function<std::string()>;
using SetLocalPolicyHook = std::function<std::string(const std::string& request)>;
using PolicyEdit = std::function<EditOutcome(const PolicyRuleSet& rules)>;

// The client-version test and the catalogue-rule normaliser of this build.
PlatformHooks MakeHooks(const std::string& client_version);

bool NormalizeCatalogRule(RuleList list, const std::string& rule_json, RuleEntry& entry,
                          std::string& error);
RuleEntry EntryFromRuleValue(const rapidjson::Value& value);
PolicyRuleSet RuleSetFromPolicy(const applist::LocalPolicy& policy);
bool BuildPolicyDocument(const PolicyRuleSet& rules, int32_t version, std::string& text,
                         std::string& error);
// BuildPolicyDocument, read back and written by the policy writer; neither validates nor upgrades.
bool RenderPolicyBody(const PolicyRuleSet& rules, int32_t version, std::string& body,
                      std::string& error);
bool CheckRuleLimits(const PolicyRuleSet& rules, bool reserve, std::string& error);

// Reads the current policy through the hook. False with one message; outputs untouched then.
bool ReadLocalPolicyRules(const GetLocalPolicyHook& get_local_policy, PolicyRuleSet& rules,
                          int32_t& version, std::string& error);
// Read, edit, write with the version read; one fresh attempt after a version conflict.
bool ApplyPolicyEdit(const GetLocalPolicyHook& get_local_policy,
                     const SetLocalPolicyHook& set_local_policy, const PolicyEdit& edit,
                     std::string& reason);

// The shown form of one network destination object ("host:443", "10.0.0.0/8" ...).
std::string NetDestinationText(const rapidjson::Value& destination);
// The "action" and target columns of a rule; both empty when the text is not an object.
void DescribeRule(RuleList list, const std::string& rule_json, std::string& action,
                  std::string& target);
std::string JsonToString(const rapidjson::Value& value);
// Empty for empty input and for invalid UTF-16.
std::string WideToUtf8Strict(const std::wstring& wide);

// Drops a leading UTF-8 byte-order mark, or the part of one that is there.
std::string SkipByteOrderMark(const std::string& text);
// True when brackets outside strings nest deeper than `limit`.
bool JsonNestsDeeperThan(const std::string& text, int limit);

}  // namespace keelstone::windows::rule_library_win
