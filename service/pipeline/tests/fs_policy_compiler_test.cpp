// test-label: service
#include "service/pipeline/fs_policy_compiler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/include/ks_abi.h"
#include "service/pipeline/blob_validation.h"
#include "service/pipeline/tests/blob_bytes.h"
#include "service/pipeline/tests/driver_validators.h"

namespace keelstone::windows {
namespace {

using applist::FileOperation;
using applist::FileRule;
using applist::RuleAction;
using test::Bytes;
using test::Table;

// Builds a file rule with id, path, operation, action and enabled set; operation defaults to any
// and action to deny.
FileRule Rule(const std::string& id, const std::string& path, FileOperation operation = FileOperation::any,
              RuleAction action = RuleAction::deny, bool enabled = true) {
  FileRule rule;
  rule.id = id;
  rule.path = path;
  rule.operation = operation;
  rule.action = action;
  rule.enabled = enabled;
  return rule;
}

// Copies the header out of the blob's first bytes with memcpy, so a buffer of any alignment can be
// read; the blob must hold a full header.
FsPolicyBlobHeader Header(const std::vector<uint8_t>& blob) {
  FsPolicyBlobHeader header;
  std::memcpy(&header, blob.data(), sizeof header);
  return header;
}

FsPolicyRule Row(const std::vector<uint8_t>& blob, size_t i) {
  FsPolicyRule row;
  std::memcpy(&row, blob.data() + Header(blob).rules_offset + i * sizeof row, sizeof row);
  return row;
}

// One enabled read deny and one disabled, quiet, org-sourced modify allow share the path
// "C:\a\**\b"; the enabled rule means no floor row follows.
TEST(FsPolicyCompiler, SmallPolicyMatchesTheLayoutByteForByte) {
  FileRule quiet = Rule("m", "C:\\a\\**\\b", FileOperation::modify, RuleAction::allow, false);
  quiet.no_event = true;
  quiet.source = applist::AppListSource::org;
  const PrefilterTable table = Table({u"CLAUDE"});
  const CompiledPolicyBlob result =
      CompileFsPolicy({Rule("r", "C:\\a\\**\\b", FileOperation::read), quiet}, &table, true);
  ASSERT_FALSE(result.error) << *result.error;

  Bytes e;
  // Two rows at 56, five pattern entries at 112, the pool at 152 (72 bytes), one prefilter entry
  // at 224; 232 bytes in all.
  e.U32(KS_FS_POLICY_MAGIC);
  e.U32(2);
  // Unlike the exec header, this one records the whole blob's length, 232 bytes.
  e.U32(232);
  e.U32(2);
  // The 56-byte header is followed by two 28-byte rows, so pattern entries start at 56 + 56 = 112,
  // and five 8-byte entries end at 152.
  e.U32(56);
  e.U32(5);
  e.U32(112);
  e.U32(152);  // the pool's offset comes before its size in this blob
  e.U32(72);
  e.U8(2);
  e.U8(2);
  e.Zero(10);
  e.U32(1);
  e.U32(224);
  // Row 1: enabled read deny, its path with the zero-folder twin.
  e.U32(1), e.U32(0), e.U32(1), e.U32(1), e.U32(2), e.U8(1), e.U8(1), e.U8(2), e.U8(1), e.U32(0);
  // Row 2: disabled quiet modify allow, no twin.
  e.U32(2), e.U32(3), e.U32(1), e.U32(4), e.U32(1), e.U8(0), e.U8(14), e.U8(2), e.U8(0), e.U32(0);
  // Pattern entries share the interned strings.
  for (const uint32_t pair : {2u, 2u, 8u, 13u, 36u, 10u, 2u, 2u, 8u, 13u}) e.U32(pair);
  // After a leading zero unit the pool holds "**" at 2, the 13-unit pattern at 8 (to 36), the
  // 10-unit twin at 36 (to 58) and "CLAUDE" at 58 (to 72); the entries pair an offset with a unit
  // length, and row 2's entries reuse row 1's "**" and pattern strings.
  e.U16(0);
  e.Wide("**");
  e.Wide("\\??\\C:\\a\\**\\b");
  e.Wide("\\??\\C:\\a\\b");
  e.Wide("CLAUDE");
  // The prefilter entry is CLAUDE's pool offset 58 and length 6; this 8-byte entry at 224 ends the
  // blob at 232.
  e.U32(58);
  e.U32(6);
  EXPECT_EQ(result.blob, e.data);
  // The third values, 2 and 1, match the two rows' path counts.
  EXPECT_EQ(result.rule_index, (std::vector<RuleIndexEntry>{{1, "r", 2, 1}, {2, "m", 1, 0}}));
  EXPECT_FALSE(result.twins_omitted);
}

TEST(FsPolicyCompiler, AccessMasksAndObserveFloor) {
  const PrefilterTable table = Table({});
  const CompiledPolicyBlob masks =
      CompileFsPolicy({Rule("r", "C:\\x", FileOperation::read), Rule("m", "C:\\x", FileOperation::modify),
                       Rule("a", "C:\\x", FileOperation::any)},
                      &table, true);
  ASSERT_FALSE(masks.error) << *masks.error;
  // op_mask is 1 for read, 14 for modify and 15 for any, the union of the two.
  EXPECT_EQ(Row(masks.blob, 0).op_mask, 1);
  EXPECT_EQ(Row(masks.blob, 1).op_mask, 14);
  EXPECT_EQ(Row(masks.blob, 2).op_mask, 15);
  EXPECT_EQ(Header(masks.blob).rule_count, 3u);  // an enabled rule: no floor
  EXPECT_EQ(Header(masks.blob).total_length, masks.blob.size());

  // All rules disabled: every rule compiled, then the floor.
  const CompiledPolicyBlob off =
      CompileFsPolicy({Rule("r", "C:\\x", FileOperation::read, RuleAction::deny, false)}, &table, true);
  ASSERT_FALSE(off.error) << *off.error;
  ASSERT_EQ(Header(off.blob).rule_count, 2u);
  // With no enabled rule a floor row follows; rule 0 used entries 0 and 1, so the floor's one
  // creator entry is index 2 and its empty path group starts at 3.
  const FsPolicyRule floor = Row(off.blob, 1);
  EXPECT_EQ(floor.rule_id, 0xFFFFFFFFu);
  EXPECT_EQ(floor.creator_first, 2u);
  EXPECT_EQ(floor.creator_count, 1u);
  EXPECT_EQ(floor.path_first, 3u);
  EXPECT_EQ(floor.path_count, 0u);
  EXPECT_EQ(floor.verdict, 2);
  EXPECT_EQ(floor.op_mask, 15);
  EXPECT_EQ(floor.flags, 2);
  EXPECT_EQ(floor.enabled, 1);
  EXPECT_EQ(off.rule_index.size(), 1u);

  // 200 disabled rules: no room for the floor, no failure; 200 enabled compile too.
  const CompiledPolicyBlob full = CompileFsPolicy(
      std::vector<FileRule>(200, Rule("r", "C:\\x", FileOperation::any, RuleAction::deny, false)), &table, true);
  // 200 disabled rules fill every row, so the floor that would make 201 is dropped without an
  // error.
  ASSERT_FALSE(full.error) << *full.error;
  EXPECT_EQ(Header(full.blob).rule_count, 200u);
  EXPECT_FALSE(CompileFsPolicy(std::vector<FileRule>(200, Rule("r", "C:\\x")), &table, true).error);

  // The twin of an interior "**" only for an enabled rule and only with twins.
  const std::vector<FileRule> twin = {Rule("t", "C:\\Users\\*\\**\\.env")};
  EXPECT_EQ(Row(CompileFsPolicyBlob(twin, &table, true, false).blob, 0).path_count, 1u);
  EXPECT_EQ(Row(CompileFsPolicyBlob(twin, &table, true, true).blob, 0).path_count, 2u);
  EXPECT_EQ(FsRulePatterns("C:\\Users\\*\\**\\.env", true),
            (std::vector<std::string>{"\\??\\C:\\Users\\*\\**\\.env", "\\??\\C:\\Users\\*\\.env"}));
  // A path with no drive or UNC prefix gets "**\" in front and no twin.
  EXPECT_EQ(FsRulePatterns("node.exe", false), (std::vector<std::string>{"**\\node.exe"}));
}

// Each refusal needs its exact message, marks capacity only for the 201-row and 805-entry cases,
// and leaves the blob empty.
TEST(FsPolicyCompiler, RefusalsAreOneLine) {
  const PrefilterTable table = Table({u"CLAUDE"});
  const PrefilterTable many = Table(std::vector<std::u16string>(17, u"A"));
  const PrefilterTable long_row = Table({std::u16string(65, u'A')});
  const PrefilterTable high_byte = Table({u"\u00C9"});
  FileRule bad_operation = Rule("o", "C:\\x");
  // Value 7 is none of the named operations, so the rule ends up with an empty access mask and is
  // refused.
  bad_operation.operation = static_cast<FileOperation>(7);
  struct Case {
    const char* name;
    std::vector<FileRule> rules;
    const PrefilterTable* prefilter;
    std::string error;
    bool capacity;
  } const cases[] = {
      {"no table", {}, nullptr, "tree-scoped rules require wire v2 (driver lacks agent-tree support)", false},
      {"rows", std::vector<FileRule>(201, Rule("r", "C:\\x")), &table, "rule_count exceeds cap (200)", true},
      {"operation", {bad_operation}, &table, "rule has access_mask == 0 (would match no operation)", false},
      {"long path", {Rule("l", std::string(260, 'x'))}, &table, "rule.path exceeds 259 UTF-16 units", false},
      {"stars", {Rule("s", "C:\\*\\*\\*\\*\\*")}, &table, "rule.path has > 4 wildcard stars", false},
      {"utf8", {Rule("u", "C:\\\xFF")}, &table, "UTF-8 -> UTF-16 conversion failed for rule.path", false},
      {"entries", std::vector<FileRule>(161, Rule("e", "C:\\a\\**\\b\\**\\c")), &table,
       "pattern_count exceeds cap (800)", true},
      {"17 rows", {}, &many, "prefilter row count 17 exceeds KS_FS_PREFILTER_MAX_STRINGS=16", false},
      {"65 units", {}, &long_row, "prefilter string length 65 out of bounds (1..64)", false},
      {"prefilter utf8", {}, &high_byte, "UTF-8 -> UTF-16 conversion failed for prefilter string", false},
  };
  for (const auto& c : cases) {
    // The twin-free compile, where the twin pass would hide a capacity failure of its second run.
    const CompiledPolicyBlob result = CompileFsPolicyBlob(c.rules, c.prefilter, true, true);
    ASSERT_TRUE(result.error) << c.name;
    EXPECT_EQ(*result.error, c.error) << c.name;
    EXPECT_EQ(result.capacity_failure, c.capacity) << c.name;
    EXPECT_TRUE(result.blob.empty()) << c.name;
  }
  // Through the twin pass: a failed first compile empties the index; too many twins are left out.
  EXPECT_TRUE(CompileFsPolicy({Rule("a", "C:\\x"), Rule("u", "C:\\\xFF")}, &table, true).rule_index.empty());
  // The same 161 rules that overflow with twins compile through the twin pass with twins left out
  // and an empty twin_error.
  const CompiledPolicyBlob omitted =
      CompileFsPolicy(std::vector<FileRule>(161, Rule("e", "C:\\a\\**\\b\\**\\c")), &table, true);
  ASSERT_FALSE(omitted.error) << *omitted.error;
  EXPECT_TRUE(omitted.twins_omitted);
  EXPECT_EQ(omitted.twin_error, "");
}

TEST(FsPolicyCompiler, EveryBlobValidates) {
  const PrefilterTable table = Table({u"CLAUDE", u"**"});
  // Covers a UNC path, an empty path, a path with an embedded NUL, a non-ASCII folder and a "**"
  // prefilter string; the service validator must return 0.
  const CompiledPolicyBlob result = CompileFsPolicy(
      {Rule("a", "C:\\Users\\*\\**\\.ssh\\*"), Rule("b", "\\\\srv\\share\\**\\x"), Rule("c", ""),
       Rule("d", std::string("C:\\x\0y", 6)), Rule("e", "C:\\\xE2\x82\xAC\\**\\f")},
      &table, true);
  ASSERT_FALSE(result.error) << *result.error;
  EXPECT_EQ(ValidateFsPolicyBlob(result.blob.data(), result.blob.size()), 0);
  const auto driver = test::FsDriverValidatorCode(result.blob.data(), result.blob.size());
  // The driver's own code is checked only when that driver's validator is built into this test
  // program.
  if (driver) {
    EXPECT_EQ(*driver, 0);
  }
}

}  // namespace
}  // namespace keelstone::windows
