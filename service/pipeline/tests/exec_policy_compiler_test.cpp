// test-label: service
#include "service/pipeline/exec_policy_compiler.h"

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

using applist::ProcessRule;
using applist::RuleAction;
using test::Bytes;
using test::Table;

// Builds a process rule with only id, app, action and enabled set; every other field keeps its
// default.
ProcessRule Rule(const std::string& id, const std::string& app, RuleAction action = RuleAction::deny,
                 bool enabled = true) {
  ProcessRule rule;
  rule.id = id;
  rule.app = app;
  rule.action = action;
  rule.enabled = enabled;
  return rule;
}

// Copies the header out of the blob's first bytes with memcpy, so a buffer of any alignment can be
// read; the blob must hold at least one full header.
ExecPolicyBlobHeader Header(const std::vector<uint8_t>& blob) {
  ExecPolicyBlobHeader header;
  std::memcpy(&header, blob.data(), sizeof header);
  return header;
}

// Reads row i at rules_offset plus i whole rows, taking the header's offset as given.
ExecPolicyRule Row(const std::vector<uint8_t>& blob, size_t i) {
  ExecPolicyRule row;
  std::memcpy(&row, blob.data() + Header(blob).rules_offset + i * sizeof row, sizeof row);
  return row;
}

// The UTF-8 texts of one row group, read back through the index and the pool.
std::vector<std::string> Group(const std::vector<uint8_t>& blob, uint32_t first, uint32_t count) {
  // Each index slot is a 4-byte pool offset; the text runs in UTF-16LE up to a zero unit, and only
  // each unit's low byte is kept, so only ASCII patterns read back correctly.
  const ExecPolicyBlobHeader header = Header(blob);
  std::vector<std::string> texts;
  for (uint32_t i = first; i < first + count; ++i) {
    uint32_t offset = 0;
    std::memcpy(&offset, blob.data() + header.patterns_offset + 4 * i, 4);
    std::string text;
    for (size_t at = header.string_pool_offset + offset; blob[at] != 0 || blob[at + 1] != 0; at += 2) {
      text.push_back(static_cast<char>(blob[at]));
    }
    texts.push_back(text);
  }
  return texts;
}

// Compiles one enabled deny and one disabled, quiet, vendor-sourced allow with an empty app, plus
// the observe floor row, then compares every byte with a hand-built blob.
TEST(ExecPolicyCompiler, SmallPolicyMatchesTheLayoutByteForByte) {
  ProcessRule quiet = Rule("b", "", RuleAction::allow, false);
  quiet.no_event = true;
  quiet.source = applist::AppListSource::vendor;
  const PrefilterTable table = Table({u"CLAUDE"});
  const CompiledPolicyBlob result = CompileExecPolicy({Rule("a", "node"), quiet}, false, &table, true);
  ASSERT_FALSE(result.error) << *result.error;

  Bytes e;
  // Header: three rows at 56, six index entries at 164, the pool at 188 (116 bytes), one
  // prefilter entry at 304.
  e.U32(KS_EXEC_POLICY_MAGIC);
  e.U32(2);
  e.Zero(8);
  e.U32(3);
  // The header is 56 bytes: magic, a U32, 8 zero bytes, six U32 counts and offsets, two default
  // bytes, 6 padding bytes, then the prefilter count and offset.
  e.U32(56);
  e.U32(6);
  // Each row is 36 bytes, so three rows run from 56 to 56 + 108 = 164.
  e.U32(164);
  e.U32(116);
  // The six 4-byte index entries end at 164 + 24 = 188, where the pool starts; in this header the
  // pool's size comes before its offset.
  e.U32(188);
  e.U8(2);  // default: allow with event inside agent trees
  e.U8(0);  // outside every tree: allow without event
  e.Zero(6);
  e.U32(1);
  e.U32(304);
  // Row 1: deny, parent {**}, images {**\node, **\node.exe}.
  e.U32(1), e.U32(1), e.U8(1), e.U8(4), e.Zero(2), e.U32(0), e.U32(1), e.U32(1), e.U32(2), e.Zero(8);
  // Row 2: disabled quiet allow with an empty app: parent only.
  e.U32(2), e.U32(0), e.U8(0), e.U8(4), e.Zero(2), e.U32(3), e.U32(1), e.U32(4), e.U32(0), e.Zero(8);
  // The observe floor.
  e.U32(0xFFFFFFFFu), e.U32(1), e.U8(2), e.U8(4), e.Zero(2), e.U32(4), e.U32(1), e.U32(5), e.U32(1), e.Zero(8);
  // Index: "**" is interned once and named three times.
  for (const uint32_t offset : {2u, 8u, 24u, 2u, 48u, 2u}) e.U32(offset);
  // The pool opens with one zero unit, so the first string, "**", starts at byte 2.
  e.U16(0);
  // Each string is followed by a zero unit: "**" takes bytes 2 to 8, "**\node" 8 to 24,
  // "**\node.exe" 24 to 48, the floor path 48 to 102 and "CLAUDE" 102 to 116, giving the 116-byte
  // pool.
  e.Wide("**");
  e.Wide("**\\node");
  e.Wide("**\\node.exe");
  e.Wide("\\??\\<ostrik-observe-floor>");
  e.Wide("CLAUDE");
  // The prefilter entry names "CLAUDE" by its pool offset 102 and its length of 6 units,
  // terminator excluded; this 8-byte entry at 304 ends the blob at 312.
  e.U32(102);
  e.U32(6);
  EXPECT_EQ(result.blob, e.data);
  // Only the two operator rules are indexed and the floor row gets no entry; the third values, 2
  // and 0, match the child counts of rows 1 and 2.
  ASSERT_EQ(result.rule_index.size(), 2u);
  EXPECT_EQ(result.rule_index[0], (RuleIndexEntry{1, "a", 2, 1}));
  EXPECT_EQ(result.rule_index[1], (RuleIndexEntry{2, "b", 0, 0}));
}

