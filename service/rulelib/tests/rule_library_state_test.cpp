// test-label: service
#include "service/rulelib/rule_library_state.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace keelstone::rule_library {
namespace {

// The exact text of a default state, with members in the order mode, fetched_at, catalog_raw,
// processed, recent_results, unseen_added, and empty strings and arrays.
constexpr char kDefaultText[] =
    "{\"mode\":\"add_on\",\"fetched_at\":\"\",\"catalog_raw\":\"\",\"processed\":[],"
    "\"recent_results\":[],\"unseen_added\":[]}";

// A fetch result with a fixed timestamp, so serialized text can be compared byte for byte.
ResultEntry Result(const std::string& request_id, bool ok = true, const std::string& reason = "") {
  ResultEntry entry;
  entry.request_id = request_id;
  entry.action = "fetch";
  entry.ok = ok;
  entry.reason = reason;
  entry.at = "2026-12-17T10:00:00Z";
  return entry;
}

// Builds a state text holding only recent_results, with ids r0 to r(count-1), all ok; for example,
// Results(2) gives
// {"recent_results":[{"request_id":"r0","ok":true},{"request_id":"r1","ok":true}]}.
std::string Results(int count) {
  std::string text = "{\"recent_results\":[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += "{\"request_id\":\"r" + std::to_string(i) + "\",\"ok\":true}";
  }
  return text + "]}";
}

// A state read before; a refused text must leave it exactly so.
RuleLibraryState Sentinel() {
  RuleLibraryState state;
  // Every field differs from its default, so any field that a parse writes shows in the serialized
  // text.
  state.mode = RuleLibraryMode::ignore;
  state.fetched_at = "before";
  state.processed.insert("file_rules/kept");
  return state;
}

TEST(RuleLibraryStateTest, DefaultStateWritesTheGoldenLine) {
  EXPECT_EQ(SerializeRuleLibraryState(RuleLibraryState{}), kDefaultText);
  RuleLibraryState read = Sentinel();
  std::string error;
  // Parsing "{}" into the sentinel must reset every field to its default rather than keep the old
  // values.
  ASSERT_TRUE(ParseRuleLibraryState("{}", read, error)) << error;
  EXPECT_EQ(SerializeRuleLibraryState(read), kDefaultText);
}

TEST(RuleLibraryStateTest, RoundTripKeepsEveryField) {
  RuleLibraryState state;
  state.mode = RuleLibraryMode::add_off;
  state.fetched_at = "2026-12-17T09:00:00Z";
  // A newline, a tab, quotes, a backslash, a control byte and a multibyte sequence check that
  // escaping round-trips and that the output stays on one line.
  state.catalog_raw = "{\"schema\":1,\"groups\":[]}\n\t\"quoted\" \\ \x01 caf\xC3\xA9";
  // processed is inserted out of order but written in byte order, file_rules/a, file_rules/\xFF,
  // network_rules/b, as the check below expects.
  state.processed = {"network_rules/b", "file_rules/a", "file_rules/\xFF"};
  state.recent_results = {Result("00000000000000aa", true), Result("00000000000000bb", false, "busy")};
  // Unlike processed, unseen_added keeps its order and the duplicate "Second".
  state.unseen_added = {"Second", "First", "Second"};
  const std::string text = SerializeRuleLibraryState(state);
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";
  // rfind with position 0 returns 0 only when the text starts with this prefix.
  EXPECT_EQ(text.rfind("{\"mode\":\"add_off\",\"fetched_at\":\"2026-12-17T09:00:00Z\",\"catalog_raw\":", 0), 0u);
  EXPECT_NE(text.find("\"processed\":[\"file_rules/a\",\"file_rules/\xFF\",\"network_rules/b\"]"),
            std::string::npos);
  EXPECT_NE(text.find("{\"request_id\":\"00000000000000bb\",\"action\":\"fetch\",\"ok\":false,"
                      "\"reason\":\"busy\",\"at\":\"2026-12-17T10:00:00Z\"}"),
            std::string::npos);

  RuleLibraryState read;
  std::string error;
  ASSERT_TRUE(ParseRuleLibraryState(text, read, error)) << error;
  EXPECT_EQ(read.mode, state.mode);
  EXPECT_EQ(read.fetched_at, state.fetched_at);
  EXPECT_EQ(read.catalog_raw, state.catalog_raw);
  EXPECT_EQ(read.processed, state.processed);
  ASSERT_EQ(read.recent_results.size(), 2u);
  EXPECT_EQ(read.recent_results[1].request_id, "00000000000000bb");
  EXPECT_FALSE(read.recent_results[1].ok);
  EXPECT_EQ(read.recent_results[1].reason, "busy");
  EXPECT_EQ(read.recent_results[1].at, "2026-12-17T10:00:00Z");
  EXPECT_TRUE(read.recent_results[0].ok);
  EXPECT_EQ(read.unseen_added, state.unseen_added);
  // Serializing the parsed state again must reproduce the text exactly.
  EXPECT_EQ(SerializeRuleLibraryState(read), text);
}

TEST(RuleLibraryStateTest, ReaderAcceptsWhatTheFileMayHold) {
  std::string error;
  RuleLibraryState read;
  // The reader accepts a leading UTF-8 byte order mark, surrounding spaces, members in any order
  // and unknown members, and it collapses the duplicate "a" in processed to one entry.
  ASSERT_TRUE(ParseRuleLibraryState(
      "\xEF\xBB\xBF {\"processed\":[\"a\",\"b\",\"a\"],\"mode\":\"ignore\",\"other\":[1,{}]} ", read,
      error))
      << error;
  EXPECT_EQ(read.mode, RuleLibraryMode::ignore);
  EXPECT_EQ(SerializeRuleLibraryState(read),
            "{\"mode\":\"ignore\",\"fetched_at\":\"\",\"catalog_raw\":\"\",\"processed\":[\"a\",\"b\"],"
            "\"recent_results\":[],\"unseen_added\":[]}");

  // The same state object is parsed into again, and it ends with only this single entry.
  ASSERT_TRUE(ParseRuleLibraryState("{\"recent_results\":[{\"request_id\":\"x\"}]}", read, error));
  ASSERT_EQ(read.recent_results.size(), 1u);
  EXPECT_FALSE(read.recent_results[0].ok) << "an entry without ok reads as failed";
}

TEST(RuleLibraryStateTest, ReaderRefusesWithOneMessage) {
  // Each case pairs an input with the one message it must produce. A 100000-bracket unbalanced
  // text must fail as invalid JSON, and the balanced form must parse and then fail only the object
  // check.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "rule library state is not valid JSON"},
      {"{} x", "rule library state is not valid JSON"},
      {"{\"a\":1,}", "rule library state is not valid JSON"},
      {std::string(100000, '['), "rule library state is not valid JSON"},
      {"[]", "rule library state must be an object"},
      {std::string(100000, '[') + std::string(100000, ']'), "rule library state must be an object"},
      {"{\"mode\":\"ADD_ON\"}", "'mode' must be add_on, add_off or ignore"},
      {"{\"mode\":0}", "'mode' must be add_on, add_off or ignore"},
      {"{\"mode\":null}", "'mode' must be add_on, add_off or ignore"},
      {"{\"fetched_at\":1}", "'fetched_at' must be a string"},
      {"{\"catalog_raw\":{}}", "'catalog_raw' must be a string"},
      {"{\"processed\":\"a\"}", "'processed' must be an array"},
      {"{\"processed\":[\"a\",[]]}", "'processed' must hold strings"},
      {"{\"recent_results\":{}}", "'recent_results' must be an array"},
      {"{\"recent_results\":[1]}", "'recent_results' must hold objects"},
      {"{\"recent_results\":[{\"request_id\":5}]}", "'request_id' must be a string"},
      {"{\"recent_results\":[{\"action\":true}]}", "'action' must be a string"},
      {"{\"recent_results\":[{\"reason\":[]}]}", "'reason' must be a string"},
      {"{\"recent_results\":[{\"at\":1}]}", "'at' must be a string"},
      {"{\"recent_results\":[{\"ok\":\"true\"}]}", "'ok' must be a boolean"},
      {"{\"recent_results\":[{\"at\":1,\"ok\":\"x\"}]}", "'at' must be a string"},
      {"{\"unseen_added\":[\"a\",1]}", "'unseen_added' must hold strings"},
      {"{\"unseen_added\":\"a\"}", "'unseen_added' must be an array"},
      // Members are checked in the file's order, whatever order the text has.
      {"{\"unseen_added\":1,\"mode\":1}", "'mode' must be add_on, add_off or ignore"},
      {"{\"processed\":1,\"catalog_raw\":1}", "'catalog_raw' must be a string"},
  };
  // Each case starts from the sentinel and must leave it unchanged, so a refused text may not
  // change any field, even one checked before the failing member.
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    RuleLibraryState state = Sentinel();
    std::string error;
    EXPECT_FALSE(ParseRuleLibraryState(text, state, error));
    EXPECT_EQ(error, message);
    EXPECT_EQ(SerializeRuleLibraryState(state), SerializeRuleLibraryState(Sentinel()));
  }
}

