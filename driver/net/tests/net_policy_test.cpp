// test-label: driver
// The KSNP validator as a pure function over bytes (every code from a one-field change of a valid
// blob), the snapshot built over a copy, and the rule lists of KsNetMatchAppRules.
#include <gtest/gtest.h>

#include <functional>

#include "compat/wdk/kernel_sim.h"
#include "driver/net/net_driver.h"
#include "driver/net/tests/net_blob_builder.h"

namespace {

using nettest::Build;
using nettest::Offsets;
using nettest::Put16;
using nettest::Put32;
using nettest::Rule;
using nettest::Spec;
using nettest::V4;
using Bytes = std::vector<uint8_t>;

// Rule 7 (index 0) has two patterns and two destinations, TCP to 10/8 and UDP to any address on
// port 53; rule 9 (index 1) logs 192.168/16 for the process tree and has no patterns. Built, the
// blob is 360 bytes with the pool at 272.
Spec Sample() {
  Spec spec;
  Rule a;
  a.id = 7;
  a.apps = {u"**\\agent.exe", u"C:\\Tools\\**"};
  a.cidrs = {V4(10, 0, 0, 0, 8, 6), V4(0, 0, 0, 0, 0, 17, 53, 53)};
  Rule b;
  b.id = 9;
  b.action = KS_VERDICT_LOG;
  b.flags = KS_NET_RULE_TREE_SCOPED;
  b.cidrs = {V4(192, 168, 0, 0, 16)};
  spec.rules = {a, b};
  spec.prefilter = {"AGENT", "TOOLX"};
  return spec;
}

// Returns the validator's code, 0 for an accepted blob.
int Validate(const Bytes& b) { return KsNetValidatePolicyBlob(b.data(), static_cast<ULONG>(b.size())); }

TEST(NetPolicyValidator, OneChangedFieldGivesItsCode) {
  Offsets o;
  // For Sample(), o holds rules 64, patterns 120, destinations 200, pool 272 with 72 bytes, and
  // prefilter 344.
  const Bytes good = Build(Sample(), &o);
  ASSERT_EQ(Validate(good), 0);
  // Each case changes one field of a copy of the good blob. As the rows show, the codes are 1 for
  // header and counts, 2 for section bounds, 3 for a pattern offset, 4 for a rule's ranges, 5 for
  // an out-of-range value, 6 for a nonzero reserved byte or unknown flag, and 8 for the prefilter.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
    int code;
  } cases[] = {
      {"magic", [](Bytes& b) { b[0] = 'X'; }, 1},
      {"version 3", [](Bytes& b) { Put32(b, 4, 3); }, 1},
      {"rule_count 101 before bounds", [](Bytes& b) { Put32(b, 16, 101); Put32(b, 20, 0); }, 1},
      {"app patterns 401", [](Bytes& b) { Put32(b, 24, 401); }, 1},
      {"cidrs 1601", [](Bytes& b) { Put32(b, 32, 1601); }, 1},
      {"rules_offset below the v2 header", [](Bytes& b) { Put32(b, 20, 56); }, 2},
      {"rule table past the end", [&](Bytes& b) { Put32(b, 20, static_cast<uint32_t>(b.size()) - 20); }, 2},
      {"destination offset wraps", [](Bytes& b) { Put32(b, 36, 0xFFFFFFF0u); }, 2},
      {"pool past the end", [](Bytes& b) { Put32(b, 40, static_cast<uint32_t>(b.size())); }, 2},
      {"default action 3", [](Bytes& b) { b[48] = 3; }, 5},
      {"loopback action 3", [](Bytes& b) { b[50] = 3; }, 5},
      {"header reserved", [](Bytes& b) { b[53] = 1; }, 6},
      {"pattern offset 0", [&](Bytes& b) { Put32(b, o.apps, 0); }, 3},
      {"pattern offset odd", [&](Bytes& b) { Put32(b, o.apps, 3); }, 3},
      {"pattern offset at the pool end", [&](Bytes& b) { Put32(b, o.apps, o.pool_bytes); }, 3},
      {"pattern reserved", [&](Bytes& b) { b[o.apps + 39] = 1; }, 6},
      {"destination family 5", [&](Bytes& b) { b[o.cidrs] = 5; }, 5},
      {"destination protocol 1", [&](Bytes& b) { b[o.cidrs + 2] = 1; }, 5},
      {"v4 prefix 33", [&](Bytes& b) { b[o.cidrs + 1] = 33; }, 5},
      {"ports 80..79", [&](Bytes& b) { Put16(b, o.cidrs + 4, 80); Put16(b, o.cidrs + 6, 79); }, 5},
      {"destination reserved", [&](Bytes& b) { b[o.cidrs + 3] = 1; }, 6},
      {"rule action 3", [&](Bytes& b) { b[o.rules + 8] = 3; }, 5},
      {"rule reserved", [&](Bytes& b) { b[o.rules + 11] = 1; }, 6},
      {"rule enabled 2", [&](Bytes& b) { Put32(b, o.rules + 4, 2); }, 5},
      {"rule flag bit 3", [&](Bytes& b) { b[o.rules + 9] = 0x08; }, 6},
      {"app range past the table", [&](Bytes& b) { Put32(b, o.rules + 16, 3); }, 4},
      {"app range wraps", [&](Bytes& b) { Put32(b, o.rules + 12, 0xFFFFFFFFu); }, 4},
      {"cidr range past the table", [&](Bytes& b) { Put32(b, o.rules + 20, 2); }, 4},
      {"prefilter count 17", [](Bytes& b) { Put32(b, 56, 17); }, 8},
      {"prefilter inside the pool", [&](Bytes& b) { Put32(b, 60, o.pool); }, 8},
      {"prefilter length 0", [&](Bytes& b) { Put32(b, o.prefilter + 4, 0); }, 8},
      {"prefilter length 65", [&](Bytes& b) { Put32(b, o.prefilter + 4, 65); }, 8},
      {"prefilter past the pool", [&](Bytes& b) { Put32(b, o.prefilter + 4, 64); }, 8},
      {"prefilter odd offset", [&](Bytes& b) { Put32(b, o.prefilter, 3); }, 8},
  };
  // A rule count of 101 with offset 0 still gives 1 and not 2, so counts are judged before bounds.
  // A pattern count of 3 for rule 0 overruns the 2-entry table. A prefilter length of 64 units
  // from row 0's offset 52 reaches byte 180 of a 72-byte pool.
  for (const Case& c : cases) {
    Bytes b = good;
    c.change(b);
    EXPECT_EQ(Validate(b), c.code) << c.what;
  }
}

