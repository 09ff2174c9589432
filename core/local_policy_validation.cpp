/*
 * Checks a local policy document and stops at the first problem, returning a code, a message and
 * the entry's position. ValidateLocalPolicy first caps the three rule lists. WalkRules then goes
 * through each list, refusing a second slot marker or a repeated id before passing each rule to
 * its field check. Agent names are checked last. ValidateLocalPolicyForSave runs the same checks
 * and also refuses NUL bytes. ValidateAgentsAgainstBundled is separate: it only limits what a
 * local row may do under a bundled agent's name.
 */
#include "core/local_policy_validation.h"

#include <cstddef>
#include <string>
#include <unordered_set>
#include <variant>

namespace keelstone::applist {
namespace {

// Applies to each list on its own: 100 entries pass and 101 fail.
constexpr size_t kListCap = 100;

// The index is the entry's position in its list. List-level failures pass -1.
ValidationResult Fail(const char* code, std::string message, int32_t index) {
  ValidationResult result;
  result.ok = false;
  result.code = code;
  result.message = std::move(message);
  result.index = index;
  return result;
}

ValidationResult Invalid(std::string message, int32_t index) {
  return Fail("E_RULE_INVALID", std::move(message), index);
}

// Fills `result` only when the cap is exceeded. Callers chain these calls with ||, so the first
// oversized list is the one reported.
bool OverCap(const char* list, size_t count, ValidationResult& result) {
  if (count <= kListCap) return false;
  result = Fail("E_RULE_LIST_OVER_CAP", std::string(list) + " has " + std::to_string(count) + " entries; cap is 100",
                -1);
  return true;
}

// The size test comes first, so the subtraction cannot wrap when the suffix is longer than the
// text.
bool EndsWith(const std::string& text, const char* suffix) {
  const std::string tail(suffix);
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Allows ASCII letters and digits plus _ - . * ? /. Every byte from 0x80 up is refused, so an app
// name cannot contain UTF-8.
bool AppByteAllowed(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         byte == '_' || byte == '-' || byte == '.' || byte == '*' || byte == '?' || byte == '/';
}

// Walks one rule list: the second slot marker and repeated ids are refused here, every rule is
// then handed to `check` with its position.
template <typename Rule, typename List, typename Check>
bool WalkRules(const List& list, const char* list_name, ValidationResult& result, Check check) {
  // Ids are compared exactly, with case kept. Agent names further down are folded instead.
  std::unordered_set<std::string> seen;
  bool slot_seen = false;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto index = static_cast<int32_t>(i);
    const Rule* rule = std::get_if<Rule>(&list[i]);
    // An entry that does not hold a Rule is a slot marker. It has no id, but it still counts
    // toward later indices.
    if (rule == nullptr) {
      if (slot_seen) {
        result = Fail("E_DUPLICATE_SOLO_SLOT", std::string(list_name) + " has more than one _solo_slot", index);
        return false;
      }
      slot_seen = true;
      continue;
    }
    // The duplicate test runs before the field check, so a repeated id is reported as a duplicate
    // even when that rule is also malformed.
    if (!seen.insert(rule->id).second) {
      result = Fail("E_DUPLICATE_ID", "duplicate rule id: " + rule->id, index);
      return false;
    }
    // On an empty list `result` is left untouched and keeps the caller's passing value.
    result = check(*rule, index);
    if (!result.ok) return false;
  }
  return true;
}

ValidationResult CheckProcessRule(const ProcessRule& rule, int32_t index) {
  if (rule.id.empty()) return Invalid("process_rule has empty id", index);
  if (rule.app.empty()) return Invalid("process_rule has empty app", index);
  for (const char c : rule.app) {
    const auto byte = static_cast<unsigned char>(c);
    // A NUL byte gets its own message here, although AppByteAllowed would refuse it too.
    if (byte == 0) return Invalid("process_rule app has a NUL byte", index);
    if (!AppByteAllowed(byte)) return Invalid(std::string("process_rule app has invalid character: ") + c, index);
  }
  // An empty pattern passes. Only bytes below 0x20 and DEL are refused, so bytes from 0x80 up (for
  // example UTF-8) are accepted.
  for (const char c : rule.argv_pattern) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return Invalid("process_rule argv_pattern has a control/NUL byte", index);
  }
  return {};
}

ValidationResult CheckFileRule(const FileRule& rule, int32_t index) {
  const std::string& path = rule.path;
  if (rule.id.empty()) return Invalid("file_rule has empty id", index);
  if (path.empty()) return Invalid("file_rule has empty path", index);
  if (path[0] != '/') return Invalid("file_rule path must be absolute", index);
  // Refuses ".." only as a whole component: "/a/../b" and "/a/.." fail, while "/a/..b" passes.
  if (path == "/.." || path.find("/../") != std::string::npos || EndsWith(path, "/..")) {
    return Invalid("file_rule path contains '..' component", index);
  }
  // A single trailing slash such as "/a/" passes; "/a//b" fails.
  if (path.find("//") != std::string::npos) return Invalid("file_rule path contains '//' (un-normalized)", index);
  const size_t meta = path.find_first_of("?[]{}");
  if (meta != std::string::npos) {
    return Invalid(std::string("file_rule path has invalid glob metacharacter: ") + path[meta], index);
  }
  return {};
}

// ASCII lower case only, byte by byte, as the catalogue folds agent names.
std::string FoldName(const std::string& name) { return InitAppList::ToLower(name); }

}  // namespace

