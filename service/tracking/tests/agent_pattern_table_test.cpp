// test-label: service
// The pattern matcher, the block-notice steps, the attribution cache and the root-index seed.
#include "service/tracking/agent_pattern_table.h"

#include <gtest/gtest.h>

#include <map>

#include "service/tracking/agent_process_probe.h"

namespace keelstone::windows {
namespace {

// Patterns are upper case. "claude-code" appears under two patterns, so a path that matches both
// must list it once.
AgentPatternTable Table() {
  AgentPatternTable table;
  table.valid = true;
  table.groups = {{u"CLAUDE", {"claude", "claude-code"}},
                  {u"\\COPILOT.EXE", {"copilot"}},
                  {u"CODE", {"claude-code", "vscode"}}};
  return table;
}

TEST(AgentPatternTable, MatchesAnywhereFoldingOnlyAsciiLetters) {
  const AgentPatternTable table = Table();
  std::vector<std::string> names;
  EXPECT_TRUE(table.Matches(u"C:\\Tools\\Copilot.exe", &names));
  EXPECT_EQ(names, std::vector<std::string>{"copilot"});
  names.clear();
  // A pattern may match anywhere in the path, including a directory component.
  EXPECT_TRUE(table.Matches(u"C:\\copilot.exe\\bin\\run.exe", &names)) << "a directory name matches too";
  names.clear();
  EXPECT_TRUE(table.Matches(u"D:\\claude-code\\node.exe", &names));
  // This path contains both "CLAUDE" and "CODE", so their name lists are merged without repeating
  // "claude-code".
  EXPECT_EQ(names, (std::vector<std::string>{"claude", "claude-code", "vscode"})) << "a shared name once";
  EXPECT_FALSE(table.Matches(u"CLAUD"));
  // Only a-z is folded: "á" does not match "A", and U+0441, a Cyrillic letter, does not match "C".
  EXPECT_FALSE(table.Matches(u"C:\\x\\cl\u00e1ude.exe")) << "no fold beyond a-z";
  EXPECT_FALSE(table.Matches(u"C:\\\u0441laude.exe"));
  EXPECT_TRUE(table.Matches(u"c:\\x\\claude.exe", nullptr));

  AgentPatternTable with_empty;
  with_empty.groups = {{u"", {"any"}}};
  names.clear();
  // An empty pattern matches even an empty path.
  EXPECT_TRUE(with_empty.Matches(u"", &names));
  EXPECT_EQ(names, std::vector<std::string>{"any"});
}

TEST(AgentPatternTable, BlockNoticeSteps) {
  uint64_t mark = 5;
  // The watermark moves and returns true only for a strictly greater value; equal and lower values
  // leave it unchanged.
  EXPECT_FALSE(AdvanceWatermark(mark, 5));
  EXPECT_EQ(mark, 5u);
  EXPECT_FALSE(AdvanceWatermark(mark, 4));
  EXPECT_TRUE(AdvanceWatermark(mark, 6));
  EXPECT_EQ(mark, 6u);

  // ChangedValue gives its first argument only when that argument is non-empty and differs from
  // the second.
  EXPECT_EQ(ChangedValue("", "a"), "");
  EXPECT_EQ(ChangedValue("a", "a"), "");
  EXPECT_EQ(ChangedValue("a,b", "a"), "a,b");

  std::vector<applist::AppListEntry> agents = applist::GetBundledInitAppList();
  EXPECT_EQ(JoinBlockRequestedNames(agents), "");
  // Entry 4 asks to block but is disabled, so only the names of entries 1 and 3 are joined, in
  // list order and separated by commas.
  agents[1].block = true;
  agents[3].block = true;
  agents[4].block = true;
  agents[4].enabled = false;
  EXPECT_EQ(JoinBlockRequestedNames(agents), "claude-code,codex");

  AppListBlockNotice notice;
  notice.SetNames("codex");
  EXPECT_EQ(notice.names, "codex");
}

// A probe answering from a table, counting its calls.
class TableProbe : public AgentProcessProbe {
 public:
  // An unknown pid is gone, and a live pid whose creation time differs from expected_create is
  // reused. Any other stored answer is returned as it stands.
  ProbeResult Probe(uint64_t pid, uint64_t create_time) override {
    ++calls;
    auto it = answers.find(pid);
    if (it == answers.end()) return {kProbeGone, L"", ""};
    ProbeResult r = it->second;
    if (r.code == kProbeAlive && create_time != expected_create[pid]) return {kProbeReused, L"", ""};
    return r;
  }
  std::map<uint64_t, ProbeResult> answers;
  std::map<uint64_t, uint64_t> expected_create;
  int calls = 0;
};

// Pids 10 to 14 belong to root 10, and 20 is its own root. Pid 12 errors, 13 is unknown and 14 is
// reused, so only 10, 11 and 20 remain. Root names come from the image file name: "Claude.exe"
// gives "claude", and "tool.exe.old.3.4" gives "tool".
TEST(AgentProcessProbe, SeedFromADumpKeepsTheLiveRows) {
  TableProbe probe;
  probe.answers[10] = {kProbeAlive, L"C:\\Tools\\Claude.exe", "S-1-5-21-9"};
  probe.expected_create[10] = 1;
  probe.answers[11] = {kProbeAlive, L"C:\\Windows\\cmd.exe", "S-1-5-21-9"};
  probe.expected_create[11] = 2;
  probe.answers[12] = {kProbeError, L"", ""};
  probe.answers[20] = {kProbeAlive, L"C:\\x\\tool.exe.old.3.4", "S-1-5-21-8"};
  probe.expected_create[20] = 7;
  const std::vector<AgentTreeRow> dump = {
      {10, 1, 10, 1}, {11, 2, 10, 1}, {12, 3, 10, 1}, {13, 4, 10, 1}, {14, 5, 10, 1}, {20, 7, 20, 7}};
  probe.answers[14] = {kProbeAlive, L"C:\\y.exe", ""};
  // The dump row gives creation time 5, so the probe reports this pid as reused.
  probe.expected_create[14] = 99;  // reused
  const RootIndexSeed seed = BuildRootIndexSeed(dump, probe);
  ASSERT_EQ(seed.members.size(), 3u);
  EXPECT_EQ(seed.members[0].pid, 10u);
  EXPECT_EQ(seed.members[1].pid, 11u);
  EXPECT_EQ(seed.members[2].pid, 20u);
  ASSERT_EQ(seed.roots.size(), 2u);
  EXPECT_EQ(seed.roots[0].name, "claude");
  EXPECT_EQ(seed.roots[0].owner_sid, "S-1-5-21-9");
  EXPECT_EQ(seed.roots[1].name, "tool");

  AgentRootIndex index;
  // Without callbacks, the index answers from the seed alone.
  index.SetLiveSampleCallback(nullptr);
  index.SetOwnerSidCallback(nullptr);
  index.Seed(seed.members, seed.roots, 1000);
  EXPECT_EQ(index.AncestorChainFor(11, 1000), "claude");
  EXPECT_EQ(index.OwnerSidFor(11, 1000), "S-1-5-21-9");
}

TEST(AgentProcessProbe, AttributionCacheRemembersOnlyExits) {
  TableProbe probe;
  probe.answers[10] = {kProbeAlive, L"C:\\a.exe", ""};
  probe.expected_create[10] = 1;
  probe.answers[11] = {kProbeError, L"", ""};
  AgentAttributionCache cache;
  // Live and error answers are not remembered, so each Resolve asks the probe again.
  EXPECT_FALSE(cache.Resolve(10, 1, probe));
  EXPECT_FALSE(cache.Resolve(10, 1, probe));
  EXPECT_FALSE(cache.Resolve(11, 1, probe));
  EXPECT_EQ(probe.calls, 3) << "alive and error are asked again";
  EXPECT_TRUE(cache.Resolve(10, 2, probe));  // reused
  // A reused or gone answer is stored as an exit, so the next Resolve of pid 12 needs no probe
  // call.
  EXPECT_TRUE(cache.Resolve(12, 1, probe));  // gone
  EXPECT_EQ(probe.calls, 5);
  EXPECT_TRUE(cache.Resolve(12, 1, probe));
  EXPECT_EQ(probe.calls, 5);
  cache.PruneExitedRoots({{10, 2}});
  EXPECT_EQ(cache.exited_roots.size(), 1u);
}

}  // namespace
}  // namespace keelstone::windows
