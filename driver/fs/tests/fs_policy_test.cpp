// test-label: driver
// ostrikfs policy: the KSFP validator's codes (directly and as SET_POLICY's byte count), the
// snapshot and its generations, a failed build, the cached-rule list, and the agent-tree requests.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "compat/wdk/kernel_sim.h"
#include "driver/fs/fs_driver.h"
#include "driver/fs/fs_driver_entry.h"
#include "driver/fs/tests/fs_blob_builder.h"

namespace keelstone::wdk {
namespace {

using fstest::Blob;
using fstest::BlobSpec;
using fstest::BuildBlob;
using fstest::SampleSpec;
using Bytes = std::vector<uint8_t>;

// Runs the validator over the blob's whole byte vector and returns its code, where 0 means the
// blob was accepted.
uint32_t Validate(const Blob& b) {
  return KsFsValidatePolicyBlob(b.bytes.data(), static_cast<ULONG>(b.bytes.size()));
}

// One validator case: `version` picks the sample spec, `poke` mutates the built blob, and `code`
// is the result the validator must return for it.
struct Case {
  const char* what;
  uint32_t version;
  std::function<void(Blob&)> poke;
  uint32_t code;
};

std::u16string Repeat(char16_t c, size_t n) { return std::u16string(n, c); }

// The pokes imply this layout. Header: 4 version, 8 total_length, 12 rule count, 16 rules offset,
// 20 pattern count, 24 patterns offset, 28 pool offset, 32 pool size field, 36/37 default and
// pending verdicts, 38..47 reserved, and in v2 48 prefilter row count and 52 prefilter offset.
// Rule: +0 id, +4/+8 creator first/count, +12/+16 path first/count, +20 verdict, +21 op_mask, +23
// enabled, +24 reserved. Codes: 1 magic, 2 version, 3 size or count limit, 4 range, 5 section
// order, 6 verdict, 7 enabled, 8 op_mask, 9 reserved, 10 id 0, 11 no NUL, 13 pattern shape, 14
// prefilter.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"valid v2", 2, [](Blob&) {}, 0},
      {"valid v1", 1, [](Blob&) {}, 0},
      {"47 bytes", 1, [](Blob& b) { b.Resize(47); }, 3},
      {"above 1 MiB", 1, [](Blob& b) { b.Resize(1048577); }, 3},
      {"magic", 2, [](Blob& b) { b.bytes[0] = 'X'; }, 1},
      {"version 3", 2, [](Blob& b) { b.Put32(4, 3); }, 2},
      {"version 0", 2, [](Blob& b) { b.Put32(4, 0); }, 2},
      {"total_length", 2, [](Blob& b) { b.Put32(8, b.Get32(8) + 1); }, 3},
      {"v2 header of 48 bytes", 2, [](Blob& b) { b.Resize(48); }, 3},
      {"default verdict 3", 2, [](Blob& b) { b.bytes[36] = 3; }, 6},
      {"pending verdict 3", 2, [](Blob& b) { b.bytes[37] = 3; }, 6},
      {"reserved header byte 38", 2, [](Blob& b) { b.bytes[38] = 1; }, 9},
      {"reserved header byte 47", 2, [](Blob& b) { b.bytes[47] = 1; }, 9},
      {"201 rules", 2, [](Blob& b) { b.Put32(12, 201); }, 3},
      {"801 patterns", 2, [](Blob& b) { b.Put32(20, 801); }, 3},
      {"rules beyond the blob", 2, [](Blob& b) { b.Put32(12, 200); }, 4},
      {"pool beyond the blob", 2, [](Blob& b) { b.Put32(32, 0xFFFFFFF0u); }, 4},
      {"patterns offset wraps", 2, [](Blob& b) { b.Put32(24, 0xFFFFFFF8u); }, 4},
      {"rules inside the header", 2, [](Blob& b) { b.Put32(16, 48); }, 5},
      {"pool before the patterns", 2, [](Blob& b) { b.Put32(28, b.pool_offset - 4); }, 5},
      {"rule verdict 3", 2, [](Blob& b) { b.bytes[b.Rule(1) + 20] = 3; }, 6},
      {"rule enabled 2", 2, [](Blob& b) { b.bytes[b.Rule(0) + 23] = 2; }, 7},
      {"op_mask 0x10", 2, [](Blob& b) { b.bytes[b.Rule(0) + 21] = 0x10; }, 8},
      {"rule reserved", 2, [](Blob& b) { b.Put32(b.Rule(0) + 24, 1); }, 9},
      {"rule id 0", 2, [](Blob& b) { b.Put32(b.Rule(1), 0); }, 10},
      {"creator range", 2, [](Blob& b) { b.Put32(b.Rule(0) + 8, 4); }, 4},
      {"path range", 2, [](Blob& b) { b.Put32(b.Rule(0) + 16, 3); }, 4},
      {"path range wraps in 32 bits", 2,
       [](Blob& b) {
         // 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits. The expected code 4 shows the validator does not
         // accept a range whose end wrapped around to a small value.
         b.Put32(b.Rule(0) + 12, 0xFFFFFFF0u);
         b.Put32(b.Rule(0) + 16, 0x20);
       },
       4},
      {"creator range wraps in 32 bits", 2,
       [](Blob& b) {
         // 0xFFFFFFFF + 2 wraps to 1 in 32 bits, so a naive first+count check would pass; the case
         // requires code 4 instead.
         b.Put32(b.Rule(0) + 4, 0xFFFFFFFFu);
         b.Put32(b.Rule(0) + 8, 2);
       },
       4},
      {"pattern offset 0", 2, [](Blob& b) { b.Put32(b.Pattern(0), 0); }, 4},
      {"pattern offset odd", 2, [](Blob& b) { b.Put32(b.Pattern(0), 3); }, 4},
      {"pattern offset at pool end", 2, [](Blob& b) { b.Put32(b.Pattern(0), b.pool_bytes); }, 4},
      {"pattern without NUL before pool end", 2,
       [](Blob& b) {
         // The last pool string is the prefilter row, stored without NUL.
         b.Put32(b.Pattern(2), b.pool_bytes - 10);
       },
       11},
      {"rule id 0 before an op_mask fault: first fault wins", 2,
       [](Blob& b) {
         // Rule 0's id fault and rule 1's op_mask fault coexist. Code 10 shows rules are checked
         // in order and the first fault found is the one reported.
         b.Put32(b.Rule(0), 0);
         b.bytes[b.Rule(1) + 21] = 0x80;
       },
       10},
      {"verdict before enabled in one rule", 2,
       [](Blob& b) {
         // Both the verdict and the enabled byte are bad in the same rule. Code 6 shows the
         // verdict is checked before enabled.
         b.bytes[b.Rule(0) + 20] = 9;
         b.bytes[b.Rule(0) + 23] = 9;
       },
       6},
      {"17 prefilter rows", 2, [](Blob& b) { b.Put32(48, 17); }, 14},
      {"prefilter table beyond the blob", 2, [](Blob& b) { b.Put32(52, b.prefilter_offset + 4); }, 14},
      {"prefilter inside the pool", 2, [](Blob& b) { b.Put32(52, b.pool_offset); }, 14},
      {"prefilter offset odd", 2, [](Blob& b) { b.Put32(b.Prefilter(0), 1); }, 14},
      {"prefilter length 0", 2, [](Blob& b) { b.Put32(b.Prefilter(0) + 4, 0); }, 14},
      {"prefilter length 65", 2, [](Blob& b) { b.Put32(b.Prefilter(0) + 4, 65); }, 14},
      {"prefilter beyond the pool", 2, [](Blob& b) { b.Put32(b.Prefilter(0) + 4, 6); }, 14},
      {"prefilter lower case", 2, [](Blob& b) { b.Put16(b.pool_offset + b.Get32(b.Prefilter(0)), 'x'); }, 14},
      {"prefilter non-ASCII", 2, [](Blob& b) { b.Put16(b.pool_offset + b.Get32(b.Prefilter(0)), 0xC4); }, 14},
      {"v1 ignores the prefilter fields", 1, [](Blob& b) { b.Put32(48, 99); }, 0},
  };
  // The vector is a function-local static built once, so both test suites iterate the same cases
  // and references into it stay valid.
  return cases;
}

