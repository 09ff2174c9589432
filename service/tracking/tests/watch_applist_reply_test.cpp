// test-label: service
// The watch-list reply pieces: rows from a dump through a scripted probe and the cache, entries and
// their names, the escaped cut, the scope filter, the unprotected reasons and scan, and the reply
// JSON as exact texts.
#include "service/tracking/watch_applist_reply.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

namespace keelstone::windows {
namespace {

// Ticks of 100 ns between 1601 and 1970; the tests expect nanoseconds since 1970 as (ct - kEpoch)
// * 100.
constexpr uint64_t kEpoch = 116444736000000000ULL;

// Answers from a fixed map keyed by pid and creation time, with kProbeGone for any key not in the
// map; calls counts each probe so a test can see which rows were probed again.
class ScriptedProbe : public AgentProcessProbe {
 public:
  ProbeResult Probe(uint64_t pid, uint64_t create_time) override {
    ++calls[{pid, create_time}];
    const auto it = answers.find({pid, create_time});
    if (it == answers.end()) return ProbeResult{kProbeGone, {}, {}};
    return it->second;
  }
  std::map<std::pair<uint64_t, uint64_t>, ProbeResult> answers;
  std::map<std::pair<uint64_t, uint64_t>, int> calls;
};

AgentTreeRow TreeRow(uint64_t pid, uint64_t create_time, uint64_t root_pid, uint64_t root_create_time) {
  return AgentTreeRow{pid, create_time, root_pid, root_create_time};
}

// is_root needs both pid and creation time to equal the root's, so a matching pid alone does not
// make a root.
WatchTreeRow Row(uint64_t pid, uint64_t ct, uint64_t root_pid, uint64_t root_ct, const std::wstring& path,
                 const std::string& sid) {
  WatchTreeRow row;
  row.pid = pid;
  row.create_time = ct;
  row.root_pid = root_pid;
  row.root_create_time = root_ct;
  row.image_path = path;
  row.owner_sid = sid;
  row.is_root = pid == root_pid && ct == root_ct;
  return row;
}

TEST(WatchAppListReply, CollectRowsReusesLiveProbesAndPrunes) {
  ScriptedProbe probe;
  probe.answers[{10, 100}] = {kProbeAlive, L"C:\\Tools\\claude.exe", "S-1-5-21-1"};
  probe.answers[{11, 110}] = {kProbeError, {}, {}};
  probe.answers[{12, 120}] = {kProbeReused, {}, {}};
  probe.answers[{14, 140}] = {kProbeAlive, std::wstring(1500, L'x'), "S-1-5-21-1"};
  // The cache lives across builds: probe_results keeps answers by process key and exited_roots
  // keeps roots, and both are pruned against the dump.
  AgentAttributionCache cache;
  // Left from earlier builds: an entry of a process no longer dumped, exited roots with and
  // without a dumped row under them.
  cache.probe_results[{99, 990}] = {kProbeAlive, L"C:\\old.exe", "S"};
  cache.exited_roots.insert({50, 500});
  cache.exited_roots.insert({51, 510});

  // Traced through the answers: 10 alive, 11 error, 12 reused, 13 unanswered and so gone, 14 alive
  // with a 1500-unit path; 12 and 13 are dropped, leaving rows 10, 11 and 14.
  const std::vector<AgentTreeRow> dump = {TreeRow(10, 100, 10, 100), TreeRow(11, 110, 10, 100),
                                          TreeRow(12, 120, 50, 500), TreeRow(13, 130, 10, 100),
                                          TreeRow(14, 140, 10, 100)};
  // The third argument turns on pruning of cached entries whose process is not in the dump.
  std::vector<WatchTreeRow> rows = CollectWatchAppListRows(cache, dump, true, probe);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].pid, 10u);
  EXPECT_TRUE(rows[0].is_root);
  EXPECT_EQ(rows[0].image_path, L"C:\\Tools\\claude.exe");
  EXPECT_EQ(rows[0].owner_sid, "S-1-5-21-1");
  EXPECT_EQ(rows[1].pid, 11u) << "a probe error keeps the row";
  EXPECT_FALSE(rows[1].is_root);
  EXPECT_EQ(rows[1].image_path, L"");
  EXPECT_EQ(rows[1].owner_sid, "");
  EXPECT_EQ(rows[2].image_path.size(), 1024u) << "cut to 1024 units";

