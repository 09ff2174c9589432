/*
 * Pulls one distribution's agent events into its mirror store and turns pull outcomes into the
 * statuses sent to the page. pull_distro_page first settles whether the agent exists and supports
 * after_id paging, probing only when that is unknown. Then Fetch loops: it runs get-events after
 * the cursor, decodes the reply, checks its order against the cursor, stores the rows or a purge
 * marker, and advances the cursor. A changed database generation switches the store and restarts
 * from cursor 0. Three failed passes in a row reset support to unknown, so the next pass probes
 * again.
 */
#include "ui/wsl_events/sync_engine.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "ui/json/json.h"
#include "ui/wsl/text.h"
#include "ui/wsl/wsl.h"
#include "ui/wsl_events/runner.h"

namespace keelstone::ui::sync_engine {
namespace {

// Exit 42 separates a missing agent binary from a failing status command; exec passes on the
// status command's own exit code.
constexpr const char* kProbeScript = "test -x /usr/bin/ostrikctl || exit 42; exec /usr/bin/ostrikctl status";
constexpr int32_t kNoAgentExit = 42;
constexpr size_t kProbeCap = 65'536;

// Days since 1970-01-01 of a proleptic Gregorian date (eras of 400 years, March-based years so
// that the leap day comes last).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // January and February count as the last months of the previous year. Trace for 1970-01-01: year
  // 1969, era 4, year_of_era 369, day_of_year 306, day_of_era 135080, and 4 * 146097 + 135080 -
  // 719468 gives 0.
  year -= month <= 2 ? 1 : 0;
  // Rounds toward minus infinity, so negative years land in the earlier era.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146'097 + day_of_era - 719'468;
}

void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
  days += 719'468;
  const int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const int64_t day_of_era = days - era * 146'097;
  // Takes out the leap days counted so far before dividing by 365.
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Trace for days 0: era 4, day_of_era 135080, year_of_era 369, day_of_year 306, mp 10, giving
  // day 1, month 1 and year 369 + 1600 + 1 = 1970.
  const int64_t mp = (5 * day_of_year + 2) / 153;
  *day = static_cast<unsigned>(day_of_year - (153 * mp + 2) / 5 + 1);
  *month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  *year = year_of_era + era * 400 + (*month <= 2 ? 1 : 0);
}

std::optional<int64_t> JsonInt64(const rapidjson::Value& object, const char* name) {
  auto it = object.FindMember(name);
  // An absent member gives none; what counts as an integer is left to json::AsInt64.
  if (it == object.MemberEnd()) return std::nullopt;
  return json::AsInt64(it->value);
}

}  // namespace

std::string reply_error(std::string_view stderr_bytes) {
  if (wsl::text::IsValidUtf8(stderr_bytes)) {
    // JSON white space only: the reply's own text is what is trimmed.
    const std::string_view trimmed = wsl::text::TrimWhitespace(stderr_bytes);
    rapidjson::Document doc;
    std::string reason;
    // A parse failure or a non-object falls through to the raw decode below.
    if (json::Parse(trimmed, &doc, &reason) && doc.IsObject()) {
      auto error = doc.FindMember("error");
      if (error != doc.MemberEnd()) {
        // A string error is returned as its text; any other JSON type is returned as compact JSON.
        if (error->value.IsString()) return std::string(error->value.GetString(), error->value.GetStringLength());
        return json::WriteCompact(error->value);
      }
      auto ok = doc.FindMember("ok");
      if (ok != doc.MemberEnd() && ok->value.IsFalse()) return std::string(trimmed);
    }
  }
  // Invalid UTF-8, text that is not a JSON object, or an object with neither member is decoded
  // untrimmed.
  return wsl::decode_output(stderr_bytes);
}

std::string format_utc(int64_t seconds) {
  int64_t days = seconds / 86'400;
  int64_t second_of_day = seconds % 86'400;
  // The division truncates toward zero, so a negative time needs the remainder moved into range.
  // For example, -1 gives days 0 and -1, then days -1 and 86399, printed as 1969-12-31T23:59:59Z.
  if (second_of_day < 0) {
    second_of_day += 86'400;
    days -= 1;
  }
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, &year, &month, &day);
  char buffer[64];
  // %04lld pads years below 1000 and lets larger years grow past four digits.
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(year), month, day,
                static_cast<int>(second_of_day / 3600), static_cast<int>(second_of_day / 60 % 60),
                static_cast<int>(second_of_day % 60));
  return buffer;
}

