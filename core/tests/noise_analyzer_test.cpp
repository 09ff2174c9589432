// test-label: store
// The noise aggregation over a real store, the flat analysis, the threshold and the reply text,
// and the replies of every domain over a fixture database.

#include "core/noise_analyzer.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sentrion_config.h"
#include "tests/support/temp_dir.h"

namespace keelstone {
namespace {

// Builds the path of a fixture file under core/tests/fixtures, below the directory given by
// OSTRIK_SOURCE_DIR.
std::string Fixture(const std::string& name) {
  return std::string(OSTRIK_SOURCE_DIR) + "/core/tests/fixtures/" + name;
}

std::string Golden(const std::string& name) {
  // Trailing newlines and carriage returns are stripped. A golden file saved with a final line
  // end, in either style, then still equals a reply ending in a closing brace.
  std::string text = test::ReadFile(Fixture("noise_replies/" + name));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

class NoiseStore : public ::testing::Test {
 protected:
  // Each test gets a fresh database file in its own temporary folder. The ASSERT ends the test at
  // once if Init fails.
  void SetUp() override { ASSERT_EQ(store_.Init(dir_ / "ostrik.db"), 0); }

  void Exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(store_.DbHandleForTesting(), sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error != nullptr ? error : "");
    // sqlite3 leaves error null on success, and sqlite3_free accepts null, so the free needs no
    // check.
    sqlite3_free(error);
  }

  // The analyze_noise handler's road for one domain: which events are counted, which analysis
  // runs, and the reply it writes.
  std::string Reply(const std::string& domain, const std::vector<std::string>& deny_patterns = {}) {
    // Domains map to event types by exact text. Any other domain returns a reply with total 0 and
    // no suggestions, without touching the store.
    std::vector<std::string> types;
    if (domain == "file") types = {"file_log", "file_allowed"};
    if (domain == "network") types = {"network_default"};
    if (domain == "process") types = {"process_log", "process_allowed"};
    if (types.empty()) return SerializeAnalyzeNoiseReply(domain, 0, {});
    NoisePathCounts pairs;
    // Starts at -1 so that a call which never writes the total would show up in the golden
    // comparison.
    int64_t total = -1;
    // True asks for unmatched rows only, and the empty options add no extra filter.
    EXPECT_EQ(store_.AggregateNoisePaths(types, pairs, total, true, {}), 0);
    // Only the file domain uses the deny patterns; network and process get the flat analysis.
    if (domain == "file") return SerializeAnalyzeNoiseReply(domain, total, AnalyzeFileNoise(pairs, total, deny_patterns));
    return SerializeAnalyzeNoiseReply(domain, total, AnalyzeFlatNoise(pairs, total));
  }

  std::map<std::string, int64_t> Aggregate(const std::vector<std::string>& types, bool unmatched_only,
                                           const SentrionConfig::NoiseAggregateOptions& options, int64_t* total) {
    NoisePathCounts pairs;
    EXPECT_EQ(store_.AggregateNoisePaths(types, pairs, *total, unmatched_only, options), 0);
    std::map<std::string, int64_t> out;
    for (const auto& [path, count] : pairs) {
      // emplace fails on a repeated key. A path the query grouped twice is therefore reported
      // instead of being folded silently into one map entry.
      EXPECT_TRUE(out.emplace(path, count).second) << "target grouped twice: " << path;
    }
    return out;
  }

  test::TempDir dir_;
  SentrionConfig store_;
};

TEST_F(NoiseStore, GoldenReplyOfEveryDomainFromTheFixtureDatabase) {
  Exec(test::ReadFile(Fixture("noise_events.sql")));
  EXPECT_EQ(Reply("file", {"/home/dev/proj/secret/**"}), Golden("file.json"));
  EXPECT_EQ(Reply("network"), Golden("network.json"));
  EXPECT_EQ(Reply("process"), Golden("process.json"));
  // Domains are compared exactly: a capitalised one is echoed with nothing analysed.
  EXPECT_EQ(Reply("Network"), Golden("unknown_domain.json"));
}

TEST_F(NoiseStore, FixtureWithoutDenyPatternsAlsoProposesTheDeniedFolder) {
  Exec(test::ReadFile(Fixture("noise_events.sql")));
  // The count of 250 out of the 1390 unmatched file rows gives pct 17. 25000 / 1390 is about
  // 17.99, so the percentage is rounded down.
  const std::string reply = Reply("file");
  EXPECT_NE(reply.find("{\"path\":\"/home/dev/proj/secret\",\"count\":250,\"pct\":17,\"sample_paths\":["
                       "\"/home/dev/proj/secret/key.pem\"]}"),
            std::string::npos)
      << reply;
  // Credential folders stay out whatever the user's rules say.
  EXPECT_EQ(reply.find(".ssh"), std::string::npos) << reply;
}

TEST_F(NoiseStore, AggregationCountsOnlyUnmatchedRowsOfTheAskedTypes) {
  Exec(test::ReadFile(Fixture("noise_events.sql")));
  int64_t total = 0;
  auto counts = Aggregate({"file_log", "file_allowed"}, true, {}, &total);
  EXPECT_EQ(total, 1390);
  EXPECT_EQ(counts.size(), 25u);  // a.o, b.o, main.c, known_hosts, key.pem and 20 cache files
  // counts[] would insert a zero for a missing path, so absent paths are checked with count()
  // instead.
  EXPECT_EQ(counts["/home/dev/proj/build/obj/a.o"], 300);  // NULL and other attributions count
  EXPECT_EQ(counts.count("/var/cache/x/y/z"), 0u);         // matched by a rule
  EXPECT_EQ(counts.count("/var/cache/x/y/w"), 0u);         // walk incomplete
  EXPECT_EQ(counts.count("/var/cache/x/y/v"), 0u);         // missing audit token
  EXPECT_EQ(counts.count("/var/cache/x/y/u"), 0u);         // another event type
  EXPECT_EQ(counts.count(""), 0u);

  // Without the unmatched filter, the rule-matched and incomplete rows come back, and the total
  // grows by 1100.
  counts = Aggregate({"file_log", "file_allowed"}, false, {}, &total);
  EXPECT_EQ(counts["/var/cache/x/y/z"], 500);
  EXPECT_EQ(counts["/var/cache/x/y/w"], 300);
  EXPECT_EQ(total, 1390 + 500 + 300 + 300);
}

TEST_F(NoiseStore, AggregationOptionsFilterAndSum) {
  Exec(
      "INSERT INTO event (event_type, timestamp, action, working_mode, target_path, rule_id, access_mode, owner_sid, "
      "repeat_count) VALUES "
      "('file_logged','2026-01-01T00:00:00Z','logged',0,'/a',0,'0x1','S-1-5-21-1',5),"
      "('file_logged','2026-01-01T00:00:00Z','logged',0,'/a',0,'0x1','S-1-5-21-1',2),"
      "('file_logged','2026-01-01T00:00:00Z','logged',0,'/b',7,'0x1','S-1-5-21-1',1),"
      "('file_logged','2026-01-01T00:00:00Z','logged',0,'/c',0,'0x2','S-1-5-21-1',1),"
      "('file_logged','2026-01-01T00:00:00Z','logged',0,'/d',0,'0x1','',1),"
      "('file_logged','2026-01-01T00:00:00Z','logged',0,'/e',0,'0x1','S-1-5-21-2',1)");
  int64_t total = 0;
  SentrionConfig::NoiseAggregateOptions windows;
  // All four options apply at once. /b drops on its nonzero rule id, /c on access mode 0x2, /d on
  // its empty owner and /e on the other owner. That leaves the two /a rows, whose repeat counts 5
  // and 2 sum to 7.
  windows.zero_rule_id_only = true;
  windows.access_mode = "0x1";
  windows.owner_sid = "S-1-5-21-1";
  windows.sum_repeat_count = true;
  auto counts = Aggregate({"file_logged"}, true, windows, &total);
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"/a", 7}}));
  EXPECT_EQ(total, 7);

  // Counting rows instead of repeats, and with the owner filter cleared, /a counts its 2 rows and
  // /d and /e come back, for a total of 4.
  windows.sum_repeat_count = false;
  windows.owner_sid.clear();
  counts = Aggregate({"file_logged"}, true, windows, &total);
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"/a", 2}, {"/d", 1}, {"/e", 1}}));
  EXPECT_EQ(total, 4);

  // A request text never reaches the statement: a hostile value is only a value.
  windows.access_mode = "0x1' OR '1'='1";
  counts = Aggregate({"file_logged"}, true, windows, &total);
  EXPECT_TRUE(counts.empty());
  EXPECT_EQ(total, 0);
}

