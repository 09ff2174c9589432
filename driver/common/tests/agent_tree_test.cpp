// test-label: driver tsan
// The agent process tree: inheritance, capacity and the refusal latch, marks and their outcomes,
// pid reuse, allocation failure, and concurrent creations and exits against the caps.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "compat/wdk/kernel_sim.h"
#include "driver/common/ks_agent_tree.h"

namespace {

// The pool tag that InjectPoolFailure targets in the allocation test.
constexpr ULONG kTagKsfA = 0x4B736641;

class AgentTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { keelstone::wdk::ResetMachine(); }
  // The tree is freed before the simulated machine is reset, so each test starts clean.
  void TearDown() override {
    KsAgentTreeFree(&tree_);
    keelstone::wdk::ResetMachine();
  }
  void Init(ULONG entries, ULONG roots) { ASSERT_EQ(KsAgentTreeInit(&tree_, entries, roots, kTagKsfA), STATUS_SUCCESS); }
  // A create time of zero stands for pid × 10. Example: pid 10000 is created at 100000, the value
  // the latch test expects.
  int Create(uint64_t pid, uint64_t creator, bool admitted, uint64_t* root = nullptr, uint64_t time = 0) {
    ULONG64 rp = 0, rt = 0;
    int r = KsAgentTreeInheritOnCreate(&tree_, pid, time ? time : pid * 10, creator, admitted, &rp, &rt);
    if (root) *root = rp;
    return r;
  }
  std::vector<RefusalLatchRow> Latch() {
    std::vector<RefusalLatchRow> rows(KS_REFUSAL_LATCH_SLOTS);
    // The vector is cut down to the number of rows actually read.
    rows.resize(KsAgentTreeReadLatch(&tree_, rows.data(), KS_REFUSAL_LATCH_SLOTS));
    return rows;
  }
  AgentTree tree_{};
};

TEST_F(AgentTreeTest, InitRefusesZeroLimitsAndANotReadyTreeTracksNothing) {
  EXPECT_EQ(KsAgentTreeInit(nullptr, 1, 1, kTagKsfA), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsAgentTreeInit(&tree_, 0, 1, kTagKsfA), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsAgentTreeInit(&tree_, 1, 0, kTagKsfA), STATUS_INVALID_PARAMETER);
  // Before Init, a creation is not tracked and a mark gets KS_TREE_INSERT_NOT_READY.
  EXPECT_EQ(Create(100, 0, true), KS_TREE_NOT_TRACKED);
  EXPECT_EQ(KsAgentTreeInsert(&tree_, 1, 1, 1, 1, 1, 0, 0), KS_TREE_INSERT_NOT_READY);
  EXPECT_EQ(KsAgentTreeEntryCount(&tree_), 0u);
  Init(10, 2);
  EXPECT_EQ(KsAgentTreeInit(&tree_, 99, 99, kTagKsfA), STATUS_SUCCESS);  // already ready: unchanged
  EXPECT_EQ(tree_.max_entries, 10u);
}

TEST_F(AgentTreeTest, ChildrenAndGrandchildrenInheritTheRoot) {
  Init(4096, 128);
  uint64_t root = 0;
  // Pid 100 is admitted and its creator, 4, is untracked, so it becomes its own root. Pid 101 is
  // not admitted but inherits through its tracked creator.
  EXPECT_EQ(Create(100, 4, true, &root), KS_TREE_ROOT);
  EXPECT_EQ(root, 100u);
  EXPECT_EQ(Create(101, 100, false, &root), KS_TREE_MEMBER);  // its own image would not pass
  EXPECT_EQ(root, 100u);
  EXPECT_EQ(Create(102, 101, false, &root), KS_TREE_MEMBER);
  EXPECT_EQ(root, 100u);
  // Untracked creators, pid 4 or none, give a non-admitted process no place in the tree.
  EXPECT_EQ(Create(200, 4, false), KS_TREE_NOT_TRACKED);
  EXPECT_EQ(Create(201, 0, false), KS_TREE_NOT_TRACKED);
  // A second creation report of a tracked pid answers with its place.
  EXPECT_EQ(Create(101, 100, false, &root), KS_TREE_MEMBER);
  EXPECT_EQ(KsAgentTreeEntryCount(&tree_), 3u);
  EXPECT_EQ(KsAgentTreeRootCount(&tree_), 1u);
  // A member whose root exits stays under the old root.
  KsAgentTreeRemove(&tree_, 100);
  ULONG64 looked = 0;
  EXPECT_TRUE(KsAgentTreeLookup(&tree_, 102, &looked));
  EXPECT_EQ(looked, 100u);
  EXPECT_FALSE(KsAgentTreeLookup(&tree_, 100, &looked));
  EXPECT_EQ(looked, 0u);
  EXPECT_EQ(KsAgentTreeRootCount(&tree_), 0u);
  EXPECT_EQ(KsAgentTreeEntryCount(&tree_), 2u);
}

