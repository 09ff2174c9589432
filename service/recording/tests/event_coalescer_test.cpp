// test-label: service
#include "service/recording/event_coalescer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "service/host/service_thread.h"

namespace keelstone::windows {
namespace {

constexpr uint32_t kSeed = 0x5EED;
constexpr int64_t kSecond = 1000000000;

class CoalescerTest : public ::testing::Test {
 protected:
  EventCoalescer::Config Enabled(uint64_t max_entries = 4096) {
    EventCoalescer::Config config;
    config.enabled = true;
    config.window_ms = 60000;
    config.flush_interval_ms = 5000;
    config.max_entries = max_entries;
    return config;
  }

  EventCoalescer Make(EventCoalescer::Config config) {
    return EventCoalescer(
        config, [this](const EventRecord& record) { emitted.push_back(record); }, kSeed,
        [this] { return now_ns; });
  }

  static EventRecord Logged(const std::string& target, const std::string& timestamp) {
    EventRecord record;
    record.event_type = "file_logged";
    record.action = "logged";
    record.source = "local_policy";
    record.target_path = target;
    record.parent_path = "C:\\Tools\\agent.exe";
    record.owner_sid = "S-1-5-21-1";
    record.argv_chain = "agent --run";
    record.timestamp = timestamp;
    return record;
  }

  int64_t now_ns = 1000 * kSecond;
  std::vector<EventRecord> emitted;
};

TEST_F(CoalescerTest, CaseVariantsOfOnePathShareOneEntry) {
  EventCoalescer coalescer = Make(Enabled());
  EventRecord first = Logged("C:\\Users\\Ann\\Über.txt", "2026-01-01T00:00:01Z");
  EventRecord second = Logged("c:\\users\\ann\\über.TXT", "2026-01-01T00:00:02Z");
  EventRecord third = Logged("C:\\USERS\\ANN\\ÜBER.txt", "2026-01-01T00:00:03Z");
  EXPECT_EQ(coalescer.Offer(first), kHeld);
  EXPECT_EQ(first.coalesce_id, (uint64_t{kSeed} << 32) | 1);
  EXPECT_EQ(coalescer.Offer(second), kAbsorbed);
  EXPECT_EQ(coalescer.Offer(third), kAbsorbed);

  now_ns += 59 * kSecond;
  coalescer.Flush(false);
  EXPECT_TRUE(emitted.empty());
  now_ns += kSecond;
  coalescer.Flush(false);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].repeat_count, 3);
  EXPECT_EQ(emitted[0].timestamp, "2026-01-01T00:00:01Z");
  EXPECT_EQ(emitted[0].last_seen, "2026-01-01T00:00:03Z");
  EXPECT_EQ(emitted[0].target_path, first.target_path);
  EXPECT_EQ(emitted[0].coalesce_id, first.coalesce_id);

  // After the entry went out, the next repeat opens a new entry with the next sequence.
  EventRecord later = Logged(first.target_path, "2026-01-01T00:01:01Z");
  EXPECT_EQ(coalescer.Offer(later), kHeld);
  EXPECT_EQ(later.coalesce_id, (uint64_t{kSeed} << 32) | 2);
  coalescer.Flush(true);
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[1].repeat_count, 1);
  EXPECT_EQ(emitted[1].last_seen, "");
}

TEST_F(CoalescerTest, KeyFieldsOtherThanPathsCompareExactly) {
  EventCoalescer coalescer = Make(Enabled());
  EventRecord base = Logged("C:\\a.txt", "t1");
  EventRecord other_sid = base;
  other_sid.owner_sid = "S-1-5-21-2";
  EventRecord other_argv = base;
  other_argv.argv_chain = "agent --RUN";
  EventRecord name_info = base;
  name_info.event_type = "file_name_info_fail";
  name_info.action = "allowed";
  // Bytes that are not UTF-8 keep their own key rather than folding into one replacement.
  EventRecord bad_a = Logged("C:\\\xff", "t1");
  EventRecord bad_b = Logged("C:\\\xfe", "t1");
  EventRecord bad_c = Logged("c:\\\xff", "t1");
  for (EventRecord* record :
       {&base, &other_sid, &other_argv, &name_info, &bad_a, &bad_b, &bad_c}) {
    EXPECT_EQ(coalescer.Offer(*record), kHeld) << record->target_path;
  }
  EventRecord bad_repeat = Logged("C:\\\xff", "t2");
  EXPECT_EQ(coalescer.Offer(bad_repeat), kAbsorbed);
  EXPECT_EQ(coalescer.HeldCount(), 7u);
}

