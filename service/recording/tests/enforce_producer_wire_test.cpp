// test-label: service tsan
#include "service/recording/enforce_producer_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/sentrion_config.h"
#include "tests/support/temp_dir.h"

namespace keelstone::windows {
namespace {

// Stands in for the control pipe's hub: keeps every broadcast record.
class RecordingSink : public EventStreamSink {
 public:
  // Records is read on the test thread while producers submit, so both methods take the same
  // mutex.
  void BroadcastEvent(const EventRecord& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  }
  // Returns a copy, so callers inspect the records without holding the lock.
  std::vector<EventRecord> Records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<EventRecord> records_;
};

// Each test gets a fresh store in its own temporary directory, with a sink declared after the
// store.
class WireTest : public ::testing::Test {
 protected:
  // ASSERT in SetUp stops the test when the store cannot be opened.
  void SetUp() override { ASSERT_EQ(store.Init(dir / "events.db"), 0); }

  // A 60 s window, a 5 s flush interval and room for 4096 entries keep held entries held
  // throughout a short test, until Shutdown or destruction flushes them.
  static EventCoalescer::Config Coalescing(bool enabled) {
    EventCoalescer::Config config;
    config.enabled = enabled;
    config.window_ms = 60000;
    config.flush_interval_ms = 5000;
    config.max_entries = 4096;
    return config;
  }

  // The constants 100000 and 7 are the row limit and the retention days that
  // RetentionPassesThroughToTheWriter reads back.
  std::unique_ptr<EnforceProducerWire> MakeWire(bool coalescing = true,
                                                EventStoreRetentionOverride override_ = {}) {
    return std::make_unique<EnforceProducerWire>(&store, 100000, override_, 7,
                                                 Coalescing(coalescing));
  }

  // Rows in insertion order.
  std::vector<EventRecord> Rows() {
    std::vector<EventRecord> rows;
    // Limit 100000 returns every row these tests write; sorting by id makes rows[0] the first one
    // stored.
    EXPECT_EQ(store.GetRecentEvents(100000, rows), 0);
    std::sort(rows.begin(), rows.end(),
              [](const EventRecord& a, const EventRecord& b) { return a.id < b.id; });
    return rows;
  }

  // The writer stores in the background: wait, generously, until `count` rows are there.
  std::vector<EventRecord> WaitForRows(size_t count) {
    // At the 30 s deadline it returns whatever is present, so the caller's size check fails
    // instead of the test hanging.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<EventRecord> rows = Rows();
    while (rows.size() < count && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      rows = Rows();
    }
    return rows;
  }

  static EventRecord Record(const std::string& type, const std::string& action,
                            const std::string& target, const std::string& timestamp) {
    EventRecord record;
    record.event_type = type;
    record.action = action;
    record.target_path = target;
    record.timestamp = timestamp;
    record.source = "local_policy";
    return record;
  }

  test::TempDir dir;
  SentrionConfig store;
  RecordingSink sink;
};

// The process_exec record and the file_logged record with a rule id are stored straight away; the
// three unruled reads whose paths differ only in case are held as one entry.
TEST_F(WireTest, VerdictsDecideWhatIsStreamedAndStored) {
  auto wire = MakeWire();
  wire->SetStreamSink(&sink);
  wire->Submit(Record("process_exec", "allowed", "C:\\a.exe", "2026-01-01T00:00:00Z"));
  EventRecord ruled = Record("file_logged", "logged", "C:\\r.txt", "2026-01-01T00:00:00Z");
  ruled.rule_id = 7;
  wire->Submit(ruled);
  wire->Submit(Record("file_logged", "logged", "C:\\Noisy.txt", "2026-01-01T00:00:01Z"));
  wire->Submit(Record("file_logged", "logged", "C:\\NOISY.TXT", "2026-01-01T00:00:02Z"));
  wire->Submit(Record("file_logged", "logged", "c:\\noisy.txt", "2026-01-01T00:00:03Z"));

  // Pass-through rows are stored; the held one is streamed now and not stored yet.
  std::vector<EventRecord> rows = WaitForRows(2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].event_type, "process_exec");
  EXPECT_EQ(rows[1].rule_id, 7);
  std::vector<EventRecord> streamed = sink.Records();
  ASSERT_EQ(streamed.size(), 3u);
  // A held entry is streamed on first sight with a non-zero coalesce id and a repeat count of 1.
  EXPECT_NE(streamed[2].coalesce_id, 0u);
  EXPECT_EQ(streamed[2].repeat_count, 1);

  // Shutdown flushes the held entry. The stored row keeps the first path spelling and timestamp
  // and takes last_seen from the third occurrence.
  wire->Shutdown();
  rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].target_path, "C:\\Noisy.txt");
  EXPECT_EQ(rows[2].repeat_count, 3);
  EXPECT_EQ(rows[2].timestamp, "2026-01-01T00:00:01Z");
  EXPECT_EQ(rows[2].last_seen, "2026-01-01T00:00:03Z");
  // Stored once, streamed twice under one coalesce id: first occurrence, then the flushed row.
  streamed = sink.Records();
  ASSERT_EQ(streamed.size(), 4u);
  EXPECT_EQ(streamed[3].coalesce_id, streamed[2].coalesce_id);
  EXPECT_EQ(streamed[3].repeat_count, 3);
  wire->SetStreamSink(nullptr);
}