// Builds the sample blob for the case's version, then applies its poke. The v1 padding comes
// first, so cases that resize (47 bytes, above 1 MiB) override it.
Blob Prepared(const Case& c) {
  Blob b = BuildBlob(SampleSpec(c.version));
  if (c.version == 1) b.Resize(b.bytes.size() + 8);  // room for the v1 poke at 48
  c.poke(b);
  return b;
}

// Each case is validated on its own fresh blob. Null data with a 48-byte length reports code 1,
// the same as a bad magic.
TEST(FsPolicyValidator, EveryCodeAndTheFirstFaultWins) {
  for (const Case& c : Cases()) EXPECT_EQ(Validate(Prepared(c)), c.code) << c.what;
  EXPECT_EQ(KsFsValidatePolicyBlob(nullptr, 48), 1u);
}

// Each row replaces target pattern 1 in the sample. The accepted rows contain at most four '*' and
// the rejected ones five, both giving code 13; 259 plain units are accepted.
TEST(FsPolicyValidator, PatternLimits) {
  struct Row {
    std::u16string pattern;
    uint32_t code;
  } rows[] = {
      {Repeat(u'A', 259), 0},
      {u"*A*B*C*", 0},
      {u"**A**", 0},
      {u"*A*B*C*D*", 13},
      {u"**A***", 13},
  };
  // A fresh spec per row keeps one row's pattern from leaking into the next.
  for (const Row& row : rows) {
    BlobSpec spec = SampleSpec();
    spec.patterns[1] = row.pattern;
    EXPECT_EQ(Validate(BuildBlob(spec)), row.code) << row.pattern.size();
  }
  // 260 units without a NUL within 520 bytes.
  BlobSpec spec = SampleSpec();
  // 259 units plus a NUL take 520 bytes. At 260 units the text alone fills 520 bytes and no NUL
  // fits, so the result is the missing-NUL code 11 rather than a length code.
  spec.patterns[1] = Repeat(u'A', 260);
  EXPECT_EQ(Validate(BuildBlob(spec)), 11u);
  // A rule without target patterns is valid.
  spec = SampleSpec();
  // An empty path range (count 0) is not treated as a range fault.
  spec.rules[0].path_count = 0;
  EXPECT_EQ(Validate(BuildBlob(spec)), 0u);
}

