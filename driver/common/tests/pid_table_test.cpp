// test-label: driver tsan
// The common pid table: entries sharing a chain, the reference an insert hands over or leaves
// with its caller, exact removal and replacement against a newer entry, flush, and concurrent
// use of one chain.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "compat/wdk/kernel_sim.h"
#include "driver/common/ks_agent_tree.h"
#include "driver/common/ks_pid_table.h"

namespace {

// This counts Entry objects allocated but not yet deleted. It is atomic because the concurrent
// test creates and frees entries from four threads.
std::atomic<int> g_live{0};

struct Entry {
  KsPidLink link;
  int tag = 0;
};

// The link starts with the reference that Insert takes over, or that InsertIfAbsent leaves with
// the caller when it refuses.
Entry* NewEntry(ULONG64 pid, int tag = 0) {
  Entry* e = new Entry;
  KsPidLinkInit(&e->link, pid);
  e->tag = tag;
  ++g_live;
  return e;
}

// A null argument is tolerated, which covers a Lookup miss. The entry is deleted only when the
// dereference reports that its last reference went.
void Release(Entry* e) {
  if (e && KsPidLinkDereference(&e->link)) {
    delete e;
    --g_live;
  }
}

// The table calls this to drop its own reference. CONTAINING_RECORD recovers the Entry from its
// embedded link.
VOID ReleaseLink(KsPidLink* link) { Release(CONTAINING_RECORD(link, Entry, link)); }

// A found entry comes back with a reference that the caller must Release.
Entry* Lookup(KsPidTable* table, ULONG64 pid) {
  KsPidLink* link = KsPidTableLookup(table, pid);
  return link ? CONTAINING_RECORD(link, Entry, link) : nullptr;
}

// `n` pids that share one chain, so unlinking runs through the middle of a chain too.
std::vector<ULONG64> SameChain(size_t n) {
  std::vector<ULONG64> pids;
  // Pids are scanned upward from 1000 for ones that land in the same bucket as 1000.
  ULONG want = KsPidBucket(1000);
  for (ULONG64 pid = 1000; pids.size() < n; ++pid) {
    if (KsPidBucket(pid) == want) pids.push_back(pid);
  }
  return pids;
}

// This counts links by walking every chain directly. It is meaningful only when no writer is
// running.
ULONG Linked(KsPidTable* table) {
  ULONG n = 0;
  for (ULONG b = 0; b < KS_PID_TABLE_BUCKETS; ++b) {
    for (KsPidLink* l = table->buckets[b].head; l; l = l->next) ++n;
  }
  return n;
}

class PidTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keelstone::wdk::ResetMachine();
    // The release callback is registered at Init, before any entry goes in.
    KsPidTableInit(&table_, ReleaseLink);
    g_live = 0;
  }
  void TearDown() override {
    // Flush drops the table's references. Any entry still alive afterwards was held and never
    // released, and a negative count means one was freed twice.
    KsPidTableFlush(&table_);
    EXPECT_EQ(g_live.load(), 0) << "an entry leaked or was freed twice";
    keelstone::wdk::ResetMachine();
  }
  KsPidTable table_{};
};

TEST_F(PidTableTest, EntriesOfOneChainAreFoundAndRemovedFromAnyPlace) {
  std::vector<ULONG64> pids = SameChain(4);
  for (size_t i = 0; i < pids.size(); ++i) KsPidTableInsert(&table_, &NewEntry(pids[i], int(i))->link);
  EXPECT_EQ(table_.count, 4);
  // Chain order is newest first: remove the second-newest, then the oldest (the tail), then the head.
  EXPECT_TRUE(KsPidTableRemove(&table_, pids[2]));
  EXPECT_TRUE(KsPidTableRemove(&table_, pids[0]));
  // Removing the same pid a second time finds nothing.
  EXPECT_FALSE(KsPidTableRemove(&table_, pids[0]));
  EXPECT_TRUE(KsPidTableRemove(&table_, pids[3]));
  EXPECT_EQ(table_.count, 1);
  EXPECT_EQ(Linked(&table_), 1u);
  Entry* left = Lookup(&table_, pids[1]);
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->tag, 1);
  // Only the Lookup's reference is dropped here. The entry stays linked under the table's
  // reference, so one entry is still alive.
  Release(left);
  for (ULONG64 gone : {pids[0], pids[2], pids[3]}) EXPECT_EQ(Lookup(&table_, gone), nullptr);
  EXPECT_EQ(g_live.load(), 1);
}

TEST_F(PidTableTest, AnInsertDisplacesTheOldEntryWhichLivesOnWhileHeld) {
  KsPidTableInsert(&table_, &NewEntry(7, 1)->link);
  Entry* held = Lookup(&table_, 7);
  ASSERT_NE(held, nullptr);
  KsPidTableInsert(&table_, &NewEntry(7, 2)->link);
  EXPECT_EQ(table_.count, 1);
  EXPECT_EQ(g_live.load(), 2);  // the displaced one still has the look-up's reference
  EXPECT_EQ(held->tag, 1);
  // Dropping the last reference held outside the table frees the displaced entry.
  Release(held);
  EXPECT_EQ(g_live.load(), 1);
  Entry* now = Lookup(&table_, 7);
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->tag, 2);
  Release(now);
}

