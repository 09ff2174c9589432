// test-label: service tsan
#include "service/drivers/scope_record_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace keelstone::windows {
namespace {

// Builds a record whose create_time is 5000 plus the pid, so the process key of pid 10 is {10,
// 5010}, as the DriversOf lookups below use; the root pid is the pid itself and facts default to
// 0x10.
AgentScopeRecord Scope(uint8_t driver, uint64_t pid, uint8_t scope_type, uint8_t facts = 0x10,
                       uint8_t reason = 0) {
  AgentScopeRecord record;
  record.driver = driver;
  record.pid = pid;
  record.create_time = 5000 + pid;
  record.root_pid = pid;
  record.scope_type = scope_type;
  record.facts = facts;
  record.refusal_reason = reason;
  record.image_path = u"C:\\agent.exe";
  return record;
}

// Hashes the eight bytes of `value`, lowest byte first, so the expected value of ProcessKeyHash
// can be stated from its parts rather than as a bare constant.
uint64_t Fnv(uint64_t value) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (int i = 0; i < 8; ++i) h = (h ^ ((value >> (8 * i)) & 0xFF)) * 0x100000001b3ull;
  return h;
}

TEST(ProcessKeyHash, PidXorTwiceCreateTime) {
  EXPECT_EQ(Fnv(0), 0xa8c7f832281a39c5ull);  // FNV-1a 64 of eight zero bytes
  // The key hash is the pid's hash XOR twice the create time's hash, so {0, 0} gives Fnv(0) ^ (2 *
  // Fnv(0)) rather than zero.
  EXPECT_EQ(ProcessKeyHash({0, 0}), Fnv(0) ^ (2 * Fnv(0)));
  EXPECT_EQ(ProcessKeyHash({1234, 133500000000000000ull}), Fnv(1234) ^ (2 * Fnv(133500000000000000ull)));
  // The doubling makes the hash depend on which field holds which value, so swapping pid and
  // create time changes it.
  EXPECT_NE(ProcessKeyHash({1, 2}), ProcessKeyHash({2, 1}));
}

// Three drivers reporting the same root in turn give one agent_scoped event, carried by the first
// report (outcome 1); the later two return outcome 0 without an event, and the driver mask gathers
// bits 0, 1 and 2 into 0b111.
TEST(ScopeRecordTracker, SameRootFromThreeDriversGivesOneEvent) {
  ScopeRecordTracker tracker;
  ScopeDecision first = tracker.Track(Scope(0, 10, KS_SCOPE_ROOT));
  ScopeDecision second = tracker.Track(Scope(1, 10, KS_SCOPE_ROOT));
  ScopeDecision third = tracker.Track(Scope(2, 10, KS_SCOPE_ROOT));
  EXPECT_EQ(first.outcome, 1);
  ASSERT_TRUE(first.event);
  EXPECT_EQ(first.event->event_type, "agent_scoped");
  EXPECT_EQ(first.event->action, "scoped");
  EXPECT_EQ(first.event->parent_path, "C:\\agent.exe");
  EXPECT_EQ(first.event->pid, 10);
  EXPECT_EQ(second.outcome, 0);
  EXPECT_EQ(third.outcome, 0);
  EXPECT_FALSE(second.event);
  EXPECT_FALSE(third.event);
  EXPECT_EQ(tracker.DriversOf({10, 5010}), uint8_t{0b111});
}

// A member report comes first and returns outcome 2 without an event; the first root report for
// that key then carries the agent_scoped event even though its outcome is 0, and a third report
// stays silent.
TEST(ScopeRecordTracker, MemberThenRoot) {
  ScopeRecordTracker tracker;
  ScopeDecision member = tracker.Track(Scope(0, 11, KS_SCOPE_MEMBER));
  EXPECT_EQ(member.outcome, 2);
  EXPECT_FALSE(member.event);
  ScopeDecision root = tracker.Track(Scope(1, 11, KS_SCOPE_ROOT));
  EXPECT_EQ(root.outcome, 0);
  ASSERT_TRUE(root.event);
  EXPECT_EQ(root.event->event_type, "agent_scoped");
  EXPECT_FALSE(tracker.Track(Scope(2, 11, KS_SCOPE_ROOT)).event);
}

