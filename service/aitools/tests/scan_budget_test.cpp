// test-label: service
#include "service/aitools/scan_budget.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace keelstone::aitools {
namespace {

struct FakeClock {
  int64_t now = 1'000;
  ScanBudget::Clock Fn() {
    return [this] { return now; };
  }
};

TEST(aitools_ScanBudget, TheFirstRefusalExhaustsEverything) {
  FakeClock clock;
  ScanBudget budget(clock.Fn(), nullptr);
  for (int i = 0; i < 4000; ++i) ASSERT_TRUE(budget.TakeOpen()) << i;
  EXPECT_FALSE(budget.IsExhausted());
  EXPECT_FALSE(budget.TakeOpen());
  EXPECT_TRUE(budget.IsExhausted());
  EXPECT_FALSE(budget.TakeFileRead());
  EXPECT_FALSE(budget.ChargeReadBytes(0));
  EXPECT_FALSE(budget.TakeBytes(0));
}

TEST(aitools_ScanBudget, CountersAndAllowances) {
  FakeClock clock;
  {
    ScanBudget budget(clock.Fn(), nullptr);
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(budget.TakeFileRead());
    EXPECT_FALSE(budget.TakeFileRead());
    EXPECT_FALSE(budget.TakeOpen());
  }
  {
    ScanBudget budget(clock.Fn(), nullptr);
    EXPECT_TRUE(budget.ChargeReadBytes(ScanBudget::kReadBytes - 1));
    EXPECT_EQ(budget.ReadBytesLeft(), 1u);
    EXPECT_TRUE(budget.ChargeReadBytes(1));
    EXPECT_FALSE(budget.ChargeReadBytes(1));
    EXPECT_TRUE(budget.IsExhausted());
  }
  {
    ScanBudget budget(clock.Fn(), nullptr);
    EXPECT_FALSE(budget.TakeBytes(ScanBudget::kDocumentBytes + 1));
    EXPECT_FALSE(budget.TakeOpen());
  }
}

TEST(aitools_ScanBudget, DeadlineAndStopRequest) {
  FakeClock clock;
  ScanBudget budget(clock.Fn(), nullptr);
  clock.now += ScanBudget::kScanNanos - 1;
  EXPECT_FALSE(budget.IsExhausted());
  clock.now += 1;
  EXPECT_TRUE(budget.IsExhausted());
  clock.now = 0;  // a clock going back does not revive the scan
  EXPECT_TRUE(budget.IsExhausted());

  bool stop = false;
  ScanBudget stoppable(clock.Fn(), [&stop] { return stop; });
  EXPECT_TRUE(stoppable.TakeOpen());
  stop = true;
  EXPECT_FALSE(stoppable.TakeOpen());
  stop = false;
  EXPECT_TRUE(stoppable.IsExhausted());
}

}  // namespace
}  // namespace keelstone::aitools