// 128 roots fill the root cap. Pid 10000 is refused and latched as its own root, with create time
// 100000. Its child 10004 is not tracked because its creator is not in the tree.
TEST_F(AgentTreeTest, CapacityRefusalsAreLatchedAndTheirChildrenStayOut) {
  Init(4096, 128);
  for (uint64_t pid = 1; pid <= 128; ++pid) ASSERT_EQ(Create(pid * 4, 0, true), KS_TREE_ROOT);
  EXPECT_EQ(Create(10000, 0, true), KS_TREE_REFUSED_ROOTS);
  EXPECT_EQ(Create(10004, 10000, false), KS_TREE_NOT_TRACKED);
  auto rows = Latch();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pid, 10000u);
  EXPECT_EQ(rows[0].create_time, 100000u);
  EXPECT_EQ(rows[0].root_pid, 10000u);
  EXPECT_EQ(rows[0].reason, KS_LATCH_ROOT_CAPACITY);
  EXPECT_EQ(rows[0].valid, 1);
  EXPECT_EQ(KsAgentTreeRootCount(&tree_), 128u);
}

// With room for 3 entries, pid 103 is refused. The latch records the creator's root, 100, with
// that root's create time of 100 × 10 = 1000.
TEST_F(AgentTreeTest, EntryLimitLatchesTheCreatorsRoot) {
  Init(3, 128);
  ASSERT_EQ(Create(100, 0, true), KS_TREE_ROOT);
  ASSERT_EQ(Create(101, 100, false), KS_TREE_MEMBER);
  ASSERT_EQ(Create(102, 100, false), KS_TREE_MEMBER);
  EXPECT_EQ(Create(103, 100, false), KS_TREE_REFUSED_ENTRIES);
  // Pid 300 passes the root cap but fails the entry cap, so the root count stays at 1.
  EXPECT_EQ(Create(300, 0, true), KS_TREE_REFUSED_ENTRIES);  // a new root undoes its root count too
  EXPECT_EQ(KsAgentTreeRootCount(&tree_), 1u);
  auto rows = Latch();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].pid, 103u);
  EXPECT_EQ(rows[0].root_pid, 100u);
  EXPECT_EQ(rows[0].root_create_time, 1000u);
  EXPECT_EQ(rows[0].reason, KS_LATCH_ENTRY_CAPACITY);
  EXPECT_EQ(rows[1].root_pid, 300u);
  // An exit clears the pid's latch slots whatever their create time.
  KsAgentTreeRemove(&tree_, 103);
  EXPECT_EQ(Latch().size(), 1u);
}

TEST_F(AgentTreeTest, AllocationFailureIsLatchedAndLeavesTheCountsAlone) {
  Init(10, 10);
  keelstone::wdk::RunAsDriver("tree", [&] {
    keelstone::wdk::InjectPoolFailure(kTagKsfA);
    EXPECT_EQ(Create(100, 0, true), KS_TREE_REFUSED_ALLOCATION);
    keelstone::wdk::InjectPoolFailure(kTagKsfA);
    EXPECT_EQ(KsAgentTreeInsert(&tree_, 5, 50, 50, 5, 50, 1, 1), KS_TREE_INSERT_NOT_READY);
    keelstone::wdk::ClearInjectedFailures();
  });
  EXPECT_EQ(KsAgentTreeEntryCount(&tree_), 0u);
  EXPECT_EQ(KsAgentTreeRootCount(&tree_), 0u);
  auto rows = Latch();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].reason, KS_LATCH_ALLOCATION);
}

