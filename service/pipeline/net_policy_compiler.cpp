/*
 * Turns the enabled network rules into one version-2 blob laid out as a header, then rule rows,
 * app patterns, CIDR entries, a UTF-16LE string pool and prefilter entries. NetBlobBuilder
 * collects rows and pool bytes while CompileNetPolicyBlob walks the rules in order, numbering each
 * and recording it in rule_index. Every rule points at one shared "**" app pattern, and its
 * destinations expand into a contiguous run of CIDR entries. Only after all caps pass are offsets
 * computed and the parts copied, and the finished bytes are run back through ValidateNetPolicyBlob
 * before being returned.
 */
#include "service/pipeline/net_policy_compiler.h"

#include <cstring>
#include <utility>

#include "core/destination_literal.h"
#include "driver/include/ks_abi.h"
#include "service/pipeline/blob_validation.h"

namespace keelstone::windows {
namespace {

using applist::Destination;
using applist::NetworkRule;

// Real rules are numbered from 1 up to the enabled-rule cap, so this number cannot collide with
// one of them.
constexpr uint32_t kPlaceholderRuleNumber = 0xFFFFFFFFu;

uint8_t ProtocolByte(Destination::Proto proto) {
  switch (proto) {
    case Destination::Proto::tcp:
      return KS_NET_PROTOCOL_TCP;
    case Destination::Proto::udp:
      return KS_NET_PROTOCOL_UDP;
    default:
      return KS_NET_PROTOCOL_ANY;
  }
}

class NetBlobBuilder {
 public:
  // Byte offset of the appended string in the pool; the first string is preceded by one NUL unit
  // so that offset 0 never names a string. The network pool keeps duplicates.
  uint32_t AppendPoolString(std::string_view text) {
    // The pool starts with one NUL unit (two zero bytes), so the first string lands at offset 2.
    // For example "**" fills bytes 2..5 plus a two-byte terminator, leaving the pool at 8 bytes
    // and the next offset at 8.
    if (pool_.empty()) pool_.resize(2, 0);
    const auto offset = static_cast<uint32_t>(pool_.size());
    std::u16string wide;
    // A failed conversion still appends whatever units were produced and returns an offset;
    // callers test the sticky flag afterwards and refuse the blob.
    if (!Utf8ToUtf16Le(text, wide)) conversion_failed_ = true;
    for (const char16_t unit : wide) {
      pool_.push_back(static_cast<uint8_t>(unit & 0xFF));
      pool_.push_back(static_cast<uint8_t>(unit >> 8));
    }
    pool_.push_back(0);
    pool_.push_back(0);
    return offset;
  }

  void AddAppPattern(std::string_view text) {
    NetAppPattern entry;
    // Zeroing first keeps padding and unused fields at zero, because rows are later copied byte
    // for byte into the blob.
    std::memset(&entry, 0, sizeof entry);
    entry.string_offset = AppendPoolString(text);
    apps_.push_back(entry);
  }