// Each test gets a fresh simulated machine with the driver loaded and a read-write handle opened
// under the system token; teardown reverses this.
class FsPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetMachine();
    ASSERT_EQ(LoadDriver("ostrikfs", DriverEntry), STATUS_SUCCESS);
    OpenResult open = OpenDevice("\\\\.\\ostrikfs", GENERIC_READ | GENERIC_WRITE, SystemToken());
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    handle_ = open.handle;
  }
  // The handle is closed before the unload, so the unload report can come out clean; the check
  // skips the unload when a test already removed the driver.
  void TearDown() override {
    if (handle_) handle_->Close();
    if (DriverLoaded("ostrikfs")) {
      UnloadReport report = ShutdownUnloadDriver("ostrikfs", false);
      EXPECT_TRUE(report.Clean()) << report.Text();
    }
    ResetMachine();
  }
  // Sends an IOCTL and waits for it; `output` is the output buffer size in bytes.
  IoResult Call(uint32_t code, const Bytes& input, uint32_t output) { return IoctlAndWait(*handle_, code, input, output); }
  // SET_POLICY takes no output buffer. On rejection the validator code comes back in
  // `information`, not in a buffer.
  IoResult Push(const Blob& b) { return Call(KS_FS_IOCTL_SET_POLICY, b.bytes, 0); }
  // The generation is the 8 bytes at offset 68 of the 76-byte stats reply (68 + 8 = 76, the last
  // field).
  uint64_t StatsGeneration() {
    IoResult r = Call(KS_FS_IOCTL_GET_STATS, {}, 76);
    uint64_t g = 0;
    std::memcpy(&g, r.output.data() + 68, 8);
    return g;
  }
  // Counts debug lines equal to `text`; the expected strings include the trailing newline and the
  // UTF-8 em dash.
  size_t Count(const std::string& text) {
    size_t n = 0;
    for (const auto& line : DebugLines()) n += line.text == text;
    return n;
  }
  std::shared_ptr<DeviceHandle> handle_;
};