TEST_F(NoiseStore, EmptyTypeListAndUnpreparableQuery) {
  // The outputs start stale to show that each call clears them, on success and on failure alike.
  NoisePathCounts pairs = {{"stale", 1}};
  int64_t total = 99;
  SentrionConfig closed;  // never opened: an empty type list must not even look at it
  EXPECT_EQ(closed.AggregateNoisePaths({}, pairs, total, true, {}), 0);
  EXPECT_TRUE(pairs.empty());
  EXPECT_EQ(total, 0);
  // A non-empty type list does need the database, so the unopened store reports kNotOpen.
  EXPECT_EQ(closed.AggregateNoisePaths({"file_log"}, pairs, total, true, {}), SentrionConfig::kNotOpen);

  Exec("INSERT INTO event (event_type, timestamp, action, working_mode, target_path) "
       "VALUES ('file_log','2026-01-01T00:00:00Z','logged',0,'/x')");
  // Renaming the table makes the query fail to prepare. This comes back as SQLITE_ERROR, with the
  // outputs still cleared.
  Exec("ALTER TABLE event RENAME TO event_gone");
  pairs = {{"stale", 1}};
  total = 99;
  EXPECT_EQ(store_.AggregateNoisePaths({"file_log"}, pairs, total, true, {}), SQLITE_ERROR);
  EXPECT_TRUE(pairs.empty());
  EXPECT_EQ(total, 0);
  // The handler can still write an empty reply from the cleared outputs.
  EXPECT_EQ(SerializeAnalyzeNoiseReply("file", total, AnalyzeFileNoise(pairs, total, {})),
            "{\"domain\":\"file\",\"total\":0,\"suggestions\":[]}");
}