  // Only 10, 11 and 14 stay cached: alive and error answers are kept, reused and gone ones are
  // not, and 99 is pruned because it was not dumped.
  EXPECT_EQ(cache.probe_results.size(), 3u);
  EXPECT_EQ(cache.probe_results.count({99, 990}), 0u) << "pruned";
  EXPECT_EQ(cache.probe_results.count({12, 120}), 0u) << "reused: nothing cached";
  EXPECT_EQ((cache.probe_results[ProcessKey{11, 110}].code), kProbeError);
  // Root 50 stays because dumped row 12 still names it, even though that row was dropped; root 51
  // has no dumped row under it.
  EXPECT_EQ(cache.exited_roots.count({50, 500}), 1u) << "the root of a dropped row stays";
  EXPECT_EQ(cache.exited_roots.count({51, 510}), 0u);

  // The next build probes only what was not alive.
  probe.calls.clear();
  probe.answers[{11, 110}] = {kProbeAlive, L"C:\\Windows\\cmd.exe", "S-1-5-21-1"};
  rows = CollectWatchAppListRows(cache, dump, true, probe);
  ASSERT_EQ(rows.size(), 3u);
  // The live cached answers for 10 and 14 are reused without a call, while the error, the reused
  // and the gone process are each probed once more.
  EXPECT_EQ(probe.calls, (std::map<std::pair<uint64_t, uint64_t>, int>{{{11, 110}, 1}, {{12, 120}, 1}, {{13, 130}, 1}}));
  EXPECT_EQ(rows[1].image_path, L"C:\\Windows\\cmd.exe");

  // Without pruning nothing is dropped.
  cache.probe_results[{98, 980}] = {kProbeAlive, L"x", "S"};
  // An empty dump with pruning off leaves the cache alone; with pruning on it empties both the
  // answers and the exited roots.
  CollectWatchAppListRows(cache, {}, false, probe);
  EXPECT_EQ(cache.probe_results.count({98, 980}), 1u);
  CollectWatchAppListRows(cache, {}, true, probe);
  EXPECT_TRUE(cache.probe_results.empty());
  EXPECT_TRUE(cache.exited_roots.empty());
}

TEST(WatchAppListReply, EntryNamesAndNumbers) {
  // The root creation time has nonzero high 32 bits, so the cookie's mixing of both halves is
  // exercised.
  const uint64_t root_ct = kEpoch + 17'000'000'000'000'000ULL + 0x1234'0000'0000ULL;
  const std::vector<WatchTreeRow> rows = {
      Row(0x1'0000'0010ULL, root_ct, 0x1'0000'0010ULL, root_ct, L"C:\\Users\\a\\claude.exe.old.1714000000.123", "S-A"),
      Row(20, root_ct + 5, 0x1'0000'0010ULL, root_ct, L"C:\\Program Files\\nodejs\\NODE.EXE", "S-A"),
      Row(30, kEpoch, 30, kEpoch, L"C:\\x\\claude.exe.old.4711", "S-B"),
      Row(31, 0, 30, kEpoch, L"C:\\x\\.exe", ""),
      Row(32, kEpoch + 1, 30, kEpoch, L"C:/y/Codex.Exe", ""),
  };
  const std::vector<WindowsWatchEntry> entries = BuildWatchAppListEntries(rows, nullptr);
  ASSERT_EQ(entries.size(), 5u);
  // The root's file name stays whole as canonical_name, but ancestor_root drops the trailing
  // .exe.old part with its two dot-separated digit groups; row 30's single group is left whole.
  EXPECT_EQ(entries[0].ancestor_root, "claude");
  EXPECT_EQ(entries[0].canonical_name, "claude.exe.old.1714000000.123");
  // 0x1'0000'0010 keeps only 0x10, and the cookie is the low 32 bits of ct XOR ct >> 32.
  EXPECT_EQ(entries[0].pid, 0x10u) << "low 32 bits";
  EXPECT_EQ(entries[0].task_cookie, static_cast<uint32_t>(root_ct ^ (root_ct >> 32)));
  EXPECT_EQ(entries[0].added_wall_ns, static_cast<int64_t>((root_ct - kEpoch) * 100));
  EXPECT_EQ(entries[1].ancestor_root, "claude");
  // canonical_name is lower-cased with .exe removed, while process_path keeps the original case.
  EXPECT_EQ(entries[1].canonical_name, "node");
  EXPECT_EQ(entries[1].process_path, "C:\\Program Files\\nodejs\\NODE.EXE");
  EXPECT_EQ(entries[1].root_pid, 0x10u);
  EXPECT_EQ(entries[1].root_task_cookie, entries[0].task_cookie);
  EXPECT_EQ(entries[1].owner_sid, "S-A") << "the root's owner";
  EXPECT_FALSE(entries[1].is_root);
  EXPECT_EQ(entries[2].ancestor_root, "claude.exe.old.4711") << "one digit group is not enough";
  EXPECT_EQ(entries[2].added_wall_ns, 0) << "not later than 1970";
  // Removing .exe here would leave nothing, so the name stays .exe; a zero creation time lies
  // before 1970 and clamps to 0.
  EXPECT_EQ(entries[3].canonical_name, ".exe");
  EXPECT_EQ(entries[3].added_wall_ns, 0);
  EXPECT_EQ(entries[3].owner_sid, "S-B") << "the root's SID, not the process's own";
  // Forward slashes also separate the file name, and one tick past the epoch gives 100 ns.
  EXPECT_EQ(entries[4].canonical_name, "codex") << "the suffix is removed after lower-casing";
  EXPECT_EQ(entries[4].added_wall_ns, 100);

  // A creation time beyond what nanoseconds since 1970 can hold.
  const std::vector<WindowsWatchEntry> far =
      BuildWatchAppListEntries({Row(1, ~0ULL, 1, ~0ULL, L"a.exe", "")}, nullptr);
  EXPECT_EQ(far[0].added_wall_ns, std::numeric_limits<int64_t>::max());
}

