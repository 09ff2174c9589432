// test-label: store tsan
#include "core/event_writer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/sentrion_config.h"
#include "core/tests/event_store_fixture.h"

namespace keelstone {
namespace {

// Rows counts the stored events through the fixture's One helper. Numbered gives each record the
// uid "uid-N", which later checks use for order and uniqueness.
class EventWriterTest : public test::EventStoreFixture {
 protected:
  int64_t Rows() { return std::stoll(One("SELECT COUNT(*) FROM event")); }
  static EventRecord Numbered(int i, const std::string& action = "logged") {
    // The event type is "file_" followed by the action, for example "file_denied" for a protected
    // record.
    EventRecord r = Routine("file_" + action, action);
    r.event_uid = "uid-" + std::to_string(i);
    return r;
  }
};

TEST_F(EventWriterTest, FullQueueRefusesOrDisplacesAndCountsTheDrop) {
  {
    EventWriter w(&store_, 2);
    EXPECT_TRUE(w.Enqueue(Numbered(1)));
    EXPECT_TRUE(w.Enqueue(Numbered(2)));
    // With the default policy and room for 2, the third record is refused and counted as a drop.
    // The queue keeps the first two.
    EXPECT_FALSE(w.Enqueue(Numbered(3)));
    EXPECT_EQ(w.DropCount(), 1);
    EXPECT_EQ(w.PendingCount(), 2u);
  }
  {
    // DropOldest accepts the third record by pushing out uid-1. That push still counts as a drop,
    // and only uid-2 and uid-3 reach the publish callback.
    EventWriter w(&store_, 2, RetentionConfig{}, OverflowPolicy::DropOldest);
    std::vector<std::string> published;
    w.SetPublishCallback([&](const EventRecord& r) { published.push_back(r.event_uid); });
    EXPECT_TRUE(w.Enqueue(Numbered(1)));
    EXPECT_TRUE(w.Enqueue(Numbered(2)));
    EXPECT_TRUE(w.Enqueue(Numbered(3)));
    EXPECT_EQ(w.DropCount(), 1);
    ASSERT_EQ(w.Start(), 0);
    w.Stop();
    EXPECT_EQ(published, (std::vector<std::string>{"uid-2", "uid-3"}));
  }
  {
    EventWriter w(&store_, 0);  // taken as 1
    EXPECT_TRUE(w.Enqueue(Numbered(1)));
    EXPECT_FALSE(w.Enqueue(Numbered(2)));
  }
  EventWriter none(nullptr, 10);
  // A writer without a store cannot start.
  EXPECT_EQ(none.Start(), -1);
}

TEST_F(EventWriterTest, StopWritesEverythingQueuedAndRefusesAfterwards) {
  EventWriter w(&store_, 20000);
  std::vector<EventRecord> published;
  w.SetPublishCallback([&](const EventRecord& r) { published.push_back(r); });
  // All 10000 records are queued before Start, so Stop must drain a backlog that was never touched
  // by a running thread.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(w.Enqueue(Numbered(i)));
  ASSERT_EQ(w.Start(), 0);
  EXPECT_EQ(w.Start(), 0);  // already running
  w.Stop();
  EXPECT_EQ(Rows(), 10000);
  ASSERT_EQ(published.size(), 10000u);
  for (int i = 0; i < 10000; ++i) {
    EXPECT_EQ(published[i].event_uid, "uid-" + std::to_string(i));
    // Stored ids run from 1 in enqueue order, and each published copy carries the id it got.
    EXPECT_EQ(published[i].id, i + 1);
  }
  // After Stop the queue refuses new records and counts each refusal as a drop.
  EXPECT_FALSE(w.Enqueue(Numbered(1)));
  EXPECT_EQ(w.DropCount(), 1);
  w.Stop();  // harmless
  EXPECT_EQ(w.Start(), -1);  // and it stays stopped
}

TEST_F(EventWriterTest, PublishedCopyKeepsTheFullTextAndDuplicatesArePublishedWithTheStoredId) {
  EventRecord dup = Numbered(1);
  dup.sysext_event_uuid = "ext";
  // This row already exists in the store. Enqueuing the same record later yields a duplicate that
  // the store does not insert again.
  const int64_t existing = Insert(dup);
  EventWriter w(&store_, 100);
  std::vector<EventRecord> published;
  w.SetPublishCallback([&](const EventRecord& r) { published.push_back(r); });
  EventRecord big = Numbered(2);
  big.target_path = std::string(5000, 'x');
  ASSERT_TRUE(w.Enqueue(big));
  ASSERT_EQ(w.Start(), 0);
  w.Flush();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].target_path.size(), 5000u);
  // The stored column is cut to 4096 characters, while the published copy keeps all 5000.
  EXPECT_EQ(One("SELECT length(target_path) FROM event WHERE id = " + std::to_string(published[0].id)), "4096");