TEST(ExecPolicyCompiler, PatternForms) {
  struct Case {
    const char* text;
    const char* form;
  } const forms[] = {
      {"node", "**\\node"},
      {"**", "**"},
      {"C:\\work\\tool.exe", "\\??\\C:\\work\\tool.exe"},
      {"\\\\server\\share\\x.exe", "\\??\\UNC\\server\\share\\x.exe"},
      {"a*b*c*", "a*b*c*"},  // "**\" in front would make six stars
      {"", ""},
  };
  for (const auto& c : forms) EXPECT_EQ(DriverPatternForm(c.text), c.form) << c.text;
  // The embedded NUL ends the text, so only "git" is converted.
  EXPECT_EQ(DriverPatternForm(std::string("git\0tail", 8)), "**\\git");
  const std::string long_path = "C:\\" + std::string(255, 'x');
  // "C:\" plus 255 x's is 258 units; the four-unit prefix would pass the 259-unit limit, so the
  // path stays bare.
  EXPECT_EQ(DriverPatternForm(long_path), long_path);  // "\??\" would take it to 262 units

  using List = std::vector<std::string>;
  // A name without an extension also gets a ".exe" variant, a name already ending in .EXE in any
  // case stays single, and a true second argument adds the zero-folder twin of an interior "**".
  EXPECT_EQ(ExecRulePatterns("node", false), (List{"**\\node", "**\\node.exe"}));
  EXPECT_EQ(ExecRulePatterns("Node.EXE", false), (List{"**\\Node.EXE"}));
  EXPECT_EQ(ExecRulePatterns("python*", false), (List{"**\\python*"}));
  EXPECT_EQ(ExecRulePatterns("**", false), (List{"**"}));
  EXPECT_EQ(ExecRulePatterns("**node", false), (List{"**\\**node", "**\\**node.exe"}));
  // "a*b*c" has two stars and the prefix adds two, reaching four; "**a*b*c" already has four, so
  // it stays unprefixed.
  EXPECT_EQ(ExecRulePatterns("a*b*c", false), (List{"**\\a*b*c", "**\\a*b*c.exe"}));
  EXPECT_EQ(ExecRulePatterns("**a*b*c", false), (List{"**a*b*c", "**a*b*c.exe"}));
  EXPECT_EQ(ExecRulePatterns("a*b*c*d", false), (List{"a*b*c*d"}));
  EXPECT_EQ(ExecRulePatterns("C:\\bin\\tool", false), (List{"\\??\\C:\\bin\\tool"}));
  EXPECT_EQ(ExecRulePatterns("C:\\work\\**\\bin\\tool.exe", true),
            (List{"\\??\\C:\\work\\**\\bin\\tool.exe", "\\??\\C:\\work\\bin\\tool.exe"}));
}