TEST(NetPolicyValidator, HeadersAndPatternLimits) {
  // A null blob is refused with 1 even with a length of 56.
  EXPECT_EQ(KsNetValidatePolicyBlob(nullptr, 56), 1);
  Spec empty;
  empty.version = 1;
  Bytes v1 = Build(empty);
  // An empty v1 blob is just its 56-byte header and an empty v2 blob its 64-byte header; one byte
  // short of either is refused with 1.
  ASSERT_EQ(v1.size(), 56u);
  EXPECT_EQ(Validate(v1), 0);
  EXPECT_EQ(KsNetValidatePolicyBlob(v1.data(), 55), 1);
  Spec empty2;
  Bytes v2 = Build(empty2);
  ASSERT_EQ(v2.size(), 64u);
  Bytes short_v2(v2.begin(), v2.begin() + 63);
  EXPECT_EQ(Validate(short_v2), 1);

  auto with_pattern = [](std::u16string pattern) {
    Spec spec = Sample();
    spec.rules[0].apps = {pattern};
    return Validate(Build(spec));
  };
  // A pattern of 259 units plus its NUL fits. Four wildcards are accepted and a fifth gives 7, and
  // the ** pattern below is also refused with 7.
  EXPECT_EQ(with_pattern(std::u16string(259, u'a')), 0);
  EXPECT_EQ(with_pattern(u"*a*b*c*d"), 0);
  EXPECT_EQ(with_pattern(u"*a*b*c*d*"), 7);
  EXPECT_EQ(with_pattern(u"C:\\**\\*\\**"), 7);
  // 260 units before the NUL: the 260-unit window ends without one.
  EXPECT_EQ(with_pattern(std::u16string(260, u'a')), 3);

  // A row with lowercase letters, or with a byte above 0x7F, gives 8; the uppercase row passes.
  Spec lower = Sample();
  lower.prefilter = {"Agent"};
  EXPECT_EQ(Validate(Build(lower)), 8);
  lower.prefilter = {"AGENT"};
  EXPECT_EQ(Validate(Build(lower)), 0);
  Spec high = Sample();
  high.prefilter = {"AG\xC9NT"};
  EXPECT_EQ(Validate(Build(high)), 8);
}

// The policy pool tag 'KSNp', spelled without a multi-character literal.
constexpr ULONG kPolicyTag = (ULONG('K') << 24) | (ULONG('S') << 16) | (ULONG('N') << 8) | ULONG('p');

// Fixture for the snapshot and matching tests: the blob copy belongs to the snapshot.
KsNetPolicySnapshot* Snapshot(const Bytes& blob) {
  auto* copy = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, blob.size(), kPolicyTag));
  std::memcpy(copy, blob.data(), blob.size());
  KsNetPolicySnapshot* s = nullptr;
  EXPECT_EQ(KsNetBuildPolicySnapshot(copy, static_cast<ULONG>(blob.size()), &s), STATUS_SUCCESS);
  return s;
}

