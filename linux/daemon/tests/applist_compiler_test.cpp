// test-label: daemon
// The AppList compiler: which rule patterns become kernel rows and with what hash, how duplicates,
// disabled rules and slot markers shape the rows, the rule ids and default-action codes, and the
// catalogue taking over the policy's agents.
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/path_hash.h"
#include "linux/daemon/applist_bpf_compiler.h"
#include "linux/daemon/applist_enforceability.h"

namespace keelstone::applist {
namespace {

// Builds a process rule that is enabled unless told otherwise. The id stays text so tests can pass
// ids that do not parse as numbers.
ProcessRule Proc(std::string id, std::string app, RuleAction action, bool enabled = true) {
  ProcessRule rule;
  rule.id = std::move(id);
  rule.app = std::move(app);
  rule.action = action;
  rule.enabled = enabled;
  return rule;
}

// Builds a file rule whose operation defaults to any, so the rule covers reads and modifications
// unless a test narrows it.
FileRule File(std::string id, std::string path, RuleAction action, FileOperation operation = FileOperation::any,
              bool enabled = true) {
  FileRule rule;
  rule.id = std::move(id);
  rule.path = std::move(path);
  rule.action = action;
  rule.operation = operation;
  rule.enabled = enabled;
  return rule;
}

// An agent entry where enabled and block vary independently, as AgentsAndTheCatalogue needs.
AppListEntry Agent(std::string name, bool enabled, bool block) {
  AppListEntry agent;
  agent.name = std::move(name);
  agent.enabled = enabled;
  agent.block = block;
  return agent;
}

const RuleAction kAllow = RuleAction::allow;
const RuleAction kDeny = RuleAction::deny;

// "/" followed by `length - 1` letters.
std::string AbsoluteOf(size_t length) { return "/" + std::string(length - 1, 'a'); }

TEST(ApplistClassify, PatternShapesByAction) {
  const std::string d63 = AbsoluteOf(62) + "/";  // a 63-byte directory text
  const std::string d64 = AbsoluteOf(63) + "/";
  // d65 followed by "**" is refused for both actions, yet followed by a single "*" it becomes a
  // deny prefix.
  const std::string d65 = AbsoluteOf(64) + "/";
  struct Case {
    std::string pattern;
    RuleAction action;
    PatternKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", kDeny, PatternKind::unenforceable, ""},
      {"/usr/bin/ca?", kDeny, PatternKind::unenforceable, ""},
      {std::string("/usr/bin/a\0b", 12), kDeny, PatternKind::unenforceable, ""},
      {std::string("node\0", 5), kAllow, PatternKind::unenforceable, ""},
      {"/usr/local/bin/", kAllow, PatternKind::unenforceable, ""},
      {"/usr/local/bin/", kDeny, PatternKind::exact, "/usr/local/bin/"},
      {"/usr/bin/curl", kAllow, PatternKind::exact, "/usr/bin/curl"},
      {AbsoluteOf(63), kAllow, PatternKind::exact, AbsoluteOf(63)},
      {AbsoluteOf(64), kAllow, PatternKind::unenforceable, ""},
      {AbsoluteOf(64), kDeny, PatternKind::exact, AbsoluteOf(64)},
      {AbsoluteOf(65), kDeny, PatternKind::exact, AbsoluteOf(65)},
      {"node", kAllow, PatternKind::basename, "node"},
      {std::string(63, 'n'), kAllow, PatternKind::basename, std::string(63, 'n')},
      {std::string(64, 'n'), kAllow, PatternKind::unenforceable, ""},
      {std::string(64, 'n'), kDeny, PatternKind::basename, std::string(64, 'n')},
      {"bin/tool", kDeny, PatternKind::unenforceable, ""},
      {"./tool", kAllow, PatternKind::unenforceable, ""},
      {"*", kAllow, PatternKind::any, ""},
      {"***", kDeny, PatternKind::any, ""},
      {"/opt/tools/*", kAllow, PatternKind::unenforceable, ""},
      {"/opt/tools/*", kDeny, PatternKind::prefix, "/opt/tools/"},
      {"/opt/tools/**", kAllow, PatternKind::prefix, "/opt/tools/"},
      {"/opt/tools/***", kDeny, PatternKind::prefix, "/opt/tools/"},
      {"/*", kDeny, PatternKind::prefix, "/"},
      {"/**", kAllow, PatternKind::prefix, "/"},
      {d63 + "**", kAllow, PatternKind::prefix, d63},
      {d64 + "**", kAllow, PatternKind::prefix, d64},
      {d65 + "**", kAllow, PatternKind::unenforceable, ""},
      {d65 + "**", kDeny, PatternKind::unenforceable, ""},
      {d65 + "*", kDeny, PatternKind::prefix, d65},
      {"*.sh", kDeny, PatternKind::unenforceable, ""},
      {"/usr/*/bin", kDeny, PatternKind::unenforceable, ""},
      {"/opt/tool*", kDeny, PatternKind::unenforceable, ""},
      {"/opt/*/**", kDeny, PatternKind::unenforceable, ""},
      {"/opt/**/x", kAllow, PatternKind::unenforceable, ""},
      {"tools/**", kDeny, PatternKind::unenforceable, ""},
      {"**/x", kDeny, PatternKind::unenforceable, ""},
  };
  for (const Case& c : cases) {
    const PatternClass got = ClassifyPattern(c.pattern, c.action);
    // The byte count goes into the label because patterns with an embedded NUL, or long runs of
    // one letter, print alike.
    const std::string label = "pattern '" + c.pattern + "' (" + std::to_string(c.pattern.size()) + " bytes) " +
                              (c.action == kDeny ? "deny" : "allow");
    EXPECT_EQ(got.kind, c.kind) << label;
    EXPECT_EQ(got.text, c.text) << label;
  }
}

// The second argument says whether the access modifies the file. read covers only non-modifying
// access, modify only modifying access, and any covers both.
TEST(ApplistClassify, OperationCoversAccess) {
  EXPECT_TRUE(OperationCoversAccess(FileOperation::read, false));
  EXPECT_FALSE(OperationCoversAccess(FileOperation::read, true));
  EXPECT_FALSE(OperationCoversAccess(FileOperation::modify, false));
  EXPECT_TRUE(OperationCoversAccess(FileOperation::modify, true));
  EXPECT_TRUE(OperationCoversAccess(FileOperation::any, false));
  EXPECT_TRUE(OperationCoversAccess(FileOperation::any, true));
}

TEST(ApplistCompile, RuleIdsAndDefaultCodes) {
  // Signed decimal ids parse to their value, while any other character, empty text or an embedded
  // NUL gives -1. "4294967297" is 2^32 + 1 and yields 1, so that value is kept modulo 2^32 rather
  // than refused.
  const std::vector<std::pair<std::string, int32_t>> ids = {
      {"12", 12}, {"r-12", -1}, {"12abc", -1}, {"", -1}, {"-7", -7}, {"0", 0},
      {std::string("12\0", 3), -1}, {"4294967297", 1},
  };
  for (const auto& [id, expected] : ids) EXPECT_EQ(ApplistRuleId(id), expected) << "id '" << id << "'";

  // Only the exact lowercase "deny" and "allow" map to 0 and 1. Every other text maps to 2,
  // including a case variant, a trailing space and empty text.
  const std::vector<std::pair<std::string, uint8_t>> defaults = {
      {"deny", 0}, {"allow", 1}, {"log", 2}, {"", 2}, {"Deny", 2}, {"allow ", 2},
  };
  for (const auto& [text, code] : defaults) {
    // A policy with no rules or agents compiles to a default code and nothing else.
    LocalPolicy policy;
    policy.default_action = text;
    const CompiledApplist compiled = CompileApplist(policy);
    EXPECT_EQ(compiled.default_action, code) << "default_action '" << text << "'";
    EXPECT_TRUE(compiled.exec_rows.empty());
    EXPECT_TRUE(compiled.file_rows.empty());
    EXPECT_TRUE(compiled.root_hashes.empty());
    EXPECT_TRUE(compiled.block_hashes.empty());
    EXPECT_TRUE(compiled.rejected_patterns.empty());
  }
}

// rule_index is the position in process_rules, so the slot at 1 shifts later indexes. The compiled
// rows are node (0), /usr/bin/wget (4) and * (6). Disabled, duplicate-hash and rejected rules
// leave no row.
TEST(ApplistCompile, ProcessRowsIndexesAndRejections) {
  LocalPolicy policy;
  policy.process_rules = {
      Proc("1", "node", kAllow),                   // 0
      LocalPolicy::ProcessSlot{},                  // 1
      Proc("2", "node", kDeny),                    // 2: same hash, the first rule stays
      Proc("3", "/usr/bin/curl", kDeny, false),    // 3: disabled
      Proc("r-4", "/usr/bin/wget", kDeny),         // 4
      Proc("p5", "bin/tool", kDeny),               // 5: rejected
      Proc("6", "*", kDeny),                       // 6
      Proc("7", "***", kAllow),                    // 7: same hash as "*"
      Proc("8", "/opt/tools/*", kAllow),           // 8: rejected
  };
  const CompiledApplist compiled = CompileApplist(policy);
  ASSERT_EQ(compiled.exec_rows.size(), 3u);
  // Rows come out sorted by ascending hash. The map test relies on this when it compares a table
  // read back from the kernel.
  for (size_t i = 1; i < compiled.exec_rows.size(); ++i) {
    EXPECT_LT(compiled.exec_rows[i - 1].hash, compiled.exec_rows[i].hash) << "rows ascend by hash";
  }
  // Finds a row by hashing the pattern text. For "*" that means HashPath("*"), not the any kind's
  // empty text.
  auto row_for = [&](const char* text) -> const applist_rule_row* {
    for (const applist_rule_row& row : compiled.exec_rows) {
      if (row.hash == HashPath(text)) return &row;
    }
    return nullptr;
  };
  const applist_rule_row* node = row_for("node");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->kind, static_cast<uint8_t>(PatternKind::basename));
  // The earlier allow for node survives the later deny of the same hash, so process rows keep the
  // first rule.
  EXPECT_EQ(node->allow, 1);
  EXPECT_EQ(node->rule_index, 0);
  EXPECT_EQ(node->rule_id, 1);
  const applist_rule_row* wget = row_for("/usr/bin/wget");
  ASSERT_NE(wget, nullptr);
  EXPECT_EQ(wget->kind, static_cast<uint8_t>(PatternKind::exact));
  EXPECT_EQ(wget->allow, 0);
  EXPECT_EQ(wget->rule_index, 4);
  // "r-4" does not parse as a number, so the row carries -1 while rule_index still records
  // position 4.
  EXPECT_EQ(wget->rule_id, -1);
  const applist_rule_row* any = row_for("*");
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(any->kind, static_cast<uint8_t>(PatternKind::any));
  EXPECT_EQ(any->allow, 0);
  EXPECT_EQ(any->rule_index, 6);
  EXPECT_EQ(any->rule_id, 6);
  EXPECT_EQ(row_for("/usr/bin/curl"), nullptr) << "a disabled rule has no row";

