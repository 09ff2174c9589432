// test-label: core tsan
#include "core/watch_applist.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace keelstone::applist {
namespace {

// Wall-clock nanoseconds that bracket an Add to check the time it stamps.
uint64_t NowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Ancestor and name stay fixed; the tests vary pid, cookie and path.
WatchAppEntry Entry(uint32_t pid, uint32_t cookie, const std::string& path = "/usr/bin/agent") {
  WatchAppEntry e;
  e.pid = pid;
  e.task_cookie = cookie;
  e.process_path = path;
  e.ancestor_root = "claude";
  e.canonical_name = "node";
  return e;
}

// Counts notification passes and remembers the last epoch seen.
struct Recorder {
  // Atomic because the concurrency test reads them while other threads commit and notify.
  std::atomic<int> calls{0};
  std::atomic<uint64_t> last{0};
  WatchAppList::Callback Callback() {
    return [this](uint64_t epoch) {
      calls.fetch_add(1);
      last.store(epoch);
    };
  }
};

// WatchEntryKey joins pid and cookie into the map key.
bool Has(const WatchAppList& list, uint32_t pid, uint32_t cookie) {
  return list.GetSnapshot()->entries.count(WatchEntryKey(pid, cookie)) != 0;
}

// A fresh list already has a non-null, empty snapshot.
TEST(WatchAppList, NewListIsEmptyAtEpochZero) {
  WatchAppList list;
  EXPECT_EQ(list.epoch(), 0u);
  ASSERT_NE(list.GetSnapshot(), nullptr);
  EXPECT_TRUE(list.GetSnapshot()->entries.empty());
  EXPECT_EQ(SerializeWatchAppListJson(list), R"({"schema_version":1,"entries":[]})");
}

// Nine fields are written per entry in a fixed order; violator and the aux_ fields are not.
// process_path is escaped like the request strings and cut at the NUL, Replace keeps added_wall_ns
// as given, and UINT64_MAX is written in full.
TEST(WatchAppList, DocumentGolden) {
  WatchAppList list;
  WatchAppEntry e;
  e.pid = 4242;
  e.task_cookie = 4000000000u;
  e.process_path = std::string("/opt/a\"b\\c/\x01\x1f\t\b\f\r\n\xc3\xa9") + std::string("\0hidden", 7);
  e.ancestor_root = "claude";
  e.canonical_name = "node";
  e.aux_strings_a = {"not", "written"};
  e.aux_text = "not written";
  e.aux_value = 7;
  e.violator = true;
  e.is_root = true;
  e.added_wall_ns = 18446744073709551615ull;
  e.root_pid = 4242;
  e.root_task_cookie = 1;
  WatchAppMap map;
  map[WatchEntryKey(e.pid, e.task_cookie)] = e;
  list.Replace(map);
  EXPECT_EQ(SerializeWatchAppListJson(list),
            "{\"schema_version\":1,\"entries\":[{\"ancestor_root\":\"claude\",\"canonical_name\":\"node\","
            "\"pid\":4242,\"task_cookie\":4000000000,"
            "\"process_path\":\"/opt/a\\\"b\\\\c/\\u0001\\u001F\\t\\b\\f\\r\\n\xc3\xa9\","
            "\"is_root\":true,\"added_wall_ns\":18446744073709551615,\"root_pid\":4242,\"root_task_cookie\":1}]}");

  // Replace keeps the caller's fields; a snapshot taken earlier is unchanged by later commits.
  const auto before = list.GetSnapshot();
  // Remove commits a new snapshot rather than editing the old one, so before still holds e.
  list.Remove(4242, 4000000000u);
  EXPECT_EQ(before->entries.at(WatchEntryKey(4242, 4000000000u)), e);
  EXPECT_EQ(SerializeWatchAppListJson(list), R"({"schema_version":1,"entries":[]})");
}

// Add commits on every call, even with an identical entry, and restamps added_wall_ns, discarding
// the 5. Two Adds give epoch 2 and two callbacks, and the last callback receives epoch 2.
TEST(WatchAppList, AddAlwaysCommitsAndStampsTheTime) {
  WatchAppList list;
  Recorder recorder;
  SubscriptionHandle handle = list.Subscribe(recorder.Callback());
  WatchAppEntry e = Entry(10, 1);
  e.added_wall_ns = 5;
  list.Add(e);
  const uint64_t before_second = NowNs();
  list.Add(e);
  const uint64_t after_second = NowNs();
  EXPECT_EQ(list.epoch(), 2u);
  EXPECT_EQ(recorder.calls.load(), 2);
  EXPECT_EQ(recorder.last.load(), 2u);
  const auto snapshot = list.GetSnapshot();
  ASSERT_EQ(snapshot->entries.size(), 1u);
  const WatchAppEntry& stored = snapshot->entries.at(WatchEntryKey(10, 1));
  EXPECT_GE(stored.added_wall_ns, before_second);
  EXPECT_LE(stored.added_wall_ns, after_second);

  // Present key with other fields: nothing changes.
  WatchAppEntry other = Entry(10, 1, "/other");
  // An existing key is left as it was and nothing is committed; a new cookie for the same pid is a
  // new key and commits.
  EXPECT_FALSE(list.AddIfAbsent(other));
  EXPECT_EQ(list.GetSnapshot()->entries.at(WatchEntryKey(10, 1)).process_path, "/usr/bin/agent");
  EXPECT_EQ(list.epoch(), 2u);
  EXPECT_TRUE(list.AddIfAbsent(Entry(10, 2)));
  EXPECT_EQ(list.epoch(), 3u);
  EXPECT_EQ(recorder.calls.load(), 3);
}

// Nothing changes on an empty list, so no call steps the epoch or notifies.
TEST(WatchAppList, NoChangeMeansNoEpochStepAndNoCallback) {
  WatchAppList list;
  Recorder recorder;
  SubscriptionHandle handle = list.Subscribe(recorder.Callback());
  list.Remove(1, 1);
  list.RemoveOnExit(1, 1);
  list.MarkViolator(1, 1);
  EXPECT_EQ(list.SweepDeadPids({}), 0u);
  EXPECT_FALSE(list.PromoteWildcard(1, 1, "/bin/x").has_value());
  EXPECT_EQ(list.epoch(), 0u);
  EXPECT_EQ(recorder.calls.load(), 0);
}

// Add followed by two marks gives epoch 3: a mark commits on a present key whether or not the flag
// changes.
TEST(WatchAppList, MarkViolatorCommitsEvenWhenAlreadyFlagged) {
  WatchAppList list;
  list.Add(Entry(3, 9));
  list.MarkViolator(3, 9);
  EXPECT_TRUE(list.GetSnapshot()->entries.at(WatchEntryKey(3, 9)).violator);
  list.MarkViolator(3, 9);
  EXPECT_EQ(list.epoch(), 3u);
  list.Add(Entry(3, 9));  // Add overwrites every field, the flag included
  EXPECT_FALSE(list.GetSnapshot()->entries.at(WatchEntryKey(3, 9)).violator);
}

// RemoveOnExit takes the exact incarnation and the pid's cookie-0 wildcard in one commit; the same
// cookie under another pid stays. Cookie 0 removes just the wildcard, and a pid holding only
// another cookie gets no commit.
TEST(WatchAppList, RemoveOnExitTakesTheIncarnationAndTheWildcard) {
  const struct {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> present;
    uint32_t cookie;
    std::vector<std::pair<uint32_t, uint32_t>> remaining;
    uint64_t epoch_step;
  } cases[] = {
      {"only wildcard", {{7, 0}}, 5, {}, 1},
      {"both", {{7, 0}, {7, 5}, {8, 5}}, 5, {{8, 5}}, 1},
      {"cookie zero", {{7, 0}, {7, 5}}, 0, {{7, 5}}, 1},
      {"other incarnation only", {{7, 6}}, 5, {{7, 6}}, 0},
  };
  for (const auto& c : cases) {
    WatchAppList list;
    for (const auto& [pid, cookie] : c.present) list.Add(Entry(pid, cookie));
    const uint64_t epoch = list.epoch();
    list.RemoveOnExit(7, c.cookie);
    EXPECT_EQ(list.epoch(), epoch + c.epoch_step) << c.name;
    EXPECT_EQ(list.GetSnapshot()->entries.size(), c.remaining.size()) << c.name;
    for (const auto& [pid, cookie] : c.remaining) EXPECT_TRUE(Has(list, pid, cookie)) << c.name;
  }
}

// PromoteWildcard returns the entry stored under (pid, cookie), or nothing; the path must equal
// the wildcard's path exactly, and a mismatch drops the wildcard.
TEST(WatchAppList, PromoteWildcard) {
  {  // cookie 0 does nothing, even with a wildcard present
    WatchAppList list;
    list.Add(Entry(5, 0));
    EXPECT_FALSE(list.PromoteWildcard(5, 0, "/usr/bin/agent").has_value());
    EXPECT_EQ(list.epoch(), 1u);
  }
  {  // an existing incarnation is returned; the wildcard stays
    WatchAppList list;
    list.Add(Entry(5, 0));
    list.Add(Entry(5, 9, "/incarnation"));
    const auto result = list.PromoteWildcard(5, 9, "/whatever");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->process_path, "/incarnation");
    EXPECT_TRUE(Has(list, 5, 0));
    // Returning an existing incarnation is not a commit: the epoch stays at the 2 from the two
    // Adds.
    EXPECT_EQ(list.epoch(), 2u);
  }
  {  // same path: promoted with every field of the wildcard kept
    WatchAppList list;
    WatchAppEntry wildcard = Entry(5, 0);
    wildcard.is_root = true;
    wildcard.violator = true;
    wildcard.root_pid = 5;
    wildcard.aux_strings_b = {"carried"};
    list.Add(wildcard);
    const uint64_t stamped = list.GetSnapshot()->entries.at(WatchEntryKey(5, 0)).added_wall_ns;
    const auto result = list.PromoteWildcard(5, 9, "/usr/bin/agent");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->task_cookie, 9u);
    // The wildcard's stamp and flags move with it and only the cookie changes, all in one commit.
    EXPECT_EQ(result->added_wall_ns, stamped);
    EXPECT_TRUE(result->is_root && result->violator);
    EXPECT_EQ(result->aux_strings_b, std::vector<std::string>{"carried"});
    EXPECT_FALSE(Has(list, 5, 0));
    EXPECT_EQ(list.GetSnapshot()->entries.at(WatchEntryKey(5, 9)), *result);
    EXPECT_EQ(list.epoch(), 2u);
  }
  {  // a path differing in case: the wildcard goes, nothing is promoted
    WatchAppList list;
    list.Add(Entry(5, 0));
    EXPECT_FALSE(list.PromoteWildcard(5, 9, "/usr/bin/Agent").has_value());
    EXPECT_TRUE(list.GetSnapshot()->entries.empty());
    // Dropping the wildcard commits even though nothing is returned.
    EXPECT_EQ(list.epoch(), 2u);
  }
  {  // an empty path changes nothing
    WatchAppList list;
    list.Add(Entry(5, 0));
    // An empty path leaves the wildcard in place without a commit.
    EXPECT_FALSE(list.PromoteWildcard(5, 9, "").has_value());
    EXPECT_TRUE(Has(list, 5, 0));
    EXPECT_EQ(list.epoch(), 1u);
  }
}