// ZeroFolderTwins drops interior all-star folder segments one at a time and together, removes
// duplicates, and returns nothing for leading or trailing segments, more than two candidates or
// more than four stars.
TEST(ExecPolicyCompiler, ZeroFolderTwins) {
  using List = std::vector<std::string>;
  struct Case {
    const char* pattern;
    List twins;
  } const cases[] = {
      {"\\??\\C:\\work\\**\\bin\\tool.exe", {"\\??\\C:\\work\\bin\\tool.exe"}},
      {"C:\\a\\**\\b\\**\\c", {"C:\\a\\b\\**\\c", "C:\\a\\**\\b\\c", "C:\\a\\b\\c"}},
      {"a\\**\\**\\b", {"a\\**\\b", "a\\b"}},  // the first and second removals are the same text
      {"a\\***\\b", {"a\\b"}},
      {"a\\*\\b", {}},                // one star is one folder, not any number
      {"**\\x\\y", {}},               // leading segment
      {"x\\y\\**", {}},               // trailing segment
      {"a\\**", {}},                  // two segments
      {"a\\**\\b\\**\\c\\**\\d", {}},  // three candidates (and six stars)
      {"a\\*\\**\\b\\**\\c", {}},     // five stars: over the limits
      {"a\\**x\\b", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ZeroFolderTwins(c.pattern), c.twins) << c.pattern;
  // A pattern at the unit limit keeps its (shorter) twin.
  const std::string wide = "a\\**\\" + std::string(254, 'b');
  EXPECT_EQ(ZeroFolderTwins(wide), (List{"a\\" + std::string(254, 'b')}));
}

TEST(ExecPolicyCompiler, RowsAndTwins) {
  const PrefilterTable table = Table({});
  const CompiledPolicyBlob twins = CompileExecPolicy(
      {Rule("one", "C:\\work\\**\\bin\\tool.exe"), Rule("off", "C:\\x\\**\\y", RuleAction::deny, false)}, false, &table,
      true);
  ASSERT_FALSE(twins.error) << *twins.error;
  EXPECT_FALSE(twins.twins_omitted);
  // Row 0's child group holds the rule's own form first and its twin second.
  EXPECT_EQ(Group(twins.blob, Row(twins.blob, 0).child_first, Row(twins.blob, 0).child_count),
            (std::vector<std::string>{"\\??\\C:\\work\\**\\bin\\tool.exe", "\\??\\C:\\work\\bin\\tool.exe"}));
  // A disabled rule is compiled, numbered and indexed, and never gets twins.
  EXPECT_EQ(Row(twins.blob, 1).enabled, 0u);
  // The disabled rule's path also has an interior "**", yet its group holds the form alone.
  EXPECT_EQ(Group(twins.blob, Row(twins.blob, 1).child_first, Row(twins.blob, 1).child_count),
            (std::vector<std::string>{"\\??\\C:\\x\\**\\y"}));
  EXPECT_EQ(twins.rule_index.size(), 2u);

  // The WSL rule comes first, unindexed; the operator rules start at 2.
  const CompiledPolicyBlob wsl = CompileExecPolicy({Rule("a", "node")}, true, &table, true);
  ASSERT_FALSE(wsl.error) << *wsl.error;
  EXPECT_EQ(Header(wsl.blob).rule_count, 3u);
  const ExecPolicyRule first = Row(wsl.blob, 0);
  EXPECT_EQ(first.rule_id, 1u);
  EXPECT_EQ(first.action, KS_VERDICT_DENY);
  EXPECT_EQ(Group(wsl.blob, first.parent_first, first.parent_count), (std::vector<std::string>{"**"}));
  EXPECT_EQ(Group(wsl.blob, first.child_first, first.child_count),
            (std::vector<std::string>{"**\\wsl.exe", "**\\wslg.exe", "**\\bash.exe"}));
  EXPECT_EQ(wsl.rule_index, (std::vector<RuleIndexEntry>{{2, "a", 2, 1}}));
  EXPECT_EQ(Row(wsl.blob, 2).rule_id, 0xFFFFFFFFu);

  // 199 rules and the WSL rule fill the rows: no observe floor, no failure.
  std::vector<ProcessRule> many(199, Rule("r", "x.exe"));
  const CompiledPolicyBlob full = CompileExecPolicy(many, true, &table, true);
  ASSERT_FALSE(full.error) << *full.error;
  EXPECT_EQ(Header(full.blob).rule_count, 200u);
  EXPECT_EQ(Row(full.blob, 199).rule_id, 200u);

  // Without the floor flag there is no floor row.
  const CompiledPolicyBlob bare = CompileExecPolicy({}, false, &table, false);
  ASSERT_FALSE(bare.error);
  EXPECT_EQ(Header(bare.blob).rule_count, 0u);
}

// Without twins each rule needs a parent and one form, 199 × 2 + the floor's 2 = 400 entries under
// the 800 cap; three twins each would give 199 × 5 + 2 = 997.
TEST(ExecPolicyCompiler, TwinsLeftOutWhenTheyDoNotFit) {
  const PrefilterTable table = Table({});
  // Without twins 199 x 2 entries and the floor's 2 fit; with three twins each they do not.
  std::vector<ProcessRule> rules(199, Rule("r", "C:\\x\\**\\y\\**\\z.exe"));
  const CompiledPolicyBlob result = CompileExecPolicy(rules, false, &table, true);
  ASSERT_FALSE(result.error) << *result.error;
  EXPECT_TRUE(result.twins_omitted);
  EXPECT_EQ(result.twin_error, "");
  // 400 entries shows that the twin-free compile is the one kept.
  EXPECT_EQ(Header(result.blob).pattern_count, 400u);
  EXPECT_EQ(result.rule_index.size(), 199u);
}

TEST(ExecPolicyCompiler, TwinPassOutcomes) {
  // The stub returns first for a call without twins and second for a call with them, so each
  // result's one-byte blob shows which run was kept.
  const auto ok = [](uint8_t marker) {
    CompiledPolicyBlob blob;
    blob.blob = {marker};
    blob.rule_index = {{1, "a", 2, 0}};
    return blob;
  };
  const auto failed = [](const char* text, bool capacity) {
    CompiledPolicyBlob blob;
    blob.error = text;
    blob.capacity_failure = capacity;
    blob.rule_index = {{1, "a", 2, 0}};
    return blob;
  };
  struct Case {
    const char* name;
    bool wants_twins;
    CompiledPolicyBlob first, second;
    std::vector<uint8_t> blob;
    bool omitted;
    std::string twin_error;
    bool failed;
  } const cases[] = {
      {"first fails", true, failed("bad", false), ok(2), {}, false, "", true},
      {"no twins wanted", false, ok(1), ok(2), {1}, false, "", false},
      {"twins fit", true, ok(1), ok(2), {2}, false, "", false},
      {"twins over capacity", true, ok(1), failed("full", true), {1}, true, "", false},
      {"twins fail otherwise", true, ok(1), failed("odd", false), {1}, true, "odd", false},
  };
  // A failed first run fails the whole pass and clears the index; a capacity failure of the twin
  // run falls back to the first blob with twins_omitted set and an empty twin_error; any other
  // twin failure also falls back but keeps its message.
  for (const auto& c : cases) {
    const CompiledPolicyBlob result =
        detail::CompileWithTwinPass([&](bool twins) { return twins ? c.second : c.first; }, c.wants_twins);
    EXPECT_EQ(result.blob, c.blob) << c.name;
    EXPECT_EQ(result.twins_omitted, c.omitted) << c.name;
    EXPECT_EQ(result.twin_error, c.twin_error) << c.name;
    EXPECT_EQ(result.error.has_value(), c.failed) << c.name;
    EXPECT_EQ(result.rule_index.empty(), c.failed) << c.name;
  }
}

// Each refusal needs one exact message, marks capacity only for the row overflow, leaves both blob
// and index empty, and has no newline.
TEST(ExecPolicyCompiler, RefusalsAreOneLine) {
  const PrefilterTable table = Table({u"CLAUDE"});
  // 200 operator rules plus the WSL rule make 201 rows, one past the cap.
  std::vector<ProcessRule> full(200, Rule("r", "x.exe"));
  // Seventeen one-letter strings pass the 16-string prefilter cap; the next tables hold a 65-unit
  // string, an empty one and one with a non-ASCII character.
  std::vector<std::u16string> seventeen(17, u"A");
  const PrefilterTable many = Table(seventeen);
  const PrefilterTable long_row = Table({std::u16string(65, u'A')});
  const PrefilterTable empty_row = Table({u""});
  const PrefilterTable high_byte = Table({u"\u00C9"});
  struct Case {
    const char* name;
    std::vector<ProcessRule> rules;
    bool wsl;
    const PrefilterTable* prefilter;
    std::string error;
    bool capacity;
  } const cases[] = {
      {"no table", {Rule("a", "node")}, false, nullptr,
       "tree-scoped rules require wire v2 (driver lacks agent-tree support)", false},
      {"rows", full, true, &table, "compiled rule count 201 exceeds KS_EXEC_MAX_RULES=200 (operator=200 wsl=1)", true},
      {"long app", {Rule("long\nid", std::string(260, 'x'))}, false, &table,
       "rule app glob exceeds 259 UTF-16 units (rule_id=long\\x0Aid)", false},
      {"stars", {Rule("s", "a*b*c*d*e*")}, false, &table, "rule app glob 'a*b*c*d*e*' has > 4 stars (rule_id=s)",
       false},
      {"utf8", {Rule("u", "C:\\\xC3(")}, false, &table,
       "UTF-8 to UTF-16 conversion failed for at least one path glob — refusing to ship a blob with degenerate "
       "string pool entries (a Deny rule with such a glob would silently match nothing)",
       false},
      {"17 rows", {}, false, &many, "prefilter row count 17 exceeds KS_EXEC_PREFILTER_MAX_STRINGS=16", false},
      {"65 units", {}, false, &long_row, "prefilter string length 65 out of bounds (1..64)", false},
      {"0 units", {}, false, &empty_row, "prefilter string length 0 out of bounds (1..64)", false},
      {"prefilter utf8", {}, false, &high_byte,
       "UTF-8 to UTF-16 conversion failed for a prefilter string — refusing to ship a blob with a degenerate "
       "prefilter entry",
       false},
  };
  for (const auto& c : cases) {
    const CompiledPolicyBlob result = CompileExecPolicy(c.rules, c.wsl, c.prefilter, true);
    ASSERT_TRUE(result.error) << c.name;
    EXPECT_EQ(*result.error, c.error) << c.name;
    EXPECT_EQ(result.capacity_failure, c.capacity) << c.name;
    EXPECT_TRUE(result.blob.empty()) << c.name;
    EXPECT_TRUE(result.rule_index.empty()) << c.name;
    // The id "long\nid" shows up escaped as \x0A in its message, which keeps the message on one
    // line.
    EXPECT_EQ(result.error->find('\n'), std::string::npos) << c.name;
  }

}

TEST(ExecPolicyCompiler, PatternEntryCap) {
  // With twins each rule carries one parent, its form and three twins: 161 x 5 = 805 entries.
  // (The 1 MiB size cap lies beyond 200 rows and 800 interned strings of 259 units.)
  const PrefilterTable table = Table({});
  // Each rule carries a parent, its form and three twins: 161 × 5 = 805 entries, five past the
  // cap, reported as a capacity failure with an empty index.
  const std::vector<ProcessRule> rules(161, Rule("r", "a\\**\\b\\**\\c"));
  const CompiledPolicyBlob result = CompileExecPolicyBlob(rules, false, &table, false, true);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, "pattern_table_count 805 exceeds KS_EXEC_MAX_PATTERN_ENTRIES=800");
  EXPECT_TRUE(result.capacity_failure);
  EXPECT_TRUE(result.rule_index.empty());
}

TEST(ExecPolicyCompiler, EveryBlobValidates) {
  const PrefilterTable table = Table({u"CLAUDE", u"CODEX.EXE"});
  // Mixes bare names, a two-"**" path, an allow, a non-ASCII name and a UNC path with the WSL
  // rule, then requires the service's validator to return 0.
  const CompiledPolicyBlob result = CompileExecPolicy(
      {Rule("a", "node"), Rule("b", "C:\\a\\**\\b\\**\\c.exe"), Rule("c", "CLAUDE", RuleAction::allow),
       Rule("d", "\xE2\x82\xAC.exe"), Rule("e", "\\\\srv\\share\\**\\x")},
      true, &table, true);
  ASSERT_FALSE(result.error) << *result.error;
  EXPECT_EQ(ValidateExecPolicyBlob(result.blob.data(), result.blob.size()), 0);
  const auto driver = test::ExecDriverValidatorCode(result.blob.data(), result.blob.size());
  // The driver's own validator is consulted only when its code is built into this test program.
  if (driver) {
    EXPECT_EQ(*driver, 0);
  }
}

}  // namespace
}  // namespace keelstone::windows
