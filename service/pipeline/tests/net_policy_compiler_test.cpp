// test-label: service
#include "service/pipeline/net_policy_compiler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/include/ks_abi.h"
#include "service/pipeline/blob_validation.h"
#include "service/pipeline/tests/driver_validators.h"

namespace keelstone::windows {
namespace {

using applist::Destination;
using applist::Ip;
using applist::NetworkRule;
using applist::RuleAction;

// Little-endian writers for assembling a blob by hand from the format's field list.
struct Bytes {
  // Bytes assembled so far, compared whole against the compiler's blob.
  std::vector<uint8_t> data;
  void U8(uint8_t v) { data.push_back(v); }
  // Low byte first, so U16(443) appends 0xBB then 0x01.
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v));
    U8(static_cast<uint8_t>(v >> 8));
  }
  // Two halves, low half first, so U32(0x4B534E50) appends 50 4E 53 4B.
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v));
    U16(static_cast<uint16_t>(v >> 16));
  }
  void Zero(size_t n) { data.insert(data.end(), n, 0); }
  // Each ASCII character becomes one UTF-16LE unit, followed by a terminating zero unit, so "**"
  // takes 6 bytes and "CLAUDE" 14.
  void Wide(const char* ascii) {
    for (const char* p = ascii; *p; ++p) U16(static_cast<uint8_t>(*p));
    U16(0);
  }
};

// Ports default to 0 and 0 and the protocol to any, which the refusal cases below accept.
Destination Dest(Destination::Kind kind, const std::string& value, int32_t lo = 0, int32_t hi = 0,
                 Destination::Proto proto = Destination::Proto::any) {
  Destination destination;
  destination.kind = kind;
  destination.value = value;
  destination.port_lo = lo;
  destination.port_hi = hi;
  destination.proto = proto;
  return destination;
}

NetworkRule Rule(const std::string& id, RuleAction action, std::vector<Destination> destinations) {
  NetworkRule rule;
  rule.id = id;
  rule.action = action;
  rule.destinations = std::move(destinations);
  return rule;
}

constexpr auto kHost = Destination::Kind::host;
constexpr auto kCidr = Destination::Kind::cidr;
constexpr auto kIp = Destination::Kind::ip;

// Marked valid with one group per text; each group's second member is the same placeholder list.
PrefilterTable Table(std::vector<std::u16string> texts) {
  PrefilterTable table;
  table.valid = true;
  for (auto& text : texts) table.groups.push_back(PrefilterGroup{std::move(text), {"x"}});
  return table;
}

