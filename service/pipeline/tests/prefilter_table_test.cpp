// test-label: service
#include "service/pipeline/prefilter_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keelstone::windows {
namespace {

using applist::AppListEntry;

// alternatives defaults to empty, and so does the prefilter_strings it fills.
AppListEntry Entry(const std::string& name, std::vector<std::string> alternatives = {}, bool enabled = true) {
  AppListEntry entry;
  entry.name = name;
  entry.enabled = enabled;
  entry.prefilter_strings = std::move(alternatives);
  return entry;
}

// An entry with no alternatives contributes its own name; one with alternatives contributes only
// those. Strings are upper-cased and grouped in order of first appearance. The second "claude"
// entry is not listed twice. The disabled entry is skipped even though its string is empty. "gh"
// belongs to two groups.
TEST(PrefilterTable, GroupsShareOneUpperCaseString) {
  std::string error = "stale";
  const PrefilterTable table = BuildPrefilterTable(
      {Entry("claude-code", {"claude"}), Entry("claude"), Entry("copilot", {"Copilot.exe"}),
       Entry("gh", {"COPILOT.EXE", "gh.exe"}), Entry("off", {""}, false), Entry("claude")},
      error);
  ASSERT_TRUE(table.valid) << error;
  EXPECT_TRUE(error.empty());
  ASSERT_EQ(table.groups.size(), 3u);
  EXPECT_EQ(table.groups[0], (PrefilterGroup{u"CLAUDE", {"claude-code", "claude"}}));
  EXPECT_EQ(table.groups[1], (PrefilterGroup{u"COPILOT.EXE", {"copilot", "gh"}}));
  EXPECT_EQ(table.groups[2], (PrefilterGroup{u"GH.EXE", {"gh"}}));
}

// Each failure sets valid to false, leaves groups empty and writes one error text. The limits
// shown are: a 64-byte string, ASCII only, and at most 16 distinct strings.
TEST(PrefilterTable, FailuresEndTheBuild) {
  std::vector<AppListEntry> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(Entry("agent" + std::to_string(i)));
  std::vector<AppListEntry> seventeen = sixteen;
  seventeen.push_back(Entry("one-more"));
  struct Case {
    const char* name;
    std::vector<AppListEntry> entries;
    std::string error;  // empty: valid
  } cases[] = {
      {"empty alternative", {Entry("ok"), Entry("bad", {"x", ""})}, "prefilter_strings: empty string in entry 'bad'"},
      {"empty name", {Entry("")}, "prefilter_strings: empty string in entry ''"},
      {"65 bytes alone", {Entry(std::string(65, 'a'))},
       "prefilter_strings: string in entry '" + std::string(65, 'a') + "' exceeds max length 64"},
      {"64 bytes", {Entry(std::string(64, 'a'))}, ""},
      {"non-ASCII", {Entry("caf\xC3\xA9")}, "prefilter_strings: non-ASCII byte in entry 'caf\xC3\xA9'"},
      // Every pair is checked before the distinct count.
      {"check before count", [&] { auto e = seventeen; e.push_back(Entry("x", {""})); return e; }(),
       "prefilter_strings: empty string in entry 'x'"},
      {"sixteen", sixteen, ""},
      {"seventeen", seventeen, "prefilter_strings: 17 distinct strings exceed cap 16"},
      {"nothing enabled", {Entry("a", {}, false)}, ""},
  };
  for (const auto& c : cases) {
    std::string error;
    const PrefilterTable table = BuildPrefilterTable(c.entries, error);
    EXPECT_EQ(table.valid, c.error.empty()) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    if (!table.valid) EXPECT_TRUE(table.groups.empty()) << c.name;
  }
}

// Only a-z change case. Digits and punctuation are kept, and the result is a UTF-16 string.
TEST(PrefilterTable, UpperCasingIsAsciiOnly) {
  std::string error;
  const PrefilterTable table = BuildPrefilterTable({Entry("a", {"aZ09-_.{}~"})}, error);
  ASSERT_TRUE(table.valid);
  EXPECT_EQ(table.groups[0].text, u"AZ09-_.{}~");
}

}  // namespace
}  // namespace keelstone::windows