TEST(WatchAppList, SweepDeadPidsAndInPlaceExecAndReplace) {
  WatchAppList list;
  list.Add(Entry(1, 1));
  list.Add(Entry(1, 0));
  list.Add(Entry(2, 1));
  // The argument lists live pids: pid 1 is absent, so both its entries go in one commit and 2 is
  // returned. An empty set removes all entries.
  EXPECT_EQ(list.SweepDeadPids({2, 3}), 2u);
  EXPECT_EQ(list.epoch(), 4u);
  EXPECT_EQ(list.SweepDeadPids({2}), 0u);
  EXPECT_EQ(list.epoch(), 4u);
  EXPECT_EQ(list.SweepDeadPids({}), 1u);
  EXPECT_TRUE(list.GetSnapshot()->entries.empty());

  // (p,0), (p,k), (p,x), (q,y) with e = (p,n): (p,x) goes, (p,n) arrives.
  constexpr uint32_t p = 100, q = 200, k = 11, x = 12, y = 13, n = 14;
  WatchAppMap map;
  for (const auto& [pid, cookie] : std::vector<std::pair<uint32_t, uint32_t>>{{p, 0}, {p, k}, {p, x}, {q, y}}) {
    map[WatchEntryKey(pid, cookie)] = Entry(pid, cookie);
  }
  list.Replace(map);
  const uint64_t epoch = list.epoch();
  // Adds (p,n) and removes the other incarnation (p,x), keeping the wildcard, the previous cookie
  // k and the other pid, all in one commit.
  list.AddForInPlaceExec(Entry(p, n, "/new/image"), k);
  EXPECT_EQ(list.epoch(), epoch + 1);
  const auto snapshot = list.GetSnapshot();
  EXPECT_EQ(snapshot->entries.size(), 4u);
  EXPECT_TRUE(Has(list, p, 0) && Has(list, p, k) && Has(list, q, y) && Has(list, p, n));
  EXPECT_FALSE(Has(list, p, x));
  EXPECT_EQ(snapshot->entries.at(WatchEntryKey(p, n)).process_path, "/new/image");

  // Replace with the same content still commits.
  Recorder recorder;
  SubscriptionHandle handle = list.Subscribe(recorder.Callback());
  // Identical content still commits and notifies once.
  list.Replace(list.GetSnapshot()->entries);
  EXPECT_EQ(list.epoch(), epoch + 2);
  EXPECT_EQ(recorder.calls.load(), 1);
}

