/*
 * Converts the local policy between JSON text and LocalPolicy in two shapes picked by PolicyBuild.
 * The service build reads and writes only version and the three rule lists, drops network slot
 * markers and checks destinations more strictly; the other build also carries default_action and
 * agents. Reading parses the whole text into a rapidjson document and walks each top-level list
 * through ReadRuleList, which turns {"_solo_slot":true} elements into slot variants and hands
 * every other element to a per-kind reader; the first failing element stops the read with a
 * message naming its list and position. Writing builds compact text by hand, with members in a
 * fixed order, and LocalPolicyStore forwards both ways with kPolicyBuild.
 */
#include "core/local_policy_json.h"

#include "core/json_text.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <variant>

#include <rapidjson/document.h>

#include "core/initapplist.h"
#include "core/local_policy_store.h"

namespace keelstone::applist {
namespace {

using rapidjson::Value;

// The first member named `key`, or null. Repeated keys: the first occurrence counts, which is
// what FindMember returns.
const Value* Member(const Value& object, const char* key) {
  // Every caller has already checked that `object` is an object, which FindMember requires.
  const auto it = object.FindMember(key);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

// Full JSON length, so escaped NULs survive for the validators to judge.
std::string Text(const Value& value) { return std::string(value.GetString(), value.GetStringLength()); }

// Quoted back in messages only up to the first NUL.
std::string Quoted(const Value& value) { return std::string(value.GetString()); }

// Compares the full JSON length, so "tcp" followed by an escaped NUL and more bytes does not equal
// "tcp".
bool Equals(const Value& value, const char* literal) {
  const size_t length = std::strlen(literal);
  return value.GetStringLength() == length && std::memcmp(value.GetString(), literal, length) == 0;
}

// Only a literal true marks a slot; "_solo_slot": false or a string value leaves the element to be
// read as a rule.
bool IsSlotMarker(const Value& element) {
  const Value* slot = Member(element, "_solo_slot");
  return slot != nullptr && slot->IsTrue();
}

// An absent or wrongly typed member leaves `target` as it was, so whatever value the rule already
// held stands.
void TakeString(const Value& object, const char* key, std::string& target) {
  const Value* value = Member(object, key);
  if (value != nullptr && value->IsString()) target = Text(*value);
}

void TakeBool(const Value& object, const char* key, bool& target) {
  const Value* value = Member(object, key);
  if (value != nullptr && value->IsBool()) target = value->GetBool();
}

// e.g. ("agents", 3) gives "agents[3]", the start of every message about that element.
std::string ElementPrefix(const char* list, size_t position) {
  return std::string(list) + "[" + std::to_string(position) + "]";
}

// One run of decimal digits, at most 65535 while it is accumulated.
bool ParsePortRun(const char* begin, const char* end, int32_t& out) {
  // An empty run fails, so "", "-80" and "80-" are refused. The check after each digit stops
  // before int32_t can overflow: "65536" fails at its last digit, while "00080" gives 80.
  if (begin == end) return false;
  int32_t value = 0;
  for (const char* p = begin; p != end; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    if (value > 65535) return false;
  }
  out = value;
  return true;
}

// Fills `error` with the destination problem (without the rule's own prefix).
bool ParseDestination(const Value& element, Destination& destination, std::string& error) {
  if (!element.IsObject()) {
    error = "destinations[] entry is not an object";
    return false;
  }
  const Value* host = Member(element, "host");
  const Value* cidr = Member(element, "cidr");
  const Value* ip = Member(element, "ip");
  // The kind keys are taken in the order host, cidr, ip. The first present key sets kind and
  // value; any later present key resets kind to unset and keeps the value already taken. With no
  // kind key, kind and value stay as they were.
  bool kind_set = false;
  if (host != nullptr) {
    if (!host->IsString()) {
      error = "destination 'host' must be a string";
      return false;
    }
    destination.kind = Destination::Kind::host;
    destination.value = Text(*host);
    kind_set = true;
  }
  if (cidr != nullptr) {
    if (!cidr->IsString()) {
      error = "destination 'cidr' must be a string";
      return false;
    }
    if (kind_set) {
      destination.kind = Destination::Kind::unset;
    } else {
      destination.kind = Destination::Kind::cidr;
      destination.value = Text(*cidr);
      kind_set = true;
    }
  }
  if (ip != nullptr) {
    if (!ip->IsString()) {
      error = "destination 'ip' must be a string";
      return false;
    }
    if (kind_set) {
      destination.kind = Destination::Kind::unset;
    } else if (host == nullptr && cidr == nullptr) {
      destination.kind = Destination::Kind::ip;
      destination.value = Text(*ip);
    }
  }
  if (const Value* port = Member(element, "port")) {
    // An integer port is stored as both ends of a one-port range.
    if (port->IsInt()) {
      destination.port_lo = destination.port_hi = port->GetInt();
    } else if (port->IsString()) {
      const char* begin = port->GetString();
      const char* end = begin + port->GetStringLength();
      // memchr finds the first dash. Everything after it, including a second dash, goes to the
      // high run and fails its digit check, so "1-2-3" is refused while "1000-2000" gives lo 1000
      // and hi 2000.
      const char* dash = static_cast<const char*>(std::memchr(begin, '-', port->GetStringLength()));
      if (dash == nullptr) {
        int32_t value = 0;
        if (!ParsePortRun(begin, end, value)) {
          error = "destination 'port' string is not a valid port number (expected decimal digits in [0, 65535])";
          return false;
        }
        destination.port_lo = destination.port_hi = value;
      } else {
        int32_t lo = 0;
        int32_t hi = 0;
        if (!ParsePortRun(begin, dash, lo) || !ParsePortRun(dash + 1, end, hi)) {
          error = "destination 'port' range must be 'lo-hi' with both endpoints as decimal port numbers in [0, 65535]";
          return false;
        }
        destination.port_lo = lo;
        destination.port_hi = hi;
      }
    } else {
      error = "destination 'port' must be int or 'lo-hi' string";
      return false;
    }
  }
  if (const Value* proto = Member(element, "proto")) {
    if (!proto->IsString()) {
      error = "destination 'proto' must be a string ('tcp', 'udp', or 'any')";
      return false;
    }
    // Matching is byte-exact and case-sensitive, so "TCP" falls through to the unknown-proto
    // error.
    if (Equals(*proto, "tcp")) {
      destination.proto = Destination::Proto::tcp;
    } else if (Equals(*proto, "udp")) {
      destination.proto = Destination::Proto::udp;
    } else if (Equals(*proto, "any")) {
      destination.proto = Destination::Proto::any;
    } else {
      error = "destination has unknown proto '" + Quoted(*proto) + "' (must be tcp|udp|any)";
      return false;
    }
  }
  return true;
}

// Reads "action" of a process or file rule element; `prefix` is "<list>[N]".
bool ReadRuleAction(const Value& element, const std::string& prefix, RuleAction& action, std::string& error) {
  // ParseAction gets the full length, so "deny" followed by an escaped NUL is unknown, while the
  // message quotes the value only up to that NUL.
  const Value* value = Member(element, "action");
  if (value == nullptr || !value->IsString()) {
    error = prefix + " missing or invalid 'action'";
    return false;
  }
  if (!ParseAction(value->GetString(), value->GetStringLength(), action)) {
    error = prefix + " has unknown action '" + Quoted(*value) + "' (must be 'allow' or 'deny')";
    return false;
  }
  return true;
}

// Only id and action are required; agent, app, argv_pattern and the rest keep their prior values
// when absent or of another type. The source is always set to local, so a "source" member in the
// text is never read back.
bool ReadProcessRule(const Value& element, const std::string& prefix, ProcessRule& rule, std::string& error) {
  const Value* id = Member(element, "id");
  if (id == nullptr || !id->IsString()) {
    error = prefix + " missing or invalid 'id'";
    return false;
  }
  rule.id = Text(*id);
  TakeString(element, "agent", rule.agent);
  TakeString(element, "app", rule.app);
  if (!ReadRuleAction(element, prefix, rule.action, error)) return false;
  TakeBool(element, "no_event", rule.no_event);
  TakeBool(element, "enabled", rule.enabled);
  TakeString(element, "vendor_group", rule.vendor_group);
  TakeString(element, "vendor_group_label", rule.vendor_group_label);
  TakeString(element, "argv_pattern", rule.argv_pattern);
  rule.source = AppListSource::local;
  return true;
}

// `service` changes only the unknown-operation message, which lists the accepted values in the
// service build; both builds accept the same three operations.
bool ReadFileRule(const Value& element, const std::string& prefix, FileRule& rule, std::string& error, bool service) {
  const Value* id = Member(element, "id");
  if (id == nullptr || !id->IsString()) {
    error = prefix + " missing or invalid 'id'";
    return false;
  }
  rule.id = Text(*id);
  TakeString(element, "path", rule.path);
  const Value* operation = Member(element, "operation");
  if (operation == nullptr || !operation->IsString()) {
    error = prefix + " missing or invalid 'operation'";
    return false;
  }
  if (Equals(*operation, "read")) {
    rule.operation = FileOperation::read;
  } else if (Equals(*operation, "modify")) {
    rule.operation = FileOperation::modify;
  } else if (Equals(*operation, "any")) {
    rule.operation = FileOperation::any;
  } else {
    error = prefix + " has unknown operation '" + Quoted(*operation) +
            (service ? "' (must be 'read', 'modify', or 'any')" : "'");
    return false;
  }
  if (!ReadRuleAction(element, prefix, rule.action, error)) return false;
  TakeBool(element, "no_event", rule.no_event);
  TakeBool(element, "enabled", rule.enabled);
  TakeString(element, "vendor_group", rule.vendor_group);
  TakeString(element, "vendor_group_label", rule.vendor_group_label);
  rule.source = AppListSource::local;
  return true;
}

bool ReadAgent(const Value& element, const std::string& prefix, AppListEntry& entry, std::string& error) {
  // enabled starts true and block false before reading, so an agent without "enabled" is enabled.
  entry.enabled = true;
  entry.block = false;
  entry.source = AppListSource::local;
  const Value* name = Member(element, "name");
  if (name == nullptr || !name->IsString()) {
    error = prefix + " missing or invalid 'name'";
    return false;
  }
  entry.name = Text(*name);
  if (const Value* display = Member(element, "display_name"); display != nullptr && display->IsString()) {
    entry.display_name = Text(*display);
  }
  TakeBool(element, "enabled", entry.enabled);
  // A macos member that is not an object is treated as absent; a missing team_id or signing_id
  // keeps the default of a fresh MacosBlock.
  if (const Value* macos = Member(element, "macos"); macos != nullptr && macos->IsObject()) {
    MacosBlock block;
    TakeString(*macos, "team_id", block.team_id);
    TakeString(*macos, "signing_id", block.signing_id);
    entry.macos = std::move(block);
  }
  // An enabled local row always carries a macOS block, so that it takes part in the catalogue's
  // name matching even when it names no signing identity.
  if (entry.enabled && !entry.macos.has_value()) entry.macos = MacosBlock{};
  return true;
}

// Reads one of the three rule arrays: each element is either the list's slot marker or a rule.
template <typename Rule, typename Slot, typename List, typename ReadOne>
bool ReadRuleList(const Value& root, const char* key, List& list, std::string& error, ReadOne read_one,
                  bool keep_slots = true) {
  // An absent list is accepted and leaves `list` untouched. Positions count every element, slot
  // markers included, so "file_rules[2]" always names the third element of the text.
  const Value* array = Member(root, key);
  if (array == nullptr) return true;
  if (!array->IsArray()) {
    error = std::string("top-level '") + key + "' must be an array";
    return false;
  }
  size_t position = 0;
  for (const Value& element : array->GetArray()) {
    const std::string prefix = ElementPrefix(key, position++);
    if (!element.IsObject()) {
      error = prefix + " is not an object";
      return false;
    }
    if (IsSlotMarker(element)) {
      // With keep_slots false, a marker is skipped without error, so the service build drops
      // network slot markers instead of refusing them.
      if (keep_slots) list.emplace_back(Slot{});
      continue;
    }
    Rule rule;
    // The first failing element ends the read; elements already appended stay in `list`.
    if (!read_one(element, prefix, rule, error)) return false;
    list.emplace_back(std::move(rule));
  }
  return true;
}

// The Windows service's network rules: exactly one kind key per destination, ports range-checked
// while reading, and messages that name the destination's position.
bool ReadServiceDestination(const Value& element, const std::string& prefix, Destination& destination,
                            std::string& error) {
  // `prefix` ends in ": ", so messages read like "network_rules[0].destinations[1]: destination is
  // not an object".
  if (!element.IsObject()) {
    error = prefix + "destination is not an object";
    return false;
  }
  static const struct {
    const char* key;
    Destination::Kind kind;
  } kKinds[] = {{"host", Destination::Kind::host}, {"cidr", Destination::Kind::cidr}, {"ip", Destination::Kind::ip}};
  // Counts the kind keys present, whatever their types, before checking types: {"host":1} passes
  // the count and then fails as a non-string.
  int present = 0;
  for (const auto& candidate : kKinds) {
    if (Member(element, candidate.key) != nullptr) ++present;
  }
  if (present != 1) {
    error = prefix + "destination must have exactly one of {host, cidr, ip}";
    return false;
  }
  for (const auto& candidate : kKinds) {
    const Value* value = Member(element, candidate.key);
    if (value == nullptr) continue;
    if (!value->IsString()) {
      error = prefix + "destination '" + candidate.key + "' value must be a string";
      return false;
    }
    destination.kind = candidate.kind;
    destination.value = Text(*value);
  }
  if (const Value* port = Member(element, "port")) {
    bool ok = false;
    if (port->IsInt()) {
      // e.g. 5000 passes while -1 and 70000 fail; for strings, "90-80" fails on lo <= hi, and
      // "80-80" is a one-port range.
      ok = port->GetInt() >= 0 && port->GetInt() <= 65535;
      if (ok) destination.port_lo = destination.port_hi = port->GetInt();
    } else if (port->IsString()) {
      const char* begin = port->GetString();
      const char* end = begin + port->GetStringLength();
      const char* dash = static_cast<const char*>(std::memchr(begin, '-', port->GetStringLength()));
      int32_t lo = 0;
      int32_t hi = 0;
      if (dash == nullptr) {
        ok = ParsePortRun(begin, end, lo);
        hi = lo;
      } else {
        ok = ParsePortRun(begin, dash, lo) && ParsePortRun(dash + 1, end, hi) && lo <= hi;
      }
      if (ok) {
        destination.port_lo = lo;
        destination.port_hi = hi;
      }
    }
    // A port that is neither an int nor a string, such as 80.0 or a number beyond int range,
    // leaves ok false and gets this message.
    if (!ok) {
      error = prefix + "destination 'port' must be a non-negative int or 'lo-hi' string with lo<=hi";
      return false;
    }
  }
  if (const Value* proto = Member(element, "proto")) {
    if (!proto->IsString()) {
      error = prefix + "destination 'proto' must be a string";
      return false;
    }
    if (Equals(*proto, "tcp")) {
      destination.proto = Destination::Proto::tcp;
    } else if (Equals(*proto, "udp")) {
      destination.proto = Destination::Proto::udp;
    } else if (Equals(*proto, "any")) {
      destination.proto = Destination::Proto::any;
    } else {
      error = prefix + "destination has unknown proto '" + Quoted(*proto) + "'";
      return false;
    }
  }
  return true;
}

// source is set before any check, so a rule that fails still comes back marked local.
bool ReadServiceNetworkRule(const Value& element, const std::string& prefix, NetworkRule& rule, std::string& error) {
  rule.source = AppListSource::local;
  const Value* id = Member(element, "id");
  if (id == nullptr || !id->IsString()) {
    error = prefix + " missing or invalid 'id'";
    return false;
  }
  rule.id = Text(*id);
  const Value* action = Member(element, "action");
  if (action == nullptr || !action->IsString()) {
    error = prefix + " missing or invalid 'action'";
    return false;
  }
  if (!ParseAction(action->GetString(), action->GetStringLength(), rule.action)) {
    error = prefix + " has unknown action '" + Quoted(*action) + "'";
    return false;
  }
  TakeBool(element, "enabled", rule.enabled);
  TakeBool(element, "no_event", rule.no_event);
  TakeBool(element, "match_loopback", rule.match_loopback);
  TakeString(element, "vendor_group", rule.vendor_group);
  TakeString(element, "vendor_group_label", rule.vendor_group_label);
  const Value* destinations = Member(element, "destinations");
  if (destinations == nullptr || !destinations->IsArray()) {
    error = prefix + " missing or invalid 'destinations' (must be an array)";
    return false;
  }
  size_t position = 0;
  for (const Value& entry : destinations->GetArray()) {
    Destination destination;
    // The position counts every element of the array, e.g. the second destination of
    // network_rules[0] is "network_rules[0].destinations[1]: ".
    const std::string where = prefix + ".destinations[" + std::to_string(position++) + "]: ";
    if (!ReadServiceDestination(entry, where, destination, error)) return false;
    rule.destinations.push_back(std::move(destination));
  }
  return true;
}

// ---- writing ----

void AppendString(std::string& out, const std::string& text) { AppendJsonString(out, text); }

// Appends ,"key": (or "key": for the first member of an object).
void Key(std::string& out, const char* key, bool first = false) {
  // e.g. Key(out, "port") appends ,"port": without escaping the key; every caller passes a fixed
  // literal.
  if (!first) out.push_back(',');
  out.push_back('"');
  out += key;
  out += "\":";
}

void StringMember(std::string& out, const char* key, const std::string& value, bool first = false) {
  Key(out, key, first);
  AppendString(out, value);
}

void BoolMember(std::string& out, const char* key, bool value) {
  Key(out, key);
  out += value ? "true" : "false";
}

// These mappers switch on the enum's underlying value and send every unlisted value to their last
// text, so writing never fails: 0 writes allow and any other value writes deny.
const char* ActionText(RuleAction action) { return static_cast<int32_t>(action) == 0 ? "allow" : "deny"; }

const char* OperationText(FileOperation operation) {
  switch (static_cast<int32_t>(operation)) {
    case 0: return "read";
    case 1: return "modify";
    default: return "any";
  }
}

const char* ProtoText(Destination::Proto proto) {
  switch (static_cast<int32_t>(proto)) {
    case 0: return "tcp";
    case 1: return "udp";
    default: return "any";
  }
}

const char* SourceText(AppListSource source) {
  switch (static_cast<int32_t>(source)) {
    case 0: return "vendor";
    case 1: return "org";
    default: return "local";
  }
}

// Any value other than 1, 2 or 3 returns null, and WriteDestination then writes the destination
// with no kind member.
const char* KindKey(Destination::Kind kind) {
  switch (static_cast<int32_t>(kind)) {
    case 1: return "host";
    case 2: return "cidr";
    case 3: return "ip";
    default: return nullptr;
  }
}

// Writes exactly the marker IsSlotMarker accepts, so slots survive a write and a read.
void WriteSlot(std::string& out) { out += "{\"_solo_slot\":true}"; }

// Empty values are omitted; on reading, an absent member leaves the field as it was.
void WriteVendorGroup(std::string& out, const std::string& group, const std::string& label) {
  if (!group.empty()) StringMember(out, "vendor_group", group);
  if (!label.empty()) StringMember(out, "vendor_group_label", label);
}

// id comes first, so it opens the object without a comma. agent and app are always written, even
// when empty; argv_pattern is written only when set. source is written although the readers ignore
// it.
void WriteProcessRule(std::string& out, const ProcessRule& rule) {
  out.push_back('{');
  StringMember(out, "id", rule.id, true);
  StringMember(out, "agent", rule.agent);
  StringMember(out, "app", rule.app);
  Key(out, "action");
  AppendString(out, ActionText(rule.action));
  BoolMember(out, "no_event", rule.no_event);
  BoolMember(out, "enabled", rule.enabled);
  WriteVendorGroup(out, rule.vendor_group, rule.vendor_group_label);
  if (!rule.argv_pattern.empty()) StringMember(out, "argv_pattern", rule.argv_pattern);
  Key(out, "source");
  AppendString(out, SourceText(rule.source));
  out.push_back('}');
}

void WriteFileRule(std::string& out, const FileRule& rule) {
  out.push_back('{');
  StringMember(out, "id", rule.id, true);
  StringMember(out, "path", rule.path);
  Key(out, "operation");
  AppendString(out, OperationText(rule.operation));
  Key(out, "action");
  AppendString(out, ActionText(rule.action));
  BoolMember(out, "no_event", rule.no_event);
  BoolMember(out, "enabled", rule.enabled);
  WriteVendorGroup(out, rule.vendor_group, rule.vendor_group_label);
  Key(out, "source");
  AppendString(out, SourceText(rule.source));
  out.push_back('}');
}

void WriteDestination(std::string& out, const Destination& destination) {
  out.push_back('{');
  bool first = true;
  // With no kind key, `first` stays true and port opens the object without a leading comma.
  if (const char* kind = KindKey(destination.kind)) {
    StringMember(out, kind, destination.value, true);
    first = false;
  }
  Key(out, "port", first);
  // Equal ends write a bare number such as 443; others write a quoted range such as "1000-2000",
  // which ParsePortRun reads back in two runs.
  if (destination.port_lo == destination.port_hi) {
    out += std::to_string(destination.port_lo);
  } else {
    AppendString(out, std::to_string(destination.port_lo) + "-" + std::to_string(destination.port_hi));
  }
  Key(out, "proto");
  AppendString(out, ProtoText(destination.proto));
  out.push_back('}');
}

void WriteNetworkRule(std::string& out, const NetworkRule& rule) {
  out.push_back('{');
  StringMember(out, "id", rule.id, true);
  Key(out, "action");
  AppendString(out, ActionText(rule.action));
  BoolMember(out, "no_event", rule.no_event);
  BoolMember(out, "enabled", rule.enabled);
  BoolMember(out, "match_loopback", rule.match_loopback);
  // An empty destination list is still written as [], because both readers refuse a network rule
  // without a destinations array.
  Key(out, "destinations");
  out.push_back('[');
  for (size_t i = 0; i < rule.destinations.size(); ++i) {
    if (i != 0) out.push_back(',');
    WriteDestination(out, rule.destinations[i]);
  }
  out.push_back(']');
  WriteVendorGroup(out, rule.vendor_group, rule.vendor_group_label);
  Key(out, "source");
  AppendString(out, SourceText(rule.source));
  out.push_back('}');
}

// Only name, display_name, enabled, macos and source are written; block, linux and windows are
// not, and ReadAgent resets block to false on reading.
void WriteAgent(std::string& out, const AppListEntry& entry) {
  out.push_back('{');
  StringMember(out, "name", entry.name, true);
  if (entry.display_name.has_value()) StringMember(out, "display_name", *entry.display_name);
  BoolMember(out, "enabled", entry.enabled);
  if (entry.macos.has_value()) {
    Key(out, "macos");
    out.push_back('{');
    StringMember(out, "team_id", entry.macos->team_id, true);
    StringMember(out, "signing_id", entry.macos->signing_id);
    out.push_back('}');
  }
  Key(out, "source");
  AppendString(out, SourceText(entry.source));
  out.push_back('}');
}

template <typename Rule, typename List, typename WriteOne>
void WriteRuleList(std::string& out, const char* key, const List& list, WriteOne write_one, bool keep_slots = true) {
  Key(out, key);
  out.push_back('[');
  bool first = true;
  for (const auto& entry : list) {
    const Rule* rule = std::get_if<Rule>(&entry);
    // Commas follow `first`, not the index, so skipped slots leave no stray comma: a network list
    // of [slot, rule] writes [rule] for the service build.
    if (rule == nullptr && !keep_slots) continue;
    if (!first) out.push_back(',');
    first = false;
    if (rule != nullptr) {
      write_one(out, *rule);
    } else {
      WriteSlot(out);
    }
  }
  out.push_back(']');
}

}  // namespace

// Byte-exact over `length` bytes: "Allow" and "deny" followed by a NUL are refused, and `action`
// changes only on success.
bool ParseAction(const char* bytes, size_t length, RuleAction& action) {
  if (length == 5 && std::memcmp(bytes, "allow", 5) == 0) {
    action = RuleAction::allow;
    return true;
  }
  if (length == 4 && std::memcmp(bytes, "deny", 4) == 0) {
    action = RuleAction::deny;
    return true;
  }
  return false;
}

// Its messages carry no list position; the network reader in DeserializeLocalPolicy puts
// "network_rules[N]: " in front. Destinations are appended to whatever `rule` already holds.
bool ParseNetworkRule(const rapidjson::Value& value, NetworkRule& rule, std::string& error) {
  error.clear();
  rule.source = AppListSource::local;
  if (!value.IsObject()) {
    error = "network_rule is not an object";
    return false;
  }
  const Value* id = Member(value, "id");
  if (id == nullptr || !id->IsString()) {
    error = "network_rule missing or invalid 'id'";
    return false;
  }
  rule.id = Text(*id);
  const Value* action = Member(value, "action");
  if (action == nullptr || !action->IsString()) {
    error = "network_rule missing or invalid 'action'";
    return false;
  }
  if (!ParseAction(action->GetString(), action->GetStringLength(), rule.action)) {
    error = "network_rule has unknown action '" + Quoted(*action) +
            "' (must be 'allow' or 'deny'; embedded NULs rejected)";
    return false;
  }
  TakeBool(value, "enabled", rule.enabled);
  TakeBool(value, "no_event", rule.no_event);
  TakeBool(value, "match_loopback", rule.match_loopback);
  TakeString(value, "vendor_group", rule.vendor_group);
  TakeString(value, "vendor_group_label", rule.vendor_group_label);
  const Value* destinations = Member(value, "destinations");
  if (destinations == nullptr) {
    error = "network_rule missing required 'destinations' field";
    return false;
  }
  if (!destinations->IsArray()) {
    error = "network_rule 'destinations' must be an array";
    return false;
  }
  for (const Value& element : destinations->GetArray()) {
    Destination destination;
    std::string problem;
    if (!ParseDestination(element, destination, problem)) {
      // e.g. a destination with proto "icmp" gives "network_rule destination: destination has
      // unknown proto 'icmp' (must be tcp|udp|any)".
      error = "network_rule destination: " + problem;
      return false;
    }
    rule.destinations.push_back(std::move(destination));
  }
  return true;
}

// `index` only feeds the prefix, e.g. 2 gives "network_rules[2]"; the object check is made here
// because ReadServiceNetworkRule looks members up directly.
bool ParseServiceNetworkRule(const rapidjson::Value& value, size_t index, NetworkRule& rule, std::string& error) {
  error.clear();
  const std::string prefix = ElementPrefix("network_rules", index);
  if (!value.IsObject()) {
    error = prefix + " is not an object";
    return false;
  }
  return ReadServiceNetworkRule(value, prefix, rule, error);
}

// The service build clears version and the three lists first; the other build appends into
// whatever `policy` already holds, agents included.
bool DeserializeLocalPolicy(const std::string& text, LocalPolicy& policy, std::string& error, PolicyBuild build) {
  error.clear();
  const bool service = build == PolicyBuild::Service;
  // c_str() ends the text at its first NUL byte.
  const char* begin = text.c_str();
  if (service) {
    policy.version = 0;
    policy.process_rules.clear();
    policy.file_rules.clear();
    policy.network_rules.clear();
    // Skips a leading UTF-8 byte order mark, one matching byte at a time; only the service build
    // does this.
    for (const char mark : {'\xEF', '\xBB', '\xBF'}) {
      if (*begin == mark) ++begin;
    }
  }
  rapidjson::Document document;
  // The iterative parser keeps nesting depth off the call stack, so a hostile document of deeply
  // nested arrays cannot exhaust it; it accepts and refuses exactly what the recursive one does.
  document.Parse<rapidjson::kParseIterativeFlag>(begin);
  // An array or number root fails with the same message as text that does not parse.
  if (document.HasParseError() || !document.IsObject()) {
    error = "JSON parse error or root is not an object";
    return false;
  }
  const Value* version = Member(document, "version");
  // version must be a JSON integer within int range, so 1.0 or the string "1" fails.
  if (version == nullptr || !version->IsInt()) {
    error = "top-level 'version' field missing or not an integer";
    return false;
  }
  policy.version = version->GetInt();
  // default_action is optional; when absent or not a string, the prior value stays.
  if (!service) TakeString(document, "default_action", policy.default_action);

  if (!ReadRuleList<ProcessRule, LocalPolicy::ProcessSlot>(document, "process_rules", policy.process_rules, error,
                                                           ReadProcessRule)) {
    return false;
  }
  // These lambdas give ReadRuleList its four-argument reader while carrying `service`.
  const auto read_file = [service](const Value& element, const std::string& prefix, FileRule& rule,
                                   std::string& message) {
    return ReadFileRule(element, prefix, rule, message, service);
  };
  if (!ReadRuleList<FileRule, LocalPolicy::FileSlot>(document, "file_rules", policy.file_rules, error, read_file)) {
    return false;
  }
  const auto read_network = [service](const Value& element, const std::string& prefix, NetworkRule& rule,
                                      std::string& message) {
    if (service) return ReadServiceNetworkRule(element, prefix, rule, message);
    std::string reason;
    if (!ParseNetworkRule(element, rule, reason)) {
      message = prefix + ": " + reason;
      // e.g. "network_rules[1]: network_rule missing required 'destinations' field".
      return false;
    }
    rule.source = AppListSource::local;
    return true;
  };
  if (!ReadRuleList<NetworkRule, LocalPolicy::NetworkSlot>(document, "network_rules", policy.network_rules, error,
                                                           read_network, /*keep_slots=*/!service)) {
    return false;
  }
  // The service shape ends here, so an agents member in its text is ignored.
  if (service) return true;

  // agents has no slot markers: every element must be an object with a string name.
  const Value* agents = Member(document, "agents");
  if (agents != nullptr) {
    if (!agents->IsArray()) {
      error = "top-level 'agents' must be an array";
      return false;
    }
    size_t position = 0;
    for (const Value& element : agents->GetArray()) {
      const std::string prefix = ElementPrefix("agents", position++);
      if (!element.IsObject()) {
        error = prefix + " is not an object";
        return false;
      }
      AppListEntry entry;
      // A failing agent stops the read, with the earlier agents already in policy.agents.
      if (!ReadAgent(element, prefix, entry, error)) return false;
      policy.agents.push_back(std::move(entry));
    }
  }
  return true;
}

// Writes members in a fixed order with no whitespace; the reader accepts them in any order. The
// service build omits default_action and agents and drops network slots, matching what its reader
// keeps.
std::string SerializeLocalPolicy(const LocalPolicy& policy, PolicyBuild build) {
  const bool service = build == PolicyBuild::Service;
  std::string out;
  out.reserve(256);
  out.push_back('{');
  Key(out, "version", true);
  out += std::to_string(policy.version);
  if (!service) StringMember(out, "default_action", policy.default_action);
  WriteRuleList<ProcessRule>(out, "process_rules", policy.process_rules, WriteProcessRule);
  WriteRuleList<FileRule>(out, "file_rules", policy.file_rules, WriteFileRule);
  WriteRuleList<NetworkRule>(out, "network_rules", policy.network_rules, WriteNetworkRule, /*keep_slots=*/!service);
  if (!service) {
    Key(out, "agents");
    // agents is always written, as [] when there are none.
    out.push_back('[');
    for (size_t i = 0; i < policy.agents.size(); ++i) {
      if (i != 0) out.push_back(',');
      WriteAgent(out, policy.agents[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

// Both store methods take the shape from kPolicyBuild, so a store reads and writes only its own
// build's shape.
bool LocalPolicyStore::Deserialize(const std::string& text, LocalPolicy& policy, std::string& error) {
  return DeserializeLocalPolicy(text, policy, error, kPolicyBuild);
}

// For callers that need only success or failure; the message is discarded.
bool LocalPolicyStore::Deserialize(const std::string& text, LocalPolicy& policy) {
  std::string ignored;
  return Deserialize(text, policy, ignored);
}

std::string LocalPolicyStore::Serialize(const LocalPolicy& policy) {
  return SerializeLocalPolicy(policy, kPolicyBuild);
}

}  // namespace keelstone::applist