TEST_F(CoalescerTest, IneligibleRecordsPassThrough) {
  EventCoalescer coalescer = Make(Enabled());
  struct Case {
    const char* what;
    void (*change)(EventRecord&);
  };
  const Case cases[] = {
      {"rule 7", [](EventRecord& r) { r.rule_id = 7; }},
      {"uploaded 2", [](EventRecord& r) { r.uploaded = 2; }},
      {"denied", [](EventRecord& r) { r.action = "denied"; }},
      {"case of the type", [](EventRecord& r) { r.event_type = "File_logged"; }},
      {"name info logged", [](EventRecord& r) {
         r.event_type = "file_name_info_fail";
         r.action = "logged";
       }},
  };
  for (const Case& c : cases) {
    EventRecord record = Logged("C:\\a.txt", "t1");
    c.change(record);
    EXPECT_EQ(coalescer.Offer(record), kPassThrough) << c.what;
    EXPECT_EQ(record.coalesce_id, 0u) << c.what;
  }
  EXPECT_EQ(coalescer.HeldCount(), 0u);
}

TEST_F(CoalescerTest, DisabledPassesEverythingAndStartsNoThread) {
  EventCoalescer coalescer = Make(EventCoalescer::Config{});
  EXPECT_EQ(coalescer.Start(), 0);
  EventRecord record = Logged("C:\\a.txt", "t1");
  EXPECT_EQ(coalescer.Offer(record), kPassThrough);
  EXPECT_EQ(coalescer.Offer(record), kPassThrough);
}

TEST_F(CoalescerTest, FullTableStillAbsorbsHeldKeys) {
  EventCoalescer coalescer = Make(Enabled(4096));
  for (int i = 0; i < 4096; ++i) {
    EventRecord record = Logged("C:\\f" + std::to_string(i), "t1");
    ASSERT_EQ(coalescer.Offer(record), kHeld);
  }
  EventRecord fresh = Logged("C:\\new", "t2");
  EXPECT_EQ(coalescer.Offer(fresh), kPassThrough);
  EXPECT_EQ(fresh.coalesce_id, 0u);
  EventRecord repeat = Logged("C:\\F17", "t3");
  EXPECT_EQ(coalescer.Offer(repeat), kAbsorbed);
  coalescer.Flush(true);
  EXPECT_EQ(emitted.size(), 4096u);
  EXPECT_EQ(coalescer.HeldCount(), 0u);
}

TEST_F(CoalescerTest, ClearDropsHeldEntries) {
  EventCoalescer coalescer = Make(Enabled());
  EventRecord record = Logged("C:\\a.txt", "t1");
  EXPECT_EQ(coalescer.Offer(record), kHeld);
  coalescer.Clear();
  coalescer.Flush(true);
  EXPECT_TRUE(emitted.empty());
}

TEST_F(CoalescerTest, FlushThreadThatCannotStartTurnsCoalescingOff) {
  EventCoalescer coalescer = Make(Enabled());
  FailNextServiceThreadStarts(1);
  EXPECT_NE(coalescer.Start(), 0);
  EventRecord record = Logged("C:\\a.txt", "t1");
  EXPECT_EQ(coalescer.Offer(record), kPassThrough);
  EXPECT_EQ(coalescer.HeldCount(), 0u);
}

}  // namespace
}  // namespace keelstone::windows