// A refusal (outcome 3) reports tracking_capacity_reached only once, with a source made of the
// driver's word and the reason's word: driver 0 with reason 3 gives exec:alloc. Repeats stay
// silent until an admission, here a member from driver 1 that does emit agent_scoped; after it a
// refusal from driver 2 with reason 2 is reported again, as net:node.
TEST(ScopeRecordTracker, RefusalOnceUntilAnAdmission) {
  ScopeRecordTracker tracker;
  ScopeDecision refused = tracker.Track(Scope(0, 12, 0, 0x10, 3));
  EXPECT_EQ(refused.outcome, 3);
  EXPECT_TRUE(refused.not_admitted);
  ASSERT_TRUE(refused.event);
  EXPECT_EQ(refused.event->event_type, "tracking_capacity_reached");
  EXPECT_EQ(refused.event->action, "refused");
  EXPECT_EQ(refused.event->source, "exec:alloc");
  EXPECT_EQ(refused.event->target_path, "C:\\agent.exe");
  EXPECT_EQ(refused.event->parent_path, "");
  EXPECT_FALSE(tracker.Track(Scope(0, 12, 0, 0x10, 3)).event);
  ScopeDecision admitted = tracker.Track(Scope(1, 12, KS_SCOPE_MEMBER));
  EXPECT_EQ(admitted.outcome, 2);
  ASSERT_TRUE(admitted.event);
  EXPECT_EQ(admitted.event->event_type, "agent_scoped");
  // Only driver 1 admitted the process, so only bit 1 is set, and the refusing driver 0 adds no
  // bit.
  EXPECT_EQ(tracker.DriversOf({12, 5012}), uint8_t{0b010});
  ScopeDecision again = tracker.Track(Scope(2, 12, KS_SCOPE_REFUSED_ALLOCATION, 0x10, 2));
  EXPECT_EQ(again.outcome, 3);
  ASSERT_TRUE(again.event);
  EXPECT_EQ(again.event->source, "net:node");
}

TEST(ScopeRecordTracker, WordsOfUnknownDriversAndReasons) {
  AgentScopeRecord record = Scope(7, 1, 0, 0x10, 9);
  // Driver 7 and reason 9 have no words, so both halves of the source fall back to unknown.
  EXPECT_EQ(MakeScopeEventRecord(record, false).source, "unknown:unknown");
  record.provisional = 1;
  EXPECT_EQ(MakeScopeEventRecord(record, true).attribution_source, "provisional");
  // A lone high surrogate is not valid UTF-16, so the path converts to an empty string rather than
  // a partial one.
  record.image_path = {0xD800};
  EXPECT_EQ(MakeScopeEventRecord(record, true).parent_path, "");
  // A driver value past the bit byte shifts nothing out of range.
  EXPECT_EQ(ScopeRecordTracker().Track(Scope(200, 1, KS_SCOPE_ROOT)).outcome, 1);
}

// Facts 0xFF mean none and 0xFE pending; any other value, including 0 and 1, means present, and in
// each case exactly one of the three flags is set.
TEST(ScopeRecordTracker, FactsFlags) {
  struct Case {
    uint8_t facts;
    bool none, pending, present;
  };
  for (const Case& c : {Case{0xFF, true, false, false}, Case{0xFE, false, true, false},
                        Case{0x00, false, false, true}, Case{0x01, false, false, true}}) {
    ScopeRecordTracker tracker;
    ScopeDecision d = tracker.Track(Scope(0, 1, KS_SCOPE_ROOT, c.facts));
    EXPECT_EQ(d.facts_none, c.none);
    EXPECT_EQ(d.facts_pending, c.pending);
    EXPECT_EQ(d.facts_present, c.present);
  }
}

// Tracking 1025 distinct pids keeps kMaxEntries of them and drops the oldest, pid 1. When pid 1
// returns it is treated as new and emits an event again, pushing out pid 2. Pid 1025 is still
// known, so a second driver's root report for it stays silent.
TEST(ScopeRecordTracker, ForgetsBeyondTheRecentThousandTwentyFour) {
  ScopeRecordTracker tracker;
  for (uint64_t pid = 1; pid <= 1025; ++pid) tracker.Track(Scope(0, pid, KS_SCOPE_ROOT));
  EXPECT_EQ(tracker.Size(), ScopeRecordTracker::kMaxEntries);
  EXPECT_FALSE(tracker.DriversOf({1, 5001}));
  EXPECT_TRUE(tracker.Track(Scope(0, 1, KS_SCOPE_ROOT)).event);
  // pid 2 is now the oldest and was pushed out by pid 1's return.
  EXPECT_FALSE(tracker.DriversOf({2, 5002}));
  EXPECT_FALSE(tracker.Track(Scope(1, 1025, KS_SCOPE_ROOT)).event);
}

// Three threads race over the same 600 roots, fewer than kMaxEntries so that nothing is dropped.
// Exactly 600 events and a full 0b111 mask on every key show that concurrent Track calls neither
// lose a driver nor report a root twice.
TEST(ScopeRecordTracker, ThreeDriversAtOnceGiveOneEventPerRoot) {
  ScopeRecordTracker tracker;
  std::atomic<int> events{0};
  std::vector<std::thread> threads;
  for (uint8_t driver = 0; driver < 3; ++driver) {
    threads.emplace_back([&, driver] {
      for (uint64_t pid = 1; pid <= 600; ++pid) {
        if (tracker.Track(Scope(driver, pid, KS_SCOPE_ROOT)).event) ++events;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(events.load(), 600);
  for (uint64_t pid = 1; pid <= 600; ++pid) EXPECT_EQ(tracker.DriversOf({pid, 5000 + pid}), uint8_t{0b111});
}

}  // namespace
}  // namespace keelstone::windows