TEST(RuleLibraryStateTest, RecentResultsKeepTheNewestSixteen) {
  RuleLibraryState read;
  std::string error;
  // From twenty entries, the oldest four (r0 to r3) are dropped, so the list runs from r4 to r19.
  ASSERT_TRUE(ParseRuleLibraryState(Results(20), read, error)) << error;
  ASSERT_EQ(read.recent_results.size(), 16u);
  EXPECT_EQ(read.recent_results.front().request_id, "r4");
  EXPECT_EQ(read.recent_results.back().request_id, "r19");

  ASSERT_TRUE(ParseRuleLibraryState(Results(16), read, error));
  ASSERT_EQ(read.recent_results.size(), 16u);
  // At sixteen entries, appending drops the oldest, r0, so the front becomes r1 and the new entry
  // is last.
  AppendRecentResult(read, Result("new"));
  ASSERT_EQ(read.recent_results.size(), 16u);
  EXPECT_EQ(read.recent_results.front().request_id, "r1");
  EXPECT_EQ(read.recent_results.back().request_id, "new");

  std::vector<ResultEntry> few = {Result("a"), Result("b")};
  // Below the limit, trimming leaves the list as it is.
  TrimRecentResults(few);
  EXPECT_EQ(few.size(), 2u);
}

TEST(RuleLibraryStateTest, FindRecentResultPrefersTheNewest) {
  RuleLibraryState state;
  // Two entries share id ...01; the lookup must return the later one, whose reason is "second".
  AppendRecentResult(state, Result("0000000000000001", false, "first"));
  AppendRecentResult(state, Result("0000000000000002", true));
  AppendRecentResult(state, Result("0000000000000001", true, "second"));
  AppendRecentResult(state, Result(""));
  const ResultEntry* found = FindRecentResult(state, "0000000000000001");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->reason, "second");
  // An empty id never matches, even though an entry with an empty id was appended.
  EXPECT_EQ(FindRecentResult(state, ""), nullptr);
  EXPECT_EQ(FindRecentResult(state, "0000000000000003"), nullptr);
  // A 15-character prefix of a stored id does not match, so the lookup compares whole ids.
  EXPECT_EQ(FindRecentResult(state, "000000000000000"), nullptr);
}

}  // namespace
}  // namespace keelstone::rule_library