ValidationResult ValidateNetworkRule(const NetworkRule& rule, int32_t index) {
  if (rule.id.empty()) return Invalid("network_rule has empty id", index);
  if (rule.destinations.empty()) return Invalid("network_rule has empty destinations", index);
  for (const Destination& destination : rule.destinations) {
    // A destination must have one kind set. For cidr and ip, only a non-empty value is required.
    if (destination.kind == Destination::Kind::unset) {
      return Invalid("network_rule destination requires exactly one of host/cidr/ip", index);
    }
    if (destination.value.empty()) return Invalid("network_rule destination has empty value", index);
    if (destination.kind == Destination::Kind::host && destination.value.find('*') != std::string::npos) {
      return Invalid("network_rule destination host contains wildcard (not supported in v1)", index);
    }
    if (destination.port_lo < 0 || destination.port_lo > 65535 || destination.port_hi < 0 ||
        destination.port_hi > 65535) {
      return Invalid("network_rule destination port out of range [0, 65535]", index);
    }
    // Port 0 means any port only as the pair 0/0. For example, 80/0 is refused here and 443/80 is
    // refused below as inverted.
    if ((destination.port_lo == 0) != (destination.port_hi == 0)) {
      return Invalid(
          "network_rule destination port range mixes 0 (any) with a real port; use 0/0 for any port or 1-65535 for "
          "a real range",
          index);
    }
    if (destination.port_hi < destination.port_lo) {
      return Invalid("network_rule destination port range is inverted (lo > hi)", index);
    }
  }
  return {};
}

ValidationResult ValidateLocalPolicy(const LocalPolicy& policy) {
  ValidationResult result;
  // All three rule lists are capped before any rule is walked, so an oversized later list is
  // reported ahead of bad rules in an earlier one.
  if (OverCap("process_rules", policy.process_rules.size(), result) ||
      OverCap("file_rules", policy.file_rules.size(), result) ||
      OverCap("network_rules", policy.network_rules.size(), result)) {
    return result;
  }
  if (!WalkRules<ProcessRule>(policy.process_rules, "process_rules", result, CheckProcessRule)) return result;
  if (!WalkRules<FileRule>(policy.file_rules, "file_rules", result, CheckFileRule)) return result;
  if (!WalkRules<NetworkRule>(policy.network_rules, "network_rules", result, ValidateNetworkRule)) return result;

  // The agents cap is checked only after every rule list has passed.
  if (OverCap("agents", policy.agents.size(), result)) return result;
  std::unordered_set<std::string> names;
  for (size_t i = 0; i < policy.agents.size(); ++i) {
    const auto index = static_cast<int32_t>(i);
    const std::string& name = policy.agents[i].name;
    if (name.empty()) return Invalid("agent has empty name", index);
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
      return Invalid("agent name must be a basename (no '/' or NUL)", index);
    }
    // Folding makes "Foo" and "foo" collide. The error names the later row, at its own index.
    if (!names.insert(FoldName(name)).second) return Fail("E_DUPLICATE_ID", "duplicate agent name: " + name, index);
  }
  return {};
}

ValidationResult ValidateLocalPolicyForSave(const LocalPolicy& policy) {
  ValidationResult result = ValidateLocalPolicy(policy);
  if (!result.ok) return result;
  // NUL bytes in paths are accepted when a file is loaded and refused only here, at save. The
  // index counts slot markers.
  for (size_t i = 0; i < policy.file_rules.size(); ++i) {
    const FileRule* rule = std::get_if<FileRule>(&policy.file_rules[i]);
    if (rule != nullptr && rule->path.find('\0') != std::string::npos) {
      return Invalid("file_rule path contains a NUL byte", static_cast<int32_t>(i));
    }
  }
  for (size_t i = 0; i < policy.network_rules.size(); ++i) {
    const NetworkRule* rule = std::get_if<NetworkRule>(&policy.network_rules[i]);
    if (rule == nullptr) continue;
    // Destination values are checked in every destination of every network rule.
    for (const Destination& destination : rule->destinations) {
      if (destination.value.find('\0') != std::string::npos) {
        return Invalid("network_rule destination value contains a NUL byte", static_cast<int32_t>(i));
      }
    }
  }
  return {};
}

ValidationResult ValidateAgentsAgainstBundled(const LocalPolicy& policy, const std::vector<AppListEntry>& bundled) {
  std::unordered_set<std::string> bundled_names;
  for (const AppListEntry& entry : bundled) bundled_names.insert(FoldName(entry.name));
  for (size_t i = 0; i < policy.agents.size(); ++i) {
    const AppListEntry& row = policy.agents[i];
    // Rows whose folded name matches no bundled agent are not limited by this check.
    if (bundled_names.count(FoldName(row.name)) == 0) continue;
    // Fields such as display_name or block are not examined. Only enabled and the three platform
    // blocks decide whether a row merely disables the bundled agent.
    const bool only_disables = !row.enabled && !row.macos.has_value() && !row.windows.has_value() &&
                               !row.linux.has_value();
    if (!only_disables) {
      return Fail("E_AGENT_VENDOR_COLLISION",
                  "local agent '" + row.name +
                      "' collides with a bundled agent; a local row for a bundled name may only disable it "
                      "({name, enabled:false})",
                  static_cast<int32_t>(i));
    }
  }
  return {};
}

}  // namespace keelstone::applist