// One rule of each kind: deny-a has two destinations and its host resolves to one IPv4 address,
// off is disabled, and quiet is a loopback rule without events.
TEST(NetPolicyCompiler, SmallPolicyMatchesTheLayoutByteForByte) {
  NetworkRule deny = Rule("deny-a", RuleAction::deny, {Dest(kHost, "a.test", 443, 443, Destination::Proto::tcp),
                                                       Dest(kCidr, "10.1.2.3/8", 0, 0, Destination::Proto::udp)});
  deny.source = applist::AppListSource::org;
  NetworkRule off = Rule("off", RuleAction::allow, {Dest(kHost, "b.test")});
  off.enabled = false;
  NetworkRule quiet = Rule("quiet", RuleAction::allow, {Dest(kIp, "::1", 1, 2)});
  quiet.no_event = true;
  quiet.match_loopback = true;
  HostAddressMap resolved;
  resolved["a.test"] = {Ip{"", 4, {192, 0, 2, 1}}};
  const PrefilterTable table = Table({u"CLAUDE"});

  // Called with default action 1, loopback allowed, the table and the final flag true.
  const CompiledPolicyBlob compiled =
      CompileNetPolicyBlob({deny, off, quiet}, resolved, /*default_action=*/1, /*loopback_ok=*/true, &table, true);
  ASSERT_FALSE(compiled.error.has_value()) << *compiled.error;

  // Rules at 64 (2 x 28), apps at 120 (1 x 40), CIDRs at 160 (3 x 24), pool at 232, prefilter after it.
  Bytes pool;
  // The pool opens with one zero unit, so "**" lands at offset 2 and "CLAUDE" at 2 + 6 = 8. The
  // pool is 22 bytes, which puts the prefilter at 232 + 22 = 254.
  pool.U16(0);
  pool.Wide("**");     // offset 2
  pool.Wide("CLAUDE");  // offset 8
  const uint32_t pool_offset = 232;
  const uint32_t prefilter_offset = pool_offset + static_cast<uint32_t>(pool.data.size());
  Bytes b;
  // Magic and format version 2, then 8 zero bytes, then a count and offset pair for rules, app
  // patterns, CIDRs and the pool.
  b.U32(0x4B534E50);
  b.U32(2);
  b.Zero(8);
  b.U32(2), b.U32(64);
  b.U32(1), b.U32(120);
  b.U32(3), b.U32(160);
  b.U32(static_cast<uint32_t>(pool.data.size())), b.U32(pool_offset);
  b.U8(1), b.U8(0), b.U8(2);
  b.Zero(5);
  // One prefilter entry, placed right after the pool.
  b.U32(1), b.U32(prefilter_offset);
  // rule 1: deny, tree-scoped, app 0+1, CIDR 0+2
  b.U32(1), b.U32(1), b.U8(1), b.U8(4), b.Zero(2), b.U32(0), b.U32(1), b.U32(0), b.U32(2);
  // rule 2 (the disabled rule is not compiled): allow without event, loopback
  b.U32(2), b.U32(1), b.U8(0), b.U8(5), b.Zero(2), b.U32(0), b.U32(1), b.U32(2), b.U32(1);
  // app pattern "**"
  b.U32(2), b.Zero(36);
  // a.test resolved: 192.0.2.1/32 tcp 443
  b.U8(4), b.U8(32), b.U8(6), b.U8(0), b.U16(443), b.U16(443);
  // The address field is 16 bytes wide, so an IPv4 address is followed by 12 zero bytes. Protocol
  // 6 is TCP.
  b.U8(192), b.U8(0), b.U8(2), b.U8(1), b.Zero(12);
  // 10.1.2.3/8 udp, host bits kept
  b.U8(4), b.U8(8), b.U8(17), b.U8(0), b.U16(0), b.U16(0);
  b.U8(10), b.U8(1), b.U8(2), b.U8(3), b.Zero(12);
  // ::1 any 1-2
  b.U8(6), b.U8(128), b.U8(0), b.U8(0), b.U16(1), b.U16(2);
  // ::1 is fifteen zero bytes followed by a 1.
  b.Zero(15), b.U8(1);
  // Checks the offset arithmetic: the rows must end exactly where the pool starts, 64 + 56 + 40 +
  // 72 = 232.
  ASSERT_EQ(b.data.size(), pool_offset);
  b.data.insert(b.data.end(), pool.data.begin(), pool.data.end());
  // The single prefilter entry: its pool offset 8 and its length of 6 UTF-16 units for "CLAUDE".
  b.U32(8), b.U32(6);
  EXPECT_EQ(compiled.blob, b.data);
  // Only the two enabled rules appear in the index, numbered 1 and 2 in order, and the disabled
  // rule takes no number.
  EXPECT_EQ(compiled.rule_index, (std::vector<RuleIndexEntry>{{1, "deny-a", 1, 1}, {2, "quiet", 2, 0}}));
  EXPECT_EQ(ValidateNetPolicyBlob(compiled.blob.data(), compiled.blob.size()), 0);
}

// With no enabled rule and the final flag true, the compiler emits one placeholder row with id
// 0xFFFFFFFF, action 2, flags 4 and one app pattern. With the flag false it emits only the 64-byte
// header, which still validates.
TEST(NetPolicyCompiler, PlaceholderRuleWhenNothingIsEnabled) {
  const PrefilterTable empty = Table({});
  NetworkRule off = Rule("off", RuleAction::deny, {Dest(kHost, "x")});
  off.enabled = false;
  const CompiledPolicyBlob with = CompileNetPolicyBlob({off}, {}, 0, false, &empty, true);
  ASSERT_FALSE(with.error.has_value());
  EXPECT_TRUE(with.rule_index.empty());
  NetPolicyBlobHeader header;
  std::memcpy(&header, with.blob.data(), sizeof header);
  EXPECT_EQ(header.rule_count, 1u);
  EXPECT_EQ(header.app_pattern_count, 1u);
  EXPECT_EQ(header.cidr_count, 0u);
  EXPECT_EQ(header.loopback_unmatched_action, 0u);
  NetPolicyRule row;
  // Rule rows begin at offset 64, directly after the header.
  std::memcpy(&row, with.blob.data() + 64, sizeof row);
  EXPECT_EQ(row.rule_id, 0xFFFFFFFFu);
  EXPECT_EQ(row.action, 2u);
  EXPECT_EQ(row.flags, 4u);
  EXPECT_EQ(row.app_count, 1u);

  const CompiledPolicyBlob without = CompileNetPolicyBlob({off}, {}, 0, false, &empty, false);
  ASSERT_FALSE(without.error.has_value());
  EXPECT_EQ(without.blob.size(), 64u);
  EXPECT_EQ(ValidateNetPolicyBlob(without.blob.data(), without.blob.size()), 0);
}