// Every failing case must come back as STATUS_INVALID_PARAMETER carrying its validator code. None
// of them installs a policy.
TEST_F(FsPolicyTest, SetPolicyReturnsTheValidatorCodeAsTheByteCount) {
  for (const Case& c : Cases()) {
    if (c.code == 0) continue;
    IoResult r = Push(Prepared(c));
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER) << c.what;
    EXPECT_EQ(r.information, c.code) << c.what;
  }
  // Rejected pushes never bump the generation, so it stays 0.
  EXPECT_EQ(StatsGeneration(), 0u);
  ClearDebugLines();
  Blob b = BuildBlob(SampleSpec());
  b.Resize(47);
  IoResult r = Push(b);
  EXPECT_EQ(r.information, 3u);
  EXPECT_EQ(Count("keelstone-fs: SET_POLICY rejected \xe2\x80\x94 bad in_len=47\n"), 1u);
  // A 47-byte input is refused on length alone: the single line names in_len, and no
  // validator-code line is added.
  EXPECT_EQ(DebugLines().size(), 1u);
  b = BuildBlob(SampleSpec());
  // Rule 0 with id 0 fails validation with code 10, and that code is logged.
  b.Put32(b.Rule(0), 0);
  ClearDebugLines();
  Push(b);
  EXPECT_EQ(Count("keelstone-fs: SET_POLICY rejected \xe2\x80\x94 validator code 10\n"), 1u);
}

// A v1 and then a v2 policy both install. The generation goes 1 then 2, and each applied line
// reports the previous generation and the 2 rules.
TEST_F(FsPolicyTest, GenerationsCountEveryInstalledPolicy) {
  ClearDebugLines();
  EXPECT_EQ(Push(BuildBlob(SampleSpec(1))).status, STATUS_SUCCESS);
  EXPECT_EQ(StatsGeneration(), 1u);
  IoResult second = Push(BuildBlob(SampleSpec(2)));
  EXPECT_EQ(second.status, STATUS_SUCCESS);
  EXPECT_EQ(second.information, 0u);
  EXPECT_EQ(StatsGeneration(), 2u);
  EXPECT_EQ(Count("keelstone-fs: SET_POLICY applied \xe2\x80\x94 old_gen=0 rules=2\n"), 1u);
  EXPECT_EQ(Count("keelstone-fs: SET_POLICY applied \xe2\x80\x94 old_gen=1 rules=2\n"), 1u);
}

// A snapshot acquired before a replacement must keep its own generation, rules, pool strings and
// prefilter until it is released. The acquire and release run in driver context.
TEST_F(FsPolicyTest, AReplacedSnapshotLivesWhileReferenced) {
  ASSERT_EQ(Push(BuildBlob(SampleSpec())).status, STATUS_SUCCESS);
  FsPolicySnapshot* held = nullptr;
  RunAsDriver("ostrikfs", [&] { held = KsFsPolicySnapshotAcquire(); });
  ASSERT_NE(held, nullptr);
  BlobSpec spec = SampleSpec();
  // Dropping the last rule makes the replacement differ from the held snapshot.
  spec.rules.pop_back();
  ASSERT_EQ(Push(BuildBlob(spec)).status, STATUS_SUCCESS);
  // The old snapshot is intact: its rules and strings are still readable.
  EXPECT_EQ(held->generation, 1u);
  EXPECT_EQ(held->rule_count, 2u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(held->patterns[1].text), held->patterns[1].length),
            u"C:\\secret\\**");
  EXPECT_EQ(held->prefilter.count, 1u);
  EXPECT_EQ(held->prefilter.lengths[0], 5u);
  RunAsDriver("ostrikfs", [&] { KsFsPolicySnapshotRelease(held); });
  // Releasing the old snapshot leaves the installed generation at 2.
  EXPECT_EQ(StatsGeneration(), 2u);
}

