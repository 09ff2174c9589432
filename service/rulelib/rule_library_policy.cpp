/*
 * Connects rule sets and the local policy store's JSON. Reading parses the store's reply into
 * per-list RuleEntry vectors. Writing renders an edited set through the store's own Deserialize
 * and Serialize and sends it with the version it was read at, rereading and re-editing once on a
 * version conflict. A catalogue rule is normalized by wrapping it in a one-rule policy, passing it
 * through the store, its upgrade and its save validation, and taking back the store's form, so
 * catalogue entries compare like policy entries. The file also counts rules against the limits and
 * extracts an action and target for display.
 */
#include "service/rulelib/rule_library_policy.h"

#include "service/host/program_data.h"

#include <windows.h>

#include <utility>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/local_policy_seed.h"
#include "core/local_policy_store.h"
#include "service/host/dotted_version.h"
#include "service/pipeline/policy_validation_win.h"
#include "service/rulelib/canonical_rule_json.h"

namespace keelstone::windows::rule_library_win {
namespace {

using applist::LocalPolicy;
using applist::LocalPolicyStore;
using rule_library::RuleListName;

// The order of this array is the order of the lists in every document built here.
constexpr RuleList kLists[] = {RuleList::process_rules, RuleList::file_rules,
                               RuleList::network_rules};

constexpr char kCouldNotRead[] = "Could not read the saved rules.";
constexpr char kCouldNotSave[] = "Could not save the rules.";
constexpr char kRulesChanged[] = "Rules changed, try again.";

// Every parse here is iterative: the texts come from other components and from the catalogue.
bool ParseText(rapidjson::Document& doc, const std::string& text) {
  // A leading UTF-8 byte order mark is removed before parsing, so replies and files that carry one
  // still parse.
  const std::string stripped = SkipByteOrderMark(text);
  doc.Parse<rapidjson::kParseIterativeFlag>(stripped.data(), stripped.size());
  return !doc.HasParseError();
}

// A reply is parsed only when it is shallow enough to be written back as text safely.
bool ParseReply(rapidjson::Document& doc, const std::string& text) {
  // The cheap bracket count runs first, so a deeply nested reply is refused before rapidjson sees
  // it.
  if (JsonNestsDeeperThan(text, kMaxReplyDepth)) return false;
  return ParseText(doc, text);
}

bool MeetsMinClientVersion(const std::string& client_version, const std::string& min_version) {
  DottedVersion unused;
  // Both texts must parse as dotted versions; an unparsable minimum or client version fails the
  // check.
  if (!ParseDottedVersion(min_version, unused) || !ParseDottedVersion(client_version, unused)) {
    return false;
  }
  // Equal versions meet the minimum: with minimum "1.4" and client "1.4", the minimum is not
  // newer, so the result is true.
  return !IsVersionNewer(min_version, client_version);
}

// Entries without an id are not counted against the limits.
size_t CountWithId(const std::vector<RuleEntry>& list) {
  size_t count = 0;
  for (const RuleEntry& entry : list) {
    if (!entry.id.empty()) ++count;
  }
  return count;
}

bool LimitError(const char* list, size_t count, size_t limit, std::string& error) {
  error = std::string(list) + ": " + std::to_string(count) + " rules exceed the limit of " +
          std::to_string(limit);
  return false;
}

}  // namespace

std::string SkipByteOrderMark(const std::string& text) {
  size_t at = 0;
  if (at < text.size() && static_cast<unsigned char>(text[at]) == 0xEF) ++at;
  if (at < text.size() && static_cast<unsigned char>(text[at]) == 0xBB) ++at;
  if (at < text.size() && static_cast<unsigned char>(text[at]) == 0xBF) ++at;
  return text.substr(at);
}

// Counts the nesting of objects and arrays outside strings; brackets inside strings and escaped
// quotes are skipped. For example, [{"a":"[["}] reaches depth 2, so a limit of 1 gives true.
bool JsonNestsDeeperThan(const std::string& text, int limit) {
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
      // Returns as soon as the limit is passed, without scanning the rest of the text.
      if (++depth > limit) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

std::string JsonToString(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string WideToUtf8Strict(const std::wstring& wide) {
  // A string that cannot be converted yields the empty text rather than an error.
  return windows::WideToUtf8Strict(wide).value_or(std::string());
}

PlatformHooks MakeHooks(const std::string& client_version) {
  PlatformHooks hooks;
  // The client version is captured by value, so the hooks stay usable after the caller's string is
  // gone.
  hooks.meets_min_client_version = [client_version](const std::string& min_version) {
    return MeetsMinClientVersion(client_version, min_version);
  };
  hooks.normalize_rule = &NormalizeCatalogRule;
  return hooks;
}

RuleEntry EntryFromRuleValue(const rapidjson::Value& value) {
  RuleEntry entry;
  entry.text = JsonToString(value);
  entry.canonical = rule_library::CanonicalRuleJson(entry.text);
  // A non-object gets only its text and canonical form; no id or enabled flag is read from it.
  if (value.IsObject()) {
    const auto id = value.FindMember("id");
    if (id != value.MemberEnd() && id->value.IsString()) {
      entry.id.assign(id->value.GetString(), id->value.GetStringLength());
    }
    const auto enabled = value.FindMember("enabled");
    // A rule counts as enabled unless it has an "enabled" member that is exactly the boolean
    // false.
    entry.enabled = !(enabled != value.MemberEnd() && enabled->value.IsBool() &&
                      !enabled->value.GetBool());
  }
  return entry;
}

bool NormalizeCatalogRule(RuleList list, const std::string& rule_json, RuleEntry& entry,
                          std::string& error) {
  const std::string list_name = RuleListName(list);
  rapidjson::Document rule;
  if (JsonNestsDeeperThan(rule_json, kMaxReplyDepth) || !ParseText(rule, rule_json) ||
      !rule.IsObject()) {
    error = list_name + ": rule is not a JSON object";
    return false;
  }
  rapidjson::Document doc;
  doc.SetObject();
  auto& alloc = doc.GetAllocator();
  // The rule goes into its own list of a version-0 policy, and the other lists stay empty, so the
  // store reads it exactly as it would read a saved rule.
  doc.AddMember("version", 0, alloc);
  for (RuleList each : kLists) {
    rapidjson::Value array(rapidjson::kArrayType);
    if (each == list) array.PushBack(rapidjson::Value(rule, alloc), alloc);
    doc.AddMember(rapidjson::Value(RuleListName(each), alloc), array, alloc);
  }
  LocalPolicy policy;
  std::string reader_error;
  if (!LocalPolicyStore::Deserialize(JsonToString(doc), policy, reader_error)) {
    error = reader_error;
    return false;
  }
  // Upgraded and validated the same way as a policy about to be saved, so a catalogue rule that
  // could not be saved is refused here.
  policy = applist::UpgradeShippedOriginals(std::move(policy));
  std::string validation_error;
  if (!ValidateLocalPolicyForSaveWin(policy, validation_error)) {
    error = validation_error;
    return false;
  }
  rapidjson::Document written;
  // The rule is taken back from the store's serialized form; the list must hold exactly one entry,
  // otherwise the rule is refused as not a single rule.
  if (!ParseText(written, LocalPolicyStore::Serialize(policy)) || !written.IsObject()) {
    error = list_name + ": rule is not a single rule";
    return false;
  }
  const auto member = written.FindMember(list_name.c_str());
  if (member == written.MemberEnd() || !member->value.IsArray() || member->value.Size() != 1) {
    error = list_name + ": rule is not a single rule";
    return false;
  }
  RuleEntry made = EntryFromRuleValue(member->value[0]);
  // Rules without an id are refused, since the library keys each rule by list and id.
  if (made.id.empty()) {
    error = list_name + ": rule has no id";
    return false;
  }
  entry = std::move(made);
  return true;
}

PolicyRuleSet RuleSetFromPolicy(const LocalPolicy& policy) {
  PolicyRuleSet rules;
  rapidjson::Document doc;
  // A policy that cannot be serialized and reparsed yields an empty rule set.
  if (!ParseText(doc, LocalPolicyStore::Serialize(policy)) || !doc.IsObject()) return rules;
  for (RuleList list : kLists) {
    const auto member = doc.FindMember(RuleListName(list));
    if (member == doc.MemberEnd() || !member->value.IsArray()) continue;
    for (const auto& element : member->value.GetArray()) {
      rules[list].push_back(EntryFromRuleValue(element));
    }
  }
  return rules;
}

bool BuildPolicyDocument(const PolicyRuleSet& rules, int32_t version, std::string& text,
                         std::string& error) {
  rapidjson::Document doc;
  doc.SetObject();
  auto& alloc = doc.GetAllocator();
  doc.AddMember("version", version, alloc);
  for (RuleList list : kLists) {
    rapidjson::Value array(rapidjson::kArrayType);
    const std::vector<RuleEntry>& entries = rules[list];
    for (size_t i = 0; i < entries.size(); ++i) {
      const RuleEntry& entry = entries[i];
      // The rule document shares the outer document's allocator, which the copy into the array
      // below uses.
      rapidjson::Document rule(&alloc);
      // Each entry must be a JSON object within the depth limit; the error names the list and
      // index, such as "file_rules[3] is not a JSON object".
      if (JsonNestsDeeperThan(entry.text, kMaxReplyDepth) || !ParseText(rule, entry.text) ||
          !rule.IsObject()) {
        error = std::string(RuleListName(list)) + "[" + std::to_string(i) +
                "] is not a JSON object";
        return false;
      }
      // Only entries with an id get their flag written: an existing "enabled" member is
      // overwritten, otherwise one is added, so the flag always wins over the text.
      if (!entry.id.empty()) {
        const auto enabled = rule.FindMember("enabled");
        if (enabled != rule.MemberEnd()) {
          enabled->value.SetBool(entry.enabled);
        } else {
          rule.AddMember("enabled", entry.enabled, alloc);
        }
      }
      array.PushBack(rapidjson::Value(rule, alloc), alloc);
    }
    doc.AddMember(rapidjson::Value(RuleListName(list), alloc), array, alloc);
  }
  text = JsonToString(doc);
  return true;
}

bool RenderPolicyBody(const PolicyRuleSet& rules, int32_t version, std::string& body,
                      std::string& error) {
  std::string text;
  std::string build_error;
  if (!BuildPolicyDocument(rules, version, text, build_error)) {
    error = build_error;
    return false;
  }
  LocalPolicy policy;
  std::string reader_error;
  // Passing the built text through the store both rejects what the store would reject and gives
  // the body in the store's own serialization.
  if (!LocalPolicyStore::Deserialize(text, policy, reader_error)) {
    error = reader_error;
    return false;
  }
  body = LocalPolicyStore::Serialize(policy);
  return true;
}

bool CheckRuleLimits(const PolicyRuleSet& rules, bool reserve, std::string& error) {
  const size_t files = CountWithId(rules[RuleList::file_rules]);
  if (files > kMaxFileRules) return LimitError("file_rules", files, kMaxFileRules, error);
  // With `reserve`, one process rule slot is held back, so the process limit is one lower.
  const size_t process_limit = kMaxProcessRules - (reserve ? 1 : 0);
  const size_t processes = CountWithId(rules[RuleList::process_rules]);
  if (processes > process_limit) return LimitError("process_rules", processes, process_limit, error);
  const size_t networks = CountWithId(rules[RuleList::network_rules]);
  if (networks > kMaxNetworkRules) {
    return LimitError("network_rules", networks, kMaxNetworkRules, error);
  }
  return true;
}

bool ReadLocalPolicyRules(const GetLocalPolicyHook& get_local_policy, PolicyRuleSet& rules,
                          int32_t& version, std::string& error) {
  // A missing hook gives an empty reply, which fails to parse and reports that the saved rules
  // could not be read.
  const std::string reply = get_local_policy ? get_local_policy() : std::string();
  rapidjson::Document doc;
  if (!ParseReply(doc, reply) || !doc.IsObject()) {
    error = kCouldNotRead;
    return false;
  }
  const auto ok = doc.FindMember("ok");
  // Only a reply with "ok" true that carries an integer "version" and an object "policy" is read;
  // the version is later sent back as the expected version.
  if (ok != doc.MemberEnd() && ok->value.IsBool() && ok->value.GetBool()) {
    const auto ver = doc.FindMember("version");
    const auto policy_member = doc.FindMember("policy");
    if (ver == doc.MemberEnd() || !ver->value.IsInt() || policy_member == doc.MemberEnd() ||
        !policy_member->value.IsObject()) {
      error = kCouldNotRead;
      return false;
    }
    LocalPolicy policy;
    std::string reader_error;
    if (!LocalPolicyStore::Deserialize(JsonToString(policy_member->value), policy, reader_error)) {
      error = "Could not read the saved rules: " + reader_error;
      return false;
    }
    version = ver->value.GetInt();
    rules = RuleSetFromPolicy(policy);
    return true;
  }
  const auto detail = doc.FindMember("detail");
  // A failed reply's non-empty "detail" becomes the error; otherwise the generic read message is
  // used.
  if (detail != doc.MemberEnd() && detail->value.IsString() && detail->value.GetStringLength() > 0) {
    error.assign(detail->value.GetString(), detail->value.GetStringLength());
  } else {
    error = kCouldNotRead;
  }
  return false;
}

bool ApplyPolicyEdit(const GetLocalPolicyHook& get_local_policy,
                     const SetLocalPolicyHook& set_local_policy, const PolicyEdit& edit,
                     std::string& reason) {
  // At most two rounds: a version conflict rereads the policy and runs the edit again; a second
  // conflict ends with "Rules changed, try again."
  for (int attempt = 0; attempt < 2; ++attempt) {
    PolicyRuleSet rules;
    int32_t version = 0;
    std::string error;
    if (!ReadLocalPolicyRules(get_local_policy, rules, version, error)) {
      reason = error;
      return false;
    }
    const EditOutcome outcome = edit(rules);
    if (outcome.code == 2) {
      reason = outcome.reason;
      return false;
    }
    // Any code other than 0 and 2 means no change, which succeeds without a write.
    if (outcome.code != 0) return true;
    std::string body;
    if (!RenderPolicyBody(outcome.rules, version, body, error)) {
      reason = error;
      return false;
    }
    const std::string request =
        "{\"body\":" + body + ",\"expected_version\":" + std::to_string(version) + "}";
    const std::string reply = set_local_policy ? set_local_policy(request) : std::string();
    rapidjson::Document doc;
    if (!ParseReply(doc, reply) || !doc.IsObject()) {
      reason = kCouldNotSave;
      return false;
    }
    const auto ok = doc.FindMember("ok");
    if (ok != doc.MemberEnd() && ok->value.IsBool() && ok->value.GetBool()) return true;
    std::string code;
    std::string detail;
    const auto code_member = doc.FindMember("code");
    if (code_member != doc.MemberEnd() && code_member->value.IsString()) {
      code.assign(code_member->value.GetString(), code_member->value.GetStringLength());
    }
    const auto detail_member = doc.FindMember("detail");
    if (detail_member != doc.MemberEnd() && detail_member->value.IsString()) {
      detail.assign(detail_member->value.GetString(), detail_member->value.GetStringLength());
    }
    if (code == "E_VERSION_CONFLICT") {
      reason = kRulesChanged;
      continue;
    }
    // A failed write reports the reply's detail, else its code, else the generic save message.
    reason = !detail.empty() ? detail : !code.empty() ? code : std::string(kCouldNotSave);
    return false;
  }
  return false;
}

std::string NetDestinationText(const rapidjson::Value& destination) {
  std::string text;
  if (!destination.IsObject()) return text;
  // The first of "host", "cidr" and "ip" that is a string names the destination.
  for (const char* name : {"host", "cidr", "ip"}) {
    const auto member = destination.FindMember(name);
    if (member != destination.MemberEnd() && member->value.IsString()) {
      text.assign(member->value.GetString(), member->value.GetStringLength());
      break;
    }
  }
  const auto port = destination.FindMember("port");
  if (port != destination.MemberEnd()) {
    // A numeric port of 0 is left out, and a string port is appended as it stands; for example,
    // host "a" with port 443 gives "a:443".
    if (port->value.IsUint64() && port->value.GetUint64() != 0) {
      text += ":" + std::to_string(port->value.GetUint64());
    } else if (port->value.IsString()) {
      text += ":";
      text.append(port->value.GetString(), port->value.GetStringLength());
    }
  }
  return text;
}

void DescribeRule(RuleList list, const std::string& rule_json, std::string& action,
                  std::string& target) {
  action.clear();
  target.clear();
  rapidjson::Document doc;
  if (JsonNestsDeeperThan(rule_json, kMaxReplyDepth) || !ParseText(doc, rule_json) ||
      !doc.IsObject()) {
    return;
  }
  const auto action_member = doc.FindMember("action");
  if (action_member != doc.MemberEnd() && action_member->value.IsString()) {
    action.assign(action_member->value.GetString(), action_member->value.GetStringLength());
  }
  // Process rules show their "app", file rules their "path", and network rules their destinations.
  const char* target_name = list == RuleList::process_rules ? "app"
                            : list == RuleList::file_rules  ? "path"
                                                            : nullptr;
  if (target_name != nullptr) {
    const auto member = doc.FindMember(target_name);
    if (member != doc.MemberEnd() && member->value.IsString()) {
      target.assign(member->value.GetString(), member->value.GetStringLength());
    }
    return;
  }
  const auto destinations = doc.FindMember("destinations");
  if (destinations == doc.MemberEnd() || !destinations->value.IsArray()) return;
  for (const auto& destination : destinations->value.GetArray()) {
    if (!destination.IsObject()) continue;
    // Non-object destinations are skipped, and the remaining ones are joined with ", ".
    if (!target.empty()) target += ", ";
    target += NetDestinationText(destination);
  }
}

}  // namespace keelstone::windows::rule_library_win
