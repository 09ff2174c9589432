// test-label: driver
// ostriknet process tracking: entries made at creation and by inheritance, the start and
// incremental backfills, RematchWorker after a push (keeping inherited rules), and the
// re-evaluation that a scope mark brings.
#include "driver/net/tests/net_fixture.h"

namespace keelstone::wdk {
namespace {

using namespace nettest_support;
using nettest::Rule;
using nettest::Spec;
using nettest::V4;

Spec TrackerPolicy(uint8_t inherit_flags = KS_NET_RULE_INHERIT_TO_DESCENDANTS) {
  Spec spec;
  spec.prefilter = {"AGENT"};
  Rule agent;  // 0
  agent.id = 10;
  agent.flags = inherit_flags;
  agent.apps = {u"**\\agent.exe"};
  agent.cidrs = {V4(10, 0, 0, 0, 8)};
  Rule tree;  // 1: every process of the agent tree
  tree.id = 11;
  tree.flags = KS_NET_RULE_TREE_SCOPED | KS_NET_RULE_INHERIT_TO_DESCENDANTS;
  tree.cidrs = {V4(11, 0, 0, 0, 8)};
  Rule tool;  // 2
  tool.id = 12;
  tool.apps = {u"**\\tool.exe"};
  tool.cidrs = {V4(12, 0, 0, 0, 8)};
  spec.rules = {agent, tree, tool};
  return spec;
}

TEST_F(NetDriverTest, CreationInheritanceAndNoEntryForTheRest) {
  ASSERT_EQ(SetPolicy(TrackerPolicy()), STATUS_SUCCESS);
  uint64_t agent = Spawn(u"\\??\\C:\\Apps\\agent.exe");
  ASSERT_TRUE(WaitResolved(agent, 1));
  EXPECT_EQ(Entry(agent).rules, (std::vector<ULONG>{0, 1}));
  // The child matches nothing itself: the tree-scoped rule through the tree, rule 0 inherited.
  uint64_t child = Spawn(u"\\??\\C:\\Windows\\cmd.exe", agent);
  ASSERT_TRUE(WaitResolved(child, 1));
  EntryView view = Entry(child);
  EXPECT_EQ(view.rules, (std::vector<ULONG>{1, 0}));
  EXPECT_EQ(view.creator, agent);
  uint64_t stranger = Spawn(u"\\??\\C:\\Windows\\notepad.exe");
  EXPECT_FALSE(Entry(stranger).present);
  std::vector<NetEventRecord> records = Drain();
  size_t metas = 0;
  for (const auto& r : records) metas += r.kind == KS_NET_EVENT_META ? 1 : 0;
  EXPECT_EQ(metas, 2u);  // the root and its child
  ASSERT_EQ(ExitProcess(child), STATUS_SUCCESS);
  EXPECT_FALSE(Entry(child).present);
}

TEST_F(NetDriverTest, StartBackfillRunsOncePerLoadAndOnlyWithAPolicy) {
  uint64_t before = Spawn(u"\\??\\C:\\Apps\\agent.exe");
  uint64_t child = Spawn(u"\\??\\C:\\Windows\\cmd.exe", before);
  ASSERT_EQ(Start(), STATUS_SUCCESS);  // no policy: no backfill, and the next START may run it
  ASSERT_EQ(SetPolicy(TrackerPolicy()), STATUS_SUCCESS);
  DrainWorkItems();
  // The incremental backfill requires a direct match: the agent only.
  EXPECT_TRUE(Entry(before).present);
  EXPECT_FALSE(Entry(child).present);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  EntryView view = Entry(child);
  ASSERT_TRUE(view.present);  // inherited through the start backfill
  EXPECT_TRUE(view.resolved);
  EXPECT_EQ(view.rules, (std::vector<ULONG>{0}));
  uint64_t late = Spawn(u"\\??\\C:\\Windows\\cmd.exe", before);
  ASSERT_EQ(Stop(), STATUS_SUCCESS);
  ASSERT_TRUE(WaitResolved(late, 1));
  RunAsDriver("ostriknet", [&] { KsNetPidRemove(late); });
  ASSERT_EQ(Start(), STATUS_SUCCESS);  // the second START runs no backfill
  EXPECT_FALSE(Entry(late).present);
}

TEST_F(NetDriverTest, AnIncrementalBackfillStopsAtANewerPush) {
  SetWorkItemsManual(true);
  ASSERT_EQ(SetPolicy(Spec{}), STATUS_SUCCESS);
  uint64_t agent = Spawn(u"\\??\\C:\\Apps\\agent.exe");
  RunWorkItems();
  EXPECT_FALSE(Entry(agent).present);
  HoldDriverThreads("ostriknet", true);
  ASSERT_EQ(SetPolicy(TrackerPolicy()), STATUS_SUCCESS);  // generation 2
  ASSERT_EQ(SetPolicy(TrackerPolicy()), STATUS_SUCCESS);  // generation 3
  EXPECT_EQ(PendingWorkItems(), 2u);
  RunWorkItems(1);  // generation 2's walk finds generation 3 installed and stops
  EXPECT_FALSE(Entry(agent).present);
  RunWorkItems(1);
  EntryView view = Entry(agent);
  ASSERT_TRUE(view.present);
  EXPECT_EQ(view.generation, 3u);
  HoldDriverThreads("ostriknet", false);
}

// Rematching keeps what came only through inheritance, from the creator's current list or, when
// the creator is stale too, from its direct matches now.
TEST_F(NetDriverTest, RematchKeepsInheritedRules) {
  ASSERT_EQ(SetPolicy(TrackerPolicy()), STATUS_SUCCESS);
  uint64_t agent = Spawn(u"\\??\\C:\\Apps\\agent.exe");
  ASSERT_TRUE(WaitResolved(agent, 1));
  uint64_t child = Spawn(u"\\??\\C:\\Windows\\cmd.exe", agent);
  ASSERT_TRUE(WaitResolved(child, 1));
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  EXPECT_EQ(Connect(Attempt4(child, 10, 1, 1, 1, 80)).answer, "block");
  ASSERT_EQ(SetPolicy(TrackerPolicy()), STATUS_SUCCESS);
  ASSERT_TRUE(WaitResolved(child, 2));
  ASSERT_TRUE(WaitResolved(agent, 2));
  EXPECT_EQ(Entry(child).rules, (std::vector<ULONG>{1, 0}));
  EXPECT_EQ(Connect(Attempt4(child, 10, 1, 1, 1, 80)).answer, "block");
  // Without inherit_to_descendants the child keeps only the tree-scoped rule.
  ASSERT_EQ(SetPolicy(TrackerPolicy(0)), STATUS_SUCCESS);
  ASSERT_TRUE(WaitResolved(child, 3));
  EXPECT_EQ(Entry(child).rules, (std::vector<ULONG>{1}));
  EXPECT_EQ(Connect(Attempt4(child, 10, 1, 1, 1, 80)).answer, "permit");
}

TEST_F(NetDriverTest, AScopeMarkBringsTreeScopedRulesAtOnce) {
  ASSERT_EQ(SetPolicy(TrackerPolicy()), STATUS_SUCCESS);
  uint64_t tool = Spawn(u"\\??\\C:\\Apps\\tool.exe");  // not admitted by the prefilter
  ASSERT_TRUE(WaitResolved(tool, 1));
  EXPECT_EQ(Entry(tool).rules, (std::vector<ULONG>{2}));
  uint64_t other = Spawn(u"\\??\\C:\\Apps\\other.exe");
  EXPECT_FALSE(Entry(other).present);
  Drain();
  auto info_tool = FindProcess(tool);
  auto info_other = FindProcess(other);
  Bytes in(8 + 2 * sizeof(ScopeMark), 0);
  ScopeMarkRequest head{};
  head.count = 2;
  head.flags = KS_SCOPE_MARKS_FLAG_EMIT_META;
  std::memcpy(in.data(), &head, sizeof head);
  ScopeMark marks[2] = {};
  marks[0] = {tool, static_cast<uint64_t>(info_tool->create_time), tool, static_cast<uint64_t>(info_tool->create_time), 1};
  marks[1] = {other, static_cast<uint64_t>(info_other->create_time), tool, static_cast<uint64_t>(info_tool->create_time), 1};
  std::memcpy(in.data() + 8, marks, sizeof marks);
  IoResult r = Call(KS_NET_IOCTL_APPLY_SCOPE_MARKS, in, 24);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  ScopeMarkCounters counters{};
  std::memcpy(&counters, r.output.data(), sizeof counters);
  EXPECT_EQ(counters.applied, 2u);
  EXPECT_EQ(Entry(tool).rules, (std::vector<ULONG>{1, 2}));
  EXPECT_EQ(Entry(other).rules, (std::vector<ULONG>{1}));
  std::vector<NetEventRecord> records = Drain();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, 7);
  EXPECT_EQ(records[0].scope_type, 1);
  EXPECT_EQ(records[1].scope_type, 2);
  EXPECT_EQ(records[1].root_pid, tool);
}

TEST_F(NetDriverTest, APidReusedBeforePhase2IsLeftToItsOwnItem) {
  ASSERT_EQ(SetPolicy(TrackerPolicy()), STATUS_SUCCESS);
  HoldDriverThreads("ostriknet", true);
  uint64_t first = Spawn(u"\\??\\C:\\Apps\\tool.exe");
  ASSERT_EQ(ExitProcess(first), STATUS_SUCCESS);
  AdvanceClock(1000);
  ProcessSpec spec;
  spec.pid = first;
  spec.nt_image = u"\\??\\C:\\Apps\\tool.exe";
  ASSERT_EQ(CreateProcess(spec).status, STATUS_SUCCESS);
  HoldDriverThreads("ostriknet", false);
  ASSERT_TRUE(WaitResolved(first, 1));
  EXPECT_EQ(Entry(first).rules, (std::vector<ULONG>{2}));
}

}  // namespace
}  // namespace keelstone::wdk