// Each tag injects one pool allocation failure into the build. The push returns
// STATUS_INSUFFICIENT_RESOURCES (0xc000009a) with information 0, and generation 1 stays installed.
TEST_F(FsPolicyTest, AFailedBuildKeepsThePolicy) {
  ASSERT_EQ(Push(BuildBlob(SampleSpec())).status, STATUS_SUCCESS);
  for (ULONG tag : {0x4B736654u /* KsfT */, 0x4B736652u /* KsfR */, 0x4B736650u /* KsfP */, 0x4B736653u /* KsfS */}) {
    InjectPoolFailure(tag);
    ClearDebugLines();
    IoResult r = Push(BuildBlob(SampleSpec()));
    EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES) << std::hex << tag;
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(Count("keelstone-fs: SET_POLICY failed \xe2\x80\x94 snapshot alloc 0xc000009a\n"), 1u);
    // Cleared each round so the next iteration fails only on its own tag.
    ClearInjectedFailures();
    EXPECT_EQ(StatsGeneration(), 1u);
  }
}

// Rules: 0 and 1 from the sample, 2 is a disabled copy of rule 0 (id 9), and 3 is a copy of rule 0
// (id 11) using creator patterns 1..2. The image must select rules 0 and 3 only; the disabled copy
// is left out even though its creators match.
TEST_F(FsPolicyTest, CachedRulesFollowTheCreatorPatterns) {
  BlobSpec spec = SampleSpec();
  fstest::RuleSpec disabled = spec.rules[0];
  disabled.id = 9;
  disabled.enabled = 0;
  spec.rules.push_back(disabled);
  fstest::RuleSpec second = spec.rules[0];
  second.id = 11;
  second.creator_first = 1;
  second.creator_count = 2;  // matches on its second pattern
  spec.rules.push_back(second);
  ASSERT_EQ(Push(BuildBlob(spec)).status, STATUS_SUCCESS);
  RunAsDriver("ostrikfs", [&] {
    FsPolicySnapshot* s = KsFsPolicySnapshotAcquire();
    ULONG indexes[16] = {};
    std::u16string image = u"\\Device\\HarddiskVolume2\\.ssh\\toolx-1.exe";
    ULONG n = KsFsComputeCachedRules(s, reinterpret_cast<PCWSTR>(image.c_str()), static_cast<ULONG>(image.size()), indexes);
    // The indexes come back in ascending rule order: 0, then 3.
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(indexes[0], 0u);
    EXPECT_EQ(indexes[1], 3u);
    // A null snapshot yields no cached rules, whatever the length.
    EXPECT_EQ(KsFsComputeCachedRules(nullptr, reinterpret_cast<PCWSTR>(image.c_str()), 5, indexes), 0u);
    // A zero-length image also yields none.
    EXPECT_EQ(KsFsComputeCachedRules(s, reinterpret_cast<PCWSTR>(image.c_str()), 0, indexes), 0u);
    KsFsPolicySnapshotRelease(s);
  });
}

// ---- APPLY_SCOPE_MARKS and QUERY_APPLIST -------------------------------------------------------