// Each refusal must return one line of text, with blob and rule index empty. Each case that
// compiles must pass the service validator and, where built, the driver's.
TEST(NetPolicyCompiler, RefusalsAreOneLine) {
  const PrefilterTable table = Table({u"A"});
  auto many = [](size_t n, std::vector<Destination> destinations) {
    std::vector<NetworkRule> rules;
    for (size_t i = 0; i < n; ++i) rules.push_back(Rule("r" + std::to_string(i), RuleAction::allow, destinations));
    return rules;
  };
  HostAddressMap resolved;
  // Resolution results of the wrong shape: a 5-byte v4 address, a 4-byte v6 address, and family 5.
  resolved["bad4"] = {Ip{"", 4, {1, 2, 3, 4, 5}}};
  resolved["bad6"] = {Ip{"", 6, {1, 2, 3, 4}}};
  resolved["fam"] = {Ip{"", 5, {1, 2, 3, 4}}};
  std::vector<Ip> sixteen;
  // Sixteen addresses for one host: 100 rules each naming it expand to 1600 entries, the cap
  // exactly.
  for (int i = 0; i < 16; ++i) sixteen.push_back(Ip{"", 4, {10, 0, 0, static_cast<uint8_t>(i)}});
  resolved["sixteen"] = sixteen;
  std::vector<std::u16string> seventeen(17, u"A");
  struct Case {
    const char* name;
    std::vector<NetworkRule> rules;
    PrefilterTable table;
    bool no_table;
    std::string error;  // empty: compiles
  } cases[] = {
      {"no table", many(1, {Dest(kHost, "x")}), table, true,
       "tree-scoped rules require wire v2 (driver lacks agent-tree support)"},
      {"100 rules", many(100, {Dest(kHost, "x")}), table, false, ""},
      {"101 rules", many(101, {Dest(kHost, "x")}), table, false, "enabled rule count 101 exceeds cap 100"},
      {"empty destinations", many(1, {}), table, false, "rule 'r0' has empty destinations (driver validator rejects)"},
      {"inverted", many(1, {Dest(kHost, "x", 9, 8)}), table, false, "rule 'r0': destination port range inverted: 9 > 8"},
      {"lo only", many(1, {Dest(kHost, "x", 80, 0)}), table, false,
       "rule 'r0': destination port range has lo!=0 but hi=0: 80-0"},
      {"hi only", many(1, {Dest(kHost, "x", 0, 80)}), table, false,
       "rule 'r0': destination port range has lo=0 but hi!=0: 0-80"},
      {"wildcard host", many(1, {Dest(kHost, "*.x")}), table, false,
       "rule 'r0': hostname destination contains wildcard '*': *.x"},
      {"bad cidr", many(1, {Dest(kCidr, "10.0.0.0/33")}), table, false, "rule 'r0': IPv4 Cidr prefix > 32: 10.0.0.0/33"},
      {"bad v4 bytes", many(1, {Dest(kHost, "bad4")}), table, false,
       "rule 'r0': ResolvedIp.bytes.size() != 4 for v4 host bad4"},
      {"bad v6 bytes", many(1, {Dest(kHost, "bad6")}), table, false,
       "rule 'r0': ResolvedIp.bytes.size() != 16 for v6 host bad6"},
      {"bad family", many(1, {Dest(kHost, "fam")}), table, false,
       "rule 'r0': ResolvedIp.family is 5 for host fam (expected 4 or 6)"},
      {"unresolved host", many(1, {Dest(kHost, "nowhere")}), table, false, ""},
      {"1600 entries", many(100, {Dest(kHost, "sixteen")}), table, false, ""},
      {"1601 entries", [&] {
         // One extra literal IP on the last rule takes the expansion to 1601, one over the cap.
         auto rules = many(100, {Dest(kHost, "sixteen")});
         rules[99].destinations.push_back(Dest(kIp, "1.1.1.1"));
         return rules;
       }(),
       table, false, "expanded ipset count 1601 exceeds cap 1600"},
      {"17 prefilter rows", many(1, {Dest(kHost, "x")}), Table(seventeen), false,
       "prefilter row count 17 exceeds KS_NET_PREFILTER_MAX_STRINGS=16"},
      {"65-unit row", many(1, {Dest(kHost, "x")}), Table({std::u16string(65, u'A')}), false,
       "prefilter string length 65 out of bounds (1..64)"},
      {"empty row", many(1, {Dest(kHost, "x")}), Table({u""}), false, "prefilter string length 0 out of bounds (1..64)"},
      {"non-ASCII row", many(1, {Dest(kHost, "x")}), Table({u"\u00E9"}), false,
       "UTF-8 to UTF-16 conversion failed for a prefilter string — refusing to ship a blob with a degenerate "
       "prefilter entry"},
      {"lower-case row", many(1, {Dest(kHost, "x")}), Table({u"a"}), false,
       "compiled blob failed self-validation (compiler bug): code=8"},
  };
  for (const auto& c : cases) {
    // no_table passes a null table, which leads to the tree-scoped refusal. Every case uses
    // default action 0 with loopback allowed.
    const CompiledPolicyBlob compiled = CompileNetPolicyBlob(c.rules, resolved, 0, true, c.no_table ? nullptr : &c.table, true);
    if (c.error.empty()) {
      EXPECT_FALSE(compiled.error.has_value()) << c.name << ": " << compiled.error.value_or("");
      EXPECT_EQ(ValidateNetPolicyBlob(compiled.blob.data(), compiled.blob.size()), 0) << c.name;
      const auto driver = test::NetDriverValidatorCode(compiled.blob.data(), compiled.blob.size());
      if (driver) {
        EXPECT_EQ(*driver, 0) << c.name;
      }
    } else {
      EXPECT_EQ(compiled.error.value_or(""), c.error) << c.name;
      EXPECT_TRUE(compiled.blob.empty()) << c.name;
      EXPECT_TRUE(compiled.rule_index.empty()) << c.name;
    }
    // These flags stay clear for every case here, including the cap refusals, which come back only
    // as error text.
    EXPECT_FALSE(compiled.capacity_failure);
    EXPECT_FALSE(compiled.twins_omitted);
    EXPECT_TRUE(compiled.twin_error.empty());
  }
}

