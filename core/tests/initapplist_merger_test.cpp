/*
 * Checks MergeBundledWithDelta, which combines the bundled app rows with a list of delta rows into
 * one list. Row and Names build inputs and reduce results to their names, and kBuiltInNames
 * records the bundled order the results are compared against. The cases cover empty inputs and
 * disabled delta rows that remove a bundled name. They also cover enabled delta rows that replace
 * a bundled row in place, keeping its identity blocks unless the delta gives complete ones. The
 * rest cover new names, whose copies collapse into one appended row, and names repeated inside the
 * bundled list.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/initapplist.h"
#include "core/initapplist_merger.h"

namespace keelstone::applist {
namespace {

// Sets only name, enabled flag and source; every other field keeps AppListEntry's defaults, so a
// test changes just the fields it checks.
AppListEntry Row(const std::string& name, bool enabled = true,
                 AppListSource source = AppListSource::local) {
  AppListEntry r;
  r.name = name;
  r.enabled = enabled;
  r.source = source;
  return r;
}

// Reduces rows to their names in order, so a whole merged list can be compared in one assertion.
std::vector<std::string> Names(const std::vector<AppListEntry>& rows) {
  std::vector<std::string> out;
  for (const AppListEntry& r : rows) out.push_back(r.name);
  return out;
}

// The bundled names in list order; the tests erase from or compare against this copy to see which
// rows a merge kept.
const std::vector<std::string> kBuiltInNames = {"claude",      "claude-code", "codex",          "cursor",
                                                "antigravity", "copilot",     "copilot-runtime"};

TEST(MergeBundledWithDelta, EmptyInputs) {
  const auto bundled = GetBundledInitAppList();
  // With no delta rows the bundled list comes back equal and unchanged.
  EXPECT_EQ(MergeBundledWithDelta(bundled, {}), bundled);

  AppListEntry blocked = Row("b");
  blocked.block = true;
  // With nothing bundled, the disabled row adds nothing and the second x collapses into the first,
  // leaving x and b in first-seen order.
  const auto merged = MergeBundledWithDelta({}, {Row("x"), Row("off", false), blocked, Row("x")});
  EXPECT_EQ(Names(merged), (std::vector<std::string>{"x", "b"}));
  EXPECT_TRUE(merged[1].block);
}

TEST(MergeBundledWithDelta, DisabledRowRemovesOnlyTheExactName) {
  const auto bundled = GetBundledInitAppList();
  const auto removed = MergeBundledWithDelta(bundled, {Row("cursor", false)});
  std::vector<std::string> want = kBuiltInNames;
  // Index 3 is the fourth built-in name, the one the delta disables.
  want.erase(want.begin() + 3);
  EXPECT_EQ(Names(removed), want);
  // Rows after the removed one move down one place unchanged, so merged index 3 equals bundled
  // index 4.
  EXPECT_EQ(removed[3], bundled[4]);

  // Names compare exactly: a capitalised variant of a bundled name, or a name that is not bundled,
  // removes nothing.
  EXPECT_EQ(MergeBundledWithDelta(bundled, {Row("Cursor", false)}), bundled);
  EXPECT_EQ(MergeBundledWithDelta(bundled, {Row("newone", false)}), bundled);

  // A disabled row followed by an enabled one keeps the first row's flag: removed, not added.
  const auto both = MergeBundledWithDelta(bundled, {Row("cursor", false), Row("cursor", true)});
  EXPECT_EQ(Names(both), want);
}

TEST(MergeBundledWithDelta, NewNamesAreAppendedCollapsed) {
  const auto bundled = GetBundledInitAppList();
  AppListEntry first = Row("agent-a");
  first.display_name = "Agent A";
  first.macos = MacosBlock{"TEAM", ""};
  AppListEntry other = Row("agent-b", true, AppListSource::vendor);
  AppListEntry second = Row("agent-a", true, AppListSource::vendor);
  second.display_name = "Ignored";
  second.block = true;
  second.macos = MacosBlock{"TEAM2", "sig"};
  second.windows = WindowsBlock{"", "thumb", ""};
  second.linux = LinuxBlock{};

  // agent-a appears twice, before and after agent-b; both copies become one row at the first
  // copy's position.
  const auto merged = MergeBundledWithDelta(bundled, {first, other, second});
  // Seven bundled rows plus two distinct new names give nine.
  ASSERT_EQ(merged.size(), 9u);
  EXPECT_EQ(std::vector<AppListEntry>(merged.begin(), merged.begin() + 7), bundled);
  const AppListEntry& a = merged[7];
  EXPECT_EQ(a.name, "agent-a");
  // display_name and source come from the first copy, yet block ends true because the second copy
  // set it.
  EXPECT_EQ(a.display_name, std::string("Agent A"));
  EXPECT_EQ(a.source, AppListSource::local);
  EXPECT_TRUE(a.block);
  EXPECT_EQ(a.macos, (MacosBlock{"TEAM2", "sig"}));  // the complete block wins
  EXPECT_EQ(a.windows, (WindowsBlock{"", "thumb", ""}));  // incomplete beats absent
  // The first copy had no linux block, so the second copy's empty one is taken.
  EXPECT_TRUE(a.linux.has_value());
  EXPECT_EQ(merged[8].name, "agent-b");
  EXPECT_EQ(merged[8].source, AppListSource::vendor);
}

TEST(MergeBundledWithDelta, EnabledRowStandsInForTheBuiltInRow) {
  const auto bundled = GetBundledInitAppList();
  AppListEntry claude = Row("claude");
  claude.linux = LinuxBlock{};
  claude.block = true;
  // An enabled delta row whose name is bundled takes that row's place, so the names and their
  // order stay as bundled.
  auto merged = MergeBundledWithDelta(bundled, {claude});
  ASSERT_EQ(Names(merged), kBuiltInNames);
  EXPECT_EQ(merged[0].source, AppListSource::local);
  EXPECT_TRUE(merged[0].block);
  EXPECT_FALSE(merged[0].display_name.has_value());  // the delta's own, even when absent
  // The delta gives no macos block, so the bundled identity is kept.
  EXPECT_EQ(merged[0].macos, bundled[0].macos);
  EXPECT_TRUE(merged[0].linux.has_value());

  AppListEntry partial = Row("claude-code");
  partial.macos = MacosBlock{"OWN", ""};
  merged = MergeBundledWithDelta(bundled, {partial});
  // A macos block with an empty signing id is incomplete and does not override the bundled one.
  EXPECT_EQ(merged[1].macos, bundled[1].macos);

  AppListEntry own = Row("claude-code");
  own.macos = MacosBlock{"OWN", "own.id"};
  own.windows = WindowsBlock{"CN=Own", "", ""};
  merged = MergeBundledWithDelta(bundled, {own});
  // The complete macos block overrides; the bundled row has no windows block, so the delta's
  // incomplete one is taken.
  EXPECT_EQ(merged[1].macos, (MacosBlock{"OWN", "own.id"}));
  EXPECT_EQ(merged[1].windows, (WindowsBlock{"CN=Own", "", ""}));
  EXPECT_EQ(merged.size(), 7u);
}

TEST(MergeBundledWithDelta, RepeatedBuiltInNames) {
  AppListEntry x1 = Row("x", true, AppListSource::vendor);
  x1.macos = MacosBlock{"T", ""};
  AppListEntry y = Row("y", true, AppListSource::vendor);
  AppListEntry x2 = Row("x", true, AppListSource::vendor);
  x2.macos = MacosBlock{"T2", "s2"};
  x2.windows = WindowsBlock{"CN=X", "", ""};
  const std::vector<AppListEntry> bundled = {x1, y, x2};

  EXPECT_EQ(MergeBundledWithDelta(bundled, {Row("z")}).size(), 4u);  // both x rows stay

  const auto merged = MergeBundledWithDelta(bundled, {Row("x")});
  // Replacing x drops the second bundled x, leaving x once in the first position.
  ASSERT_EQ(Names(merged), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(merged[0].source, AppListSource::local);
  // The merged row takes the later bundled x's complete macos block and its windows block instead
  // of the first x's incomplete identity.
  EXPECT_EQ(merged[0].macos, (MacosBlock{"T2", "s2"}));
  EXPECT_EQ(merged[0].windows, (WindowsBlock{"CN=X", "", ""}));
}

}  // namespace
}  // namespace keelstone::applist