Bytes Marks(uint32_t flags, const std::vector<ScopeMark>& marks, size_t cut = 0) {
  // The layout is a 4-byte count, 4-byte flags, then the ScopeMark array; `cut` trims trailing
  // bytes. For example, 2 marks with cut 1 give 87 bytes, so a ScopeMark is 40 bytes.
  Bytes b(8 + marks.size() * sizeof(ScopeMark));
  uint32_t count = static_cast<uint32_t>(marks.size());
  std::memcpy(b.data(), &count, 4);
  std::memcpy(b.data() + 4, &flags, 4);
  if (!marks.empty()) std::memcpy(b.data() + 8, marks.data(), marks.size() * sizeof(ScopeMark));
  b.resize(b.size() - cut);
  return b;
}

// The reply must be exactly 24 bytes. The copy is clamped so a shorter reply cannot overrun the
// buffer.
ScopeMarkCounters Counters(const IoResult& r) {
  ScopeMarkCounters c{};
  EXPECT_EQ(r.output.size(), 24u);
  std::memcpy(&c, r.output.data(), std::min<size_t>(24, r.output.size()));
  return c;
}

// The selector sits in the first 4 bytes, and the rest of the buffer is zero; the default size is
// 8.
Bytes Selector(uint32_t selector, size_t size = 8) {
  Bytes b(size, 0);
  std::memcpy(b.data(), &selector, 4);
  return b;
}

// Shapes: 7 bytes is below the 8-byte header; a 23-byte output is below the counters; 65 marks
// exceeds the cap; 2 marks need 88 bytes and get 87. Each failure reports information 0.
TEST_F(FsPolicyTest, ScopeMarkRequestsOfWrongShape) {
  struct Row {
    const char* what;
    Bytes input;
    uint32_t output;
    NTSTATUS status;
    const char* line;
  } rows[] = {
      {"7 bytes", Bytes(7), 24, STATUS_INVALID_PARAMETER,
       "keelstone-fs: APPLY_SCOPE_MARKS rejected \xe2\x80\x94 bad inLen=7\n"},
      {"output 23", Marks(0, {}), 23, STATUS_BUFFER_TOO_SMALL, nullptr},
      {"65 marks", Marks(0, std::vector<ScopeMark>(65)), 24, STATUS_INVALID_PARAMETER,
       "keelstone-fs: APPLY_SCOPE_MARKS rejected \xe2\x80\x94 count=65 exceeds cap\n"},
      {"short", Marks(0, std::vector<ScopeMark>(2), 1), 24, STATUS_INVALID_PARAMETER,
       "keelstone-fs: APPLY_SCOPE_MARKS rejected \xe2\x80\x94 inLen=87 short for count=2\n"},
  };
  for (const Row& row : rows) {
    ClearDebugLines();
    IoResult r = Call(KS_FS_IOCTL_APPLY_SCOPE_MARKS, row.input, row.output);
    EXPECT_EQ(r.status, row.status) << row.what;
    EXPECT_EQ(r.information, 0u) << row.what;
    if (row.line) {
      EXPECT_EQ(Count(row.line), 1u) << row.what;
    }
  }
  // An empty mark list is accepted and applies nothing.
  IoResult empty = Call(KS_FS_IOCTL_APPLY_SCOPE_MARKS, Marks(0, {}), 24);
  EXPECT_EQ(empty.status, STATUS_SUCCESS);
  EXPECT_EQ(Counters(empty).applied, 0u);
}

