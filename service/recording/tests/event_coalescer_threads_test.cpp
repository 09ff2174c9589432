// test-label: service tsan
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/recording/event_coalescer.h"

namespace keelstone::windows {
namespace {

// Three producers and the flush thread at once; every occurrence is accounted for exactly once,
// as a pass-through or inside an emitted row's repeat count.
TEST(EventCoalescerThreads, ProducersAndFlushThreadLoseNothing) {
  std::mutex emitted_mutex;
  int64_t emitted_occurrences = 0;
  std::atomic<int64_t> passed{0};
  EventCoalescer::Config config;
  config.enabled = true;
  config.window_ms = 0;  // every flush takes what is held
  config.flush_interval_ms = 1;
  config.max_entries = 16;
  EventCoalescer coalescer(
      config,
      [&](const EventRecord& record) {
        std::lock_guard<std::mutex> lock(emitted_mutex);
        emitted_occurrences += record.repeat_count;
      },
      7);
  ASSERT_EQ(coalescer.Start(), 0);
  constexpr int kPerThread = 3000;
  std::vector<std::thread> producers;
  for (int t = 0; t < 3; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        EventRecord record;
        record.event_type = "file_logged";
        record.action = "logged";
        record.target_path = "C:\\p" + std::to_string((i + t) % 40);
        if (coalescer.Offer(record) == kPassThrough) passed.fetch_add(1);
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  coalescer.Stop();
  coalescer.Flush(true);
  std::lock_guard<std::mutex> lock(emitted_mutex);
  EXPECT_EQ(emitted_occurrences + passed.load(), 3 * kPerThread);
  EXPECT_EQ(coalescer.HeldCount(), 0u);
}

}  // namespace
}  // namespace keelstone::windows
