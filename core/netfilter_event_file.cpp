/*
 * Turns one network-filter event file's JSON text into an EventRecord, and computes the rule hash
 * that ties an event to the filter's rule. ParseNetfilterJson reads the document once, maps its
 * type and action names onto the record's vocabulary, builds a target only from a complete
 * address, port and protocol, and accepts a remote host only when it reads as a name. Every field
 * goes into a local record, and that record is moved out only after the last check passes. The
 * timestamp is the time of parsing, not a time taken from the file.
 */
#include "core/netfilter_event_file.h"

#include <cstring>
#include <ctime>

#include <rapidjson/document.h>

#include "core/platform_posix.h"

namespace keelstone::netfilter {
namespace {

using Value = rapidjson::Value;

// The member's text when it is present as a string; empty otherwise.
std::string Text(const Value& object, const char* key) {
  // GetStringLength is used rather than a NUL-terminated copy, so an escaped NUL inside the value
  // is kept.
  auto it = object.FindMember(key);
  if (it == object.MemberEnd() || !it->value.IsString()) return {};
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

// A text shorter than the prefix compares unequal, so "org" does not start with "org_".
bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool IsHostName(const std::string& host, const std::string& remote_ip) {
  if (remote_ip == "::1" || (remote_ip.size() >= 4 && StartsWith(remote_ip, "127."))) return false;
  if (host.empty() || host.size() > 255) return false;
  bool has_name_char = false;
  for (unsigned char c : host) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '.' && c != '-' && c != '_') return false;
    if (letter || c == '-' || c == '_') has_name_char = true;
  }
  return has_name_char;  // digits and dots only is an address, not a name
}

}  // namespace

uint64_t NetfilterRuleHash(const std::string& bytes) {
  constexpr uint64_t m = 0xC6A4A7935BD1E995ULL;
  constexpr uint64_t seed = 0xC70F6907ULL;
  auto mix = [](uint64_t v) { return v ^ (v >> 47); };
  const size_t length = bytes.size();
  uint64_t h = seed ^ (length * m);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // Bytes are taken in whole 8-byte blocks, then a 0 to 7 byte tail. For an 11-byte input, whole
  // is 8 and rest is 3.
  const size_t whole = length & ~static_cast<size_t>(7);
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t k = 0;
    // Assembles each block with byte i as the lowest byte, so the hash does not depend on the
    // host's byte order.
    for (int b = 7; b >= 0; --b) k = (k << 8) | p[i + static_cast<size_t>(b)];
    h = (h ^ (mix(k * m) * m)) * m;
  }
  const size_t rest = length & 7;
  if (rest != 0) {
    uint64_t t = 0;
    for (size_t b = rest; b > 0; --b) t = (t << 8) | p[whole + b - 1];
    h = (h ^ t) * m;
  }
  return mix(mix(h) * m);
}

bool ParseNetfilterJson(const std::string& text, EventRecord& record, std::string& error) {
  size_t start = 0;
  // A leading marker of these three bytes is skipped, and both the parse and the NUL scan start
  // after it.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;
  rapidjson::Document document;
  document.Parse<rapidjson::kParseIterativeFlag>(text.data() + start, text.size() - start);
  // The reader takes a NUL byte for the end of its input; whatever follows one would go unread.
  if (document.HasParseError() || !document.IsObject() ||
      std::memchr(text.data() + start, '\0', text.size() - start) != nullptr) {
    error = "invalid JSON object";
    return false;
  }
  const std::string type = Text(document, "event_type");
  if (type.empty()) {
    error = "missing event_type";
    return false;
  }

  EventRecord r;
  // The prefixed type is kept whole as the source and stripped for event_type: "local_flow" gives
  // source "local_flow" and type "flow". Unprefixed types leave source at its default.
  if (StartsWith(type, "local_")) {
    r.source = type;
    r.event_type = type.substr(6);
  } else if (StartsWith(type, "org_")) {
    r.source = type;
    r.event_type = type.substr(4);
  } else {
    r.event_type = type;
  }

  const std::string action = Text(document, "action");
  // Both allow forms become "logged" and "deny" becomes "denied". Any other action, including an
  // empty one, is copied unchanged.
  if (action == "allow" || action == "implicit_allow_log") {
    r.action = "logged";
  } else if (action == "deny") {
    r.action = "denied";
  } else {
    r.action = action;
  }

  bool has_port = false;
  int64_t port = 0;
  auto port_member = document.FindMember("remote_port");
  if (port_member != document.MemberEnd()) {
    const Value& v = port_member->value;
    // A port above 65535 leaves has_port false. A negative one sets it with port 0. Non-integer
    // ports are ignored. In each of these cases no target is built below.
    if (v.IsUint64()) {
      if (v.GetUint64() <= 65535) {
        has_port = true;
        port = static_cast<int64_t>(v.GetUint64());
      }
    } else if (v.IsInt64()) {
      has_port = true;  // a negative port reads as 0, which names no target
      port = 0;
    }
  }
  const std::string ip = Text(document, "remote_ip");
  const std::string proto = Text(document, "proto");
  if (has_port && port != 0 && !ip.empty() && !proto.empty()) {
    r.target_path = ip + ":" + std::to_string(port) + "/" + proto;
  }

  auto pid = document.FindMember("source_pid");
  // Only a non-negative integer that fits in 32 unsigned bits is taken; otherwise pid keeps its
  // default.
  if (pid != document.MemberEnd() && pid->value.IsUint()) r.pid = static_cast<int32_t>(pid->value.GetUint());

  r.matched_rule_id = Text(document, "matched_rule_id");
  // Tested against the raw action, so "implicit_allow_log" events keep the default rule_id even
  // with a matched rule. Masking to 31 bits keeps the id non-negative.
  if (!r.matched_rule_id.empty() && (action == "allow" || action == "deny")) {
    r.rule_id = static_cast<int32_t>(NetfilterRuleHash(r.matched_rule_id) & 0x7FFFFFFFULL);
  }
  r.sysext_event_uuid = Text(document, "sysext_event_uuid");
  r.attribution_source = Text(document, "attribution_source");
  r.flow_identifier = Text(document, "flow_identifier");
  r.argv_chain = Text(document, "argv_chain");
  const std::string host = Text(document, "remote_host");
  if (IsHostName(host, ip)) r.remote_host = host;

  // Checked after all other fields so that `record` is still untouched when it fails.
  if (r.sysext_event_uuid.empty()) {
    error = "missing or empty sysext_event_uuid";
    return false;
  }
  char now[32];
  FormatTimeUTC(static_cast<int64_t>(time(nullptr)), now, sizeof now);
  r.timestamp = now;
  record = std::move(r);
  return true;
}

}  // namespace keelstone::netfilter