TEST(WatchAppListSubscriptions, HandlesEndTheirSubscriptions) {
  WatchAppList list;
  Recorder a, b;
  SubscriptionHandle first = list.Subscribe(a.Callback());
  SubscriptionHandle second = list.Subscribe(b.Callback());
  // Ids start at 1 and rise with each subscription; a moved-from handle reads 0.
  EXPECT_EQ(first.id(), 1u);
  EXPECT_EQ(second.id(), 2u);
  list.Add(Entry(1, 1));
  EXPECT_EQ(a.calls.load(), 1);
  EXPECT_EQ(b.calls.load(), 1);

  // Moving onto an active handle ends the target's subscription first.
  first = std::move(second);
  // Traced: a stays at 1 call and b goes to 2, its subscription now held by first, and second is
  // left empty.
  EXPECT_EQ(second.id(), 0u);
  list.Add(Entry(1, 1));
  EXPECT_EQ(a.calls.load(), 1);
  EXPECT_EQ(b.calls.load(), 2);

  SubscriptionHandle moved(std::move(first));
  first.Unsubscribe();  // empty: nothing
  moved.Unsubscribe();
  moved.Unsubscribe();  // second time: nothing
  // Both handles are now empty, so b is no longer called.
  list.Add(Entry(1, 1));
  EXPECT_EQ(b.calls.load(), 2);

  // A subscription made during a pass is called only from the next pass on.
  Recorder late;
  std::vector<SubscriptionHandle> made;
  // Subscribes once, on its first pass; late misses that pass and is first called on the next Add.
  SubscriptionHandle maker = list.Subscribe([&](uint64_t) {
    if (made.empty()) made.push_back(list.Subscribe(late.Callback()));
  });
  list.Add(Entry(1, 1));
  EXPECT_EQ(late.calls.load(), 0);
  list.Add(Entry(1, 1));
  EXPECT_EQ(late.calls.load(), 1);
}