// With one root slot, every later admitted creation is refused, and 300 refusals go into a
// 256-slot ring. Refusal k lands in slot k mod 256: refusal 256 (pid 1256) overwrites slot 0,
// refusal 299 (pid 1299) sits in slot 43, and slot 44 keeps refusal 44 (pid 1044).
TEST_F(AgentTreeTest, TheLatchIsARingReadInSlotOrder) {
  Init(1, 1);
  ASSERT_EQ(Create(1, 0, true), KS_TREE_ROOT);
  for (uint64_t i = 0; i < 300; ++i) ASSERT_EQ(Create(1000 + i, 0, true), KS_TREE_REFUSED_ROOTS);
  auto rows = Latch();
  ASSERT_EQ(rows.size(), 256u);
  // Slots 0..43 hold refusals 256..299, the rest 44..255.
  EXPECT_EQ(rows[0].pid, 1256u);
  EXPECT_EQ(rows[43].pid, 1299u);
  EXPECT_EQ(rows[44].pid, 1044u);
  RefusalLatchRow one[1];
  // Reading with a capacity of 1 returns just one row.
  EXPECT_EQ(KsAgentTreeReadLatch(&tree_, one, 1), 1u);
  // The flush empties both the latch and the entries but leaves the tree ready.
  KsAgentTreeFlush(&tree_);
  EXPECT_TRUE(Latch().empty());
  EXPECT_EQ(KsAgentTreeEntryCount(&tree_), 0u);
  EXPECT_EQ(Create(7, 0, true), KS_TREE_ROOT);  // still ready after a flush
}

// The caps allow 2 entries and 1 root. Tracing the rows: create time 5 against 6 is rejected;
// generation 1 against 2 is rejected; the third row applies and the same mark repeated is ALREADY;
// pid 11 as a second root hits ROOT_LIMIT; pid 12 under root 10 fills the second entry; pid 13
// hits ENTRY_LIMIT.
TEST_F(AgentTreeTest, MarksReportEveryOutcome) {
  Init(2, 1);
  struct Row {
    uint64_t pid, claimed, actual, root, gen_claimed, gen_installed;
    int expected;
  } rows[] = {
      {10, 5, 6, 10, 1, 1, KS_TREE_INSERT_CREATE_TIME},
      {10, 5, 5, 10, 1, 2, KS_TREE_INSERT_GENERATION},
      {10, 5, 5, 10, 2, 2, KS_TREE_INSERT_APPLIED},
      {10, 5, 5, 10, 2, 2, KS_TREE_INSERT_ALREADY},
      {11, 5, 5, 11, 2, 2, KS_TREE_INSERT_ROOT_LIMIT},
      {12, 5, 5, 10, 2, 2, KS_TREE_INSERT_APPLIED},
      {13, 5, 5, 10, 2, 2, KS_TREE_INSERT_ENTRY_LIMIT},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(KsAgentTreeInsert(&tree_, r.pid, r.claimed, r.actual, r.root, 77, r.gen_claimed, r.gen_installed),
              r.expected)
        << r.pid;
  }
  EXPECT_EQ(KsAgentTreeEntryCount(&tree_), 2u);
  EXPECT_EQ(KsAgentTreeRootCount(&tree_), 1u);
  EXPECT_TRUE(Latch().empty());  // marks refused for capacity are counted, not latched
}

// Pid 50 was latched with create time 500, so a mark claiming 501 leaves its slot. Pid 60's mark
// matches 600 and clears only that slot.
TEST_F(AgentTreeTest, AMarkClearsTheLatchOfThatProcessOnly) {
  Init(10, 1);
  ASSERT_EQ(Create(1, 0, true), KS_TREE_ROOT);
  ASSERT_EQ(Create(50, 0, true, nullptr, 500), KS_TREE_REFUSED_ROOTS);
  ASSERT_EQ(Create(60, 0, true, nullptr, 600), KS_TREE_REFUSED_ROOTS);
  EXPECT_EQ(KsAgentTreeInsert(&tree_, 50, 501, 501, 1, 10, 0, 0), KS_TREE_INSERT_APPLIED);  // another create time
  EXPECT_EQ(Latch().size(), 2u);
  EXPECT_EQ(KsAgentTreeInsert(&tree_, 60, 600, 600, 1, 10, 0, 0), KS_TREE_INSERT_APPLIED);
  auto rows = Latch();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].pid, 50u);
}