TEST_F(PidTableTest, InsertIfAbsentLeavesARefusedEntryWithItsCaller) {
  Entry* first = NewEntry(9, 1);
  Entry* second = NewEntry(9, 2);
  EXPECT_TRUE(KsPidTableInsertIfAbsent(&table_, &first->link));
  EXPECT_FALSE(KsPidTableInsertIfAbsent(&table_, &second->link));
  EXPECT_EQ(table_.count, 1);
  EXPECT_EQ(g_live.load(), 2);
  // The refused link was never chained, so its next pointer is still null.
  EXPECT_EQ(second->link.next, nullptr);
  Release(second);
  Entry* found = Lookup(&table_, 9);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->tag, 1);
  Release(found);
}

TEST_F(PidTableTest, ExactRemovalAndReplacementLoseToANewerEntry) {
  Entry* original = NewEntry(11, 1);
  KsPidTableInsert(&table_, &original->link);
  Entry* held = Lookup(&table_, 11);  // what a worker read before another writer came
  Entry* absent = NewEntry(12, 0);
  // The replacement carries pid 12, not 11. It is refused with STATUS_NOT_FOUND and left with the
  // caller, who frees it.
  EXPECT_EQ(KsPidTableReplaceIfSame(&table_, &held->link, &absent->link), STATUS_NOT_FOUND);
  Release(absent);

  KsPidTableInsert(&table_, &NewEntry(11, 2)->link);  // the newer entry
  Entry* late = NewEntry(11, 3);
  // A newer entry now holds pid 11, so replacing the stale one is refused. Removal also goes by
  // link identity, not by pid, so removing the stale link fails too.
  EXPECT_EQ(KsPidTableReplaceIfSame(&table_, &held->link, &late->link), STATUS_ALREADY_COMMITTED);
  Release(late);
  EXPECT_FALSE(KsPidTableRemoveExact(&table_, &held->link));
  EXPECT_EQ(table_.count, 1);
  Release(held);

  Entry* current = Lookup(&table_, 11);
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->tag, 2);
  Entry* next = NewEntry(11, 4);
  EXPECT_EQ(KsPidTableReplaceIfSame(&table_, &current->link, &next->link), STATUS_SUCCESS);
  EXPECT_EQ(table_.count, 1);
  Release(current);  // the table's reference went with the replacement
  // Only `next` is still alive, held by the table's reference.
  EXPECT_EQ(g_live.load(), 1);
  // Exact removal of the current link succeeds and drops the table's reference, which frees the
  // last entry.
  EXPECT_TRUE(KsPidTableRemoveExact(&table_, &next->link));
  EXPECT_EQ(table_.count, 0);
  EXPECT_EQ(g_live.load(), 0);
}

TEST_F(PidTableTest, FlushReleasesEveryEntryButNotTheHeldOnes) {
  std::vector<ULONG64> pids = SameChain(3);
  for (ULONG64 pid : pids) KsPidTableInsert(&table_, &NewEntry(pid)->link);
  // Fifty more entries spread over other buckets, so the flush walks many chains, not just the
  // shared one.
  for (ULONG64 pid = 1; pid <= 50; ++pid) KsPidTableInsert(&table_, &NewEntry(pid)->link);
  Entry* held = Lookup(&table_, pids[1]);
  KsPidTableFlush(&table_);
  EXPECT_EQ(table_.count, 0);
  EXPECT_EQ(Linked(&table_), 0u);
  // The entry held by the Lookup survives the flush until the Release on the next line.
  EXPECT_EQ(g_live.load(), 1);
  Release(held);
}

TEST_F(PidTableTest, ConcurrentWritersOfOneChainKeepCountAndChainInStep) {
  std::vector<ULONG64> pids = SameChain(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Each thread steps through the eight same-chain pids and the four operations, so inserts,
        // look-ups and removals overlap on one chain.
        ULONG64 pid = pids[(i * 3 + t) % pids.size()];
        switch ((i + t) % 4) {
          case 0: KsPidTableInsert(&table_, &NewEntry(pid)->link); break;
          case 1: {
            Entry* e = NewEntry(pid);
            if (!KsPidTableInsertIfAbsent(&table_, &e->link)) Release(e);
            break;
          }
          case 2: Release(Lookup(&table_, pid)); break;
          default: (void)KsPidTableRemove(&table_, pid); break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Once all threads have joined, the counter must agree with a walk of the chains. Every
  // reference except the table's has been released, so each live entry is a linked one.
  EXPECT_EQ(static_cast<ULONG>(table_.count), Linked(&table_));
  EXPECT_EQ(g_live.load(), table_.count);
}

}  // namespace