// The lookup receives a root's pid, creation time and whether that root has no row of its own, and
// returns a name, an owner SID and an exited flag.
TEST(WatchAppListReply, RootFactsLookedUpOncePerRoot) {
  struct Asked {
    uint64_t pid;
    uint64_t ct;
    bool not_among_rows;
  };
  std::vector<Asked> asked;
  WatchRootFactsLookup lookup = [&](uint64_t pid, uint64_t ct, bool not_among_rows) {
    asked.push_back({pid, ct, not_among_rows});
    if (pid == 70) return WatchRootFacts{"codex", "S-C", true};
    if (pid == 80) return WatchRootFacts{"", "S-D", true};
    if (pid == 90) return WatchRootFacts{"ignored", "S-E", true};
    return WatchRootFacts{};
  };
  const std::vector<WatchTreeRow> rows = {
      Row(71, 710, 70, 700, L"C:\\bin\\git.exe", "S-own"),   // root gone from the rows, named by the index
      Row(72, 720, 70, 700, L"C:\\bin\\sh.exe", "S-own"),
      Row(81, 810, 80, 800, L"C:\\bin\\rg.exe", ""),         // the index knows no name
      Row(90, 900, 90, 900, L"C:\\a\\cursor.exe", ""),       // a root row without an owner
      Row(91, 910, 90, 900, L"C:\\a\\b.exe", ""),
  };
  const std::vector<WindowsWatchEntry> entries = BuildWatchAppListEntries(rows, lookup);
  // Two rows share root 70 and two share root 90, yet there are three calls, one per distinct
  // root, in row order.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_TRUE(asked[0].not_among_rows);
  EXPECT_EQ(asked[0].pid, 70u);
  EXPECT_EQ(asked[0].ct, 700u);
  EXPECT_TRUE(asked[1].not_among_rows);
  EXPECT_FALSE(asked[2].not_among_rows);
  // With the root absent from the rows, the looked-up name, SID and exited flag apply, replacing
  // the row's own owner S-own.
  EXPECT_EQ(entries[0].ancestor_root, "codex");
  EXPECT_TRUE(entries[0].root_exited);
  EXPECT_EQ(entries[0].owner_sid, "S-C");
  EXPECT_TRUE(entries[1].root_exited);
  // An empty looked-up name drops the exited flag but still supplies the owner SID.
  EXPECT_EQ(entries[2].ancestor_root, "");
  EXPECT_FALSE(entries[2].root_exited) << "exited only goes with a name";
  EXPECT_EQ(entries[2].owner_sid, "S-D");
  // A root row keeps its own derived name over the lookup's, while the lookup's SID fills the
  // empty owner of the root and its child.
  EXPECT_EQ(entries[3].ancestor_root, "cursor") << "the root row's own name wins";
  EXPECT_FALSE(entries[3].root_exited) << "a root among the rows has not exited";
  EXPECT_EQ(entries[3].owner_sid, "S-E");
  EXPECT_EQ(entries[4].owner_sid, "S-E");
}

