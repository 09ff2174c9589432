// test-label: driver
// The KSEP validator, its agreement with the service's validator on every fault, the snapshot it
// admits, and the snapshot holder's generations and lifetimes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "driver/exec/tests/exec_fixture.h"
#include "service/pipeline/blob_validation.h"

namespace keelstone::wdk {
namespace {

// Pool tag of the snapshot's blocks; the tests count live blocks by it and inject allocation
// failures on it.
constexpr ULONG kSnapshotTag = 0x4B785370;  // KxSp

using extest::Blob;
using extest::BlobSpec;
using extest::RuleSpec;

// Builds the shared sample: rule 3 with one parent and two child patterns, tree-scoped rule 9 with
// one child, and one five-unit prefilter row. The blob therefore holds four patterns, with rule
// 9's child at index 3. An untracked_action of 2 keeps the base blob valid, since 1 is refused.
BlobSpec Sample(uint32_t version) {
  BlobSpec spec;
  spec.version = version;
  spec.untracked_action = 2;
  RuleSpec deny;
  deny.id = 3;
  deny.parents = {u"**\\agent.exe"};
  deny.children = {u"**\\bash.exe", u"**\\sh.exe"};
  RuleSpec tree;
  tree.id = 9;
  tree.action = 2;
  tree.flags = extest::kTreeScoped | extest::kInherit;
  tree.children = {u"**\\curl.exe"};
  spec.rules = {deny, tree};
  spec.prefilters = {u"AGENT"};
  return spec;
}

// One validator case: `poke` edits a freshly built blob of `version`, and `code` is what both the
// driver's and the service's validator must return.
struct Case {
  const char* name;
  uint32_t version;  // of the base blob
  std::function<void(Blob&)> poke;
  ULONG code;
};

// With null_blob the real length still goes in, so only the null pointer can make the call fail.
ULONG DriverCode(const Bytes& bytes, bool null_blob = false) {
  return KsExecValidatePolicyBlob(null_blob ? nullptr : bytes.data(), static_cast<ULONG>(bytes.size()));
}

TEST(ExecPolicyValidator, EveryFaultHasItsCodeAndTheServiceAgrees) {
  // The codes as the cases show them: 0 accepted, 1 too short (under 48 bytes for v1, under 56 for
  // v2), 2 over the maximum, 3 magic, version or null, 4 counts, 5 offsets and ranges, 6 field
  // values, 7 reserved bytes or bits, 8 a run of five stars, 9 prefilter table, and 10 untracked
  // deny, which wins over a reserved fault.
  const std::vector<Case> cases = {
      {"valid", 2, [](Blob&) {}, 0},
      {"valid v1", 1, [](Blob&) {}, 0},
      {"47 bytes", 1, [](Blob& b) { b.bytes.resize(47); }, 1},
      {"v2 in 55 bytes", 2, [](Blob& b) { b.bytes.resize(55); }, 1},
      {"over 1 MiB", 2, [](Blob& b) { b.bytes.resize(KS_POLICY_BLOB_MAX_BYTES + 1); }, 2},
      {"magic", 2, [](Blob& b) { b.Put32(0, 0x4B534650); }, 3},
      {"version 3", 2, [](Blob& b) { b.Put32(4, 3); }, 3},
      {"version 0", 1, [](Blob& b) { b.Put32(4, 0); }, 3},
      {"default action 3", 2, [](Blob& b) { b.bytes[40] = 3; }, 6},
      {"untracked action 3", 2, [](Blob& b) { b.bytes[41] = 3; }, 6},
      {"untracked deny", 2, [](Blob& b) { b.bytes[41] = 1; }, 10},
      {"untracked deny beats reserved", 2, [](Blob& b) { b.bytes[41] = 1; b.bytes[45] = 1; }, 10},
      {"default deny", 2, [](Blob& b) { b.bytes[40] = 1; }, 0},
      {"header reserved", 1, [](Blob& b) { b.bytes[47] = 1; }, 7},
      {"header bytes 8..15 unread", 2, [](Blob& b) { b.bytes[8] = 0xFF; b.bytes[15] = 0xFF; }, 0},
      {"201 rules", 2, [](Blob& b) { b.Put32(16, 201); }, 4},
      {"801 patterns", 2, [](Blob& b) { b.Put32(24, 801); }, 4},
      {"rules inside the header", 2, [](Blob& b) { b.Put32(20, 48); }, 5},
      {"rule table past the end", 2, [](Blob& b) { b.Put32(16, 200); }, 5},
      {"pattern index before the end of the rules", 2, [](Blob& b) { b.Put32(28, b.rules_offset + 36); }, 5},
      {"pool before the end of the index", 2, [](Blob& b) { b.Put32(36, b.pool_offset - 2); }, 5},
      {"pool past the end", 2, [](Blob& b) { b.Put32(32, b.pool_bytes + 4096); }, 5},
      {"rules_offset near 2^32", 2, [](Blob& b) { b.Put32(20, 0xFFFFFFF0u); }, 5},
      {"action 3", 2, [](Blob& b) { b.bytes[b.Rule(0) + 8] = 3; }, 6},
      {"enabled 2", 2, [](Blob& b) { b.Put32(b.Rule(1) + 4, 2); }, 6},
      {"rule id 0", 2, [](Blob& b) { b.Put32(b.Rule(1), 0); }, 6},
      {"flags bit 0", 2, [](Blob& b) { b.bytes[b.Rule(0) + 9] |= 1; }, 7},
      {"flags bits 3-7", 2, [](Blob& b) { b.bytes[b.Rule(0) + 9] |= 0xF8; }, 0},
      {"rule bytes 10", 2, [](Blob& b) { b.bytes[b.Rule(0) + 11] = 1; }, 7},
      {"rule bytes 28", 2, [](Blob& b) { b.bytes[b.Rule(0) + 29] = 1; }, 7},
      {"rule bytes 32", 2, [](Blob& b) { b.bytes[b.Rule(1) + 35] = 1; }, 7},
      {"parent range past the index", 2, [](Blob& b) { b.Put32(b.Rule(0) + 16, 5); }, 5},
      {"child range past the index", 1, [](Blob& b) { b.Put32(b.Rule(1) + 24, 2); }, 5},
      // 0xFFFFFFFF + 2 wraps to 1 in 32 bits, inside the index of 4 entries.
      {"parent range wrapping 32 bits", 2, [](Blob& b) { b.Put32(b.Rule(0) + 12, 0xFFFFFFFFu); b.Put32(b.Rule(0) + 16, 2); }, 5},
      {"child range wrapping 32 bits", 2, [](Blob& b) { b.Put32(b.Rule(0) + 20, 0xFFFFFFFEu); b.Put32(b.Rule(0) + 24, 3); }, 5},
      {"string offset 0", 2, [](Blob& b) { b.Put32(b.Pattern(0), 0); }, 5},
      {"string offset odd", 2, [](Blob& b) { b.Put32(b.Pattern(1), b.Get32(b.Pattern(1)) + 1); }, 5},
      {"string offset at the pool's end", 2, [](Blob& b) { b.Put32(b.Pattern(2), b.pool_bytes); }, 5},
      {"string without NUL", 1,
       [](Blob& b) {
         // The pool ends just before the NUL of the last pattern, "**\curl.exe".
         b.Put32(32, b.Get32(b.Pattern(3)) + 2 * 11);
       },
       5},
      {"five stars", 2,
       [](Blob& b) {
         // The first pattern's text starts at the pool offset plus the string offset read from
         // pattern-index entry 0.
         size_t at = b.pool_offset + b.Get32(b.Pattern(0));
         // Writes five UTF-16 '*' units in a row at the front of that pattern.
         for (int i = 0; i < 5; ++i) b.Put16(at + 2 * i, '*');
       },
       8},
      {"17 prefilter rows", 2, [](Blob& b) { b.Put32(48, 17); }, 9},
      {"prefilter table past the end", 2, [](Blob& b) { b.Put32(48, 2); }, 9},
      {"prefilter table inside the pool", 2, [](Blob& b) { b.Put32(52, b.pool_offset + b.pool_bytes - 2); }, 9},
      {"prefilter row lower case", 2,
       [](Blob& b) { b.Put16(b.pool_offset + b.Get32(b.Prefilter(0)), 'a'); }, 9},
      {"prefilter row 65 units", 2, [](Blob& b) { b.Put32(b.Prefilter(0) + 4, 65); }, 9},
      {"prefilter row empty", 2, [](Blob& b) { b.Put32(b.Prefilter(0) + 4, 0); }, 9},
      {"prefilter row past the pool", 2, [](Blob& b) { b.Put32(b.Prefilter(0) + 4, 60); }, 9},
      {"v1 ignores the prefilter fields", 1, [](Blob& b) { b.bytes.resize(b.bytes.size() + 8, 0xFF); }, 0},
  };
  // Every case starts from a fresh blob, so pokes never build on one another.
  for (const Case& c : cases) {
    Blob b = extest::BuildBlob(Sample(c.version));
    c.poke(b);
    EXPECT_EQ(DriverCode(b.bytes), c.code) << c.name;
    // The service validator takes a size_t length and returns its own code type; the cast lets
    // both validators be compared with the same number.
    EXPECT_EQ(static_cast<ULONG>(windows::ValidateExecPolicyBlob(b.bytes.data(), b.bytes.size())), c.code) << c.name;
  }
  // Smallest v1 blob: a 48-byte header with no rules, patterns or pool. Its rule, pattern-index
  // and pool offsets, at 20, 28 and 36, all point at the header's end.
  Bytes minimal(48, 0);
  std::memcpy(minimal.data(), "PESK", 4);
  minimal[4] = 1;
  minimal[20] = 48;
  minimal[28] = 48;
  minimal[36] = 48;
  EXPECT_EQ(DriverCode(minimal), 0u) << "48-byte v1 blob without rules";
  // A null blob gets code 3 from both validators, the same code as a bad magic or version.
  EXPECT_EQ(DriverCode(minimal, true), 3u) << "null blob";
  EXPECT_EQ(windows::ValidateExecPolicyBlob(nullptr, 48), 3);
}

TEST(ExecPolicySnapshot, CopiesRulesPatternsAndPrefilterRows) {
  Blob b = extest::BuildBlob(Sample(2));
  b.bytes[b.Rule(0) + 9] |= 0xF8;  // unchecked flag bits survive into the copy
  RunAsDriver("ostrikex-snapshot", [&] {
    // Under 48 bytes or with a null pointer, the builder returns null instead of a snapshot.
    EXPECT_EQ(KsExecBuildPolicySnapshot(b.bytes.data(), 47), nullptr);
    EXPECT_EQ(KsExecBuildPolicySnapshot(nullptr, 100), nullptr);
    KsExecPolicySnapshot* s = KsExecBuildPolicySnapshot(b.bytes.data(), static_cast<ULONG>(b.bytes.size()));
    ASSERT_NE(s, nullptr);
    // The new snapshot holds one reference, the caller's, which the release below gives back.
    EXPECT_EQ(s->refs, 1);
    EXPECT_EQ(s->untracked_action, 2);
    ASSERT_EQ(s->rule_count, 2u);
    EXPECT_EQ(s->rules[0].rule_id, 3u);
    EXPECT_EQ(s->rules[0].flags, 0xF8);
    // Rule 9's child range starts at pattern 3, after rule 3's parent and its two children.
    EXPECT_EQ(s->rules[1].child_first, 3u);
    ASSERT_EQ(s->pattern_count, 4u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(s->patterns[1].text), s->patterns[1].length),
              u"**\\bash.exe");
    ASSERT_EQ(s->prefilter.count, 1u);
    // Five UTF-16 units, the length of the prefilter row AGENT.
    EXPECT_EQ(s->prefilter.lengths[0], 5);
    KsExecPolicySnapshotRelease(s);
  });
  // Once the only reference is released, no block of this driver's pool may stay live.
  EXPECT_TRUE(LivePoolAllocations("ostrikex-snapshot").empty());
}

TEST(ExecPolicySnapshot, AFailedAllocationFreesEveryPart) {
  Blob b = extest::BuildBlob(Sample(2));
  // Each pass injects the failure at a different allocation position, 0 to 3; each time the
  // builder must return null and leave no live block.
  for (int skip = 0; skip < 4; ++skip) {
    InjectPoolFailure(kSnapshotTag, skip, 1);
    RunAsDriver("ostrikex-snapshot", [&] {
      EXPECT_EQ(KsExecBuildPolicySnapshot(b.bytes.data(), static_cast<ULONG>(b.bytes.size())), nullptr) << skip;
    });
    ClearInjectedFailures();
    EXPECT_TRUE(LivePoolAllocations("ostrikex-snapshot").empty()) << skip;
  }
}

class ExecPolicyDriverTest : public ExecDriverFixture {
 protected:
  // Counts live pool blocks carrying the snapshot tag, so a test can see how many snapshots are
  // still held.
  size_t SnapshotBlocks() {
    size_t n = 0;
    for (const auto& a : LivePoolAllocations("ostrikex")) n += a.tag == kSnapshotTag;
    return n;
  }
};

TEST_F(ExecPolicyDriverTest, RefusedBlobsChangeNothingAndLogNothing) {
  ClearDebugLines();
  Blob bad = extest::BuildBlob(Sample(2));
  // Untracked deny, which the validator refuses with code 10.
  bad.bytes[41] = 1;
  EXPECT_EQ(Call(KS_EXEC_IOCTL_SET_POLICY, bad.bytes, 0).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Call(KS_EXEC_IOCTL_SET_POLICY, Bytes(47, 0), 0).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Call(KS_EXEC_IOCTL_SET_POLICY, Bytes(KS_POLICY_BLOB_MAX_BYTES + 1, 0), 0).status, STATUS_INVALID_PARAMETER);
  // None of the refused pushes may advance the policy generation.
  EXPECT_EQ(Stats().policy_generation, 0u);
  // A valid blob whose first snapshot allocation fails is refused too, again with no generation
  // change.
  InjectPoolFailure(kSnapshotTag, 0, 1);
  EXPECT_EQ(Push(Sample(2)), STATUS_INSUFFICIENT_RESOURCES);
  ClearInjectedFailures();
  EXPECT_EQ(Stats().policy_generation, 0u);
  // Any debug line written during the refusals fails the test.
  for (const auto& line : DebugLines()) ADD_FAILURE() << line.text;
}

TEST_F(ExecPolicyDriverTest, AnOldSnapshotLivesUntilItsLastTrackerEntryGoes) {
  ASSERT_EQ(Push(Sample(2)), STATUS_SUCCESS);
  EXPECT_EQ(Stats().policy_generation, 1u);
  // Pool blocks taken by one snapshot, the unit for the counts below.
  const size_t one = SnapshotBlocks();
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  uint64_t agent = Spawn(u"\\??\\C:\\Tools\\agent.exe");
  // The tree-scoped log rule applies to curl started by the agent: it gets a tracker entry.
  uint64_t curl = Spawn(u"\\??\\C:\\Tools\\curl.exe", agent);
  // The tracker entry holds a reference to the snapshot that was current when the entry was made.
  KsExecPidEntry entry{};
  ASSERT_TRUE(Entry(curl, &entry));
  EXPECT_EQ(entry.snapshot->generation, 1u);

  // A second push makes generation 2 current while the entry still points at generation 1.
  ASSERT_EQ(Push(Sample(1)), STATUS_SUCCESS);
  EXPECT_EQ(Stats().policy_generation, 2u);
  EXPECT_EQ(SnapshotBlocks(), 2 * one);  // generation 1 is kept by the agent's entry
  // Exiting curl removes its tracker entry and drops the last reference to generation 1.
  ASSERT_EQ(ExitProcess(curl), STATUS_SUCCESS);
  EXPECT_EQ(SnapshotBlocks(), one);  // the entry went, and generation 1 with it
}

}  // namespace
}  // namespace keelstone::wdk