// Strict decoding refuses overlong forms, surrogates, code points above 10FFFF, truncated or
// broken sequences, lone continuation bytes and 5-byte leads. An embedded NUL is accepted, and
// U+1F600 becomes a surrogate pair.
TEST(NetPolicyCompiler, StrictUtf8) {
  struct Case {
    std::string text;
    bool ok;
    std::u16string out;
  } cases[] = {
      {"a\xC3\xA9\xE2\x82\xAC", true, u"a\u00E9\u20AC"},
      {"\xF0\x9F\x98\x80", true, u"\U0001F600"},
      {"\xC0\x80", false, u""},          // overlong NUL
      {"\xE0\x80\xAF", false, u""},      // overlong
      {"\xED\xA0\x80", false, u""},      // surrogate
      {"\xF4\x90\x80\x80", false, u""},  // above 10FFFF
      {"\xC3", false, u""},              // truncated
      {"\xC3\x41", false, u""},          // bad continuation
      {"\x80", false, u""},
      {"\xF8\x88\x80\x80\x80", false, u""},
      {std::string("a\0b", 3), true, std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    std::u16string out;
    EXPECT_EQ(Utf8ToUtf16Le(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.out);
    }
  }
  // deny with true gives 1, allow with false gives 2, and allow with true gives 0.
  EXPECT_EQ(RuleActionByte(RuleAction::deny, true), 1);
  EXPECT_EQ(RuleActionByte(RuleAction::allow, false), 2);
  EXPECT_EQ(RuleActionByte(RuleAction::allow, true), 0);
}

TEST(NetPolicyCompiler, PoolKeepsDuplicates) {
  // Unlike the exec and file pools, the network pool stores a repeated text again.
  const PrefilterTable table = Table({u"**", u"**"});
  // With no rules and the final flag true, the placeholder row's "**" app pattern goes into the
  // pool first.
  const CompiledPolicyBlob result = CompileNetPolicyBlob({}, {}, 2, true, &table, true);
  ASSERT_FALSE(result.error) << *result.error;
  NetPolicyBlobHeader header;
  std::memcpy(&header, result.blob.data(), sizeof header);
  // A leading zero unit plus three 6-byte copies of "**": one for the app pattern and one for each
  // prefilter row.
  EXPECT_EQ(header.string_pool_bytes, 2u + 3 * 6u);
  PrefilterEntry entries[2];
  std::memcpy(entries, result.blob.data() + header.prefilter_offset, sizeof entries);
  // The app pattern holds offset 2, so the two prefilter copies follow at 8 and 14 and are not
  // merged.
  EXPECT_EQ(entries[0].string_offset, 8u);
  EXPECT_EQ(entries[1].string_offset, 14u);
}

}  // namespace
}  // namespace keelstone::windows