std::optional<int64_t> parse_utc(std::string_view t) {
  // Exactly twenty characters with separators in fixed places; a fraction or an offset changes the
  // length.
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z') {
    return std::nullopt;
  }
  // Digits only, so a sign or a space inside a field fails the parse.
  auto field = [&](size_t at, size_t len) -> std::optional<int64_t> {
    int64_t v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  const auto year = field(0, 4), month = field(5, 2), day = field(8, 2);
  const auto hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  // For example, 1970-01-02T00:00:01Z gives 1 * 86400 + 1 = 86401.
  return DaysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86'400 + *hour * 3600 +
         *minute * 60 + *second;
}

int64_t host_now() {
  const std::time_t now = std::time(nullptr);
  // A clock before 1970, or the -1 that time returns on failure, is reported as 0.
  return now < 0 ? 0 : static_cast<int64_t>(now);
}

bool supports_after_id(const rapidjson::Value& ctl_verbs) {
  if (!ctl_verbs.IsArray()) return false;
  for (const auto& v : ctl_verbs.GetArray()) {
    if (v.IsString() && std::string_view(v.GetString(), v.GetStringLength()) == "get_events_after_id") return true;
  }
  return false;
}

mirror_store::Result<EventPage> decode_page(std::string_view stdout_bytes) {
  using R = mirror_store::Result<EventPage>;
  rapidjson::Document doc;
  std::string reason;
  if (!json::Parse(stdout_bytes, &doc, &reason)) return R::Fail("invalid get_events response JSON: " + reason);
  constexpr const char* kNoAfterId = "agent does not support after_id sync";
  // A reply that is not an object, or lacks the paging fields, is read as an agent without
  // after_id support.
  if (!doc.IsObject()) return R::Fail(kNoAfterId);
  EventPage page;
  auto gen = doc.FindMember("db_generation");
  const auto min_id = JsonInt64(doc, "min_available_id");
  const auto max_id = JsonInt64(doc, "max_allocated_id");
  if (gen == doc.MemberEnd() || !gen->value.IsString() || !min_id || !max_id) return R::Fail(kNoAfterId);
  page.db_generation.assign(gen->value.GetString(), gen->value.GetStringLength());
  page.min_available_id = *min_id;
  page.max_allocated_id = *max_id;
  auto more = doc.FindMember("has_more");
  // A missing or non-true has_more ends the pass after this page.
  page.has_more = more != doc.MemberEnd() && more->value.IsTrue();
  auto events = doc.FindMember("events");
  if (events == doc.MemberEnd() || !events->value.IsArray()) return R::Fail("get_events response missing events array");
  page.rows.reserve(events->value.Size());
  for (const auto& event : events->value.GetArray()) {
    if (!event.IsObject()) return R::Fail("get_events event missing integer id");
    const auto id = JsonInt64(event, "id");
    if (!id) return R::Fail("get_events event missing integer id");
    auto ts = event.FindMember("timestamp");
    if (ts == event.MemberEnd() || !ts->value.IsString()) return R::Fail("get_events event missing timestamp");
    std::string payload, message;
    // Each row keeps the whole event object, re-serialized, as its payload, beside the generation,
    // id and timestamp taken from it.
    if (!json::Write(event, &payload, &message)) return R::Fail("re-serialize event: " + message);
    page.rows.push_back({page.db_generation, *id, std::string(ts->value.GetString(), ts->value.GetStringLength()),
                         std::move(payload)});
  }
  R out;
  out.value = std::move(page);
  return out;
}