TEST_F(FsPolicyTest, ScopeMarksCountEachOutcomeAndEmitMetaRecords) {
  ASSERT_EQ(Push(BuildBlob(SampleSpec())).status, STATUS_SUCCESS);  // generation 1
  ProcessSpec agent;
  agent.nt_image = u"\\??\\C:\\Tools\\toolx.exe";
  uint64_t root = CreateProcess(agent).pid;
  ProcessSpec child;
  child.creator = root;
  child.nt_image = u"\\??\\C:\\Windows\\System32\\cmd.exe";
  uint64_t member = CreateProcess(child).pid;
  uint64_t gone = CreateProcess(child).pid;
  uint64_t gone_time = FindProcess(gone)->create_time;
  ASSERT_EQ(ExitProcess(gone), STATUS_SUCCESS);
  uint64_t root_time = FindProcess(root)->create_time;
  uint64_t member_time = FindProcess(member)->create_time;

  // The last field of each mark is 1, matching the installed generation.
  std::vector<ScopeMark> marks = {
      {root, root_time, root, root_time, 1},
      {member, member_time, root, root_time, 1},
      {member, member_time, root, root_time, 1},         // duplicated: already
      {member + 1000, 1, root, root_time, 1},            // unknown pid
      {root, root_time + 1, root, root_time, 1},         // wrong time (checked before already)
      {gone, gone_time, root, root_time, 1},             // exited before the request: unknown
  };
  // Stale generation 0, placed first. It must land in rejected_generation even though it names a
  // live member.
  ScopeMark stale{member, member_time, root, root_time, 0};
  marks.insert(marks.begin(), stale);
  IoResult r = Call(KS_FS_IOCTL_APPLY_SCOPE_MARKS, Marks(KS_SCOPE_MARKS_FLAG_EMIT_META, marks), 24);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  ScopeMarkCounters c = Counters(r);
  // The totals are: 1 stale mark; 2 applied (root, member); 1 duplicate; and 3 token rejections
  // (unknown pid, wrong create time, exited process).
  EXPECT_EQ(c.rejected_generation, 1u);
  EXPECT_EQ(c.applied, 2u);
  EXPECT_EQ(c.already, 1u);
  EXPECT_EQ(c.rejected_token, 3u);
  EXPECT_EQ(c.refused, 0u);
  EXPECT_EQ(c.alloc_failed, 0u);

  // Selector 3 returns entry and root counts: the root and the member make 2 entries, of which 1
  // is a root.
  IoResult counts = Call(KS_FS_IOCTL_QUERY_APPLIST, Selector(3), 8);
  ASSERT_EQ(counts.information, 8u);
  AppListCountsReply reply{};
  std::memcpy(&reply, counts.output.data(), 8);
  EXPECT_EQ(reply.entries, 2u);
  EXPECT_EQ(reply.roots, 1u);

  // Two meta records: root (scope 1), then member (scope 2), both with parent 0.
  IoResult events = Call(KS_FS_IOCTL_GET_EVENTS, {}, 4 * KS_FS_EVENT_V2_BYTES);
  // The buffer has room for four records, yet only the two applied marks emit meta records.
  ASSERT_EQ(events.information, 2u * KS_FS_EVENT_V2_BYTES);
  FsEventRecord rec[2];
  std::memcpy(rec, events.output.data(), sizeof rec);
  EXPECT_EQ(rec[0].kind, KS_FS_EVENT_META);
  EXPECT_EQ(rec[0].pid, root);
  EXPECT_EQ(rec[0].parent_pid, 0u);
  EXPECT_EQ(rec[0].scope_type, 1);
  EXPECT_EQ(rec[0].facts, KS_FACTS_NONE);
  EXPECT_EQ(rec[0].provisional, 1);
  // The root's meta record carries its image path in path2.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(rec[0].path2)).find(u"toolx.exe") != std::u16string::npos,
            true);
  EXPECT_EQ(rec[1].pid, member);
  EXPECT_EQ(rec[1].scope_type, 2);
  EXPECT_EQ(rec[1].root_pid, root);
  EXPECT_EQ(rec[1].root_create_time, root_time);
  // The records take consecutive sequence numbers.
  EXPECT_EQ(rec[1].sequence, rec[0].sequence + 1);
}