// The budget counts bytes of the JSON-escaped form while the returned text stays unescaped: plain
// bytes and DEL cost 1, quote, backslash and the five short-escaped control bytes cost 2, other
// bytes below 0x20 cost 6, and a multi-byte UTF-8 character is kept or dropped whole.
TEST(WatchAppListReply, CutJsonEscaped) {
  struct Case {
    const char* name;
    std::string text;
    size_t budget;
    std::string expected;
  };
  const std::string e_acute = "\xC3\xA9";
  const std::string euro = "\xE2\x82\xAC";
  const std::string emoji = "\xF0\x9F\x98\x80";
  // For example 200 control bytes at 6 each fit 170 times into 1024, using 1020, and the five
  // short escapes at 2 each fit four times into 9.
  const Case cases[] = {
      {"2000 ASCII bytes", std::string(2000, 'a'), 1024, std::string(1024, 'a')},
      {"backslashes cost two", std::string(2000, '\\'), 1024, std::string(512, '\\')},
      {"quotes cost two", std::string(600, '"'), 1024, std::string(512, '"')},
      {"short escapes", "\b\t\n\f\r", 9, "\b\t\n\f"},
      {"other control bytes cost six", std::string(200, '\x01'), 1024, std::string(170, '\x01')},
      {"DEL is plain", std::string(3, '\x7F'), 3, std::string(3, '\x7F')},
      {"no cut inside a two-byte character", "a" + e_acute, 2, "a"},
      {"three-byte character", euro + euro, 5, euro},
      {"four-byte character", emoji + "x", 4, emoji},
      {"a sequence running past the end stops", "ab\xE2\x82", 100, "ab"},
      {"a lone continuation byte counts as a pair", "\x80z", 100, "\x80z"},
      {"budget zero", "abc", 0, ""},
      {"fits exactly", "a\"b", 4, "a\"b"},
      {"empty", "", 10, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CutJsonEscaped(c.text, c.budget), c.expected) << c.name;

  // Whatever the text, the escaped form stays inside the budget and parses.
  std::string mixed;
  // Each round costs 2+2+6+2+3+4+2 = 21 escaped bytes; 48 rounds make 1008, the next quote,
  // backslash, control byte and two- and three-byte characters reach 1023, and the four-byte one
  // would pass 1024, so the value is 1023 bytes.
  for (int i = 0; i < 400; ++i) mixed += std::string("\"\\\x01") + e_acute + euro + emoji + "\n";
  const std::string cut = CutJsonEscaped(mixed, 1024);
  WindowsWatchEntry entry;
  entry.process_path = cut;
  const std::string json = SerializeWatchAppListStatusJson({entry}, {"ok", "driver", ""}, nullptr);
  // 16 is the length of the key with its quotes, colon and opening quote, so at points at the
  // first value byte.
  const size_t at = json.find("\"process_path\":\"") + 16;
  const size_t end = json.find("\",\"is_root\"");
  EXPECT_LE(end - at, 1024u);
  EXPECT_GT(end - at, 1000u);
  rapidjson::Document doc;
  EXPECT_FALSE(doc.Parse(json.c_str()).HasParseError());
  // Parsing gives back exactly the cut text, so the serializer escapes the same bytes the cut
  // measured.
  EXPECT_EQ(std::string(doc["entries"][0]["process_path"].GetString()), cut);
}

TEST(WatchAppListReply, LongAndHostilePathsInEntries) {
  // C:/ plus 1997 letters is 2000 units, and the path, the name and the row's own root name are
  // each cut to 1024.
  std::wstring long_path = L"C:/" + std::wstring(1997, L'p');
  std::wstring quoted = L"C:\\a \"b\"\\" + std::wstring(600, L'\\') + L"x.exe";
  std::vector<WatchTreeRow> rows = {Row(1, 10, 1, 10, long_path, ""), Row(2, 20, 1, 10, quoted, ""),
                                    Row(3, 30, 1, 10, std::wstring(2000, L'\\'), "")};
  const std::vector<WindowsWatchEntry> entries = BuildWatchAppListEntries(rows, nullptr);
  EXPECT_EQ(entries[0].process_path.size(), 1024u);
  EXPECT_EQ(entries[0].canonical_name.size(), 1024u);
  EXPECT_EQ(entries[0].ancestor_root.size(), 1024u);
  // 5 plain bytes, then quotes and backslashes at two each.
  EXPECT_EQ(entries[1].process_path, CutJsonEscaped(ToUtf8(quoted), 1024));
  EXPECT_LT(entries[1].process_path.size(), 1024u);
  // 2000 backslashes at two escaped bytes each fit 512 times into the 1024 budget.
  EXPECT_EQ(entries[2].process_path, std::string(512, '\\'));
}

// The child copies the root, so it shares ancestor_root, root_pid, root_task_cookie and owner_sid;
// the cookie 3000000000 exceeds int32 and has to print unsigned.
std::vector<WindowsWatchEntry> GoldenEntries() {
  WindowsWatchEntry root;
  root.ancestor_root = "claude";
  root.canonical_name = "claude";
  root.pid = 4242;
  root.task_cookie = 3000000000u;
  root.process_path = "C:\\Users\\dev\\AppData\\Local\\claude\\claude.exe";
  root.is_root = true;
  root.root_pid = 4242;
  root.root_task_cookie = 3000000000u;
  root.added_wall_ns = 1765000000123456700;
  root.owner_sid = "S-1-5-21-7-1001";
  WindowsWatchEntry child = root;
  child.canonical_name = "bash";
  child.pid = 77;
  child.task_cookie = 5;
  child.process_path = "C:\\Program Files\\Git\\bin\\bash.exe \"quoted\"\ttab";
  child.is_root = false;
  child.root_exited = true;
  child.added_wall_ns = 0;
  return {root, child};
}

TEST(WatchAppListReply, GoldenReplies) {
  const WatchListAvailability ok{"ok", "driver", ""};
  // owner_sid is set on both entries yet appears nowhere in the expected text; the keys come in a
  // fixed order and the tab and quotes are escaped.
  EXPECT_EQ(SerializeWatchAppListStatusJson(GoldenEntries(), ok, nullptr),
            "{\"schema_version\":1,\"availability\":{\"state\":\"ok\",\"source\":\"driver\",\"reason\":\"\"},"
            "\"entries\":[{\"ancestor_root\":\"claude\",\"canonical_name\":\"claude\",\"pid\":4242,"
            "\"task_cookie\":3000000000,\"process_path\":\"C:\\\\Users\\\\dev\\\\AppData\\\\Local\\\\claude\\\\claude.exe\","
            "\"is_root\":true,\"root_exited\":false,\"root_pid\":4242,\"root_task_cookie\":3000000000,"
            "\"added_wall_ns\":1765000000123456700},"
            "{\"ancestor_root\":\"claude\",\"canonical_name\":\"bash\",\"pid\":77,\"task_cookie\":5,"
            "\"process_path\":\"C:\\\\Program Files\\\\Git\\\\bin\\\\bash.exe \\\"quoted\\\"\\ttab\",\"is_root\":false,"
            "\"root_exited\":true,\"root_pid\":4242,\"root_task_cookie\":3000000000,\"added_wall_ns\":0}]}");

  ScanModeReply scan;
  scan.unprotected_reason = "break_glass";
  scan.list_available = true;
  // Each unprotected item prints only names, pid and process_path; the creation time and owner SID
  // are left out.
  scan.unprotected.push_back({{"Claude Code", "codex"}, 4242, 1, "C:\\Tools\\claude.exe", "S-1"});
  scan.unprotected.push_back({{}, 9, 2, "", ""});
  EXPECT_EQ(SerializeWatchAppListStatusJson({}, {"disarmed", "gate", ""}, &scan),
            "{\"schema_version\":1,\"availability\":{\"state\":\"disarmed\",\"source\":\"gate\",\"reason\":\"\"},"
            "\"entries\":[],\"source_mode\":\"scan\",\"unprotected_reason\":\"break_glass\",\"unprotected\":["
            "{\"names\":[\"Claude Code\",\"codex\"],\"pid\":4242,\"process_path\":\"C:\\\\Tools\\\\claude.exe\"},"
            "{\"names\":[],\"pid\":9,\"process_path\":\"\"}]}");

  // With the list unavailable the unprotected array is omitted, while source_mode and
  // unprotected_reason still appear.
  scan.list_available = false;
  scan.unprotected_reason = "drivers_stopped";
  EXPECT_EQ(SerializeWatchAppListStatusJson({}, {"closed", "driver", "service_down"}, &scan),
            "{\"schema_version\":1,\"availability\":{\"state\":\"closed\",\"source\":\"driver\",\"reason\":"
            "\"service_down\"},\"entries\":[],\"source_mode\":\"scan\",\"unprotected_reason\":\"drivers_stopped\"}");
}

// Mode 0 shows everything whatever the SID, mode 1 only items whose owner SID equals the scope's,
// and modes 2 and 7 nothing.
TEST(WatchAppListReply, ScopeModes) {
  std::vector<WindowsWatchEntry> entries(3);
  entries[0].pid = 1;
  entries[0].owner_sid = "S-1-5-21-1";
  entries[1].pid = 2;
  entries[1].owner_sid = "S-1-5-21-2";
  entries[2].pid = 3;  // no owner known
  ScanModeReply scan;
  scan.unprotected_reason = "gate_off";
  scan.list_available = true;
  scan.unprotected = {{{"a"}, 11, 0, "p", "S-1-5-21-1"}, {{"b"}, 12, 0, "q", ""}, {{"c"}, 13, 0, "r", "S-1-5-21-2"}};

  auto pids = [](const std::string& json, const char* list) {
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    std::vector<uint32_t> out;
    // A missing list reads as no pids, so an empty expectation covers both an absent and an empty
    // array.
    if (!doc.HasMember(list)) return out;
    for (const auto& item : doc[list].GetArray()) out.push_back(item["pid"].GetUint());
    return out;
  };
  struct Case {
    EventViewScope scope;
    std::vector<uint32_t> entries;
    std::vector<uint32_t> unprotected;
  };
  const Case cases[] = {
      {{0, ""}, {1, 2, 3}, {11, 12, 13}},
      {{0, "S-1-5-21-2"}, {1, 2, 3}, {11, 12, 13}},
      {{1, "S-1-5-21-2"}, {2}, {13}},
      {{1, ""}, {}, {}},  // an empty scope SID never matches an empty owner
      {{2, "S-1-5-21-1"}, {}, {}},
      {{7, "S-1-5-21-1"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.scope.mode) + " sid " + c.scope.sid);
    EXPECT_EQ(pids(WriteWatchAppListReply(entries, {"ok", "driver", ""}, nullptr, c.scope), "entries"), c.entries);
    const std::string with_scan = WriteWatchAppListReply({}, {"disarmed", "gate", ""}, &scan, c.scope);
    EXPECT_EQ(pids(with_scan, "unprotected"), c.unprotected);
    // unprotected_reason is written under every scope, even when the list itself is filtered to
    // nothing.
    EXPECT_NE(with_scan.find("\"unprotected_reason\":\"gate_off\""), std::string::npos);
  }
}

TEST(WatchAppListReply, UnprotectedReasons) {
  struct Case {
    const char* state;
    std::optional<uint64_t> exec_generation;
    bool break_glass;
    UnprotectedReason reason;
    const char* text;
  };
  // In these cases disarmed gives break_glass or gate_off by the flag, exec_not_running gives
  // drivers_stopped, ok gives no_exec_policy only at generation 0, and every other state gives
  // none, whose name is empty.
  const Case cases[] = {
      {"disarmed", std::nullopt, true, UnprotectedReason::break_glass, "break_glass"},
      {"disarmed", std::nullopt, false, UnprotectedReason::gate_off, "gate_off"},
      {"disarmed", 0, false, UnprotectedReason::gate_off, "gate_off"},
      {"exec_not_running", std::nullopt, true, UnprotectedReason::drivers_stopped, "drivers_stopped"},
      {"ok", 0, false, UnprotectedReason::no_exec_policy, "no_exec_policy"},
      {"ok", 0, true, UnprotectedReason::no_exec_policy, "no_exec_policy"},
      {"ok", 3, false, UnprotectedReason::none, ""},
      {"ok", std::nullopt, false, UnprotectedReason::none, ""},
      {"reconciling", 0, true, UnprotectedReason::none, ""},
      {"closed", 0, false, UnprotectedReason::none, ""},
      {"busy", std::nullopt, true, UnprotectedReason::none, ""},
      {"", std::nullopt, false, UnprotectedReason::none, ""},
  };
  for (const Case& c : cases) {
    const UnprotectedReason reason = UnprotectedReasonFor(c.state, c.exec_generation, c.break_glass);
    EXPECT_EQ(reason, c.reason) << c.state;
    EXPECT_STREQ(UnprotectedReasonName(reason), c.text) << c.state;
  }
}

TEST(WatchAppListReply, ScanNamesMatchedAgentProcesses) {
  AgentPatternTable patterns;
  patterns.valid = true;
  // Each group pairs an upper-case UTF-16 pattern with the agent names a match yields, so one path
  // can name several agents.
  patterns.groups = {{u"CLAUDE", {"claude-code"}}, {u"\\CODEX", {"codex", "claude-code"}}, {u"CURSOR", {"cursor"}}};
  std::vector<applist::AppListEntry> agents(3);
  agents[0].name = "claude-code";
  agents[0].display_name = "Claude Code";
  agents[1].name = "codex";
  agents[1].display_name = "";
  agents[2].name = "cursor";
  // The last pid has high bits set; the result keeps only its low 32 bits, 0xD, and the creation
  // time as given.
  const std::vector<BackfillCandidate> candidates = {
      {10, 100, 4, L"C:\\Tools\\claude.exe"},
      {11, 110, 4, L"C:\\Windows\\cmd.exe"},
      {12, 120, 4, L"C:\\x\\CDX~1.EXE"},
      {0x1'0000'000DULL, 130, 4, L"C:\\cursor\\cursor.exe"},
  };
  std::vector<std::pair<uint64_t, uint64_t>> sid_asked;
  bool enumerated = false;
  // After the agent table come the candidate enumerator, a path normaliser, a SID lookup by pid
  // and creation time, and an out flag for whether anything was enumerated.
  const std::vector<UnprotectedProcess> found = ScanUnprotectedAgentProcesses(
      patterns, agents, [&] { return candidates; },
      [](const std::wstring& path) { return path == L"C:\\x\\CDX~1.EXE" ? L"C:\\x\\codex.exe" : path; },
      [&](uint64_t pid, uint64_t ct) {
        sid_asked.push_back({pid, ct});
        return pid == 10 ? std::string("S-1-5-21-9") : std::string();
      },
      &enumerated);
  EXPECT_TRUE(enumerated);
  ASSERT_EQ(found.size(), 3u);
  // A name shows as its display name when that is non-empty, otherwise as itself; the cmd.exe
  // candidate matches nothing, and the short file name matches only after normalising.
  EXPECT_EQ(found[0].names, std::vector<std::string>{"Claude Code"});
  EXPECT_EQ(found[0].owner_sid, "S-1-5-21-9");
  EXPECT_EQ(found[0].process_path, "C:\\Tools\\claude.exe");
  EXPECT_EQ(found[1].names, (std::vector<std::string>{"codex", "Claude Code"})) << "an empty display name is not used";
  EXPECT_EQ(found[1].process_path, "C:\\x\\codex.exe") << "the normalised path";
  EXPECT_EQ(found[2].names, std::vector<std::string>{"cursor"});
  EXPECT_EQ(found[2].pid, 0xDu);
  EXPECT_EQ(found[2].create_time, 130u);
  // The SID lookup runs once per matched process, three times, and not for the unmatched
  // candidate.
  EXPECT_EQ(sid_asked.size(), 3u);

  // Nothing enumerated; no enumerator; a name the agent table lacks stays as it is.
  EXPECT_TRUE(ScanUnprotectedAgentProcesses(patterns, agents, [] { return std::vector<BackfillCandidate>{}; },
                                            nullptr, nullptr, &enumerated)
                  .empty());
  // enumerated ends false both when the enumerator returns nothing and when there is none, even
  // after being set true.
  EXPECT_FALSE(enumerated);
  enumerated = true;
  EXPECT_TRUE(ScanUnprotectedAgentProcesses(patterns, agents, nullptr, nullptr, nullptr, &enumerated).empty());
  EXPECT_FALSE(enumerated);
  const std::vector<UnprotectedProcess> bare =
      ScanUnprotectedAgentProcesses(patterns, {}, [&] { return candidates; }, nullptr, nullptr, nullptr);
  // Without a normaliser the short file name matches no pattern; with an empty agent table names
  // pass through unchanged, and without a SID lookup the owner is empty.
  ASSERT_EQ(bare.size(), 2u) << "the short name does not match without the normaliser";
  EXPECT_EQ(bare[0].names, std::vector<std::string>{"claude-code"});
  EXPECT_EQ(bare[0].owner_sid, "");
}

}  // namespace
}  // namespace keelstone::windows