  // A batch of only duplicates inserts nothing, moves no counter, and still publishes.
  const int64_t stored = w.StoredRowCount();
  ASSERT_TRUE(w.Enqueue(dup));
  ASSERT_TRUE(w.Enqueue(dup));
  w.Flush();
  ASSERT_EQ(published.size(), 3u);
  EXPECT_EQ(published[1].id, existing);
  EXPECT_EQ(published[2].id, existing);
  EXPECT_EQ(w.StoredRowCount(), stored);
  w.Stop();
}

TEST_F(EventWriterTest, FlushForTellsWhetherTheQueueDrained) {
  EventWriter w(&store_, 100);
  EXPECT_TRUE(w.FlushFor(0));  // not running
  std::mutex m;
  std::condition_variable cv;
  bool release = false, entered = false;
  w.SetPublishCallback([&](const EventRecord&) {
    // The callback blocks on the first record until the test releases it, so the writer is held
    // mid-batch.
    std::unique_lock<std::mutex> lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  ASSERT_EQ(w.Start(), 0);
  EXPECT_TRUE(w.FlushFor(0));  // idle and empty
  ASSERT_TRUE(w.Enqueue(Numbered(1)));
  {
    std::unique_lock<std::mutex> lock(m);
    // Wait until the writer is inside the callback. The second record is then certainly queued
    // behind a batch that cannot finish.
    cv.wait(lock, [&] { return entered; });
  }
  ASSERT_TRUE(w.Enqueue(Numbered(2)));
  // Record 2 is still pending, so a flush with no wait and one with a 20 ms wait both report that
  // the queue did not drain.
  EXPECT_FALSE(w.FlushFor(0));
  EXPECT_FALSE(w.FlushFor(20));
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(w.FlushFor(10000));
  EXPECT_EQ(w.PendingCount(), 0u);
  w.Stop();
}

TEST_F(EventWriterTest, TimeSweepRunsWhenTheInsertCountCrossesTheInterval) {
  // Going by the tests' use, the fields are the row cap, the headroom, the insert count between
  // time sweeps, the retention days and the protected percent. Here the cap is far out of reach,
  // so only the time sweep acts, once every 1000 inserts.
  EventWriter w(&store_, 10, RetentionConfig{1000000, 1000, 1000, 7, 80});
  auto old_rows = [this] {
    Insert(Routine());
    Exec("UPDATE event SET created_at = datetime('now', '-8 days')");
  };
  // Only the batches that cross a multiple of 1000 run the time sweep, which removes the 8-day-old
  // row. At 600 and 1800 no multiple is crossed, so the row stays.
  const int expected_after[] = {1, 0, 1, 0};  // rows left after batches of 600: 600, 1200, 1800, 2400
  for (int batch = 0; batch < 4; ++batch) {
    old_rows();
    w.OnInsertsSucceeded(600);
    EXPECT_EQ(Rows(), expected_after[batch]) << "after batch " << batch + 1;
    int64_t all = 0;
    ASSERT_EQ(store_.DeleteAllEvents(all), 0);
  }
  // A zero count and a negative count are passed as edge inputs. No state is checked after them.
  w.OnInsertsSucceeded(0);
  w.OnInsertsSucceeded(-5);
}

TEST_F(EventWriterTest, RowCapSweepWaitsForTheHeadroomAndKeepsTheProtectedShare) {
  EventWriter w(&store_, 10, RetentionConfig{100, 10, 1000000, 7, 80});
  // 95 denied rows are more than the 80 that make up the protected share of a cap of 100.
  std::vector<EventRecord> batch(95, Routine("file_denied", "denied"));
  batch.insert(batch.end(), 15, Routine());
  ASSERT_EQ(store_.InsertEventBatch(batch), 0);
  w.OnInsertsSucceeded(110);  // 110 = cap + headroom: no sweep yet
  EXPECT_EQ(Rows(), 110);
  EXPECT_EQ(w.StoredRowCount(), 110);
  Insert(Routine());
  w.OnInsertsSucceeded(1);  // 111: the sweep runs and cuts the protected rows to their share of 80
  // Only the 15 surplus protected rows go: the 16 ordinary rows are within their share of 20.
  EXPECT_EQ(Rows(), 96);
  EXPECT_EQ(w.StoredRowCount(), 96);
  EXPECT_EQ(One("SELECT COUNT(*) FROM event WHERE action = 'denied'"), "80");
}

TEST_F(EventWriterTest, StartUpSweepRunsAboveTheCapWithoutHeadroom) {
  // 102 rows against a cap of 100, and the row with id 102 is also past the 7-day limit.
  ASSERT_EQ(store_.InsertEventBatch(std::vector<EventRecord>(101, Routine())), 0);
  Insert(Routine());
  Exec("UPDATE event SET created_at = datetime('now', '-8 days') WHERE id = 102");
  EventWriter w(&store_, 10, RetentionConfig{100, 10, 1000, 7, 80});
  ASSERT_EQ(w.Start(), 0);
  // Start sweeps at once and ends at 90 rows, 10 below the cap. It does not wait for the count to
  // pass cap plus headroom.
  EXPECT_EQ(w.StoredRowCount(), 90);
  w.Stop();
  EXPECT_EQ(Rows(), 90);
  EXPECT_EQ(One("SELECT COUNT(*) FROM event WHERE id = 102"), "0");
}

TEST_F(EventWriterTest, RetentionOverrideAndItsSweep) {
  EventWriter w(&store_, 10, RetentionConfig{100, 10, 1000, 7, 80});
  // Nothing has changed yet, so the call reports that no sweep ran.
  EXPECT_FALSE(w.MaybeSweepOnRetentionChange());
  // Zero for the row cap keeps the configured cap of 100.
  w.SetRetentionOverride(30, 0);
  EXPECT_EQ(w.EffectiveRetentionDays(), 30);
  EXPECT_EQ(w.EffectiveMaxRows(), 100);
  ASSERT_EQ(store_.InsertEventBatch(std::vector<EventRecord>(60, Routine())), 0);
  Exec("UPDATE event SET created_at = datetime('now', '-20 days') WHERE id <= 10");
  // The first call after an override change sweeps and returns true. The next call, with nothing
  // changed, returns false.
  EXPECT_TRUE(w.MaybeSweepOnRetentionChange());
  EXPECT_EQ(Rows(), 60);  // 20 days is inside the override's 30
  EXPECT_EQ(w.StoredRowCount(), 60);
  EXPECT_FALSE(w.MaybeSweepOnRetentionChange());

  w.SetRetentionOverride(0, 0);  // cleared: back to 7 days
  EXPECT_EQ(w.EffectiveRetentionDays(), 7);
  EXPECT_TRUE(w.MaybeSweepOnRetentionChange());
  // The 10 rows aged 20 days are now older than 7 days and are removed.
  EXPECT_EQ(Rows(), 50);

  w.SetRetentionOverride(0, 40);  // a smaller cap applies at once, without headroom
  EXPECT_TRUE(w.MaybeSweepOnRetentionChange());
  // As at start-up, the sweep ends 10 rows below the new cap of 40.
  EXPECT_EQ(Rows(), 30);
  EXPECT_EQ(w.StoredRowCount(), 30);
  // With the day override cleared, SetRetentionDays changes the effective days directly.
  w.SetRetentionDays(3);
  EXPECT_EQ(w.EffectiveRetentionDays(), 3);
  w.ResetStoredRowCount();
  EXPECT_EQ(w.StoredRowCount(), 0);
}

TEST_F(EventWriterTest, FailingStartUpCountStartsAtZeroAndStillRuns) {
  // This store was never initialised, so the count taken at start-up fails and the writer starts
  // from zero.
  SentrionConfig closed;
  EventWriter w(&closed, 10);
  ASSERT_EQ(w.Start(), 0);
  EXPECT_EQ(w.StoredRowCount(), 0);
  EXPECT_TRUE(w.Enqueue(Numbered(1)));
  w.Flush();
  w.Stop();
  // Inserts into the unopened store are not counted.
  EXPECT_EQ(w.StoredRowCount(), 0);
}

// Four producers, a quarter of a million records, some protected, a retention override midway:
// every accepted record is stored and published exactly once, refusals equal the drop count, the
// table stays under its cap and keeps every protected row.
TEST_F(EventWriterTest, Soak) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 62500;
  // The cap is 60000 with a headroom of 1000. The override later lowers the cap to 20000.
  EventWriter w(&store_, 4096, RetentionConfig{60000, 1000, 1000, 7, 80});
  std::mutex published_mutex;
  std::vector<int64_t> published_ids;
  std::set<std::string> published_uids;
  int64_t duplicates = 0;
  w.SetPublishCallback([&](const EventRecord& r) {
    std::lock_guard<std::mutex> lock(published_mutex);
    published_ids.push_back(r.id);
    if (!published_uids.insert(r.event_uid).second) ++duplicates;
  });
  ASSERT_EQ(w.Start(), 0);

  std::atomic<int64_t> accepted{0}, refused{0}, accepted_protected{0};
  std::atomic<int> produced{0};
  std::atomic<bool> override_applied{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        const bool denied = i % 20 == 0;  // 5 %: below the protected share of either cap
        EventRecord r = Numbered(p * kPerProducer + i, denied ? "denied" : "logged");
        r.argv_chain = "agent --do-something /home/user/project";
        // A refused record is offered again until the queue takes it, so every record is stored.
        while (!w.Enqueue(r)) {
          ++refused;
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        ++accepted;
        if (denied) ++accepted_protected;
        // exchange lets only the first thread that reaches the halfway mark of 125000 records
        // apply the override.
        if (++produced == kProducers * kPerProducer / 2 && !override_applied.exchange(true)) {
          w.SetRetentionOverride(0, 20000);
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  // Flush before counting so that every accepted record is stored, then compare the count with the
  // table after Stop.
  w.Flush();
  const int64_t stored_before_stop = Rows();
  w.Stop();

  EXPECT_EQ(accepted.load(), kProducers * kPerProducer);
  // With the default policy every refused Enqueue is counted as one drop. The retry loop therefore
  // makes the two numbers equal.
  EXPECT_EQ(refused.load(), w.DropCount());
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(static_cast<int64_t>(published_uids.size()), accepted.load());
  EXPECT_EQ(std::set<int64_t>(published_ids.begin(), published_ids.end()).size(), published_ids.size());

  EXPECT_EQ(w.EffectiveMaxRows(), 20000);
  // After the override the table may exceed the 20000 cap by at most the headroom of 1000 before a
  // sweep brings it down.
  EXPECT_LE(stored_before_stop, 20000 + 1000);
  EXPECT_EQ(Rows(), stored_before_stop);
  EXPECT_EQ(w.StoredRowCount(), Rows());
  // The protected share (16000 of 20000) covers every denied record, so none was purged.
  EXPECT_EQ(std::stoll(One("SELECT COUNT(*) FROM event WHERE action = 'denied'")), accepted_protected.load());
  EXPECT_EQ(One("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace keelstone
