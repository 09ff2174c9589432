// The sync engine's pure parts: times, statuses and their notification, and the page checks.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "tests/support/temp_dir.h"
#include "ui/tests/ui_test_env.h"
#include "ui/wsl/text.h"
#include "ui/wsl_events/sync_engine.h"

namespace keelstone::ui::sync_engine {
namespace {

// Each pair is checked in both directions, so formatting and parsing must agree on the edges:
// second 0, the leap day 2000-02-29, one second before the first midnight (86'399 = 86'400 − 1
// gives 23:59:59), a negative second falling on the last day of 1969, and the largest and smallest
// four-digit years.
TEST(SyncTimes, FormatAndParseUtc) {
  const std::pair<int64_t, const char*> formatted[] = {
      {0, "1970-01-01T00:00:00Z"},        {951'782'400, "2000-02-29T00:00:00Z"}, {86'399, "1970-01-01T23:59:59Z"},
      {1'714'557'600, "2024-05-01T10:00:00Z"}, {-1, "1969-12-31T23:59:59Z"},  {253'402'300'799, "9999-12-31T23:59:59Z"},
      {-62'167'219'200, "0000-01-01T00:00:00Z"},
  };
  for (const auto& [seconds, text] : formatted) {
    EXPECT_EQ(format_utc(seconds), text) << seconds;
    EXPECT_EQ(parse_utc(text), std::optional<int64_t>(seconds)) << text;
  }
  // Only the exact shape YYYY-MM-DDTHH:MM:SSZ is read. A fraction, a numeric offset, a missing or
  // lowercase Z, a lowercase t or a space separator, a sign, a non-digit and the empty string are
  // all refused. So is any field out of range: month 00 or 13, day 00 or 32, hour 24, minute 60
  // and second 60.
  const char* refused[] = {
      "2024-05-01T10:02:01.250Z", "2024-05-01T10:02:01+00:00", "2024-05-01T10:02:60Z", "2024-05-01T10:02:01",
      "2024-13-01T10:02:01Z",     "2024-00-01T10:02:01Z",      "2024-05-00T10:02:01Z", "2024-05-32T10:02:01Z",
      "2024-05-01T24:00:00Z",     "2024-05-01T10:60:00Z",      "2024-05-01 10:02:01Z", "2024-05-01t10:02:01Z",
      "+024-05-01T10:02:01Z",     "2024-05-01T10:0a:01Z",      "",                     "2024-05-01T10:02:01z",
  };
  // Each refused text must give std::nullopt rather than a clamped or partly parsed value.
  for (const char* text : refused) EXPECT_EQ(parse_utc(text), std::nullopt) << text;
  // The day is not checked against its month.
  EXPECT_EQ(parse_utc("2023-02-31T00:00:00Z"), parse_utc("2023-03-03T00:00:00Z"));
}

// Builds the outcome of a successful pull, with kind kCatchingUp when more pages remain and
// kCaughtUp otherwise, an empty middle member, and the newest event timestamp seen (or none for an
// empty pull).
PullOutcome Caught(std::optional<std::string> newest, bool more = false) {
  return {more ? PullOutcome::kCatchingUp : PullOutcome::kCaughtUp, {}, std::move(newest)};
}

// status_text merges the previous status, whether the distribution runs, and the last pull outcome
// into the next status, with now = 100 and the host clock as text. A caught-up pull sets state
// live, lastSynced to now and error to null. A failed pull keeps the previous lastSynced. A
// stopped distribution reports stopped with a null error whatever the outcome. guid and name come
// only from the previous status, so they are empty without one.
TEST(SyncStatus, StatusTextTable) {
  // These previous statuses list guid, name, state, lastSynced, error and skew in the order the
  // JSON prints them; both carry lastSynced 50.
  DistroSyncStatus live{"{G}", "Ubuntu", "live", 50, std::nullopt, false};
  DistroSyncStatus failed{"{G}", "Ubuntu", "error", 50, "boom", false};
  // The host clock every case compares with. The newest event is skew only when it is more than
  // 120 s ahead, so 10:02:01 (121 s ahead) is skew and 10:02:00 (exactly 120 s ahead) is not.
  // Texts parse_utc refuses never count as skew.
  const std::string host = "2024-05-01T10:00:00Z";
  struct Case {
    const char* label;
    std::optional<DistroSyncStatus> previous;
    bool running;
    std::optional<PullOutcome> outcome;
    std::string want;
  };
  // The catching-up case shows that catching up is still reported live, but the notice goes into
  // error and skew is still judged from the newest timestamp.
  const Case cases[] = {
      {"caught up", std::nullopt, true, Caught("2024-05-01T10:00:00Z"),
       R"({"guid":"","name":"","state":"live","lastSynced":100,"error":null,"skew":false})"},
      {"121 s ahead is skew", std::nullopt, true, Caught("2024-05-01T10:02:01Z"),
       R"({"guid":"","name":"","state":"live","lastSynced":100,"error":null,"skew":true})"},
      {"exactly 120 s ahead is not", std::nullopt, true, Caught("2024-05-01T10:02:00Z"),
       R"({"guid":"","name":"","state":"live","lastSynced":100,"error":null,"skew":false})"},
      {"behind is never skew", std::nullopt, true, Caught("2024-05-01T09:00:00Z"),
       R"({"guid":"","name":"","state":"live","lastSynced":100,"error":null,"skew":false})"},
      {"a fraction is not read", std::nullopt, true, Caught("2024-05-01T10:02:01.250Z"),
       R"({"guid":"","name":"","state":"live","lastSynced":100,"error":null,"skew":false})"},
      {"an offset is not read", std::nullopt, true, Caught("2024-05-01T10:02:01+00:00"),
       R"({"guid":"","name":"","state":"live","lastSynced":100,"error":null,"skew":false})"},
      {"an empty pull", std::nullopt, true, Caught(std::nullopt),
       R"({"guid":"","name":"","state":"live","lastSynced":100,"error":null,"skew":false})"},
      {"catching up", std::nullopt, true, Caught("2024-05-01T10:02:01Z", true),
       "{\"guid\":\"\",\"name\":\"\",\"state\":\"live\",\"lastSynced\":100,\"error\":\"sync catching up \u2014 resumes "
       "next pass\",\"skew\":true}"},
      {"failed after live keeps lastSynced", live, true, PullOutcome::Failed("boom"),
       R"({"guid":"{G}","name":"Ubuntu","state":"error","lastSynced":50,"error":"boom","skew":false})"},
      {"caught up after failed clears the error", failed, true, Caught(std::nullopt),
       R"({"guid":"{G}","name":"Ubuntu","state":"live","lastSynced":100,"error":null,"skew":false})"},
      {"error then stopped", failed, false, PullOutcome::Failed("ignored"),
       R"({"guid":"{G}","name":"Ubuntu","state":"stopped","lastSynced":50,"error":null,"skew":false})"},
      {"stopped without a previous status", std::nullopt, false, std::nullopt,
       R"({"guid":"","name":"","state":"stopped","lastSynced":null,"error":null,"skew":false})"},
      {"no agent", live, true, PullOutcome{PullOutcome::kNoAgent, {}, {}},
       R"({"guid":"{G}","name":"Ubuntu","state":"no_agent","lastSynced":50,"error":null,"skew":false})"},
      {"unsupported agent", std::nullopt, true, PullOutcome{PullOutcome::kUnsupportedAgent, {}, {}},
       R"({"guid":"","name":"","state":"unsupported_agent","lastSynced":null,"error":null,"skew":false})"},
      {"running without an outcome copies", failed, true, std::nullopt,
       R"({"guid":"{G}","name":"Ubuntu","state":"error","lastSynced":50,"error":"boom","skew":false})"},
      {"running without anything", std::nullopt, true, std::nullopt,
       R"({"guid":"","name":"","state":"live","lastSynced":null,"error":null,"skew":false})"},
  };
  // The now argument of 100 is where every caught-up row's lastSynced of 100 comes from; rows that
  // keep 50 took it from the previous status.
  for (const Case& c : cases) {
    EXPECT_EQ(status_text(c.previous, c.running, c.outcome, 100, host).ToJson(), c.want) << c.label;
  }
  // The catching-up error text above is 38 bytes in UTF-8: 17 before the em dash, 3 for the dash
  // and 18 after it.
  EXPECT_EQ(kCatchingUpNotice.size(), 38u);
  EXPECT_EQ(SyncNowJson(SyncNowResult::kAlreadySyncing), R"({"kind":"already_syncing"})");
  EXPECT_EQ(SyncNowJson(SyncNowResult::kStarted), R"({"kind":"started"})");
}

// emit_wsl_sync sends the whole status list as one event line, but only when it differs from the
// last one sent, unless its last argument is true. The list is ordered by raw guid bytes, so
// "{B-upper}" sorts before "{b-lower}" because 'B' is 0x42 and 'b' is 0x62.
TEST(SyncStatus, EmitSendsChangesSortedByGuidBytes) {
  test::CapturingShell shell;
  Runtime rt;
  AppHandle app(shell, rt);
  EngineState state;
  // The first emit on an empty state still sends "[]"; the identical second one is held back.
  emit_wsl_sync(app, state, false);
  emit_wsl_sync(app, state, false);
  ASSERT_EQ(shell.Lines(), std::vector<std::string>{"event ostrik://wsl-sync []"});
  // Inserts a live status with null lastSynced and null error, or overwrites one under the same
  // guid.
  auto add = [&](const std::string& guid) { state.statuses[guid] = {guid, "n", "live", std::nullopt, std::nullopt, false}; };
  add("{b-lower}");
  add("{B-upper}");
  add("{A}");
  // The first emit after the three additions sends the sorted list, the second sends nothing, and
  // the forced third sends the same list again; this gives lines[1] and lines[2].
  emit_wsl_sync(app, state, false);
  emit_wsl_sync(app, state, false);
  emit_wsl_sync(app, state, true);
  const auto lines = shell.Lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string list =
      "event ostrik://wsl-sync ["
      R"({"guid":"{A}","name":"n","state":"live","lastSynced":null,"error":null,"skew":false},)"
      R"({"guid":"{B-upper}","name":"n","state":"live","lastSynced":null,"error":null,"skew":false},)"
      R"({"guid":"{b-lower}","name":"n","state":"live","lastSynced":null,"error":null,"skew":false}])";
  EXPECT_EQ(lines[1], list);
  EXPECT_EQ(lines[2], list);
  // Any one field makes a change.
  state.statuses["{A}"].error = "";
  // An empty error text differs from a null error, so this alone is a change and sends a line.
  emit_wsl_sync(app, state, false);
  state.statuses["{A}"].skew = true;
  emit_wsl_sync(app, state, false);
  state.statuses["{A}"].last_synced = 0;
  emit_wsl_sync(app, state, false);
  // The three lines from before plus one for each of the three single-field changes make six.
  EXPECT_EQ(shell.Lines().size(), 6u);
}

// Builds a page of generation "G". Each row's timestamp ends in the id's last digit, so id 104
// gets "2024-05-01T10:00:04Z" and payload "{}". The caller sets max_allocated_id and has_more.
EventPage Page(std::vector<int64_t> ids, int64_t max_allocated = 0, bool more = false) {
  EventPage page;
  page.db_generation = "G";
  for (int64_t id : ids) page.rows.push_back({"G", id, "2024-05-01T10:00:0" + std::to_string(id % 10) + "Z", "{}"});
  page.max_allocated_id = max_allocated;
  page.has_more = more;
  return page;
}

// check_page_order compares a page with the cursor. Rows starting at cursor+1 give kind 0 and move
// the cursor to the last id. A later first row gives kind 1: from 100 with rows 103 and 104, ids
// 101 and 102 are missing and the cursor becomes 104. An empty page with max_allocated_id at or
// below the cursor gives kind 2 and zeros. An empty page above it gives kind 3: from 100 to 110,
// ten ids 101..110 are missing. A first id at or below the cursor, or ids that repeat or go down,
// are errors.
TEST(SyncPages, CheckPageOrderTable) {
  struct Case {
    int64_t cursor;
    EventPage page;
    std::string want;  // kind first missing cursor, or the error
  };
  // Renders an error as its text and a gap as kind, first expected id, missing count and new
  // cursor, separated by spaces.
  auto show = [](const mirror_store::Result<PageGap>& r) {
    if (!r.ok()) return r.error;
    const PageGap& g = *r.value;
    return std::to_string(g.kind) + " " + std::to_string(g.first_expected) + " " + std::to_string(g.missing) + " " +
           std::to_string(g.new_cursor);
  };
  const Case cases[] = {
      {0, Page({1, 2, 3}), "0 1 0 3"},
      {100, Page({103, 104}), "1 101 2 104"},
      {100, Page({}, 100), "2 0 0 0"},
      {100, Page({}, 90), "2 0 0 0"},
      {100, Page({}, 110), "3 101 10 110"},
      {7, Page({5, 8}), "get_events page violates after_id contract: first row id 5 <= cursor 7"},
      {7, Page({7}), "get_events page violates after_id contract: first row id 7 <= cursor 7"},
      {0, Page({3, 3}), "get_events page ids not strictly ascending: 3 followed by 3"},
      {0, Page({1, 5, 4}), "get_events page ids not strictly ascending: 5 followed by 4"},
      {-5, Page({-4}), "0 -4 0 -4"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(check_page_order(c.cursor, c.page)), c.want) << c.want;
}

// decode_page accepts a reply only if db_generation is a string and min_available_id is an
// integer. Otherwise, or for a non-object reply, it reports the agent as lacking after_id support,
// and negative ids still pass. events must be an array. Every event needs an integer id that fits
// in 64 bits (7.5, "7", a missing id and 2^64−1 are refused) and a text timestamp. has_more counts
// only as boolean true. A row's payload is the whole event reserialized compactly with sorted
// keys.
TEST(SyncPages, DecodePageTable) {
  struct Case {
    std::string reply;
    std::string want;  // the error, or "ok N payload-of-first"
  };
  // The common head lacks has_more and events, so each case adds its own.
  const std::string head = R"({"db_generation":"G","min_available_id":1,"max_allocated_id":9,)";
  const Case cases[] = {
      {head + R"("has_more":true,"events":[{"timestamp":"t","id":7,"b":[1, 2],"a":"x"}]})",
       R"(ok 1 {"a":"x","b":[1,2],"id":7,"timestamp":"t"} more)"},
      {head + R"("has_more":1,"events":[]})", "ok 0  done"},
      {head + R"("events":[]})", "ok 0  done"},
      {head + R"("events":[{"id":7.5,"timestamp":"t"}]})", "get_events event missing integer id"},
      {head + R"("events":[{"id":"7","timestamp":"t"}]})", "get_events event missing integer id"},
      {head + R"("events":[{"id":1,"timestamp":"t"},{"timestamp":"t"}]})", "get_events event missing integer id"},
      {head + R"("events":[{"id":18446744073709551615,"timestamp":"t"}]})", "get_events event missing integer id"},
      {head + R"("events":[{"id":1,"timestamp":5}]})", "get_events event missing timestamp"},
      {head + R"("events":[3]})", "get_events event missing integer id"},
      {head + R"("events":{}})", "get_events response missing events array"},
      {head + R"("x":1})", "get_events response missing events array"},
      {R"({"db_generation":"G","max_allocated_id":9,"events":[]})", "agent does not support after_id sync"},
      {R"({"db_generation":"G","min_available_id":1.0,"max_allocated_id":9,"events":[]})",
       "agent does not support after_id sync"},
      {R"({"db_generation":7,"min_available_id":1,"max_allocated_id":9,"events":[]})",
       "agent does not support after_id sync"},
      {R"({"db_generation":"G","min_available_id":-1,"max_allocated_id":-9,"events":[]})", "ok 0  done"},
      {R"([1,2])", "agent does not support after_id sync"},
      {"not json", "invalid get_events response JSON: ..."},
      {std::string(100'000, '['), "invalid get_events response JSON: ..."},
  };
  for (const Case& c : cases) {
    auto r = decode_page(c.reply);
    // An empty page prints nothing for the payload, hence the double space in "ok 0  done".
    std::string got = r.ok() ? "ok " + std::to_string(r.value->rows.size()) + " " +
                                   (r.value->rows.empty() ? "" : r.value->rows[0].payload) + " " +
                                   (r.value->has_more ? "more" : "done")
                             : r.error;
    test::ExpectOutcome(got, c.want, c.reply.substr(0, 80));
  }
}

// store_page writes rows, gap markers, the cursor and last-synced time for one checked page. For
// the gap page, the marker sits before id 103 with 2 missing (101 and 102). For the purged page
// read from cursor 104 with max id 110, ids 105..110 are missing (6), and the marker is placed
// before 111, one past the last allocated id.
TEST(SyncPages, StorePageWritesMarkersAndCursors) {
  keelstone::test::TempDir dir;
  auto opened = MirrorStore::open(wsl::text::Widen((dir.Path() / "s.db").string()));
  ASSERT_TRUE(opened.ok()) << opened.error;
  MirrorStore& store = *opened.value;
  // Marking the generation reports success as an empty error text; the cursor read later is keyed
  // by this generation.
  ASSERT_EQ(store.mark_current_generation("G"), "");
  // A gap before the rows: the marker, then the rows.
  EventPage gap_page = Page({103, 104});
  auto gap = check_page_order(100, gap_page);
  // The last argument is the sync time; it becomes last_synced only when something is written, as
  // the 600 kept after the empty page at 700 shows.
  auto stored = store_page(store, gap_page, *gap.value, 500);
  ASSERT_TRUE(stored.ok()) << stored.error;
  EXPECT_EQ(stored.value->cursor, 104);
  // newest_ts is the last stored row's timestamp, id 104 giving :04; a page with no rows leaves it
  // empty.
  EXPECT_EQ(stored.value->newest_ts, std::optional<std::string>("2024-05-01T10:00:04Z"));
  // Only purged ids: a marker after the last allocated id, the cursor there.
  EventPage purged = Page({}, 110);
  auto only = check_page_order(104, purged);
  stored = store_page(store, purged, *only.value, 600);
  ASSERT_TRUE(stored.ok()) << stored.error;
  EXPECT_EQ(stored.value->cursor, 110);
  EXPECT_FALSE(stored.value->newest_ts.has_value());
  EXPECT_EQ(*store.read_cursor("G").value, std::optional<int64_t>(110));
  EXPECT_EQ(*store.last_synced().value, std::optional<int64_t>(600));
  // Nothing new: nothing written.
  EventPage empty = Page({}, 110);
  stored = store_page(store, empty, *check_page_order(110, empty).value, 700);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*store.last_synced().value, std::optional<int64_t>(600));
  auto markers = store.read_markers();
  ASSERT_EQ(markers.value->size(), 2u);
  EXPECT_EQ((*markers.value)[0].before_id, 103);
  EXPECT_EQ((*markers.value)[0].missing_count, std::optional<int64_t>(2));
  EXPECT_EQ((*markers.value)[1].before_id, 111);
  EXPECT_EQ((*markers.value)[1].missing_count, std::optional<int64_t>(6));
}

// supports_after_id is true only for a JSON array holding the exact string "get_events_after_id".
// Another case, the name as an object key or a bare string are false, and non-string entries
// beside it are tolerated.
TEST(SyncPages, SupportsAfterIdNeedsTheExactString) {
  struct Case {
    const char* verbs;
    bool want;
  };
  const Case cases[] = {{R"(["status","get_events_after_id"])", true}, {R"(["get_events"])", false},
                        {R"([])", false},  {R"(["GET_EVENTS_AFTER_ID",1,null])", false},
                        {R"({"get_events_after_id":1})", false}, {R"("get_events_after_id")", false}};
  for (const Case& c : cases) {
    rapidjson::Document doc;
    doc.Parse(c.verbs);
    EXPECT_EQ(supports_after_id(doc), c.want) << c.verbs;
  }
}

// confirm_missing reports an item only when it is missing on two calls in a row. The first miss
// puts it into pending, being present removes it from pending, and a confirmed item leaves
// pending. Here foo.db is confirmed on the third call, while {A} must be missed again after its
// reappearance and is confirmed only on the fourth.
TEST(SyncEngineParts, ConfirmMissingNeedsTwoCallsInARow) {
  std::set<std::string> pending;
  EXPECT_TRUE(confirm_missing(pending, {}, {"{A}", "foo.db"}).empty());
  // {A} is seen again in between: its count starts over.
  EXPECT_TRUE(confirm_missing(pending, {"{A}"}, {}).empty());
  EXPECT_EQ(confirm_missing(pending, {}, {"{A}", "foo.db"}), std::vector<std::string>{"foo.db"});
  EXPECT_EQ(confirm_missing(pending, {}, {"{A}"}), std::vector<std::string>{"{A}"});
  EXPECT_TRUE(pending.empty());
}

// try_claim succeeds only while no live claim holds the same guid. The {B} claim is a temporary
// that is destroyed at the end of its statement, which frees {B} again. A claim's release moves
// with it, and so does the one made at the last claim of {A}; in_flight is then empty.
TEST(SyncEngineParts, ClaimsAreExclusiveUntilReleased) {
  auto handle = SyncEngineHandle::create();
  std::optional<SyncClaim> first = handle->try_claim("{A}");
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(handle->try_claim("{A}").has_value());
  EXPECT_TRUE(handle->try_claim("{B}").has_value());  // released at once
  SyncClaim moved = std::move(*first);
  first.reset();  // a moved-from claim releases nothing
  EXPECT_FALSE(handle->try_claim("{A}").has_value());
  moved.release();
  EXPECT_TRUE(handle->try_claim("{A}").has_value());
  // The engine state is read only under the handle's own mutex.
  std::lock_guard<std::mutex> lock(handle->mutex());
  EXPECT_TRUE(handle->state().in_flight.empty());
}

}  // namespace
}  // namespace keelstone::ui::sync_engine
