/*
 * Reads a catalogue text in stages, and the first failing check sets one message and leaves `out`
 * untouched. The stages are a strict JSON check, a raw nesting scan, the rapidjson parse, a shape
 * pass over every group and rule, and a field pass that validates every group and then drops those
 * the version hook refuses. A last pass over the kept groups stamps each rule with its group's key
 * and label and gives it to the normalize hook. `out` is replaced only after everything passes.
 */
#include "service/rulelib/rule_catalog.h"

#include <set>
#include <utility>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "service/rulelib/json_members.h"
#include "service/rulelib/strict_json.h"

namespace keelstone::rule_library {
namespace {

// One linear pass over the raw bytes; brackets inside strings do not count.
bool NestsTooDeep(const std::string& text) {
  // Only opening brackets are limited. The closing ones are not balanced here, since
  // ParseStrictJson has already accepted the text. With kMaxCatalogDepth at 32, the 33rd nested
  // opener returns true.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxCatalogDepth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

// Three parts of 1 to 9 decimal digits separated by '.'.
bool IsWellFormedVersion(const std::string& version) {
  // "1.2.3" ends with three parts and one digit, so it is accepted. "1..2" fails at the second
  // dot, "1.2." fails on its empty last part, and "" fails with no digits.
  int parts = 1;
  size_t digits = 0;
  for (char c : version) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 9) return false;
    } else {
      return false;
    }
  }
  return digits != 0 && parts == 3;
}

// Lets each check set the message and fail in one `return Fail(...)`.
bool Fail(std::string& error, std::string message) {
  error = std::move(message);
  return false;
}

// `json` points into the Document local to ParseRuleCatalog and is used only before that function
// returns.
struct PendingGroup {
  const rapidjson::Value* json = nullptr;
  CatalogGroup group;
};

}  // namespace