// Selector 1 (latch) needs at least a 4-byte output. Selector 2 (facts) needs a 56-byte input and
// a 376-byte output. Selector 3 needs 8 bytes. Selectors 4 and 0 are rejected.
TEST_F(FsPolicyTest, QueryAppListSelectors) {
  struct Row {
    const char* what;
    Bytes input;
    uint32_t output;
    NTSTATUS status;
    uint64_t information;
  } rows[] = {
      {"7 bytes", Bytes(7), 64, STATUS_INVALID_PARAMETER, 0},
      {"latch output 3", Selector(1), 3, STATUS_BUFFER_TOO_SMALL, 0},
      {"latch empty", Selector(1), 4, STATUS_SUCCESS, 4},
      {"facts short input", Selector(2, 55), 376, STATUS_INVALID_PARAMETER, 0},
      {"facts short output", Selector(2, 56), 375, STATUS_BUFFER_TOO_SMALL, 0},
      {"facts unknown", Selector(2, 56), 376, STATUS_NOT_FOUND, 0},
      {"counts output 7", Selector(3), 7, STATUS_BUFFER_TOO_SMALL, 0},
      {"counts", Selector(3), 8, STATUS_SUCCESS, 8},
      {"tree dump is the exec driver's", Selector(4), 4096, STATUS_INVALID_PARAMETER, 0},
      {"selector 0", Selector(0), 64, STATUS_INVALID_PARAMETER, 0},
  };
  for (const Row& row : rows) {
    IoResult r = Call(KS_FS_IOCTL_QUERY_APPLIST, row.input, row.output);
    EXPECT_EQ(r.status, row.status) << row.what;
    EXPECT_EQ(r.information, row.information) << row.what;
  }
  ClearDebugLines();
  // Selector 4 is rejected with a log line naming it.
  Call(KS_FS_IOCTL_QUERY_APPLIST, Selector(4), 64);
  EXPECT_EQ(Count("keelstone-fs: QUERY_APPLIST rejected \xe2\x80\x94 unknown selector=4\n"), 1u);

  // Facts pushed for a key come back whole through selector 2.
  PushImageFactsRequest push{};
  push.key.path_hash = 99;
  push.facts.layout_version = 1;
  push.facts.trust = 2;
  Bytes bytes(sizeof push);
  std::memcpy(bytes.data(), &push, sizeof push);
  ASSERT_EQ(Call(KS_FS_IOCTL_PUSH_IMAGE_FACTS, bytes, 0).status, STATUS_SUCCESS);
  Bytes query = Selector(2, 56);
  std::memcpy(query.data() + 8, &push.key, sizeof push.key);
  IoResult facts = Call(KS_FS_IOCTL_QUERY_APPLIST, query, 376);
  ASSERT_EQ(facts.information, 376u);
  // The first reply byte equals the pushed trust value, 2.
  EXPECT_EQ(facts.output[0], 2);

  // 300 refusals: 256 latch rows; a 44-byte output takes one.
  RunAsDriver("ostrikfs", [] {
    // Latches 300 refusals with distinct pids; the latch keeps at most 256 rows.
    for (uint64_t i = 0; i < 300; ++i) KsAgentTreeLatchRefusal(&g_KsFs.tree, 1000 + i, i, 1000 + i, i, 3);
  });
  // 44 bytes is the 4-byte count plus one 40-byte row, so exactly one row is returned.
  IoResult one = Call(KS_FS_IOCTL_QUERY_APPLIST, Selector(1), 44);
  ASSERT_EQ(one.information, 44u);
  uint32_t n = 0;
  std::memcpy(&n, one.output.data(), 4);
  EXPECT_EQ(n, 1u);
  IoResult all = Call(KS_FS_IOCTL_QUERY_APPLIST, Selector(1), 4 + 300 * 40);
  // Room for 300 rows still returns only 4 + 256 × 40 = 10244 bytes.
  EXPECT_EQ(all.information, 4u + 256u * 40u);
  // STOP empties the tree and the latch.
  ASSERT_EQ(Call(KS_FS_IOCTL_STOP, {}, 0).status, STATUS_SUCCESS);
  // After STOP, only the 4-byte count remains.
  EXPECT_EQ(Call(KS_FS_IOCTL_QUERY_APPLIST, Selector(1), 4 + 300 * 40).information, 4u);
}

}  // namespace
}  // namespace keelstone::wdk
