// test-label: driver
// Process-creation decisions of ostrikex over real creations on the kernel stand-in: one table of
// policies, creator chains and creations with the status, records and tracker entry each gives.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "driver/exec/tests/exec_fixture.h"

namespace keelstone::wdk {
namespace {

using extest::BlobSpec;
using extest::RuleSpec;

const std::u16string kAgent = u"\\??\\C:\\Tools\\agent.exe";
const std::u16string kTool = u"\\??\\C:\\Tools\\tool.exe";
const std::u16string kBash = u"\\??\\C:\\Program Files\\Git\\bin\\bash.exe";
const std::u16string kNotepad = u"\\??\\C:\\Windows\\notepad.exe";

RuleSpec Rule(uint32_t id, uint8_t action, std::vector<std::u16string> parents, std::vector<std::u16string> children,
              uint8_t flags = 0) {
  RuleSpec r;
  r.id = id;
  r.action = action;
  r.flags = flags;
  r.parents = std::move(parents);
  r.children = std::move(children);
  return r;
}

// Every policy carries the prefilter "AGENT". default_action covers a tracked creator with no
// matching rule, and untracked_action covers a creator with neither entry nor match.
BlobSpec Policy(std::vector<RuleSpec> rules, uint8_t default_action = 0, uint8_t untracked_action = 0) {
  BlobSpec spec;
  spec.rules = std::move(rules);
  spec.default_action = default_action;
  spec.untracked_action = untracked_action;
  spec.prefilters = {u"AGENT"};
  return spec;
}

// Only these four fields of a decision record are compared; image and command line are checked
// separately.
struct Record {
  uint8_t kind, verdict;
  uint32_t rule_id;
  uint8_t flags;
  bool operator==(const Record& o) const {
    return kind == o.kind && verdict == o.verdict && rule_id == o.rule_id && flags == o.flags;
  }
};

std::ostream& operator<<(std::ostream& os, const Record& r) {
  return os << "{kind " << int(r.kind) << " verdict " << int(r.verdict) << " rule " << r.rule_id << " flags "
            << int(r.flags) << "}";
}

struct DecisionCase {
  const char* name;
  BlobSpec policy;
  // Index 0 is spawned by pid 4, and each later image by the one before it.
  std::vector<std::u16string> chain;  // each created by the one before, the first by System
  std::u16string image;               // created by the last of the chain
  std::u16string cmdline;
  NTSTATUS status;
  std::vector<Record> records;  // decision records (kinds 0 to 2) of the last creation
  // The rule ids of the new process's entry in its list order; nullopt expects no entry.
  std::optional<std::vector<uint32_t>> entry_rules;  // rule ids of its entry; nullopt: no entry
  bool chain_before_start = false;                    // the chain runs before START (backfill)
  std::optional<BlobSpec> policy_before_last = std::nullopt;  // pushed after the chain
  bool pico = false;
  bool parent_is_system = false;  // the creation names System as parent, the chain's last creates
};

std::u16string Repeat(char16_t c, size_t n) { return std::u16string(n, c); }

std::vector<DecisionCase> Cases() {
  const RuleSpec denyShell = Rule(3, 1, {u"**\\agent.exe"}, {u"**\\bash.exe"});
  std::vector<RuleSpec> many;
  // Builds 17 log rules, ids 40 down to 24, so the cap is passed. The expected records are a
  // decision plus a truncation (kind 2), both naming rule 24.
  for (uint32_t id = 40; id > 23; --id) many.push_back(Rule(id, 2, {u"**\\agent.exe"}, {u"**"}));
  // 300 'd' units push the name past 260 units, so it is matched whole and only its first
  // KS_EVENT_PATH_UNITS units appear in the record.
  const std::u16string longName = u"\\??\\C:\\" + Repeat(u'd', 300) + u"\\deep.exe";
  return {
      {"agent starts a shell", Policy({denyShell}), {kAgent}, kBash, u"bash -c ls", STATUS_ACCESS_DENIED,
       {{0, 1, 3, 0}}, std::nullopt},
      // The agent has no entry: its path is asked of the system and put in the form creation reports.
      {"a creator without an entry is matched in the creation form",
       Policy({Rule(3, 1, {u"\\??\\C:\\Tools\\agent.exe"}, {u"**\\bash.exe"})}), {kAgent}, kBash, u"",
       STATUS_ACCESS_DENIED, {{0, 1, 3, 0}}, std::nullopt},
      {"another process starts the shell", Policy({denyShell}), {kNotepad}, kBash, u"", STATUS_SUCCESS, {},
       std::nullopt},
      {"the creator is the creating thread's process, not the named parent", Policy({denyShell}), {kAgent}, kBash,
       u"", STATUS_ACCESS_DENIED, {{0, 1, 3, 0}}, std::nullopt, false, std::nullopt, false, true},
      {"lowest rule id decides", Policy({Rule(7, 2, {u"**\\agent.exe"}, {u"**\\bash.exe"}), denyShell}), {kAgent},
       kBash, u"", STATUS_ACCESS_DENIED, {{0, 1, 3, 0}}, std::nullopt},
      {"a log rule keeps an entry", Policy({Rule(7, 2, {u"**\\agent.exe"}, {u"**\\bash.exe"})}), {kAgent}, kBash, u"",
       STATUS_SUCCESS, {{0, 2, 7, 0}}, std::vector<uint32_t>{7}},
      {"an inherited rule applies whatever the path",
       Policy({Rule(5, 2, {u"**\\agent.exe"}, {u"**\\tool.exe"}, extest::kInherit)}), {kAgent, kTool}, kNotepad, u"",
       STATUS_SUCCESS, {{0, 2, 5, 0}}, std::vector<uint32_t>{5}},
      {"equal ids: inherited before own",
       Policy({Rule(4, 2, {u"**\\agent.exe"}, {u"**\\tool.exe"}, extest::kInherit),
               Rule(4, 1, {u"**\\tool.exe"}, {u"**\\notepad.exe"})}),
       {kAgent, kTool}, kNotepad, u"", STATUS_SUCCESS, {{0, 2, 4, 0}}, std::vector<uint32_t>{4, 4}},
      {"a creator entry of an older snapshot gives only own indexes",
       Policy({Rule(5, 2, {u"**\\agent.exe"}, {u"**\\tool.exe"}, extest::kInherit)}), {kAgent, kTool}, kNotepad, u"",
       STATUS_SUCCESS, {{0, 2, 5, 0}}, std::vector<uint32_t>{6}, false,
       Policy({Rule(6, 2, {u"**\\tool.exe"}, {u"**\\notepad.exe"}),
               Rule(5, 2, {u"**\\agent.exe"}, {u"**\\tool.exe"}, extest::kInherit)})},
      {"tree-scoped rule in the agent's tree", Policy({Rule(8, 1, {}, {u"**\\bash.exe"}, extest::kTreeScoped)}),
       {kAgent}, kBash, u"", STATUS_ACCESS_DENIED, {{0, 1, 8, 0}}, std::nullopt},
      {"tree-scoped rule outside the tree", Policy({Rule(8, 1, {}, {u"**\\bash.exe"}, extest::kTreeScoped)}),
       {kNotepad}, kBash, u"", STATUS_SUCCESS, {}, std::nullopt},
      {"a rule without child patterns applies to nothing", Policy({Rule(8, 1, {u"**"}, {}, 0)}), {kAgent}, kBash, u"",
       STATUS_SUCCESS, {}, std::nullopt},
      {"untracked creator, untracked action log", Policy({denyShell}, 0, 2), {kNotepad}, kTool, u"tool", STATUS_SUCCESS,
       {{1, 2, 0, 0}}, std::nullopt},
      {"tracked creator, no rule: default action",
       Policy({Rule(5, 0, {u"**\\agent.exe"}, {u"**\\tool.exe"})}, 2, 0), {kAgent, kTool}, kNotepad, u"",
       STATUS_SUCCESS, {{0, 2, 0, 0}}, std::vector<uint32_t>{}},
      {"600-character command line", Policy({denyShell}), {kAgent}, kBash, Repeat(u'x', 600), STATUS_ACCESS_DENIED,
       {{0, 1, 3, 2}}, std::nullopt},
      {"more than 16 rules apply", Policy(many), {kAgent}, kBash, u"", STATUS_SUCCESS, {{0, 2, 24, 0}, {2, 2, 24, 0}},
       // the first 16 found are kept; rule 24, found 17th, still decides
       std::vector<uint32_t>{25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40}},
      {"an image over 260 units is matched whole and cut in the record",
       Policy({Rule(9, 1, {u"**\\agent.exe"}, {u"**\\deep.exe"})}), {kAgent}, longName, u"", STATUS_ACCESS_DENIED,
       {{0, 1, 9, 1}}, std::nullopt},
      {"a WSL process is neither decided nor recorded", Policy({Rule(3, 1, {u"**\\agent.exe"}, {u"**"})}), {kAgent},
       kBash, u"", STATUS_SUCCESS, {}, std::nullopt, false, std::nullopt, true},
      {"a creator found by the backfill marks the decision",
       Policy({Rule(5, 2, {u"**\\agent.exe"}, {u"**\\agent.exe"}, extest::kInherit), denyShell}), {kAgent}, kBash,
       u"", STATUS_ACCESS_DENIED, {{0, 1, 3, 4}}, std::nullopt, true},
      {"empty image and command line", Policy({denyShell}, 0, 2), {kAgent}, u"", u"", STATUS_SUCCESS, {{1, 2, 0, 0}},
       std::nullopt},
  };
}

class ExecDecisionTest : public ExecDriverFixture {};

TEST_F(ExecDecisionTest, EachCreationGetsItsVerdictRecordsAndEntry) {
  for (const DecisionCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Each case starts from a reset driver, so entries, tree nodes and events never leak between
    // cases.
    Fresh();
    ASSERT_EQ(Push(c.policy), STATUS_SUCCESS);
    // Spawning the chain before START makes its processes get entries only through the backfill.
    if (!c.chain_before_start) {
      ASSERT_EQ(Start(), STATUS_SUCCESS);
    }
    // 4 is the System pid, the creator of the chain's first image.
    uint64_t creator = 4;
    for (const auto& image : c.chain) creator = Spawn(image, creator);
    if (c.chain_before_start) {
      ASSERT_EQ(Start(), STATUS_SUCCESS);
    }
    // Pushing here leaves the chain's entries on the old snapshot while the last creation
    // evaluates under the new one.
    if (c.policy_before_last) {
      ASSERT_EQ(Push(*c.policy_before_last), STATUS_SUCCESS);
    }
    // Drains the chain's own records so only the last creation's remain below.
    Events();  // the chain's records

    ProcessSpec spec;
    spec.creator = creator;
    // Naming System as parent while the chain's last process creates checks that the decision uses
    // the creating thread's process.
    spec.parent = c.parent_is_system ? 4 : 0;
    spec.nt_image = c.image;
    spec.command_line = c.cmdline;
    spec.subsystem_process = c.pico;
    CreateProcessResult result = CreateProcess(spec);
    EXPECT_EQ(result.status, c.status);

    std::vector<Record> records;
    std::vector<ExecEventRecord> decisions;
    for (const ExecEventRecord& r : Events()) {
      // Kinds above truncation (meta and exit records) are not decisions and are skipped.
      if (r.kind > KS_EXEC_KIND_TRUNCATION) continue;
      records.push_back({r.kind, r.verdict, r.rule_id, r.flags});
      decisions.push_back(r);
      // Every decision record names the creating process, not the parent given in the creation.
      EXPECT_EQ(uint64_t{r.parent_pid}, creator);
    }
    EXPECT_EQ(records, c.records);
    for (const ExecEventRecord& r : decisions) {
      // Records hold at most KS_EVENT_PATH_UNITS units of the image, as in the over-260 case.
      std::u16string image = c.image.substr(0, KS_EVENT_PATH_UNITS);
      EXPECT_EQ(ImageOf(r), image);
      // The truncation record is emitted without a command line; the decision record carries one
      // cut to KS_EXEC_CMDLINE_UNITS.
      if (r.kind == KS_EXEC_KIND_TRUNCATION) {
        EXPECT_EQ(uint16_t{r.cmdline_len}, uint16_t{0});
      } else {
        EXPECT_EQ(CmdlineOf(r), c.cmdline.substr(0, KS_EXEC_CMDLINE_UNITS));
      }
    }
    // A denied process gets no entry, so there is nothing more to check.
    if (result.status != STATUS_SUCCESS) continue;
    KsExecPidEntry entry{};
    bool has = Entry(result.pid, &entry);
    EXPECT_EQ(has, c.entry_rules.has_value());
    if (has && c.entry_rules) {
      std::vector<uint32_t> ids;
      // Entry indexes are resolved through the entry's own snapshot, which differs from the
      // installed one after a later push.
      for (ULONG i = 0; i < entry.rule_count; ++i) ids.push_back(entry.snapshot->rules[entry.rules[i]].rule_id);
      EXPECT_EQ(ids, *c.entry_rules);
      EXPECT_EQ(entry.creator_pid, creator);
    }
  }
}

// A denied creation never runs: its agent-tree node goes again, while its meta record stays.
TEST_F(ExecDecisionTest, ADeniedAgentChildLeavesNoTreeNode) {
  ASSERT_EQ(Push(Policy({Rule(8, 1, {}, {u"**\\bash.exe"}, extest::kTreeScoped)})), STATUS_SUCCESS);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  uint64_t agent = Spawn(kAgent);
  EXPECT_EQ(Counts().entries, 1u);
  for (bool exit_notify : {true, false}) {
    // Runs the denial once with and once without an exit notification following the vetoed
    // creation; the count must stay 1 either way.
    SetExitNotifyForVetoedCreation(exit_notify);
    EXPECT_EQ(Create(kBash, agent, u"bash").status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(Counts().entries, 1u) << exit_notify;
  }
  std::vector<uint8_t> kinds;
  for (const ExecEventRecord& r : Events()) kinds.push_back(r.kind);
  // meta of the agent; then per denial meta + decision, and an exit when the machine reports one
  EXPECT_EQ(kinds, (std::vector<uint8_t>{4, 4, 0, 3, 4, 0}));
}

}  // namespace
}  // namespace keelstone::wdk