mirror_store::Result<PageGap> check_page_order(int64_t cursor, const EventPage& page) {
  using R = mirror_store::Result<PageGap>;
  const auto& rows = page.rows;
  // Any repeated or decreasing id fails the whole page before anything is stored.
  for (size_t i = 1; i < rows.size(); ++i) {
    if (rows[i - 1].id >= rows[i].id) {
      return R::Fail("get_events page ids not strictly ascending: " + std::to_string(rows[i - 1].id) +
                     " followed by " + std::to_string(rows[i].id));
    }
  }
  PageGap gap;
  if (!rows.empty()) {
    const int64_t first = rows.front().id;
    // Rows must begin after the cursor; ids at or below it would be stored twice.
    if (first <= cursor) {
      return R::Fail("get_events page violates after_id contract: first row id " + std::to_string(first) +
                     " <= cursor " + std::to_string(cursor));
    }
    // first > cursor, so cursor + 1 cannot overflow.
    gap.first_expected = cursor + 1;
    // Cursor 10 with rows 14 to 20 gives first_expected 11, kGapBeforeRows, missing 3 and
    // new_cursor 20; rows starting at 11 give kContiguous with missing 0.
    gap.kind = first > cursor + 1 ? PageGap::kGapBeforeRows : PageGap::kContiguous;
    gap.missing = first - cursor - 1;
    gap.new_cursor = rows.back().id;
  } else if (cursor < page.max_allocated_id) {
    gap.kind = PageGap::kPurgedOnly;
    gap.first_expected = cursor + 1;
    gap.missing = page.max_allocated_id - cursor;
    gap.new_cursor = page.max_allocated_id;
  } else {
    gap.kind = PageGap::kEmpty;
  }
  R out;
  out.value = gap;
  return out;
}

mirror_store::Result<Stored> store_page(MirrorStore& store, const EventPage& page, const PageGap& gap, int64_t now) {
  using R = mirror_store::Result<Stored>;
  R out;
  switch (gap.kind) {
    case PageGap::kGapBeforeRows: {
      // The marker sits at the first row that arrived and counts the ids missing before it; the
      // rows are then appended as for a contiguous page.
      const MirrorMarker m{page.db_generation, page.rows.front().id, "purged", gap.missing};
      if (auto e = store.record_marker(m, now); !e.empty()) return R::Fail(e);
      [[fallthrough]];
    }
    case PageGap::kContiguous: {
      const int64_t last = page.rows.back().id;
      if (auto e = store.append_page(page.db_generation, page.rows, last, now); !e.empty()) return R::Fail(e);
      // The page's last row supplies both the new cursor and the newest timestamp.
      out.value = Stored{last, page.rows.back().ts};
      return out;
    }
    case PageGap::kEmpty:
      out.value = Stored{gap.new_cursor, std::nullopt};
      return out;
    case PageGap::kPurgedOnly: {
      // max_allocated_id > cursor >= its type's least value, so + 1 is in range only below the top.
      const int64_t before = page.max_allocated_id == INT64_MAX ? INT64_MAX : page.max_allocated_id + 1;
      const MirrorMarker m{page.db_generation, before, "purged", gap.missing};
      if (auto e = store.record_marker(m, now); !e.empty()) return R::Fail(e);
      // With no rows to append, the cursor alone moves to the highest allocated id.
      if (auto e = store.set_cursor(page.db_generation, page.max_allocated_id, now); !e.empty()) return R::Fail(e);
      out.value = Stored{page.max_allocated_id, std::nullopt};
      return out;
    }
  }
  return R::Fail("unknown page gap");
}

