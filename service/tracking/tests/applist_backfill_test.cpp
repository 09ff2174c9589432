// test-label: service
// The backfill pass over scripted candidates and drivers: root resolution and mark order, the
// per-driver sends, when a pass has landed, and when a pattern table brings a new name.
#include "service/tracking/applist_backfill.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace keelstone::windows {
namespace {

// A valid table with one group whose only pattern is "agent"; Candidates() gives every matched
// process an image path containing "agent-", so exactly the Procs with `agent` set match it.
AgentPatternTable AgentTable() {
  AgentPatternTable table;
  table.valid = true;
  table.groups = {{u"AGENT", {"agent"}}};
  return table;
}

// A candidate of the tables below: `agent` decides whether its image matches AgentTable().
struct Proc {
  uint64_t pid;
  uint64_t create_time;
  uint64_t parent;
  bool agent;
};

// One candidate per Proc, in the same order, with an image path that embeds the pid: matched ones
// get C:\Tools\agent-<pid>.exe, the others C:\Windows\cmd-<pid>.exe, so no unmatched path carries
// the pattern.
std::vector<BackfillCandidate> Candidates(const std::vector<Proc>& procs) {
  std::vector<BackfillCandidate> out;
  for (const Proc& p : procs) {
    out.push_back({p.pid, p.create_time, p.parent,
                   p.agent ? L"C:\\Tools\\agent-" + std::to_wstring(p.pid) + L".exe"
                           : L"C:\\Windows\\cmd-" + std::to_wstring(p.pid) + L".exe"});
  }
  return out;
}

// The per-candidate match flags, index for index with Candidates(), as ResolveBackfillRoots
// expects them.
std::vector<bool> Matched(const std::vector<Proc>& procs) {
  std::vector<bool> out;
  for (const Proc& p : procs) out.push_back(p.agent);
  return out;
}

using ClassifierTable = std::map<std::pair<uint64_t, uint64_t>, ProcessKey>;

// Wraps a (pid, create_time) → ProcessKey table as a BackfillClassifier; the table is captured by
// value so the lambda outlives its argument, and any key not in the table answers nullopt.
BackfillClassifier ClassifierOf(const ClassifierTable& table) {
  return [table](uint64_t pid, uint64_t create_time) -> std::optional<ProcessKey> {
    const auto it = table.find({pid, create_time});
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
}

// What one driver received.
struct SentBatch {
  DriverId driver;
  std::vector<ScopeMark> marks;
};

// One resolution scenario: `roots` is the exact ResolveBackfillRoots output and `mark_pids` the
// pid order of the marks sent. In each BackfillRoot the first field is the root's candidate index,
// or -1 where the root is a key outside the list.
struct RootCase {
  const char* name;
  std::vector<Proc> procs;
  ClassifierTable classifier;
  // Per candidate, in order; unmatched candidates keep themselves.
  std::vector<BackfillRoot> roots;
  // Only matched candidates get marks, and root candidates come before those resolved under them.
  std::vector<uint64_t> mark_pids;
};

// Create times fall by one per step, so each parent is older than its child. Example: (2000, 3,
// 3000) gives 2000 at 500 with parent 2001, 2001 at 499 with parent 2002, and 2002 at 498 with
// parent 3000.
std::vector<Proc> UnmatchedLine(uint64_t first_pid, int count, uint64_t top_parent) {
  // first_pid is the youngest; each one's parent is the next; the last one's parent is top_parent.
  std::vector<Proc> procs;
  for (int i = 0; i < count; ++i) {
    const uint64_t pid = first_pid + static_cast<uint64_t>(i);
    const uint64_t parent = i + 1 < count ? pid + 1 : top_parent;
    procs.push_back({pid, 500 - static_cast<uint64_t>(i), parent, false});
  }
  return procs;
}

std::vector<RootCase> RootCases() {
  std::vector<RootCase> cases;
  // A parent pid of 0 names no candidate, so each process is its own root at its own index.
  cases.push_back({"own root without a parent link (born after the pass start)",
                   {{10, 100, 0, true}, {11, 120, 0, true}},
                   {},
                   {{0, 10, 100}, {1, 11, 120}},
                   {10, 11}});
  // 20 is listed first, but its matched parent 10 is older (100 < 200), so 20 takes 10's root at
  // index 1; the unmatched 4 keeps itself, and 10's mark goes out before 20's.
  cases.push_back({"child under its matched parent, roots marked first",
                   {{20, 200, 10, true}, {10, 100, 4, true}, {4, 1, 0, false}},
                   {},
                   {{1, 10, 100}, {1, 10, 100}, {2, 4, 1}},
                   {10, 20}});
  // The candidate named by pid 10 was created at 300, after the child at 200, so the link is
  // refused and 20 stays its own root.
  cases.push_back({"reused parent pid: the named parent is younger than the child",
                   {{10, 300, 4, true}, {20, 200, 10, true}},
                   {},
                   {{0, 10, 300}, {1, 20, 200}},
                   {10, 20}});
  // The classifier's answer (7, 50) outranks the parent walk and names a key outside the list,
  // hence index -1.
  cases.push_back({"reused parent pid, but the classifier knows the root",
                   {{10, 300, 4, true}, {20, 200, 10, true}},
                   {{{20, 200}, {7, 50}}},
                   {{0, 10, 300}, {-1, 7, 50}},
                   {10, 20}});
  // The walk passes over the unmatched 20 to reach 10 (index 2); 20 itself still resolves to index
  // 1 but gets no mark.
  cases.push_back({"matched grandparent over an unmatched parent; the parent gets no mark",
                   {{30, 300, 20, true}, {20, 200, 10, false}, {10, 100, 0, true}},
                   {},
                   {{2, 10, 100}, {1, 20, 200}, {2, 10, 100}},
                   {10, 30}});
  // 40 and 41 name each other with equal times; both end at candidate 0, so the walk stops once a
  // candidate repeats.
  cases.push_back({"two-candidate loop ends at the first repeated candidate",
                   {{40, 100, 41, true}, {41, 100, 40, true}},
                   {},
                   {{0, 40, 100}, {0, 40, 100}},
                   {40, 41}});
  // The walk from 50 passes through the unmatched 51 and returns to 50, so 50 is its own root; 51
  // keeps itself and is not marked.
  cases.push_back({"loop through an unmatched process leads back to the candidate itself",
                   {{50, 100, 51, true}, {51, 100, 50, false}},
                   {},
                   {{0, 50, 100}, {1, 51, 100}},
                   {50}});
  // A self-parent ends the walk at once.
  cases.push_back({"parent pid equal to the pid",
                   {{60, 100, 60, true}},
                   {},
                   {{0, 60, 100}},
                   {60}});
  // Two candidates share pid 71, so 70's parent cannot be told apart and 70 stays its own root;
  // each 71 is its own root and is marked.
  cases.push_back({"duplicate pids are ambiguous parents",
                   {{70, 300, 71, true}, {71, 100, 0, true}, {71, 110, 0, true}},
                   {},
                   {{0, 70, 300}, {1, 71, 100}, {2, 71, 110}},
                   {70, 71, 71}});
  // 80 and 81 get their own keys back and become roots (81 is not put under 80); 82 is sent to (9,
  // 9) outside the list; 83's answer has its own pid with another time, is ignored, and the walk
  // puts 83 under 80.
  cases.push_back({"classifier: own key makes a root, another pid an outside root, own pid with another "
                   "creation time is ignored",
                   {{80, 100, 0, true}, {81, 200, 80, true}, {82, 300, 81, true}, {83, 400, 80, true}},
                   {{{80, 100}, {80, 100}}, {{81, 200}, {81, 200}}, {{82, 300}, {9, 9}}, {{83, 400}, {83, 1}}},
                   {{0, 80, 100}, {1, 81, 200}, {-1, 9, 9}, {0, 80, 100}},
                   {80, 81, 82, 83}});
  // 91 inherits through its matched parent 90 the outside root the classifier gave 90.
  cases.push_back({"a child takes the outside root that the classifier gave its parent",
                   {{90, 100, 0, true}, {91, 200, 90, true}},
                   {{{90, 100}, {5, 50}}},
                   {{-1, 5, 50}, {-1, 5, 50}},
                   {90, 91}});
  // Through 95, 96 would inherit (96, 7), a key with 96's own pid but another time; instead 96 is
  // its own root at index 1 and is marked before 95.
  cases.push_back({"a root that shares the candidate's pid but not its creation time is corrected",
                   {{95, 100, 0, true}, {96, 200, 95, true}},
                   {{{95, 100}, {96, 7}}},
                   {{-1, 96, 7}, {1, 96, 200}},
                   {96, 95}});
  // Equal create times count as a valid parent: 97 goes under 98, and 98 is marked first.
  cases.push_back({"a matched parent younger by nothing (equal times) is accepted",
                   {{97, 100, 98, true}, {98, 100, 0, true}},
                   {},
                   {{1, 98, 100}, {1, 98, 100}},
                   {98, 97}});
  {
    // 63 unmatched ancestors are stepped over; 64 end the search.
    RootCase found{"63 unmatched ancestors between a child and its matched ancestor", {}, {}, {}, {}};
    found.procs.push_back({1000, 1000, 2000, true});
    for (const Proc& p : UnmatchedLine(2000, 63, 3000)) found.procs.push_back(p);
    found.procs.push_back({3000, 10, 0, true});
    // 1000 resolves to 3000 at index 64; each of the 63 unmatched entries keeps its own index.
    found.roots.push_back({64, 3000, 10});
    for (size_t i = 1; i <= 63; ++i) found.roots.push_back({static_cast<int64_t>(i), found.procs[i].pid, found.procs[i].create_time});
    found.roots.push_back({64, 3000, 10});
    // The root 3000 is marked before 1000, even though it is listed last.
    found.mark_pids = {3000, 1000};
    cases.push_back(found);

    // With 64 unmatched entries between them, 1000 never reaches 3000; every entry is its own root
    // and marks follow input order.
    RootCase lost{"64 unmatched ancestors end the search", {}, {}, {}, {}};
    lost.procs.push_back({1000, 1000, 2000, true});
    for (const Proc& p : UnmatchedLine(2000, 64, 3000)) lost.procs.push_back(p);
    lost.procs.push_back({3000, 10, 0, true});
    for (size_t i = 0; i < lost.procs.size(); ++i) {
      lost.roots.push_back({static_cast<int64_t>(i), lost.procs[i].pid, lost.procs[i].create_time});
    }
    lost.mark_pids = {1000, 3000};
    cases.push_back(lost);

    RootCase looped{"an unmatched loop above a candidate ends", {}, {}, {}, {}};
    // 2 and 3 are unmatched and point at each other above 1, so the walk from 1 must stop; 1 is
    // its own root and the only one marked.
    looped.procs = {{1, 100, 2, true}, {2, 50, 3, false}, {3, 50, 2, false}};
    looped.roots = {{0, 1, 100}, {1, 2, 50}, {2, 3, 50}};
    looped.mark_pids = {1};
    cases.push_back(looped);
  }
  return cases;
}

// Each case is checked twice: first the resolution alone, then the whole pass with fs as the only
// driver with a generation, whose sender keeps the single batch and reports every mark applied.
TEST(AppListBackfill, RootsAndMarkOrder) {
  for (const RootCase& c : RootCases()) {
    SCOPED_TRACE(c.name);
    const std::vector<BackfillCandidate> candidates = Candidates(c.procs);
    EXPECT_EQ(ResolveBackfillRoots(candidates, Matched(c.procs), ClassifierOf(c.classifier)), c.roots);

    PolicyGenerationSet generations;
    // Only fs has a generation, so exactly one batch is sent and `sent` holds all of it.
    generations[DriverId::fs] = 3;
    std::vector<ScopeMark> sent;
    const BackfillResult result = BuildAndSendBackfillMarks(
        AgentTable(), generations, [&] { return candidates; },
        [&](DriverId, const std::vector<ScopeMark>& marks, ScopeMarkCounters* counters) {
          sent = marks;
          counters->applied = static_cast<uint32_t>(marks.size());
          return 0u;
        },
        nullptr, ClassifierOf(c.classifier));
    std::vector<uint64_t> pids;
    for (const ScopeMark& mark : sent) {
      pids.push_back(mark.pid);
      EXPECT_EQ(mark.policy_generation, 3u);
      // Every mark carries the root its candidate was assigned.
      for (size_t i = 0; i < candidates.size(); ++i) {
        if (candidates[i].pid != mark.pid || candidates[i].create_time != mark.create_time) continue;
        EXPECT_EQ(mark.root_pid, c.roots[i].root_pid);
        EXPECT_EQ(mark.root_create_time, c.roots[i].root_create_time);
      }
    }
    EXPECT_EQ(pids, c.mark_pids);
    // Every sent mark was reported applied, so matched and applied both equal the mark count.
    EXPECT_EQ(result.matched, c.mark_pids.size());
    EXPECT_EQ(result.applied, c.mark_pids.size());
  }
}

TEST(AppListBackfill, ManyCandidatesInALongChainResolveToOneRoot) {
  // A deep but sound chain: every candidate matched, each the child of the one before.
  std::vector<Proc> procs;
  // pid 100+i, time 10+i, parent 99+i: each candidate's parent is the one before it and is one
  // time unit older. All 5000 are matched, so the 64-step limit seen with unmatched ancestors does
  // not cut this chain.
  for (uint64_t i = 0; i < 5000; ++i) procs.push_back({100 + i, 10 + i, i == 0 ? 0 : 99 + i, true});
  const std::vector<BackfillRoot> roots = ResolveBackfillRoots(Candidates(procs), Matched(procs), nullptr);
  for (const BackfillRoot& root : roots) EXPECT_EQ(root, (BackfillRoot{0, 100, 10}));
}

// A scripted sender: it records every batch, returns the driver's `status` (0 by default), and
// moves the counts in `extra` out of "applied" into their own fields.
struct ScriptedDrivers {
  std::vector<SentBatch> batches;
  std::map<DriverId, uint32_t> status;
  std::map<DriverId, ScopeMarkCounters> extra;  // added to "all applied"

  BackfillSender Sender() {
    return [this](DriverId driver, const std::vector<ScopeMark>& marks, ScopeMarkCounters* counters) {
      batches.push_back({driver, marks});
      *counters = {};
      counters->applied = static_cast<uint32_t>(marks.size());
      if (extra.count(driver)) {
        const ScopeMarkCounters& e = extra[driver];
        // Example: net's extra {0, 1, 0, 1, 0, 0} takes one rejected_token and one refused from 3
        // marks, leaving 1 applied.
        counters->applied -= e.refused + e.already + e.rejected_token + e.rejected_generation + e.alloc_failed;
        counters->refused = e.refused;
        counters->already = e.already;
        counters->rejected_token = e.rejected_token;
        counters->rejected_generation = e.rejected_generation;
        counters->alloc_failed = e.alloc_failed;
      }
      return status.count(driver) ? status[driver] : 0u;
    };
  }
};

// Five processes, three matched: 10 under the unmatched 4, 11 under 10, and 13 under 11; 12 is
// unmatched.
const std::vector<Proc> kThreeAgentsAndOthers = {
    {4, 1, 0, false}, {10, 100, 4, true}, {11, 110, 10, true}, {12, 120, 4, false}, {13, 130, 11, true}};

// exec has 7, net has 0 and fs has no generation, so fs is skipped and the three marks go to two
// drivers: 6 sent, in exec-then-net order.
TEST(AppListBackfill, GenerationsExecNoneNet) {
  PolicyGenerationSet generations;
  generations[DriverId::exec] = 7;
  generations[DriverId::net] = 0;  // a known generation may be 0
  ScriptedDrivers drivers;
  const BackfillResult result = BuildAndSendBackfillMarks(
      AgentTable(), generations, [] { return Candidates(kThreeAgentsAndOthers); }, drivers.Sender(), nullptr, nullptr);
  EXPECT_EQ(result.skipped_drivers, 1u);
  EXPECT_EQ(result.processes_seen, 5u);
  EXPECT_EQ(result.matched, 3u);
  EXPECT_EQ(result.marks_sent, 6u);
  EXPECT_EQ(result.applied, 6u);
  EXPECT_EQ(result.send_status, (std::array<uint32_t, 3>{0, 0, 0}));
  EXPECT_FALSE(result.capacity_hit);
  ASSERT_EQ(drivers.batches.size(), 2u);
  EXPECT_EQ(drivers.batches[0].driver, DriverId::exec);
  EXPECT_EQ(drivers.batches[1].driver, DriverId::net);
  for (const ScopeMark& mark : drivers.batches[0].marks) EXPECT_EQ(mark.policy_generation, 7u);
  for (const ScopeMark& mark : drivers.batches[1].marks) EXPECT_EQ(mark.policy_generation, 0u);
  EXPECT_TRUE(BackfillLanded(generations, result));
}

// With an empty pattern list or an empty generation set, the pass returns before calling the
// enumerator; the counter proves it was never called. Only the second result counts the three
// skipped drivers.
TEST(AppListBackfill, NothingEnumeratedOrSentWithoutPatternsOrDrivers) {
  int enumerations = 0;
  auto enumerator = [&] {
    ++enumerations;
    return Candidates(kThreeAgentsAndOthers);
  };
  ScriptedDrivers drivers;
  PolicyGenerationSet all;
  for (const DriverId d : {DriverId::exec, DriverId::fs, DriverId::net}) all[d] = 1;

  AgentPatternTable empty;
  empty.valid = true;
  BackfillResult expected;
  EXPECT_EQ(BuildAndSendBackfillMarks(empty, all, enumerator, drivers.Sender(), nullptr, nullptr), expected);
  expected.skipped_drivers = 3;
  EXPECT_EQ(BuildAndSendBackfillMarks(AgentTable(), PolicyGenerationSet{}, enumerator, drivers.Sender(), nullptr, nullptr),
            expected);
  EXPECT_EQ(enumerations, 0);
  EXPECT_TRUE(drivers.batches.empty());

  // Enumerated, nothing matched: only the two counts.
  AgentPatternTable other;
  other.groups = {{u"NOBODY", {"nobody"}}};
  expected = {};
  expected.processes_seen = 5;
  // All five candidates are seen but none matches, so no batch is sent and every other count stays
  // zero.
  EXPECT_EQ(BuildAndSendBackfillMarks(other, all, enumerator, drivers.Sender(), nullptr, nullptr), expected);
  // No enumerator: no candidates.
  expected.processes_seen = 0;
  EXPECT_EQ(BuildAndSendBackfillMarks(AgentTable(), all, nullptr, drivers.Sender(), nullptr, nullptr), expected);
  EXPECT_TRUE(drivers.batches.empty());
}

// Every driver gets the three marks; fs answers status 31, and its failure neither stops the net
// batch nor drops fs's marks from marks_sent.
TEST(AppListBackfill, AFailingSenderDoesNotStopTheOthers) {
  PolicyGenerationSet all;
  for (const DriverId d : {DriverId::exec, DriverId::fs, DriverId::net}) all[d] = 2;
  ScriptedDrivers drivers;
  drivers.status[DriverId::fs] = 31;
  // Field order as built here: applied, rejected_token, rejected_generation, refused, already,
  // alloc_failed.
  drivers.extra[DriverId::net] = ScopeMarkCounters{0, 1, 0, 1, 0, 0};  // one rejected_token, one refused
  drivers.extra[DriverId::exec] = ScopeMarkCounters{0, 0, 1, 0, 1, 1};
  const BackfillResult result = BuildAndSendBackfillMarks(
      AgentTable(), all, [] { return Candidates(kThreeAgentsAndOthers); }, drivers.Sender(), nullptr, nullptr);
  ASSERT_EQ(drivers.batches.size(), 3u);
  EXPECT_EQ(result.send_status, (std::array<uint32_t, 3>{0, 31, 0}));
  EXPECT_EQ(result.marks_sent, 9u);
  // 5 marks are moved out of applied (2 from net, 3 from exec), so 9 − 5 = 4.
  EXPECT_EQ(result.applied, 9u - 5u);
  EXPECT_EQ(result.rejected_token, 1u);
  EXPECT_EQ(result.refused_capacity, 1u);
  EXPECT_EQ(result.rejected_generation, 1u);
  EXPECT_EQ(result.already_member, 1u);
  EXPECT_EQ(result.alloc_failed, 1u);
  EXPECT_TRUE(result.capacity_hit);
  // Not landed: fs's send failed and a generation was rejected.
  EXPECT_FALSE(BackfillLanded(all, result));

  // No sender at all: every usable driver fails with status 1 and counts nothing.
  const BackfillResult unsent = BuildAndSendBackfillMarks(
      AgentTable(), all, [] { return Candidates(kThreeAgentsAndOthers); }, nullptr, nullptr, nullptr);
  EXPECT_EQ(unsent.send_status, (std::array<uint32_t, 3>{1, 1, 1}));
  EXPECT_EQ(unsent.marks_sent, 9u);
  EXPECT_EQ(unsent.applied, 0u);
}

// The normaliser is called once with the enumerated short path, and the match is made on its
// answer: the long path's "Agentsmith" carries the pattern, while the short form does not contain
// "agent".
TEST(AppListBackfill, TheNormalisedPathIsMatched) {
  PolicyGenerationSet generations;
  generations[DriverId::exec] = 1;
  std::vector<std::wstring> asked;
  ScriptedDrivers drivers;
  const BackfillResult result = BuildAndSendBackfillMarks(
      AgentTable(), generations,
      [] { return std::vector<BackfillCandidate>{{10, 100, 0, L"C:\\PROGRA~1\\AGNTSM~1\\run.exe"}}; },
      drivers.Sender(),
      [&](const std::wstring& path) {
        asked.push_back(path);
        return std::wstring(L"C:\\Program Files\\Agentsmith\\run.exe");
      },
      nullptr);
  EXPECT_EQ(asked, std::vector<std::wstring>{L"C:\\PROGRA~1\\AGNTSM~1\\run.exe"});
  EXPECT_EQ(result.matched, 1u);

  const BackfillResult short_name_only = BuildAndSendBackfillMarks(
      AgentTable(), generations, [] { return std::vector<BackfillCandidate>{{10, 100, 0, L"C:\\PROGRA~1\\SMITH~1\\run.exe"}}; },
      drivers.Sender(), nullptr, nullptr);
  // Without a normaliser, the short path alone contains no "agent", so nothing matches.
  EXPECT_EQ(short_name_only.matched, 0u);
}

// BackfillLanded is checked against result fields set by hand. Index 1 of send_status is fs and
// index 2 is net, as in the other tests.
TEST(AppListBackfill, Landed) {
  PolicyGenerationSet exec_only;
  exec_only[DriverId::exec] = 4;
  PolicyGenerationSet exec_fs = exec_only;
  exec_fs[DriverId::fs] = 4;
  BackfillResult clean;
  BackfillResult refused;
  refused.refused_capacity = 3;
  refused.capacity_hit = true;
  BackfillResult stale;
  stale.rejected_generation = 1;
  BackfillResult fs_failed;
  fs_failed.send_status[1] = 5;
  BackfillResult net_failed;
  net_failed.send_status[2] = 5;

  struct Case {
    const char* name;
    PolicyGenerationSet generations;
    BackfillResult result;
    bool landed;
  };
  const Case cases[] = {
      {"no usable driver", PolicyGenerationSet{}, clean, false},
      {"clean", exec_fs, clean, true},
      {"capacity refusals still land", exec_fs, refused, true},
      {"a stale generation does not", exec_fs, stale, false},
      {"a usable driver's failed send does not", exec_fs, fs_failed, false},
      {"a skipped driver's status is not looked at", exec_only, fs_failed, true},
      {"net failed while skipped", exec_fs, net_failed, true},
  };
  for (const Case& c : cases) EXPECT_EQ(BackfillLanded(c.generations, c.result), c.landed) << c.name;
}

// HasNewName looks only at the group names: it is true when the current table holds a name that is
// not in the previous table, compared with case. Pattern strings and order play no part, and
// without a previous table any group counts as new.
TEST(AppListBackfill, HasNewNameComparesPatterns) {
  auto table = [](std::vector<PrefilterGroup> groups) {
    AgentPatternTable t;
    t.valid = true;
    t.groups = std::move(groups);
    return t;
  };
  const AgentPatternTable base = table({{u"CLAUDE", {"claude"}}, {u"CODEX", {"codex"}}});
  struct Case {
    const char* name;
    bool has_previous;
    AgentPatternTable previous;
    AgentPatternTable current;
    bool expected;
  };
  const Case cases[] = {
      {"no previous, empty current", false, {}, table({}), false},
      {"no previous, one pattern", false, {}, table({{u"X", {"x"}}}), true},
      {"same table", true, base, base, false},
      {"lost a pattern", true, base, table({{u"CODEX", {"codex"}}}), false},
      {"changed only the names", true, base, table({{u"CLAUDE", {"claude", "claude-code"}}, {u"CODEX", {"other"}}}),
       false},
      {"reordered", true, base, table({{u"CODEX", {"codex"}}, {u"CLAUDE", {"claude"}}}), false},
      {"a new pattern", true, base, table({{u"CLAUDE", {"claude"}}, {u"CURSOR", {"cursor"}}}), true},
      {"patterns compare with case", true, base, table({{u"Claude", {"claude"}}}), true},
      {"previous empty", true, table({}), base, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasNewName(c.has_previous ? &c.previous : nullptr, c.current), c.expected) << c.name;
  }
}

// The strings the log uses for each BackfillOrigin value.
TEST(AppListBackfill, OriginNames) {
  EXPECT_STREQ(BackfillOriginName(BackfillOrigin::reconcile), "reconcile");
  EXPECT_STREQ(BackfillOriginName(BackfillOrigin::periodic_sweep), "periodic_sweep");
  EXPECT_STREQ(BackfillOriginName(BackfillOrigin::recovery), "recovery");
}

}  // namespace
}  // namespace keelstone::windows