TEST(NetPolicySnapshot, CopiesThePrefilterAndRefusesShortInput) {
  KsNetPolicySnapshot* s = Snapshot(Build(Sample()));
  ASSERT_NE(s, nullptr);
  // A new snapshot holds one reference and generation 0.
  EXPECT_EQ(s->refs, 1);
  EXPECT_EQ(s->generation, 0u);
  EXPECT_EQ(s->rule_count, 2u);
  ASSERT_EQ(s->prefilter.count, 2u);
  EXPECT_EQ(s->prefilter.lengths[1], 5u);
  // The prefilter rows are copied into the snapshot: row 1 is TOOLX, 5 units.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(s->prefilter.rows[1]), 5), u"TOOLX");
  KsNetPolicySnapshotDestroy(s);

  // The output starts non-null so the test shows that a refused build writes null into it. A null
  // copy, and a 55-byte one shorter than the v1 header, both fail with
  // STATUS_INSUFFICIENT_RESOURCES.
  KsNetPolicySnapshot* none = reinterpret_cast<KsNetPolicySnapshot*>(1);
  EXPECT_EQ(KsNetBuildPolicySnapshot(nullptr, 64, &none), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(none, nullptr);
  UCHAR small[55] = {};
  EXPECT_EQ(KsNetBuildPolicySnapshot(small, sizeof small, &none), STATUS_INSUFFICIENT_RESOURCES);
}

// Returns the matched rule indexes, not ids, in stored order; total, when asked for, receives
// list.total.
std::vector<ULONG> Match(KsNetPolicySnapshot* s, const std::u16string& path, bool in_tree, ULONG* total = nullptr) {
  KsNetRuleList list{};
  KsNetMatchAppRules(s, reinterpret_cast<PCWSTR>(path.data()), static_cast<ULONG>(path.size()), in_tree, &list);
  if (total) *total = list.total;
  return std::vector<ULONG>(list.rules, list.rules + list.count);
}

TEST(NetPolicyMatch, PatternsTreeScopeAndTheCapOfSixteen) {
  KsNetPolicySnapshot* s = Snapshot(Build(Sample()));
  EXPECT_EQ(Match(s, u"\\??\\C:\\x\\AGENT.EXE", false), (std::vector<ULONG>{0}));
  // The Tools path matches rule 0's second pattern.
  EXPECT_EQ(Match(s, u"C:\\Tools\\sub\\t.exe", true), (std::vector<ULONG>{0, 1}));
  EXPECT_EQ(Match(s, u"C:\\other.exe", true), (std::vector<ULONG>{1}));
  EXPECT_TRUE(Match(s, u"C:\\other.exe", false).empty());
  KsNetPolicySnapshotDestroy(s);

  // Twenty path rules and two tree-scoped ones: sixteen stored in table order; the second
  // tree-scoped match beyond the cap is left to the classifier's full scan.
  Spec many;
  for (uint32_t i = 0; i < 20; ++i) {
    Rule r;
    r.id = 100 + i;
    r.apps = {u"**\\agent.exe"};
    r.cidrs = {V4(1, 2, 3, 4, 32)};
    many.rules.push_back(r);
  }
  Rule tree;
  tree.flags = KS_NET_RULE_TREE_SCOPED;
  tree.cidrs = {V4(1, 2, 3, 4, 32)};
  many.rules.insert(many.rules.begin() + 3, tree);
  many.rules.push_back(tree);
  Rule disabled;
  disabled.enabled = 0;
  disabled.apps = {u"*"};
  // After the inserts the table holds the disabled rule at 0, path rules at 1 to 3, the first
  // tree-scoped rule at 4, path rules at 5 to 21 and the second tree-scoped rule at 22. The
  // disabled * rule is skipped, so the list starts at 1.
  many.rules.insert(many.rules.begin(), disabled);
  s = Snapshot(Build(many));
  ULONG total = 0;
  std::vector<ULONG> got = Match(s, u"C:\\a\\agent.exe", true, &total);
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.front(), 1u);
  EXPECT_EQ(got[3], 4u);  // the first tree-scoped rule
  EXPECT_EQ(total, 21u);  // 20 path rules and one tree-scoped; the second is not counted
  KsNetPolicySnapshotDestroy(s);
}

TEST(NetPolicyMatch, InheritanceTakesOnlyInheritableRulesOnce) {
  Spec spec = Sample();
  spec.rules[0].flags = KS_NET_RULE_INHERIT_TO_DESCENDANTS;
  spec.rules[1].flags = KS_NET_RULE_INHERIT_TO_DESCENDANTS | KS_NET_RULE_TREE_SCOPED;
  KsNetPolicySnapshot* s = Snapshot(Build(spec));
  KsNetRuleList list{};
  // Index 77 is past the two-rule table and is ignored; rule 1 is inheritable but tree-scoped and
  // is not taken.
  ULONG parent[] = {0, 1, 77};
  KsNetInheritRules(s, parent, 3, &list);
  EXPECT_EQ(list.count, 1u);
  EXPECT_EQ(list.rules[0], 0u);
  // Inheriting into the same list again does not add rule 0 twice, so count and total stay 1.
  KsNetInheritRules(s, parent, 3, &list);
  EXPECT_EQ(list.count, 1u);
  EXPECT_EQ(list.total, 1u);
  KsNetPolicySnapshotDestroy(s);
}

}  // namespace
