/*
 * Checks RecentlySeenBuffer, which keeps the latest entry observed for each key built from four
 * texts, holds a bounded number of keys and expires entries by age. Each table case feeds Observe
 * a sequence of entries with their times, then compares Snapshot at a given time against the
 * expected entries. It also compares size() against the stored count, which still includes expired
 * entries that have not yet been removed. Snapshot must list the most recent first; ties are
 * settled by sorting both sides with Seen's ordering before comparing.
 */
#include "core/recently_seen_buffer.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace keelstone::applist {
namespace {

struct Step {
  std::string text1, text2, text3, text4;
  int32_t number;
  uint64_t at;
};

struct Seen {
  std::string text1, text2, text3, text4;
  int32_t number;
  uint64_t last_seen;
  // Orders by last_seen descending, since this and o are swapped in the first element of the tie.
  // Remaining ties are ordered by the texts ascending. number is not compared, so it only matters
  // to ==.
  bool operator<(const Seen& o) const {
    return std::tie(o.last_seen, text1, text2, text3, text4) < std::tie(last_seen, o.text1, o.text2, o.text3, o.text4);
  }
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.text1 << "," << s.text2 << "," << s.text3 << "," << s.text4 << " #" << s.number << " @"
            << s.last_seen << "}";
}

// S and E fix text2, text3 and text4, so that only text1, number and time vary between rows.
Step S(const std::string& text1, int32_t number, uint64_t at) { return Step{text1, "t2", "t3", "t4", number, at}; }
Seen E(const std::string& text1, int32_t number, uint64_t last_seen) {
  return Seen{text1, "t2", "t3", "t4", number, last_seen};
}

TEST(RecentlySeenBuffer, Table) {
  // 0x1F is the separator KeyOf places between fields, as the last test shows.
  const std::string sep = "\x1f";
  const struct {
    const char* name;
    uint64_t capacity, max_age;
    std::vector<Step> steps;
    uint64_t snapshot_at;
    std::vector<Seen> expected;  // most recent first; ties in any order
    size_t size;
  } cases[] = {
      {"capacity 0 holds one entry", 0, 100, {S("a", 1, 1), S("b", 2, 2)}, 2, {E("b", 2, 2)}, 1},
      {"text1 compares without case; latest observation wins",
       5, 100, {S("Claude", 1, 1), S("CLAUDE", 2, 3)}, 3, {E("CLAUDE", 2, 3)}, 1},
      {"case of text2, text3, text4 keeps entries apart", 5, 100,
       {{"a", "X", "y", "z", 1, 1}, {"a", "x", "y", "z", 2, 2}, {"a", "x", "Y", "z", 3, 3}, {"a", "x", "y", "Z", 4, 4}},
       4, {{"a", "x", "y", "Z", 4, 4}, {"a", "x", "Y", "z", 3, 3}, {"a", "x", "y", "z", 2, 2}, {"a", "X", "y", "z", 1, 1}},
       4},
      {"exactly max age old is live", 5, 10, {S("a", 1, 100)}, 110, {E("a", 1, 100)}, 1},
      {"one past max age is gone from the snapshot but still counted", 5, 10, {S("a", 1, 100)}, 111, {}, 1},
      {"the next observation removes expired entries", 5, 10, {S("a", 1, 100), S("b", 2, 111)}, 111, {E("b", 2, 111)}, 1},
      {"a clock that went back does not expire", 5, 10, {S("a", 1, 100)}, 50, {E("a", 1, 100)}, 1},
      {"full buffer evicts the first of the least recent", 3, 100,
       {S("a", 1, 5), S("b", 2, 3), S("c", 3, 3), S("d", 4, 6)}, 6, {E("d", 4, 6), E("a", 1, 5), E("c", 3, 3)}, 3},
      {"refreshing in a full buffer evicts nothing", 3, 100,
       {S("a", 1, 1), S("b", 2, 2), S("c", 3, 3), S("A", 9, 4)}, 4, {E("A", 9, 4), E("c", 3, 3), E("b", 2, 2)}, 3},
      // a expires and comes back at the end of the list, behind b and c; when all three share
      // one time, the eviction takes the front one, b (a refresh in place would have cost a).
      {"an expired entry observed again is added anew at the end", 3, 10,
       {S("a", 1, 0), S("b", 2, 8), S("c", 3, 8), S("a", 4, 11), S("b", 5, 11), S("c", 6, 11), S("d", 7, 11)}, 11,
       {E("a", 4, 11), E("c", 6, 11), E("d", 7, 11)}, 3},
      {"snapshot is most recent first", 5, 100, {S("x", 1, 7), S("y", 2, 9), S("z", 3, 8)}, 9,
       {E("y", 2, 9), E("z", 3, 8), E("x", 1, 7)}, 3},
      {"the 0x1F joiner lets different texts share one key", 5, 100,
       {{"a", "t2", "a" + sep + "b", "c", 1, 1}, {"a", "t2", "a", "b" + sep + "c", 2, 2}}, 2,
       {{"a", "t2", "a", "b" + sep + "c", 2, 2}}, 1},
  };

  for (const auto& c : cases) {
    RecentlySeenBuffer buffer(c.capacity, c.max_age);
    for (const Step& step : c.steps) {
      // The entry starts with last_seen 12345, so a match with the expected values proves Observe
      // stores the observation time in its place.
      RecentlySeenEntry entry{step.text1, step.text2, step.text3, step.text4, step.number, 12345};
      buffer.Observe(entry, step.at);
    }
    const std::vector<RecentlySeenEntry> snapshot = buffer.Snapshot(c.snapshot_at);
    std::vector<Seen> got;
    for (const auto& e : snapshot) got.push_back(Seen{e.text1, e.text2, e.text3, e.text4, e.number, e.last_seen});
    // The order check runs before sorting, because the sort would hide an unordered snapshot.
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(),
                               [](const Seen& a, const Seen& b) { return a.last_seen > b.last_seen; }))
        << c.name;
    std::sort(got.begin(), got.end());  // settles ties, keeps most recent first
    std::vector<Seen> expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << c.name;
    EXPECT_EQ(buffer.size(), c.size) << c.name;
  }
}

// The key is text1 lower-cased, followed by text3, text4 and text2 unchanged, joined by 0x1F. The
// literal is split after the second separator so that the escape does not swallow the F of Four as
// another hex digit.
TEST(RecentlySeenBuffer, KeyJoinsLowerCasedText1WithText3Text4Text2) {
  RecentlySeenEntry entry{"AbC", "Two", "Three", "Four", 0, 0};
  EXPECT_EQ(RecentlySeenBuffer::KeyOf(entry), "abc\x1fThree\x1f" "Four\x1fTwo");
}

}  // namespace
}  // namespace keelstone::applist