// Unsubscribe after the list is gone returns and resets the id to 0; destroying such a handle
// later is also allowed.
TEST(WatchAppListSubscriptions, HandleOutlivesItsList) {
  SubscriptionHandle handle;
  {
    WatchAppList list;
    handle = list.Subscribe([](uint64_t) {});
    EXPECT_NE(handle.id(), 0u);
  }
  handle.Unsubscribe();
  EXPECT_EQ(handle.id(), 0u);
  SubscriptionHandle other;
  {
    WatchAppList list;
    other = list.Subscribe([](uint64_t) {});
  }
  // `other` is destroyed after its list: only reset.
}

// Several threads commit changes while a reader checks the epoch/snapshot order and a
// subscriber thread keeps subscribing and unsubscribing. Every change commits (each Add uses a
// fresh key), so the final epoch is the number of commits; a permanent subscriber sees every
// pass; a callback is never entered once its Unsubscribe has returned.
TEST(WatchAppListConcurrency, MutatorsReadersAndSubscribers) {
  // 4 mutators of 400 Adds give 1600 commits; pids 1..4 with cookies 1..400 keep every key
  // distinct across threads.
  constexpr int kMutators = 4;
  constexpr int kCommitsPerMutator = 400;
  WatchAppList list;
  Recorder permanent;
  SubscriptionHandle permanent_handle = list.Subscribe(permanent.Callback());

  std::atomic<bool> done{false};
  std::atomic<int> late_calls{0};
  std::atomic<int> rounds{0};
  std::thread subscriber([&] {
    while (!done.load()) {
      // Shared so the callback's copy outlives this iteration; the flag is set only after
      // Unsubscribe returns, so a call that sees it true is a late entry.
      auto unsubscribed = std::make_shared<std::atomic<bool>>(false);
      SubscriptionHandle handle = list.Subscribe([unsubscribed, &late_calls](uint64_t) {
        // Checking before and after a yield widens the window in which a late call would show.
        if (unsubscribed->load()) late_calls.fetch_add(1);
        std::this_thread::yield();
        if (unsubscribed->load()) late_calls.fetch_add(1);
      });
      std::this_thread::yield();
      handle.Unsubscribe();
      unsubscribed->store(true);
      rounds.fetch_add(1);
    }
  });

  std::atomic<int> order_violations{0};
  std::thread reader([&] {
    while (!done.load()) {
      // Every commit adds a new key, so a snapshot taken after reading epoch e holds >= e members.
      const uint64_t epoch = list.epoch();
      // Taken after the epoch read; in the other order, a commit between the two reads could push
      // size below epoch by timing alone.
      const auto snapshot = list.GetSnapshot();
      if (snapshot->entries.size() < epoch) order_violations.fetch_add(1);
      (void)SerializeWatchAppListJson(list);
    }
  });

  std::vector<std::thread> mutators;
  for (int m = 0; m < kMutators; ++m) {
    mutators.emplace_back([&list, m] {
      for (int i = 0; i < kCommitsPerMutator; ++i) {
        list.Add(Entry(static_cast<uint32_t>(m + 1), static_cast<uint32_t>(i + 1)));
        // An absent key commits nothing, so this exercises the no-change path without moving the
        // final counts.
        list.Remove(99999, 1);  // absent: no commit
      }
    });
  }
  for (auto& t : mutators) t.join();
  // Set only after every mutator has joined, so the reader and subscriber keep running until all
  // commits are made.
  done.store(true);
  reader.join();
  subscriber.join();

  constexpr uint64_t kCommits = static_cast<uint64_t>(kMutators) * kCommitsPerMutator;
  // Each commit stepped the epoch once, added one key and notified the permanent subscriber once.
  EXPECT_EQ(list.epoch(), kCommits);
  EXPECT_EQ(list.GetSnapshot()->entries.size(), kCommits);
  EXPECT_EQ(permanent.calls.load(), static_cast<int>(kCommits));
  EXPECT_EQ(late_calls.load(), 0);
  EXPECT_EQ(order_violations.load(), 0);
  // Shows the subscribe and unsubscribe loop ran at least once.
  EXPECT_GT(rounds.load(), 0);
}

}  // namespace
}  // namespace keelstone::applist
