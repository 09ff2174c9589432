// test-label: service tsan
// The agent root index with injected callbacks: membership, conflicts, pid reuse, eviction,
// liveness samples, the clock-jump check and the command-line cache.
#include "service/tracking/agent_root_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace keelstone::windows {
namespace {

// Tests the agent root index by driving it only through its injected callbacks. Scope records name
// roots and attach members, and pid/creation-time pairs resolve to a root's name, owner SID and
// command line at a given time. Each Fixture scripts the owner, liveness, command-line and clock
// callbacks and counts how often each is called, so a test can check both the answers and when the
// index asks the system again. The cases cover conflicting records, pid reuse, exits, eviction at
// kMaxMembers, the known-alive horizon, backward wall-clock jumps, command-line retry timing and
// truncation, seeding, image base names, and concurrent feeders and readers.
constexpr uint64_t kMs = 10000;
// An arbitrary base time. Every creation time and timestamp below is an offset from it, in the
// same unit as kMs.
constexpr uint64_t kBase = 133'000'000'000'000'000ull;

// Builds a scope record whose scope_type follows from whether the process is its own root. Tests
// that need a refused type overwrite the field afterwards.
AgentScopeRecord Record(uint64_t pid, uint64_t create, uint64_t root_pid, uint64_t root_create, uint64_t parent,
                        uint64_t timestamp, std::u16string image = u"") {
  AgentScopeRecord r;
  r.pid = pid;
  r.create_time = create;
  r.root_pid = root_pid;
  r.root_create_time = root_create;
  r.parent_pid = parent;
  r.timestamp = timestamp;
  // A root record (type 1) is one whose pid equals its root pid, and a member record (type 2) is
  // any other. A record of type 3 is refused.
  r.scope_type = pid == root_pid ? 1 : 2;
  r.image_path = std::move(image);
  return r;
}

// An index whose callbacks are counted and scripted; nothing touches the live system.
struct Fixture {
  AgentRootIndex index;
  std::map<uint64_t, std::string> sids;  // by root pid
  int sid_calls = 0;
  int live_calls = 0;
  int cmdline_calls = 0;
  // Liveness answer returned on every sample; tests reassign it before a look-up that should
  // sample.
  LiveSample live{};
  // Status 0 with the text "agent --run" is a successful read. Tests set status 1 or 2 to script
  // the failures whose retry delays differ.
  CmdlineResult cmdline{0, "agent --run"};
  // Monotonic milliseconds read by the command-line retry logic; tests advance it to cross the
  // retry delays.
  uint64_t steady_ms = 1000;
  // The wall field starts at kBase and the second field at 0. The clock-jump test moves only the
  // wall field, so the gap between the two clocks changes.
  ClockSample clock{kBase, 0};