  // The number of CIDR entries added, or the failure text in `error`.
  bool CompileDestination(const Destination& destination, const HostAddressMap& resolved, std::string& error) {
    // Returns true after appending zero or more entries to cidrs_, or false with the reason in
    // `error`. Ports must be both zero (any port) or both nonzero with lo <= hi: 80-443 passes,
    // while 443-80, 80-0 and 0-443 are refused.
    const int32_t lo = destination.port_lo;
    const int32_t hi = destination.port_hi;
    if (lo != 0 && hi != 0 && hi < lo) {
      error = "destination port range inverted: " + std::to_string(lo) + " > " + std::to_string(hi);
      return false;
    }
    if (lo != 0 && hi == 0) {
      error = "destination port range has lo!=0 but hi=0: " + std::to_string(lo) + "-0";
      return false;
    }
    if (lo == 0 && hi != 0) {
      error = "destination port range has lo=0 but hi!=0: 0-" + std::to_string(hi);
      return false;
    }
    NetCidrEntry entry;
    std::memset(&entry, 0, sizeof entry);
    entry.protocol = ProtocolByte(destination.proto);
    entry.port_lo = static_cast<uint16_t>(lo);
    entry.port_hi = static_cast<uint16_t>(hi);
    if (destination.kind != Destination::Kind::host) {
      applist::ParsedAddress parsed;
      if (!applist::ParseCidrOrIp(destination, parsed, error)) return false;
      entry.family = parsed.family;
      entry.prefix_len = parsed.prefix_length;
      std::memcpy(entry.address, parsed.bytes.data(), sizeof entry.address);
      cidrs_.push_back(entry);
      return true;
    }
    const std::string& host = destination.value;
    if (host.find('*') != std::string::npos) {
      error = "hostname destination contains wildcard '*': " + host;
      return false;
    }
    const auto found = resolved.find(host);
    // A hostname with no resolved addresses is not an error: it adds no entries, so the rule can
    // end with a cidr_count of zero.
    if (found == resolved.end()) return true;
    for (const applist::Ip& ip : found->second) {
      if (ip.family == 4) {
        if (ip.bytes.size() != 4) {
          error = "ResolvedIp.bytes.size() != 4 for v4 host " + host;
          return false;
        }
        entry.family = KS_NET_FAMILY_V4;
        entry.prefix_len = 32;
      } else if (ip.family == 6) {
        if (ip.bytes.size() != 16) {
          error = "ResolvedIp.bytes.size() != 16 for v6 host " + host;
          return false;
        }
        entry.family = KS_NET_FAMILY_V6;
        entry.prefix_len = 128;
      } else {
        error = "ResolvedIp.family is " + std::to_string(ip.family) + " for host " + host + " (expected 4 or 6)";
        return false;
      }
      // The same entry, with protocol and ports already set, is reused for each address. Clearing
      // the address first keeps the bytes after a 4-byte IPv4 address zero, and each address
      // becomes a /32 or /128 entry.
      std::memset(entry.address, 0, sizeof entry.address);
      std::memcpy(entry.address, ip.bytes.data(), ip.bytes.size());
      cidrs_.push_back(entry);
    }
    return true;
  }