bool ParseRuleCatalog(const std::string& text, const PlatformHooks& hooks, RuleCatalog& out,
                      std::string& error) {
  if (text.empty()) return Fail(error, "empty catalog");
  std::string strict_error;
  if (!ParseStrictJson(text, strict_error)) return Fail(error, std::move(strict_error));
  if (NestsTooDeep(text)) return Fail(error, "catalog nesting too deep");

  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(text.c_str());
  if (doc.HasParseError()) return Fail(error, "JSON parse error");
  const rapidjson::Value& root = doc;
  if (!root.IsObject()) return Fail(error, "catalog root is not an object");

  const auto schema = root.FindMember("schema");
  // Must be the integer 1. A written 1.0 parses as a double, fails IsInt and is refused.
  if (schema == root.MemberEnd() || !schema->value.IsInt() || schema->value.GetInt() != 1) {
    return Fail(error, "unsupported catalog schema");
  }
  const auto groups = root.FindMember("groups");
  if (groups == root.MemberEnd() || !groups->value.IsArray()) {
    return Fail(error, "groups is not an array");
  }
  // An absent published_at is allowed and becomes "" in the result.
  if (!IsAbsentOrString(root, "published_at")) return Fail(error, "published_at is not a string");

  // Shape first, so a later pass can walk groups and rules without asking again.
  for (const auto& group : groups->value.GetArray()) {
    if (!group.IsObject()) return Fail(error, "group is not an object");
    const auto rules = group.FindMember("rules");
    if (rules == group.MemberEnd() || !rules->value.IsArray()) {
      return Fail(error, "group rules is not an array");
    }
    for (const auto& rule : rules->value.GetArray()) {
      if (!rule.IsObject()) return Fail(error, "rule is not an object");
    }
  }

  std::vector<PendingGroup> kept;
  std::set<std::string> seen_keys;
  for (const auto& group : groups->value.GetArray()) {
    RuleList list;
    // An absent or non-string list is refused here, before ParseRuleList sees it.
    if (!HasStringMember(group, "list") || !ParseRuleList(GetStringMember(group, "list"), list)) {
      return Fail(error, "group has an invalid list");
    }
    const std::string key = GetStringMember(group, "key");
    if (!IsValidGroupKey(key)) return Fail(error, "group has an invalid key");
    // A dropped group's key still counts: two groups never share a key, whichever client reads.
    if (!seen_keys.insert(key).second) return Fail(error, "duplicate group key '" + key + "'");
    const std::string label = GetStringMember(group, "label");
    // GetStringMember gives "" for an absent or non-string label, so all three cases are refused
    // alike.
    if (label.empty()) return Fail(error, "group '" + key + "' has no label");
    // Checked separately so that an absent version gets its own message, distinct from a malformed
    // one.
    if (!HasStringMember(group, "min_client_version")) {
      return Fail(error, "group '" + key + "' has no min_client_version");
    }
    const std::string version = GetStringMember(group, "min_client_version");
    if (!IsWellFormedVersion(version)) {
      return Fail(error, "group '" + key + "' has a malformed min_client_version");
    }
    if (!IsAbsentOrString(group, "description") || !IsAbsentOrString(group, "updated_at")) {
      return Fail(error, "group '" + key + "' has a non-string description/updated_at");
    }
    // The hook runs only after every field check, so a group meant for a newer client must still
    // be well-formed to keep the catalogue valid.
    if (!hooks.meets_min_client_version(version)) continue;

    PendingGroup pending;
    pending.json = &group;
    pending.group.key = key;
    pending.group.label = label;
    pending.group.description = GetStringMember(group, "description");
    pending.group.updated_at = GetStringMember(group, "updated_at");
    pending.group.min_client_version = version;
    pending.group.list = list;
    kept.push_back(std::move(pending));
  }

  std::set<std::string> rule_keys;
  for (PendingGroup& pending : kept) {
    CatalogGroup& group = pending.group;
    // operator[] can be used without a check because the shape pass proved that every group has a
    // rules array.
    for (const auto& rule : (*pending.json)["rules"].GetArray()) {
      // An absent action reads as "" and is refused like any other value.
      if (GetStringMember(rule, "action") != "deny") {
        return Fail(error, "group '" + group.key + "' contains a rule that is not deny");
      }
      // Refused because these members are appended below, and AddMember does not replace a member
      // of the same name.
      if (rule.HasMember("vendor_group") || rule.HasMember("vendor_group_label")) {
        return Fail(error, "group '" + group.key + "' rule sets vendor_group");
      }
      const std::string id = GetStringMember(rule, "id");
      if (id.empty()) return Fail(error, "group '" + group.key + "' contains a rule without an id");
      // Uniqueness spans all kept groups by list and id. Rules of dropped groups are never
      // checked.
      if (!rule_keys.insert(RuleKey(group.list, id)).second) {
        return Fail(error, "duplicate rule id '" + id + "'");
      }

      // The rule is copied so the parsed catalogue stays unchanged, and it is written out
      // compactly before normalization.
      rapidjson::Document copy;
      copy.CopyFrom(rule, copy.GetAllocator());
      copy.AddMember("vendor_group",
                     rapidjson::Value(group.key.c_str(),
                                      static_cast<rapidjson::SizeType>(group.key.size()),
                                      copy.GetAllocator()),
                     copy.GetAllocator());
      copy.AddMember("vendor_group_label",
                     rapidjson::Value(group.label.c_str(),
                                      static_cast<rapidjson::SizeType>(group.label.size()),
                                      copy.GetAllocator()),
                     copy.GetAllocator());
      rapidjson::StringBuffer buffer;
      rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
      copy.Accept(writer);
      const std::string rule_text(buffer.GetString(), buffer.GetSize());

      RuleEntry entry;
      std::string reason;
      // The hook alone fills the entry. Its reason goes into the message after the group key and
      // rule id.
      if (!hooks.normalize_rule(group.list, rule_text, entry, reason)) {
        return Fail(error, "group '" + group.key + "' rule '" + id + "' rejected: " + reason);
      }
      group.rules.push_back(std::move(entry));
    }
  }

  RuleCatalog result;
  result.published_at = GetStringMember(root, "published_at");
  result.groups.reserve(kept.size());
  for (PendingGroup& pending : kept) result.groups.push_back(std::move(pending.group));
  out = std::move(result);
  return true;
}

}  // namespace keelstone::rule_library