  // Every callback reads the fixture's current fields at call time, so a test can change an answer
  // between look-ups without rebuilding the index.
  Fixture() {
    index.SetOwnerSidCallback([this](uint64_t pid, uint64_t) {
      ++sid_calls;
      return sids.count(pid) ? sids[pid] : std::string("S-1-5-21-1");
    });
    index.SetLiveSampleCallback([this](uint64_t) {
      ++live_calls;
      return live;
    });
    index.SetCmdlineCallback([this](uint64_t, uint64_t) {
      ++cmdline_calls;
      return cmdline;
    });
    index.SetClockSampleCallback([this] { return clock; });
    index.SetSteadyClockForTesting([this] { return steady_ms; });
  }
};

TEST(AgentRootIndex, RootRecordNamesTheRootAndMembersInheritIt) {
  Fixture f;
  f.index.OnScopeRecord(Record(100, kBase, 100, kBase, 4, kBase + kMs, u"C:\\Tools\\Claude.EXE"));
  f.index.OnScopeRecord(Record(200, kBase + 5, 100, kBase, 100, kBase + kMs, u"C:\\Windows\\cmd.exe"));
  EXPECT_EQ(f.index.AncestorChainFor(100, kBase + kMs), "claude");
  EXPECT_EQ(f.index.AncestorChainFor(200, kBase + kMs), "claude");
  EXPECT_EQ(f.index.OwnerSidFor(200, kBase + kMs), "S-1-5-21-1");
  EXPECT_EQ(f.sid_calls, 1) << "one owner query per root";
  // Only the root's own pid and creation time carry a name; RootOf rather than RootInfoFor is the
  // way from a member to its root.
  EXPECT_EQ(f.index.RootInfoFor(100, kBase).name, "claude");
  EXPECT_EQ(f.index.RootInfoFor(200, kBase + 5).name, "") << "a member's record names nothing";
  ASSERT_TRUE(f.index.RootOf(200, kBase + 5));
  EXPECT_EQ(*f.index.RootOf(200, kBase + 5), (ProcessKey{100, kBase}));
  // The key includes the creation time, so pid 200 with creation time kBase + 6 is a different
  // instance and has no root.
  EXPECT_FALSE(f.index.RootOf(200, kBase + 6));
  // A time before the instance was first seen is not attributed.
  EXPECT_EQ(f.index.AncestorChainFor(200, kBase + 1), "");
  // Refused scope types are ignored.
  AgentScopeRecord refused = Record(300, kBase, 300, kBase, 4, kBase + kMs, u"C:\\x\\codex.exe");
  refused.scope_type = 3;
  f.index.OnScopeRecord(refused);
  EXPECT_EQ(f.index.RootInfoFor(300, kBase).name, "");
}

// The Part's edge cases about competing records, one row each: the records in order, then what
// the look-ups of pid 200 at `when` give.
struct CompetingCase {
  const char* name;
  std::vector<AgentScopeRecord> records;
  // Pids passed to OnProcessExit after the records, in order. A 0 instead re-sends the last
  // record, to test a record that arrives after its instance's exit.
  std::vector<uint64_t> exits;
  // Whether pid 200 resolves at all. root_pid then says whether the expected name is "claude"
  // (100) or "cursor" (101).
  bool attributed;
  uint64_t root_pid;
};

TEST(AgentRootIndex, CompetingRecordsTable) {
  // c is pid 200's creation time and t is every record's timestamp. c + 9 plays a later instance
  // that reuses pid 200.
  const uint64_t c = kBase + 5;
  const uint64_t t = kBase + kMs;
  const std::vector<CompetingCase> cases = {
      {"parented records agree", {Record(200, c, 100, kBase, 100, t), Record(200, c, 100, kBase, 100, t)}, {}, true, 100},
      {"parentless record cannot move a parented root",
       {Record(200, c, 100, kBase, 100, t), Record(200, c, 101, kBase, 0, t)}, {}, true, 100},
      {"parented record overrides a parentless one",
       {Record(200, c, 101, kBase, 0, t), Record(200, c, 100, kBase, 100, t)}, {}, true, 100},
      {"two parented roots conflict", {Record(200, c, 100, kBase, 100, t), Record(200, c, 101, kBase, 100, t)}, {}, false, 0},
      {"two parentless roots conflict", {Record(200, c, 100, kBase, 0, t), Record(200, c, 101, kBase, 0, t)}, {}, false, 0},
      {"reused pid before the old exit", {Record(200, c, 100, kBase, 100, t), Record(200, c + 9, 101, kBase, 101, t)}, {}, false, 0},
      {"reused pid after the old exit arrives",
       {Record(200, c, 100, kBase, 100, t), Record(200, c + 9, 101, kBase, 101, t)}, {200}, true, 101},
      {"older instance's late record is ignored",
       {Record(200, c + 9, 101, kBase, 101, t), Record(200, c, 100, kBase, 100, t)}, {}, true, 101},
      {"record after the instance's exit is ignored", {Record(200, c, 100, kBase, 100, t)}, {200, 0}, false, 0},
  };
  for (const CompetingCase& test : cases) {
    SCOPED_TRACE(test.name);
    Fixture f;
    // Both possible roots are registered in every case, so a conflict between 100 and 101 is
    // settled by the index and not by a missing root.
    f.index.OnScopeRecord(Record(100, kBase, 100, kBase, 4, t, u"C:\\a\\claude.exe"));
    f.index.OnScopeRecord(Record(101, kBase, 101, kBase, 4, t, u"C:\\b\\cursor.exe"));
    for (const AgentScopeRecord& r : test.records) f.index.OnScopeRecord(r);
    for (uint64_t pid : test.exits) {
      if (pid == 0) {
        f.index.OnScopeRecord(test.records.back());  // the same instance again, after its exit
      } else {
        f.index.OnProcessExit(pid);
      }
    }
    // The chain query is made 10 ms after the records, so the instance is already known at that
    // time. Unattributed cases must also give no command line or owner.
    const std::string chain = f.index.AncestorChainFor(200, t + 10 * kMs);
    const std::string cmdline = f.index.CommandLineFor(200, t);
    if (test.attributed) {
      EXPECT_EQ(chain, test.root_pid == 100 ? "claude" : "cursor");
      EXPECT_EQ(cmdline, "agent --run");
    } else {
      EXPECT_EQ(chain, "");
      EXPECT_EQ(cmdline, "");
      EXPECT_EQ(f.index.OwnerSidFor(200, t), "");
    }
  }
}

TEST(AgentRootIndex, RootExitKeepsMembersAttributed) {
  Fixture f;
  f.index.OnScopeRecord(Record(100, kBase, 100, kBase, 4, kBase + kMs, u"C:\\a\\claude.exe"));
  f.index.OnScopeRecord(Record(200, kBase + 5, 100, kBase, 100, kBase + kMs));
  // The root's exit removes only its own entry. Its member keeps the root's name and owner.
  f.index.OnProcessExit(100);
  EXPECT_EQ(f.index.AncestorChainFor(200, kBase + kMs), "claude");
  EXPECT_EQ(f.index.OwnerSidFor(200, kBase + kMs), "S-1-5-21-1");
  EXPECT_EQ(f.index.AncestorChainFor(100, kBase + kMs), "");
  EXPECT_FALSE(f.index.RootOf(100, kBase));
}

TEST(AgentRootIndex, DisabledGivesNoOwnerAndAsksNobody) {
  Fixture f;
  // With owner look-up disabled, no SID callback runs and OwnerSidFor is empty, while naming still
  // works.
  f.index.SetEnabled(false);
  f.index.OnScopeRecord(Record(100, kBase, 100, kBase, 4, kBase + kMs, u"C:\\a\\claude.exe"));
  EXPECT_EQ(f.index.OwnerSidFor(100, kBase + kMs), "");
  EXPECT_EQ(f.sid_calls, 0);
  EXPECT_EQ(f.index.AncestorChainFor(100, kBase + kMs), "claude");
}

TEST(AgentRootIndex, OldestMemberIsEvictedAndItsLateRecordIgnored) {
  Fixture f;
  const uint64_t t = kBase + kMs;
  // The loop runs kMaxMembers + 1 times, all under root 1000. The first record is the root itself,
  // since its parent equals its pid, and it is the oldest, so the last record pushes it out.
  for (uint64_t i = 0; i <= AgentRootIndex::kMaxMembers; ++i) {
    f.index.OnScopeRecord(Record(1000 + i, kBase + i, 1000, kBase, 1000, t));
  }
  EXPECT_FALSE(f.index.RootOf(1000, kBase)) << "the 8,193rd member evicts the oldest";
  EXPECT_TRUE(f.index.RootOf(1001, kBase + 1));
  EXPECT_TRUE(f.index.RootOf(1000 + AgentRootIndex::kMaxMembers, kBase + AgentRootIndex::kMaxMembers));
  // Re-sending the evicted instance does not bring it back; an evicted key stays refused like an
  // exited one.
  f.index.OnScopeRecord(Record(1000, kBase, 1000, kBase, 1000, t));
  EXPECT_FALSE(f.index.RootOf(1000, kBase));
}

TEST(AgentRootIndex, LivenessSampleAfterTheKnownAliveHorizon) {
  Fixture f;
  const uint64_t t = kBase + kMs;
  f.index.OnScopeRecord(Record(100, kBase, 100, kBase, 4, t, u"C:\\a\\claude.exe"));
  // The record's timestamp counts as proof of life up to 1 ms later. At t + kMs no liveness
  // callback is needed.
  EXPECT_EQ(f.index.OwnerSidFor(100, t + kMs), "S-1-5-21-1") << "within 1 ms of the record: no sample";
  EXPECT_EQ(f.live_calls, 0);
  // 2 ms after the record: one sample; the process is gone.
  f.live = LiveSample{t + 2 * kMs, 0, true};
  // A definitive sample with creation time 0 says the instance no longer exists, so the owner is
  // withheld from then on.
  EXPECT_EQ(f.index.OwnerSidFor(100, t + 2 * kMs), "");
  EXPECT_EQ(f.live_calls, 1);
  EXPECT_EQ(f.index.OwnerSidFor(100, t + 3 * kMs), "");
  EXPECT_EQ(f.live_calls, 1) << "a proven exit is not sampled again";
  EXPECT_EQ(f.index.AncestorChainFor(100, t + 3 * kMs), "claude") << "names need no liveness";

  // A sample showing the same instance extends the horizon.
  f.index.OnScopeRecord(Record(200, kBase + 7, 100, kBase, 100, t));
  // This sample reports pid 200's own creation time, alive until t + 50 ms. It moves the horizon
  // there.
  f.live = LiveSample{t + 50 * kMs, kBase + 7, true};
  EXPECT_EQ(f.index.OwnerSidFor(200, t + 20 * kMs), "S-1-5-21-1");
  // t + 20 ms sampled once and set the horizon to t + 50 ms, so t + 40 ms needs no sample; the
  // count stays at 2.
  EXPECT_EQ(f.index.OwnerSidFor(200, t + 40 * kMs), "S-1-5-21-1");
  EXPECT_EQ(f.live_calls, 2);
  // A non-definitive failed sample proves nothing either way: not live now, but asked again.
  f.live = LiveSample{t + 60 * kMs, 0, false};
  // A failed, non-definitive sample withholds the owner for this query. It does not mark the
  // instance exited, so the next query samples again.
  EXPECT_EQ(f.index.OwnerSidFor(200, t + 60 * kMs), "");
  f.live = LiveSample{t + 70 * kMs, kBase + 7, true};
  EXPECT_EQ(f.index.OwnerSidFor(200, t + 70 * kMs), "S-1-5-21-1");
}

TEST(AgentRootIndex, WallClockGoingBackClearsHorizonsForwardDoesNot) {
  Fixture f;
  const uint64_t t = kBase + kMs;
  f.index.OnScopeRecord(Record(100, kBase, 100, kBase, 4, t, u"C:\\a\\claude.exe"));
  // The record at t already puts t inside the horizon, so this look-up does not sample even though
  // an answer is scripted.
  f.live = LiveSample{t, kBase, true};
  EXPECT_EQ(f.index.OwnerSidFor(100, t), "S-1-5-21-1");
  EXPECT_EQ(f.live_calls, 0);
  f.clock.wall += 5000 * kMs;  // forward: nothing changes
  EXPECT_EQ(f.index.OwnerSidFor(100, t), "S-1-5-21-1");
  EXPECT_EQ(f.live_calls, 0);
  f.clock.wall -= 5200 * kMs;  // back by 200 ms against the monotonic clock
  EXPECT_EQ(f.index.OwnerSidFor(100, t), "S-1-5-21-1");
  // The net wall change is +5000 ms then −5200 ms, ending 200 ms behind where it started while the
  // second field stays 0. That backward jump clears the horizon, so the same query at t now needs
  // one sample.
  EXPECT_EQ(f.live_calls, 1);
}

TEST(AgentRootIndex, CommandLineCacheAndRetryTimes) {
  Fixture f;
  const uint64_t t = kBase + kMs;
  f.index.OnScopeRecord(Record(100, kBase, 100, kBase, 4, t, u"C:\\a\\claude.exe"));
  f.index.OnScopeRecord(Record(200, kBase + 1, 100, kBase, 100, t));
  f.index.OnScopeRecord(Record(300, kBase + 2, 100, kBase, 100, t));

  EXPECT_EQ(f.index.CommandLineFor(100, t), "agent --run");
  // After a success the cached text is returned and the callback is not called again, whatever it
  // would now answer.
  f.cmdline = {2, ""};
  EXPECT_EQ(f.index.CommandLineFor(100, t), "agent --run");
  EXPECT_EQ(f.cmdline_calls, 1) << "a successful read is kept for good";

  // Steady time 1000 ms is the denied read. 1000 + 59 999 is still inside 60 s, so nothing is
  // asked. Adding 2 more gives 61 001, past the delay, so the third call runs and returns "late".
  f.cmdline = {1, ""};  // access denied: asked again after 60 s
  EXPECT_EQ(f.index.CommandLineFor(200, t), "");
  f.steady_ms += 59'999;
  EXPECT_EQ(f.index.CommandLineFor(200, t), "");
  EXPECT_EQ(f.cmdline_calls, 2);
  f.steady_ms += 2;
  f.cmdline = {0, "late"};
  EXPECT_EQ(f.index.CommandLineFor(200, t), "late");
  EXPECT_EQ(f.cmdline_calls, 3);

  // The transient read is at 61 001 ms. At +4 999 ms nothing is asked, and at +5 001 ms the fifth
  // call is made and fails again, still giving "".
  f.cmdline = {2, ""};  // transient: asked again after 5 s
  EXPECT_EQ(f.index.CommandLineFor(300, t), "");
  f.steady_ms += 4'999;
  EXPECT_EQ(f.index.CommandLineFor(300, t), "");
  f.steady_ms += 2;
  EXPECT_EQ(f.index.CommandLineFor(300, t), "");
  EXPECT_EQ(f.cmdline_calls, 5);
}

TEST(AgentRootIndex, CommandLineIsCutAtACharacterBoundary) {
  Fixture f;
  const uint64_t t = kBase + kMs;
  f.index.OnScopeRecord(Record(100, kBase, 100, kBase, 4, t, u"C:\\a\\claude.exe"));
  std::string text;
  // 600 two-byte characters make 1200 bytes. The cap of 512 bytes ends exactly after character
  // 256.
  for (int i = 0; i < 600; ++i) text += "\xC3\xA9";  // 600 two-byte characters
  f.cmdline = {0, text};
  const std::string got = f.index.CommandLineFor(100, t);
  EXPECT_EQ(got.size(), 512u);
  EXPECT_EQ(got, text.substr(0, 512));
  f.index.OnScopeRecord(Record(200, kBase + 1, 100, kBase, 100, t));
  // With one leading byte, byte 512 would split a two-byte character, so the whole character is
  // dropped and 511 bytes remain.
  f.cmdline = {0, "a" + text};  // odd: the cut falls inside a character
  EXPECT_EQ(f.index.CommandLineFor(200, t).size(), 511u);
}

TEST(AgentRootIndex, SeedLoadsRootsAndMembersThatNeedASampleFirst) {
  Fixture f;
  const uint64_t now = kBase + 100 * kMs;
  // Seed takes member keys {pid, create, root pid, root create}, root entries {pid, create, name,
  // owner SID} and the seed time. Attribution starts at the seed time.
  f.index.Seed({{100, kBase, 100, kBase}, {200, kBase + 1, 100, kBase}}, {{100, kBase, "claude", "S-1-5-21-7"}}, now);
  EXPECT_EQ(f.index.AncestorChainFor(200, now), "claude");
  EXPECT_EQ(f.index.AncestorChainFor(200, now - 1), "") << "events before the seed are not attributed";
  // A seeded member has no known-alive horizon, so the first owner query samples once. The seeded
  // SID is used without calling the owner callback.
  f.live = LiveSample{now + kMs, kBase + 1, true};
  EXPECT_EQ(f.index.OwnerSidFor(200, now), "S-1-5-21-7");
  EXPECT_EQ(f.live_calls, 1);
  EXPECT_EQ(f.sid_calls, 0);
}

TEST(AgentRootIndex, BaseNames) {
  const std::vector<std::pair<std::u16string, std::string>> images = {
      {u"C:\\Tools\\Claude.EXE", "claude"},
      {u"\\??\\C:\\x\\tool.exe.old.12.3", "tool"},
      {u"C:/x/y/Codex.Exe", "codex"},
      {u"noslash", "noslash"},
      {u"C:\\x\\\xD800.exe", ""},  // an unpaired surrogate does not convert
      {u"", ""},
  };
  for (const auto& [image, name] : images) EXPECT_EQ(ImageBaseName(image), name);
  // ImageBaseName caps its UTF-8 result at 64 bytes: 32 copies of the two-byte é.
  EXPECT_EQ(ImageBaseName(u"C:\\" + std::u16string(100, u'\x00e9') + u".exe").size(), 64u);
  EXPECT_EQ(StripExeSuffix("a.exe"), "a");
  // A bare ".exe" has nothing before the suffix, so it is returned unchanged.
  EXPECT_EQ(StripExeSuffix(".exe"), ".exe");
  // A trailing ".old" part with one number is not stripped. The form with two numbers above is
  // reduced through ImageBaseName.
  EXPECT_EQ(StripExeSuffix("x.exe.old.12"), "x.exe.old.12");
  EXPECT_EQ(StripExeSuffix(".exe.old.1.2"), ".exe.old.1.2");
  // StripExeSuffix matches only the lowercase suffix; ImageBaseName lowercases before calling it.
  EXPECT_EQ(StripExeSuffix("A.EXE"), "A.EXE");
}

// The pump's three reader threads feed the index while others ask it.
TEST(AgentRootIndex, ConcurrentFeedersAndReaders) {
  Fixture f;
  const uint64_t t = kBase + kMs;
  // Every liveness sample fails without being definitive, so the reader's owner queries never
  // prove an exit.
  f.live = LiveSample{t + 1000 * kMs, 0, false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Thread 0 sends parented records and threads 1 and 2 parentless ones for the same keys. This
  // exercises the parented-over-parentless rule under contention.
  for (int driver = 0; driver < 3; ++driver) {
    threads.emplace_back([&, driver] {
      for (uint64_t i = 0; i < 2000; ++i) {
        const uint64_t pid = 100 + (i % 300);
        // The root keeps creation time kBase, and every other pid p uses kBase + p. That is the
        // key the reader's RootOf asks for.
        const uint64_t create = pid == 100 ? kBase : kBase + pid;
        f.index.OnScopeRecord(Record(pid, create, 100, kBase, driver == 0 ? 100 : 0, t, u"C:\\a\\claude.exe"));
        // Exits race with records for the same pid on other threads, mixing the after-exit and
        // reused-pid rules.
        if (i % 7 == 0) f.index.OnProcessExit(pid);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      for (uint64_t pid = 100; pid < 400; pid += 13) {
        (void)f.index.OwnerSidFor(pid, t + 5 * kMs);
        (void)f.index.CommandLineFor(pid, t);
        (void)f.index.RootOf(pid, kBase + pid);
      }
    }
  });
  // The three feeders are joined before the reader is told to stop, so reads overlap the whole
  // feed.
  for (int i = 0; i < 3; ++i) threads[i].join();
  stop.store(true);
  threads.back().join();
  // After the races the root's name is still recorded.
  EXPECT_EQ(f.index.RootInfoFor(100, kBase).name, "claude");
}

}  // namespace
}  // namespace keelstone::windows