TEST(NoiseThreshold, TenthOfTotalRoundedUpNeverBelow200) {
  // The threshold is a tenth of the total rounded up, with a floor of 200. 2001 gives 200.1 and so
  // 201, 12345 gives 1235, and every total up to 2000, negatives included, gives 200.
  const std::vector<std::pair<int64_t, int64_t>> cases = {
      {-5, 200}, {0, 200}, {1, 200}, {1990, 200}, {2000, 200}, {2001, 201}, {5000, 500}, {12345, 1235},
      {100000, 10000}};
  for (const auto& [total, threshold] : cases) EXPECT_EQ(NoiseSuggestThreshold(total), threshold) << total;
}

TEST(FlatNoise, ThresholdPercentOrderAndEmptyKeys) {
  // With total 1000 the threshold is 200. /low at 199 is dropped, /exact at 200 is kept, and the
  // empty path is dropped despite its 900.
  const NoisePathCounts pairs = {{"/b", 250}, {"/low", 199}, {"/exact", 200}, {"", 900},
                                 {"/a/b", 250}, {"/a", 250}, {"/third", 333}};
  const auto result = AnalyzeFlatNoise(pairs, 1000);
  std::vector<std::string> paths;
  for (const auto& s : result) paths.push_back(s.path);
  // The order is by count descending, then by path in byte order for the three paths at 250.
  EXPECT_EQ(paths, (std::vector<std::string>{"/third", "/a", "/a/b", "/b", "/exact"}));
  // 333 of 1000 gives 33 percent, and 200 gives 20.
  EXPECT_EQ(result[0].pct, 33);
  EXPECT_EQ(result[4].pct, 20);
  for (const auto& s : result) {
    EXPECT_FALSE(s.has_parent);
    EXPECT_TRUE(s.sample_paths.empty());
  }
  // A total of zero or below, or no pairs at all, yields no suggestions.
  EXPECT_TRUE(AnalyzeFlatNoise(pairs, 0).empty());
  EXPECT_TRUE(AnalyzeFlatNoise(pairs, -1).empty());
  EXPECT_TRUE(AnalyzeFlatNoise({}, 1000).empty());
}

TEST(NoiseReply, MembersAndByteEscapes) {
  std::vector<NoiseSuggestion> suggestions(2);
  suggestions[0].path = "/p";
  // A count beyond 32 bits and a negative percent are printed as they are.
  suggestions[0].count = 5000000000;
  suggestions[0].pct = -3;
  suggestions[1].path = "/q";
  suggestions[1].count = 2;
  suggestions[1].pct = 1;
  // Parent fields appear only when has_parent is set. The first suggestion has none, so its text
  // skips them.
  suggestions[1].has_parent = true;
  suggestions[1].parent_path = "/";
  suggestions[1].parent_count = 9;
  suggestions[1].parent_pct = 4;
  suggestions[1].sample_paths = {"/q/1", "/q/2"};
  EXPECT_EQ(SerializeAnalyzeNoiseReply("file", 12, suggestions),
            "{\"domain\":\"file\",\"total\":12,\"suggestions\":["
            "{\"path\":\"/p\",\"count\":5000000000,\"pct\":-3,\"sample_paths\":[]},"
            "{\"path\":\"/q\",\"count\":2,\"pct\":1,\"parent_path\":\"/\",\"parent_count\":9,\"parent_pct\":4,"
            "\"sample_paths\":[\"/q/1\",\"/q/2\"]}]}");

  const std::string odd = std::string("t\tn\nr\rq\"b\\") + '\x01' + '\x08' + '\x0c' + '\x1f' + "/\x7f\xc3\xa9\xff";
  EXPECT_EQ(SerializeAnalyzeNoiseReply(odd, -1, {}),
            "{\"domain\":\"t\\tn\\nr\\rq\\\"b\\\\\\u0001\\u0008\\u000c\\u001f/\x7f\xc3\xa9\xff\",\"total\":-1,"
            "\"suggestions\":[]}");
}

}  // namespace
}  // namespace keelstone