TEST_F(WireTest, CoalescingOffStreamsAndStoresEveryOccurrence) {
  auto wire = MakeWire(false);
  wire->SetStreamSink(&sink);
  for (int i = 0; i < 3; ++i) {
    wire->Submit(Record("file_logged", "logged", "C:\\n.txt", "2026-01-01T00:00:01Z"));
  }
  // With coalescing off, three identical records give three rows and three broadcasts.
  EXPECT_EQ(WaitForRows(3).size(), 3u);
  EXPECT_EQ(sink.Records().size(), 3u);
  wire->SetStreamSink(nullptr);
}

TEST_F(WireTest, WithoutSinkRowsAreStillStored) {
  auto wire = MakeWire();
  wire->Submit(Record("process_exec", "allowed", "C:\\a.exe", "t"));
  // WriteNow returns 0 on success and stores without any sink attached.
  EXPECT_EQ(wire->WriteNow(Record("audit", "noted", "", "t")), 0);
  EXPECT_EQ(WaitForRows(2).size(), 2u);
}

TEST_F(WireTest, DeleteHistoryDropsHeldEntriesAndRestartsTheCount) {
  auto wire = MakeWire();
  wire->Submit(Record("process_exec", "allowed", "C:\\a.exe", "t"));
  wire->Submit(Record("file_logged", "logged", "C:\\held.txt", "t"));
  ASSERT_EQ(WaitForRows(1).size(), 1u);
  uint64_t deleted = 0;
  // Only the stored process_exec counts as deleted; the held C:\held.txt is dropped as well and
  // never appears after Shutdown.
  ASSERT_EQ(wire->DeleteAllEvents(&deleted), 0);
  EXPECT_EQ(deleted, 1u);
  EXPECT_EQ(wire->StoredRowCount(), 0);
  ASSERT_EQ(wire->WriteNow(Record("history_deleted", "deleted", "", "t")), 0);
  wire->Submit(Record("process_exec", "allowed", "C:\\b.exe", "t"));
  wire->Shutdown();
  std::vector<EventRecord> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].event_type, "history_deleted");
  EXPECT_EQ(rows[1].target_path, "C:\\b.exe");
}

TEST_F(WireTest, DestroyingTheWireStoresHeldEntries) {
  {
    auto wire = MakeWire();
    wire->Submit(Record("file_logged", "logged", "C:\\h.txt", "t1"));
    wire->Submit(Record("file_logged", "logged", "C:\\H.txt", "t2"));
  }
  std::vector<EventRecord> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].repeat_count, 2);
  EXPECT_EQ(rows[0].last_seen, "t2");
}

TEST_F(WireTest, CountersComeFromTheirConfigKeys) {
  ASSERT_EQ(store.SetConfig("enforce_count", "42"), 0);
  // An empty stored value reads as 0, as does BadResponseCount, which has no key set here.
  ASSERT_EQ(store.SetConfig("uncovered_count", ""), 0);
  auto wire = MakeWire();
  EXPECT_EQ(wire->EnforceCount(), 42);
  EXPECT_EQ(wire->UncoveredCount(), 0);
  EXPECT_EQ(wire->BadResponseCount(), 0);
}

TEST_F(WireTest, RetentionPassesThroughToTheWriter) {
  auto wire = MakeWire();
  EXPECT_EQ(wire->EffectiveMaxRows(), 100000);
  EXPECT_EQ(wire->EffectiveRetentionDays(), 7);
  wire->SetRetentionDays(30);
  EXPECT_EQ(wire->EffectiveRetentionDays(), 30);
  // The override's first field is the days and its second the row limit; while it is set it takes
  // precedence over SetRetentionDays, and clearing it brings back 30.
  wire->SetRetentionOverride({14, 250000});
  EXPECT_EQ(wire->EffectiveMaxRows(), 250000);
  EXPECT_EQ(wire->EffectiveRetentionDays(), 14);
  wire->SetRetentionOverride({});
  EXPECT_EQ(wire->EffectiveRetentionDays(), 30);
}

// Producers on three threads while the flush thread runs, then the sink is detached and the wire
// stopped: every occurrence ends up stored, alone or inside a repeat count.
TEST_F(WireTest, ConcurrentProducersThenDetach) {
  // A zero window, a 1 ms flush interval and 8 entries against 20 distinct paths keep the flush
  // thread working while three producers submit.
  EventCoalescer::Config config = Coalescing(true);
  config.window_ms = 0;
  config.flush_interval_ms = 1;
  config.max_entries = 8;
  auto wire = std::make_unique<EnforceProducerWire>(&store, 100000, EventStoreRetentionOverride{},
                                                    7, config);
  wire->SetStreamSink(&sink);
  constexpr int kPerThread = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < 3; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread t submits paths C:\p0 to C:\p19 in a rotated order, 500 records per thread.
        wire->Submit(Record("file_logged", "logged", "C:\\p" + std::to_string((i + t) % 20), "t"));
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  // The sink is detached before Shutdown, so the check below counts only what reached the store.
  wire->SetStreamSink(nullptr);
  wire->Shutdown();
  int64_t occurrences = 0;
  // Each row counts itself and its merged repeats, so the sum must equal 3 × 500 = 1500 whether an
  // occurrence was stored alone or merged.
  for (const EventRecord& row : Rows()) occurrences += row.repeat_count;
  EXPECT_EQ(occurrences, 3 * kPerThread);
}

}  // namespace
}  // namespace keelstone::windows