TEST_F(AgentTreeTest, AReusedPidDropsTheOldNode) {
  Init(10, 10);
  ASSERT_EQ(Create(100, 0, true, nullptr, 1000), KS_TREE_ROOT);
  ASSERT_EQ(Create(101, 100, false, nullptr, 1010), KS_TREE_MEMBER);
  // The same create time, 1010, is not stale, so nothing is dropped.
  EXPECT_EQ(KsAgentTreeDropStale(&tree_, 101, 1010), 0);
  // pid 101 comes back as a new untracked process: the old member node goes.
  EXPECT_EQ(Create(101, 4, false, nullptr, 2020), KS_TREE_NOT_TRACKED);
  EXPECT_FALSE(KsAgentTreeLookup(&tree_, 101, nullptr));
  EXPECT_EQ(KsAgentTreeEntryCount(&tree_), 1u);
  // pid 100 reused as a new admitted root.
  EXPECT_EQ(Create(100, 4, true, nullptr, 3000), KS_TREE_ROOT);
  EXPECT_EQ(KsAgentTreeRootCount(&tree_), 1u);
  // Any create time other than the node's, here 1 against 3000, drops the node and returns 1.
  EXPECT_EQ(KsAgentTreeDropStale(&tree_, 100, 1), 1);
  EXPECT_EQ(KsAgentTreeEntryCount(&tree_), 0u);
}

// Eight threads each make 400 creations and exits while another thread may be reading the counts.
// After the join, a walk over the buckets must agree with both counters and stay within the caps.
TEST_F(AgentTreeTest, ConcurrentCreationsAndExitsNeverExceedTheCaps) {
  Init(64, 8);
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      keelstone::wdk::RunAsDriver("tree", [&] {
        for (int i = 0; i < 400; ++i) {
          // Pids run from 1000 to 1796 in steps of 4, 200 of them, so threads often collide. Every
          // third creation has no creator and every fifth is admitted.
          uint64_t pid = 1000 + static_cast<uint64_t>((t * 37 + i) % 200) * 4;
          uint64_t creator = (i % 3 == 0) ? 0 : 1000 + static_cast<uint64_t>((t + i) % 200) * 4;
          ULONG64 rp, rt;
          KsAgentTreeInheritOnCreate(&tree_, pid, pid, creator, i % 5 == 0, &rp, &rt);
          // A reservation is counted before it is checked and undone, so an observer may see
          // at most one pending reservation per thread above the cap.
          if (KsAgentTreeEntryCount(&tree_) > 64 + 8 || KsAgentTreeRootCount(&tree_) > 8 + 8) over = true;
          // A quarter of the creations exit straight away, so the caps are reached, freed and
          // reached again.
          if (i % 4 == 1) KsAgentTreeRemove(&tree_, pid);
        }
      });
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(over.load());
  ULONG entries = 0;
  for (ULONG b = 0; b < KS_AGENT_TREE_BUCKETS; ++b) {
    for (KS_AGENT_NODE* n = tree_.buckets[b].head; n; n = n->next) ++entries;
  }
  EXPECT_EQ(entries, KsAgentTreeEntryCount(&tree_));
  EXPECT_LE(entries, 64u);
  ULONG roots = 0;
  for (ULONG b = 0; b < KS_AGENT_TREE_BUCKETS; ++b) {
    for (KS_AGENT_NODE* n = tree_.buckets[b].head; n; n = n->next) roots += n->is_root;
  }
  EXPECT_EQ(roots, KsAgentTreeRootCount(&tree_));
  EXPECT_LE(roots, 8u);
}

}  // namespace