  std::vector<uint8_t> pool_;
  std::vector<NetAppPattern> apps_;
  std::vector<NetCidrEntry> cidrs_;
  std::vector<NetPolicyRule> rules_;
  std::vector<PrefilterEntry> prefilter_;
  bool conversion_failed_ = false;
};

CompiledPolicyBlob Fail(std::string text) {
  CompiledPolicyBlob result;
  result.error = std::move(text);
  return result;
}

template <typename T>
void CopyRows(std::vector<uint8_t>& blob, size_t offset, const std::vector<T>& rows) {
  // Skipping empty tables avoids handing memcpy the data() pointer of an empty vector.
  if (!rows.empty()) std::memcpy(blob.data() + offset, rows.data(), rows.size() * sizeof(T));
}

}  // namespace

uint8_t RuleActionByte(applist::RuleAction action, bool no_event) {
  // Deny gives KS_VERDICT_DENY whatever no_event says; allow gives KS_VERDICT_ALLOW with no_event
  // and KS_VERDICT_LOG without it.
  if (action == applist::RuleAction::deny) return KS_VERDICT_DENY;
  return no_event ? KS_VERDICT_ALLOW : KS_VERDICT_LOG;
}

std::string OneLineText(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // For example "a\nb" becomes "a\x0Ab". Bytes 0x80 and above pass through unchanged, so UTF-8
    // text stays intact.
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

bool Utf8ToUtf16Le(std::string_view text, std::u16string& out) {
  out.clear();
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    uint32_t value = 0;
    size_t length = 0;
    uint32_t minimum = 0;
    if (lead < 0x80) {
      out.push_back(static_cast<char16_t>(lead));
      ++i;
      continue;
    }
    if ((lead & 0xE0) == 0xC0) {
      value = lead & 0x1F;
      length = 2;
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      value = lead & 0x0F;
      length = 3;
      minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      value = lead & 0x07;
      length = 4;
      minimum = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    // Overlong forms fail the minimum test, e.g. C0 80 decodes to 0, which is below 0x80. Leads
    // F5..F7 pass the lead test but exceed 10FFFF.
    if (value < minimum || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return false;
    // Trace for U+1F600 (F0 9F 98 80): value 0x1F600, minus 0x10000 gives 0xF600, so the pair is
    // 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (value > 0xFFFF) {
      value -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(value));
    }
    i += length;
  }
  return true;
}

CompiledPolicyBlob CompileNetPolicyBlob(const std::vector<NetworkRule>& rules, const HostAddressMap& resolved,
                                        uint8_t default_action, bool loopback_ok, const PrefilterTable* prefilter,
                                        bool placeholder_when_empty) {
  // Checked first, so a null table refuses even an empty rule list.
  if (prefilter == nullptr) return Fail("tree-scoped rules require wire v2 (driver lacks agent-tree support)");
  // Disabled rules are dropped before numbering, so numbers are 1-based positions among enabled
  // rules only: with rules [off, on, on] the two enabled ones become 1 and 2.
  std::vector<const NetworkRule*> enabled;
  enabled.reserve(rules.size());
  for (const auto& rule : rules) {
    if (rule.enabled) enabled.push_back(&rule);
  }
  if (enabled.size() > KS_NET_POLICY_MAX_RULES) {
    return Fail("enabled rule count " + std::to_string(enabled.size()) + " exceeds cap 100");
  }
  const bool placeholder = enabled.empty() && placeholder_when_empty;

  NetBlobBuilder builder;
  CompiledPolicyBlob result;
  result.rule_index.reserve(enabled.size());
  if (!enabled.empty() || placeholder) {
    // Every rule applies inside agent trees only, so each names the "**" process pattern.
    builder.AddAppPattern("**");
    if (builder.conversion_failed_) {
      return Fail("UTF-8 to UTF-16 conversion failed for the tree-scoped process placeholder — refusing to ship a "
                  "degenerate process entry");
    }
  }
  const auto app_count = static_cast<uint32_t>(builder.apps_.size());

  for (size_t k = 0; k < enabled.size(); ++k) {
    const NetworkRule& rule = *enabled[k];
    const auto number = static_cast<uint32_t>(k + 1);
    // Any refusal, here or later, discards the partly filled rule_index, because Fail builds a
    // fresh result with no blob.
    if (rule.destinations.empty()) return Fail("rule '" + OneLineText(rule.id) + "' has empty destinations (driver validator rejects)");
    result.rule_index.push_back(RuleIndexEntry{number, rule.id, static_cast<uint8_t>(rule.source),
                                               static_cast<uint8_t>(rule.action == applist::RuleAction::deny ? 1 : 0)});
    // The rule's run starts where the table ends now, and cidr_count is the growth: cidrs_ at 3
    // before and 5 after gives first 3, count 2.
    const auto cidr_first = static_cast<uint32_t>(builder.cidrs_.size());
    for (const auto& destination : rule.destinations) {
      std::string error;
      if (!builder.CompileDestination(destination, resolved, error)) return Fail("rule '" + OneLineText(rule.id) + "': " + OneLineText(error));
    }
    // The cap counts the whole table so far and is checked after each rule, so an earlier host
    // resolving to many addresses can push a later rule over it.
    if (builder.cidrs_.size() > KS_NET_POLICY_MAX_CIDRS) {
      return Fail("expanded ipset count " + std::to_string(builder.cidrs_.size()) + " exceeds cap 1600");
    }
    NetPolicyRule row;
    std::memset(&row, 0, sizeof row);
    row.rule_id = number;
    row.enabled = 1;
    row.action = RuleActionByte(rule.action, rule.no_event);
    row.flags = static_cast<uint8_t>(KS_NET_RULE_TREE_SCOPED | (rule.match_loopback ? KS_NET_RULE_MATCH_LOOPBACK : 0));
    row.app_first = 0;
    row.app_count = app_count;
    row.cidr_first = cidr_first;
    row.cidr_count = static_cast<uint32_t>(builder.cidrs_.size()) - cidr_first;
    builder.rules_.push_back(row);
  }
  // The placeholder is a single logging row with no rule_index entry; its cidr_first points at the
  // end of the table with a count of 0.
  if (placeholder) {
    NetPolicyRule row;
    std::memset(&row, 0, sizeof row);
    row.rule_id = kPlaceholderRuleNumber;
    row.enabled = 1;
    row.action = KS_VERDICT_LOG;
    row.flags = KS_NET_RULE_TREE_SCOPED;
    row.app_first = 0;
    row.app_count = app_count;
    row.cidr_first = static_cast<uint32_t>(builder.cidrs_.size());
    row.cidr_count = 0;
    builder.rules_.push_back(row);
  }

  if (prefilter->groups.size() > KS_PREFILTER_MAX_ROWS) {
    return Fail("prefilter row count " + std::to_string(prefilter->groups.size()) +
                " exceeds KS_NET_PREFILTER_MAX_STRINGS=16");
  }
  builder.prefilter_.reserve(prefilter->groups.size());
  for (const auto& group : prefilter->groups) {
    const size_t units = group.text.size();
    if (units < 1 || units > KS_PREFILTER_MAX_UNITS) {
      return Fail("prefilter string length " + std::to_string(units) + " out of bounds (1..64)");
    }
    // Each UTF-16 unit is narrowed to its low byte and then re-widened through the UTF-8
    // conversion, so ASCII units round-trip unchanged. A low byte of 0x80 or above is read as part
    // of a UTF-8 sequence and usually trips conversion_failed_. `length` keeps the original unit
    // count.
    std::string narrow;
    narrow.reserve(units);
    for (const char16_t unit : group.text) narrow.push_back(static_cast<char>(unit & 0xFF));
    PrefilterEntry entry;
    entry.string_offset = builder.AppendPoolString(narrow);
    entry.length = static_cast<uint32_t>(units);
    builder.prefilter_.push_back(entry);
  }
  if (builder.conversion_failed_) {
    return Fail("UTF-8 to UTF-16 conversion failed for a prefilter string — refusing to ship a blob with a "
                "degenerate prefilter entry");
  }

  // The parts sit back to back in this order after the v2 header. The sums are kept in 64 bits so
  // they cannot wrap before the size cap is compared.
  const uint64_t rules_offset = KS_NET_POLICY_HEADER_V2_BYTES;
  const uint64_t apps_offset = rules_offset + builder.rules_.size() * sizeof(NetPolicyRule);
  const uint64_t cidr_offset = apps_offset + builder.apps_.size() * sizeof(NetAppPattern);
  const uint64_t pool_offset = cidr_offset + builder.cidrs_.size() * sizeof(NetCidrEntry);
  const uint64_t prefilter_offset = pool_offset + builder.pool_.size();
  const uint64_t total = prefilter_offset + builder.prefilter_.size() * sizeof(PrefilterEntry);
  if (total > KS_POLICY_BLOB_MAX_BYTES) {
    return Fail("compiled blob " + std::to_string(total) + " bytes exceeds cap 1048576");
  }

  std::vector<uint8_t> blob(static_cast<size_t>(total), 0);
  NetPolicyBlobHeader header;
  std::memset(&header, 0, sizeof header);
  header.magic = KS_NET_POLICY_MAGIC;
  header.version = KS_POLICY_VERSION_2;
  header.rule_count = static_cast<uint32_t>(builder.rules_.size());
  header.rules_offset = static_cast<uint32_t>(rules_offset);
  header.app_pattern_count = static_cast<uint32_t>(builder.apps_.size());
  header.app_patterns_offset = static_cast<uint32_t>(apps_offset);
  header.cidr_count = static_cast<uint32_t>(builder.cidrs_.size());
  header.cidr_offset = static_cast<uint32_t>(cidr_offset);
  header.string_pool_bytes = static_cast<uint32_t>(builder.pool_.size());
  header.string_pool_offset = static_cast<uint32_t>(pool_offset);
  header.default_action = default_action;
  header.stale_generation_action = 0;
  // The loopback byte is LOG only when the driver reads it and 0 otherwise, and the
  // stale-generation action is always 0.
  header.loopback_unmatched_action = loopback_ok ? KS_VERDICT_LOG : 0;
  header.prefilter_count = static_cast<uint32_t>(builder.prefilter_.size());
  header.prefilter_offset = static_cast<uint32_t>(prefilter_offset);
  std::memcpy(blob.data(), &header, sizeof header);
  CopyRows(blob, static_cast<size_t>(rules_offset), builder.rules_);
  CopyRows(blob, static_cast<size_t>(apps_offset), builder.apps_);
  CopyRows(blob, static_cast<size_t>(cidr_offset), builder.cidrs_);
  CopyRows(blob, static_cast<size_t>(pool_offset), builder.pool_);
  CopyRows(blob, static_cast<size_t>(prefilter_offset), builder.prefilter_);

  // Any layout mistake in the code above surfaces as a refusal carrying the validator's code, not
  // as a blob.
  const int code = ValidateNetPolicyBlob(blob.data(), blob.size());
  if (code != 0) return Fail("compiled blob failed self-validation (compiler bug): code=" + std::to_string(code));
  result.blob = std::move(blob);
  return result;
}

}  // namespace keelstone::windows