  // Rejected patterns keep rule order. The disabled rule 3 is neither compiled nor rejected.
  EXPECT_EQ(compiled.rejected_patterns, (std::vector<std::string>{"bin/tool", "/opt/tools/*"}));
  EXPECT_EQ(compiled.rejected_process_ids, (std::vector<std::string>{"p5", "8"}));
  EXPECT_TRUE(compiled.rejected_file_ids.empty());
  EXPECT_TRUE(compiled.file_rows.empty());
}

// File rows merge by hash. A deny replaces an earlier allow and brings its own index, id and
// operation, while an allow after a deny changes nothing. Two denies with different operations
// become any, and two allows keep the first rule and its operation.
TEST(ApplistCompile, FileRowsDenyWinsAndOperationsMerge) {
  LocalPolicy policy;
  policy.file_rules = {
      File("1", "/etc/passwd", kAllow, FileOperation::read),         // 0
      LocalPolicy::FileSlot{},                                       // 1
      File("2", "/etc/passwd", kDeny, FileOperation::modify),        // 2: deny replaces the allow
      File("3", "/etc/passwd", kAllow, FileOperation::any),          // 3: allow after deny: no change
      File("4", "/home/u/.ssh/**", kDeny, FileOperation::read),      // 4
      File("5", "/home/u/.ssh/**", kDeny, FileOperation::modify),    // 5: operations merge to any
      File("6", "/srv/**", kAllow, FileOperation::read),             // 6
      File("7", "/srv/***", kAllow, FileOperation::modify),          // 7: two allows keep the first
      File("8", "/tmp/x", kDeny, FileOperation::read, false),        // 8: disabled
      File("f9", "*.sh", kDeny),                                     // 9: rejected
      File("10", "/tmp/y", kDeny, FileOperation::read),              // 10
      File("11", "/tmp/y", kDeny, FileOperation::read),              // 11: same operation stays
  };
  // One rejected process rule shows where process rejections fall relative to file ones.
  policy.process_rules = {Proc("p", "/usr/*/bin", kDeny)};
  const CompiledApplist compiled = CompileApplist(policy);
  ASSERT_EQ(compiled.file_rows.size(), 4u);
  auto row_for = [&](const char* text) -> applist_rule_row {
    for (const applist_rule_row& row : compiled.file_rows) {
      if (row.hash == HashPath(text)) return row;
    }
    ADD_FAILURE() << "no row for " << text;
    return applist_rule_row{};
  };
  // The kind byte packs the PatternKind in the low four bits and the FileOperation above them.
  const auto kind = [](PatternKind k, FileOperation op) {
    return static_cast<uint8_t>(static_cast<uint8_t>(k) | (static_cast<uint8_t>(op) << 4));
  };
  const applist_rule_row passwd = row_for("/etc/passwd");
  EXPECT_EQ(passwd.allow, 0);
  EXPECT_EQ(passwd.rule_index, 2);
  EXPECT_EQ(passwd.rule_id, 2);
  EXPECT_EQ(passwd.kind, kind(PatternKind::exact, FileOperation::modify));
  // A prefix row is hashed over its text with the trailing "/", so the lookup uses "/home/u/.ssh/"
  // rather than the pattern.
  const applist_rule_row ssh = row_for("/home/u/.ssh/");
  EXPECT_EQ(ssh.allow, 0);
  EXPECT_EQ(ssh.rule_index, 4);
  EXPECT_EQ(ssh.rule_id, 4);
  EXPECT_EQ(ssh.kind, kind(PatternKind::prefix, FileOperation::any));
  const applist_rule_row srv = row_for("/srv/");
  EXPECT_EQ(srv.allow, 1);
  EXPECT_EQ(srv.rule_index, 6);
  EXPECT_EQ(srv.kind, kind(PatternKind::prefix, FileOperation::read));
  // Rules 10 and 11 are identical denies, and the row keeps index 10 with the read operation.
  const applist_rule_row tmp = row_for("/tmp/y");
  EXPECT_EQ(tmp.rule_index, 10);
  EXPECT_EQ(tmp.kind, kind(PatternKind::exact, FileOperation::read));

  // Process rejections come before file rejections; ids stay in their own lists.
  EXPECT_EQ(compiled.rejected_patterns, (std::vector<std::string>{"/usr/*/bin", "*.sh"}));
  EXPECT_EQ(compiled.rejected_process_ids, std::vector<std::string>{"p"});
  EXPECT_EQ(compiled.rejected_file_ids, std::vector<std::string>{"f9"});
}

// root_hashes lists enabled agents in order, while block_hashes lists every agent with block set,
// enabled or not. So "blocked-off" appears only in the block list.
TEST(ApplistCompile, AgentsAndTheCatalogue) {
  LocalPolicy policy;
  policy.agents = {Agent("claude", true, false), Agent("mine-only", true, true), Agent("off", false, false),
                   Agent("blocked-off", false, true)};
  const CompiledApplist own = CompileApplist(policy);
  EXPECT_EQ(own.root_hashes, (std::vector<uint32_t>{HashPath("claude"), HashPath("mine-only")}));
  EXPECT_EQ(own.block_hashes, (std::vector<uint32_t>{HashPath("mine-only"), HashPath("blocked-off")}));

  const std::vector<AppListEntry> catalogue = {Agent("codex", true, false), Agent("claude", true, true)};
  policy.default_action = "deny";
  policy.file_rules = {File("1", "/etc/shadow", kDeny)};
  // Given a catalogue, the effective policy takes the catalogue's agents and keeps every other
  // field. Given nullptr, it keeps the policy's own agents.
  const LocalPolicy effective = EffectiveApplistPolicyForBpf(policy, &catalogue);
  EXPECT_EQ(effective.agents, catalogue);
  EXPECT_EQ(effective.file_rules, policy.file_rules);
  EXPECT_EQ(effective.default_action, "deny");
  const CompiledApplist compiled = CompileApplist(effective);
  EXPECT_EQ(compiled.root_hashes, (std::vector<uint32_t>{HashPath("codex"), HashPath("claude")}));
  // Blocking now follows the catalogue, so "mine-only" drops out and "claude" is blocked.
  EXPECT_EQ(compiled.block_hashes, std::vector<uint32_t>{HashPath("claude")});
  EXPECT_EQ(EffectiveApplistPolicyForBpf(policy, nullptr).agents, policy.agents);

  // Candidates map each enabled agent name to its hash. "off" and "blocked-off" are disabled and
  // left out.
  const auto candidates = BuildReseedCandidates(LocalPolicy{policy});
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates.at("claude"), HashPath("claude"));
  EXPECT_EQ(candidates.at("mine-only"), HashPath("mine-only"));
  policy.agents.push_back(Agent("claude", true, false));
  EXPECT_EQ(BuildReseedCandidates(policy).size(), 2u) << "a repeated name is one candidate";
}

}  // namespace
}  // namespace keelstone::applist
