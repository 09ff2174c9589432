// test-label: driver tsan
// The event ring on its own: fullness, reservation order held back by an unfinished slot, and
// many producers against one consumer (nothing lost beyond the drop count, each producer's
// records in its order).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "compat/wdk/kernel_sim.h"
#include "driver/common/ks_event_ring.h"

namespace {

// The tag as the driver writes it, 'KsfE'.
constexpr ULONG kTagKsfE = 0x4B736645;

struct Record {
  uint32_t producer;
  uint32_t sequence;
};

class EventRingTest : public ::testing::Test {
 protected:
  // ResetMachine runs before each test, so the pool-leak check in TearDown looks only at the
  // allocations this test made.
  void SetUp() override { keelstone::wdk::ResetMachine(); }
  // Free runs after every test, including tests whose Init failed or was never called. After it,
  // no pool allocation may remain.
  void TearDown() override {
    KsEventRingFree(&ring_);
    EXPECT_TRUE(keelstone::wdk::LivePoolAllocations("").empty());
  }
  // The ring is zero-initialised, so a test that never calls Init works against an unset ring.
  EventRing ring_{};
};

TEST_F(EventRingTest, AFullRingDropsTheNewestAndAPopMakesRoom) {
  // With capacity 4, the four pushes below fill every slot.
  ASSERT_EQ(KsEventRingInit(&ring_, sizeof(Record), 4, kTagKsfE), STATUS_SUCCESS);
  for (uint32_t i = 0; i < 4; ++i) {
    Record r{0, i};
    EXPECT_TRUE(KsEventRingPush(&ring_, &r));
  }
  Record fifth{0, 4};
  // The fifth push is refused, and the drop count rises from 0 to 1. The records already stored
  // are kept, so the newest one is lost, not the oldest.
  EXPECT_FALSE(KsEventRingPush(&ring_, &fifth));
  EXPECT_EQ(ring_.drops, 1);
  Record out[4];
  ULONG count = 0;
  // Popping one record returns the oldest (sequence 0) and frees exactly one slot, so the retried
  // fifth push fits. The ring then pops 1, 2, 3, 4 in order.
  ASSERT_EQ(KsEventRingPop(&ring_, out, 1, &count), STATUS_SUCCESS);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(out[0].sequence, 0u);
  EXPECT_TRUE(KsEventRingPush(&ring_, &fifth));
  ASSERT_EQ(KsEventRingPop(&ring_, out, 4, &count), STATUS_SUCCESS);
  ASSERT_EQ(count, 4u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(out[i].sequence, i + 1);
}

TEST_F(EventRingTest, AnUnfinishedSlotHoldsBackTheSlotsAfterIt) {
  ASSERT_EQ(KsEventRingInit(&ring_, sizeof(Record), 8, kTagKsfE), STATUS_SUCCESS);
  Record a{0, 1};
  Record b{0, 2};
  ASSERT_TRUE(KsEventRingPush(&ring_, &a));
  ASSERT_TRUE(KsEventRingPush(&ring_, &b));
  // As if the producer of slot 0 had reserved it but not finished its copy.
  ring_.ready[0] = 0;
  Record out[2];
  // The count is preset to 9, so a pop that returns nothing must still write 0.
  ULONG count = 9;
  ASSERT_EQ(KsEventRingPop(&ring_, out, 2, &count), STATUS_SUCCESS);
  // Slot 1 is finished but is not delivered. The consumer stops at the first slot whose ready flag
  // is clear and does not skip past it.
  EXPECT_EQ(count, 0u);
  // Once the flag is restored, both records come out together, still in reservation order.
  ring_.ready[0] = 1;
  ASSERT_EQ(KsEventRingPop(&ring_, out, 2, &count), STATUS_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(out[0].sequence, 1u);
  EXPECT_EQ(out[1].sequence, 2u);
}

TEST_F(EventRingTest, BadArgumentsAndAnUnsetRing) {
  Record r{0, 0};
  ULONG count = 5;
  EXPECT_FALSE(KsEventRingPush(&ring_, &r));  // never initialised: counted as a drop
  EXPECT_EQ(ring_.drops, 1);
  // A pop on a ring that was never initialised is refused and still zeroes the caller's count,
  // which was preset to 5.
  EXPECT_EQ(KsEventRingPop(&ring_, &r, 1, &count), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(KsEventRingInit(nullptr, 8, 8, kTagKsfE), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsEventRingInit(&ring_, 0, 8, kTagKsfE), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(KsEventRingInit(&ring_, 8, 0, kTagKsfE), STATUS_INVALID_PARAMETER);
  // The injected failure makes the next pool allocation with this tag fail once. Init must then
  // report it and leave the ring marked uninitialised, so TearDown's Free has nothing to release.
  keelstone::wdk::InjectPoolFailure(kTagKsfE, 1);
  EXPECT_EQ(KsEventRingInit(&ring_, 8, 8, kTagKsfE), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(ring_.initialised, 0u);
}

TEST_F(EventRingTest, EightProducersLoseNothingBeyondDropsAndKeepTheirOrder) {
  constexpr uint32_t kProducers = 8;
  constexpr uint32_t kEach = 5000;
  // 8 × 5000 = 40000 records go through 64 slots, so drops are expected. The test counts them
  // instead of forbidding them.
  ASSERT_EQ(KsEventRingInit(&ring_, sizeof(Record), 64, kTagKsfE), STATUS_SUCCESS);
  std::atomic<uint32_t> done{0};
  std::vector<std::thread> producers;
  // Each element is written only by its own producer thread and is read only after join.
  std::vector<uint64_t> accepted(kProducers, 0);
  for (uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (uint32_t i = 0; i < kEach; ++i) {
        Record r{p, i};
        if (KsEventRingPush(&ring_, &r)) accepted[p]++;
      }
      done++;
    });
  }
  std::vector<int64_t> last(kProducers, -1);
  std::vector<uint64_t> received(kProducers, 0);
  Record out[16];
  for (;;) {
    // `done` is read before popping. If all producers had already finished, a pop that then
    // returns 0 proves nothing more can arrive. Reading it after the pop would let a last push
    // slip in between, and the loop would exit with records left behind.
    bool finished = done.load() == kProducers;
    ULONG count = 0;
    ASSERT_EQ(KsEventRingPop(&ring_, out, 16, &count), STATUS_SUCCESS);
    for (ULONG i = 0; i < count; ++i) {
      ASSERT_LT(out[i].producer, kProducers);
      // Each producer pushes rising sequence numbers, so drops can leave gaps but never a repeat
      // or a step back.
      ASSERT_GT(static_cast<int64_t>(out[i].sequence), last[out[i].producer]);
      last[out[i].producer] = out[i].sequence;
      received[out[i].producer]++;
    }
    if (finished && count == 0) break;
  }
  for (auto& t : producers) t.join();
  uint64_t total_received = 0;
  for (uint32_t p = 0; p < kProducers; ++p) {
    EXPECT_EQ(received[p], accepted[p]) << p;
    total_received += received[p];
  }
  // Every push is either accepted or counted as a drop, so received records plus drops must equal
  // 40000.
  EXPECT_EQ(total_received + static_cast<uint64_t>(ring_.drops), uint64_t{kProducers} * kEach);
  // `pushed` counts only accepted records, so it equals what the consumer received.
  EXPECT_EQ(static_cast<uint64_t>(ring_.pushed), total_received);
}

}  // namespace