namespace {

// What the pass got before its end (step 8 of the pull).
PullOutcome Fetch(MirrorStore& store, std::string_view name, int64_t now) {
  auto generation = store.current_generation();
  if (!generation.ok()) return PullOutcome::Failed(generation.error);
  // No generation yet means a fresh mirror: reading starts at cursor 0 and the first page fixes
  // the generation.
  std::optional<std::string> current = *generation.value;
  int64_t cursor = 0;
  if (current) {
    auto read = store.read_cursor(*current);
    if (!read.ok()) return PullOutcome::Failed(read.error);
    cursor = read.value->value_or(0);
  }
  int pages = 0, switches = 0;
  std::optional<std::string> newest;
  for (;;) {
    wsl::Command command = wsl::wsl_command({"-d", std::string(name), "-u", "root", "-e", "/usr/bin/ostrikctl",
                                             "get-events", "--after-id", std::to_string(cursor), "--limit",
                                             std::to_string(kPageLimit)});
    // Each page gets its own time limit and the reply cap.
    runner::RunResult run = runner::run_in_distro(std::move(command), wsl::Limits().page, runner::kReplyCap,
                                                  std::nullopt);
    if (!run.ok) return PullOutcome::Failed(run.error);
    const runner::RunOutput& out = run.output;
    // Overflow is checked first. The runner ends an overflowing command itself, which also leaves
    // exit_code empty and would otherwise read as a timeout.
    if (out.stdout_overflow) return PullOutcome::Failed("response too large");
    if (!out.exit_code) return PullOutcome::Failed("timed out");
    if (*out.exit_code != 0) return PullOutcome::Failed(reply_error(out.stderr_bytes));
    auto decoded = decode_page(out.stdout_bytes);
    if (!decoded.ok()) return PullOutcome::Failed(decoded.error);
    EventPage& page = *decoded.value;
    ++pages;
    if (!current) {
      if (auto e = store.mark_current_generation(page.db_generation); !e.empty()) return PullOutcome::Failed(e);
      current = page.db_generation;
    } else if (page.db_generation != *current) {
      if (switches == 2) return PullOutcome::Failed("agent history resetting repeatedly");
      if (auto e = store.switch_generation(page.db_generation, now); !e.empty()) return PullOutcome::Failed(e);
      current = page.db_generation;
      cursor = 0;
      // The switch page counts toward the page budget, so a change on the last allowed page ends
      // the pass as catching up.
      if (pages >= kPagesPerPass) return {PullOutcome::kCatchingUp, {}, newest};
      ++switches;
      continue;
    }
    auto gap = check_page_order(cursor, page);
    if (!gap.ok()) return PullOutcome::Failed(gap.error);
    auto stored = store_page(store, page, *gap.value, now);
    if (!stored.ok()) return PullOutcome::Failed(stored.error);
    cursor = stored.value->cursor;
    if (stored.value->newest_ts) newest = stored.value->newest_ts;
    // Up to kPagesPerPass pages per pass; a last page with has_more reports catching up, and the
    // next pass resumes from the stored cursor.
    if (page.has_more && pages < kPagesPerPass) continue;
    if (page.has_more) return {PullOutcome::kCatchingUp, {}, newest};
    return {PullOutcome::kCaughtUp, {}, newest};
  }
}

}  // namespace

PullResult pull_distro_page(MirrorStore store, std::string_view name, AgentSupport support, uint8_t failures,
                            int64_t now) {
  // Hands the store back with the outcome, since it was taken by value.
  auto done = [&](AgentSupport s, uint8_t f, PullOutcome o) {
    return PullResult{std::move(store), s, f, std::move(o)};
  };
  switch (support) {
    // Settled answers skip both probe and pull and keep the failure count as it is.
    case AgentSupport::kNoAgent: return done(support, failures, {PullOutcome::kNoAgent, {}, {}});
    case AgentSupport::kUnsupported: return done(support, failures, {PullOutcome::kUnsupportedAgent, {}, {}});
    case AgentSupport::kSupported: break;
    case AgentSupport::kUnknown: {
      wsl::Command probe = wsl::wsl_command({"-d", std::string(name), "-u", "root", "-e", "/bin/sh", "-c", kProbeScript});
      runner::RunResult run = runner::run_in_distro(std::move(probe), wsl::Limits().probe, kProbeCap, std::nullopt);
      if (!run.ok) return done(AgentSupport::kUnknown, failures, PullOutcome::Failed(run.error));
      const runner::RunOutput& out = run.output;
      if (out.exit_code == kNoAgentExit) return done(AgentSupport::kNoAgent, failures, {PullOutcome::kNoAgent, {}, {}});
      rapidjson::Document doc;
      std::string reason;
      // The status reply counts only with exit 0, no overflow and valid JSON. Otherwise the pass
      // fails with support still unknown and the failure count unchanged.
      if (out.exit_code == 0 && !out.stdout_overflow && json::Parse(out.stdout_bytes, &doc, &reason)) {
        const rapidjson::Value* verbs = nullptr;
        if (doc.IsObject()) {
          auto it = doc.FindMember("ctl_verbs");
          if (it != doc.MemberEnd()) verbs = &it->value;
        }
        if (verbs == nullptr || !supports_after_id(*verbs)) {
          return done(AgentSupport::kUnsupported, failures, {PullOutcome::kUnsupportedAgent, {}, {}});
        }
        // A good probe clears the failure count before the pull.
        failures = 0;
        break;
      }
      return done(AgentSupport::kUnknown, failures, PullOutcome::Failed(reply_error(out.stderr_bytes)));
    }
  }
  PullOutcome outcome = Fetch(store, name, now);
  (void)store.sweep(now);
  if (outcome.kind == PullOutcome::kFailed) {
    // Counts consecutive failed passes, saturating at 255. For example, failures 2 becomes 3,
    // support drops to kUnknown and the next pass probes again.
    const uint8_t next = failures == 255 ? 255 : static_cast<uint8_t>(failures + 1);
    return done(next >= 3 ? AgentSupport::kUnknown : AgentSupport::kSupported, next, std::move(outcome));
  }
  // Any pass that did not fail resets the count.
  return done(AgentSupport::kSupported, 0, std::move(outcome));
}

// ---- Statuses ----

std::string DistroSyncStatus::ToJson() const {
  // Absent optionals are written as JSON null rather than left out.
  json::RecordWriter w;
  w.Field("guid", guid).Field("name", name).Field("state", state);
  if (last_synced) w.Field("lastSynced", *last_synced); else w.Null("lastSynced");
  if (error) w.Field("error", *error); else w.Null("error");
  w.Field("skew", skew);
  return w.Finish();
}

std::string SyncNowJson(SyncNowResult result) {
  return result == SyncNowResult::kStarted ? "{\"kind\":\"started\"}" : "{\"kind\":\"already_syncing\"}";
}

std::string StatusListJson(const std::vector<DistroSyncStatus>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ",";
    out += list[i].ToJson();
  }
  return out + "]";
}

DistroSyncStatus status_text(const std::optional<DistroSyncStatus>& previous, bool running,
                             const std::optional<PullOutcome>& outcome, int64_t now, std::string_view now_text) {
  DistroSyncStatus s;
  // guid, name and last_synced carry over from the previous status; state, error and skew start
  // fresh.
  if (previous) {
    s.guid = previous->guid;
    s.name = previous->name;
    s.last_synced = previous->last_synced;
  }
  // A stopped distribution keeps its last sync time but drops any error.
  if (!running) {
    s.state = "stopped";
    return s;
  }
  if (!outcome) {
    // With no pull result yet, the previous status stands unchanged, or a new one shows live with
    // no sync time.
    if (previous) return *previous;
    s.state = "live";
    s.last_synced.reset();
    return s;
  }
  auto skewed = [&]() {
    if (!outcome->newest) return false;
    const auto agent = parse_utc(*outcome->newest);
    const auto host = parse_utc(now_text);
    // Skew means the newest agent time is more than kSkewSeconds ahead of the host: host 12:00:00
    // and agent 12:02:01 differ by 121. A time that fails to parse counts as no skew.
    return agent && host && *agent > *host + kSkewSeconds;
  };
  switch (outcome->kind) {
    // no_agent, unsupported_agent and error keep the previous last_synced.
    case PullOutcome::kNoAgent: s.state = "no_agent"; break;
    case PullOutcome::kUnsupportedAgent: s.state = "unsupported_agent"; break;
    case PullOutcome::kFailed:
      s.state = "error";
      s.error = outcome->message;
      break;
    case PullOutcome::kCaughtUp:
    case PullOutcome::kCatchingUp:
      s.state = "live";
      s.last_synced = now;
      // Catching up still counts as live, with the notice carried in the error field.
      if (outcome->kind == PullOutcome::kCatchingUp) s.error = std::string(kCatchingUpNotice);
      s.skew = skewed();
      break;
  }
  return s;
}

std::vector<DistroSyncStatus> status_list(const std::map<std::string, DistroSyncStatus>& statuses) {
  std::vector<DistroSyncStatus> list;
  list.reserve(statuses.size());
  // In the map's key order.
  for (const auto& [guid, status] : statuses) list.push_back(status);
  return list;
}

std::vector<DistroSyncStatus> sorted_status_list(const std::map<std::string, DistroSyncStatus>& statuses) {
  std::vector<DistroSyncStatus> list = status_list(statuses);
  // Sorted on the guid field; stable_sort keeps map order among equal guids.
  std::stable_sort(list.begin(), list.end(),
                   [](const DistroSyncStatus& a, const DistroSyncStatus& b) { return a.guid < b.guid; });
  return list;
}

void emit_wsl_sync(const AppHandle& app, EngineState& state, bool force) {
  std::vector<DistroSyncStatus> list = sorted_status_list(state.statuses);
  // Compares whole lists, so a change to any field of any status sends a new list.
  if (!force && state.last_emitted && *state.last_emitted == list) return;
  (void)app.Emit(kSyncEvent, StatusListJson(list));
  state.last_emitted = std::move(list);
}

}  // namespace keelstone::ui::sync_engine
