/*
 * Checks the bundled app list and InitAppList's matching. The bundled rows are tested for content,
 * order and repeatability, and SerializeBundledInitAppListJson for the exact bytes it writes for
 * two epoch values. ToLower and StripDotExe are tested on their own. Match runs a signer pass on
 * the caller's team and signing ids, and only then a name pass on the lowered last path component
 * with .exe removed. It reports the kind of match, the stored row name and the row's block flag.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/initapplist.h"

namespace keelstone::applist {
namespace {

using Kind = InitAppList::MatchKind;
using Result = InitAppList::MatchResult;

TEST(BundledInitAppList, SevenRowsInOrderSameOnEveryCall) {
  const std::vector<AppListEntry> rows = GetBundledInitAppList();
  // Expected name, display name, team id and signing id for each bundled row, in list order.
  struct Want {
    const char* name;
    const char* display;
    const char* team;
    const char* signing;
  } want[] = {
      {"claude", "Claude", "Q6L2SF6YDW", "com.anthropic.claudefordesktop"},
      {"claude-code", "Claude Code", "Q6L2SF6YDW", "com.anthropic.claude-code"},
      {"codex", "Codex CLI", "2DC432GLL2", "codex"},
      {"cursor", "Cursor", "VDXQ22DGB9", "com.todesktop.230313mzl4w4u92"},
      {"antigravity", "Antigravity", "EQHXZ8M8AV", "com.google.antigravity"},
      {"copilot", "GitHub Copilot CLI", "VEKTX9H2N7", "copilot"},
      {"copilot-runtime", "GitHub Copilot (VS Code)", "UBF8T346G9", "copilot-runtime"},
  };
  ASSERT_EQ(rows.size(), 7u);
  for (size_t i = 0; i < rows.size(); ++i) {
    const AppListEntry& r = rows[i];
    EXPECT_EQ(r.name, want[i].name);
    EXPECT_EQ(r.display_name, std::string(want[i].display));
    ASSERT_TRUE(r.macos.has_value());
    EXPECT_EQ(r.macos->team_id, want[i].team);
    EXPECT_EQ(r.macos->signing_id, want[i].signing);
    EXPECT_TRUE(r.enabled);
    EXPECT_FALSE(r.block);
    // Every bundled row is enabled, unblocked and vendor-sourced, and carries only a macos
    // identity.
    EXPECT_EQ(r.source, AppListSource::vendor);
    EXPECT_FALSE(r.windows.has_value());
    EXPECT_FALSE(r.linux.has_value());
  }
  // A second call gives an equal list, so callers get the same rows on every call.
  EXPECT_EQ(GetBundledInitAppList(), rows);
}

TEST(BundledInitAppList, JsonGolden) {
  // Only these fields are written, each row has platform_relevant false, and the macos identities
  // do not appear.
  const std::string entries =
      R"j({"name":"claude","display_name":"Claude","source":"vendor","block":false,"enabled":true,"platform_relevant":false},)j"
      R"j({"name":"claude-code","display_name":"Claude Code","source":"vendor","block":false,"enabled":true,"platform_relevant":false},)j"
      R"j({"name":"codex","display_name":"Codex CLI","source":"vendor","block":false,"enabled":true,"platform_relevant":false},)j"
      R"j({"name":"cursor","display_name":"Cursor","source":"vendor","block":false,"enabled":true,"platform_relevant":false},)j"
      R"j({"name":"antigravity","display_name":"Antigravity","source":"vendor","block":false,"enabled":true,"platform_relevant":false},)j"
      R"j({"name":"copilot","display_name":"GitHub Copilot CLI","source":"vendor","block":false,"enabled":true,"platform_relevant":false},)j"
      R"j({"name":"copilot-runtime","display_name":"GitHub Copilot (VS Code)","source":"vendor","block":false,"enabled":true,"platform_relevant":false})j";
  // The epoch is written as a plain unsigned decimal; the second call uses the largest 64-bit
  // value to show it is not wrapped or signed.
  EXPECT_EQ(SerializeBundledInitAppListJson(0),
            R"j({"schema_version":1,"daemon_epoch_ns":0,"entries":[)j" + entries + "]}");
  EXPECT_EQ(SerializeBundledInitAppListJson(18446744073709551615ull),
            R"j({"schema_version":1,"daemon_epoch_ns":18446744073709551615,"entries":[)j" + entries +
                "]}");
}

TEST(InitAppList, ToLowerAndStripDotExe) {
  // Only ASCII letters are lowered; the non-ASCII bytes pass through unchanged.
  EXPECT_EQ(InitAppList::ToLower("AbC-\xC3\x84Z"), "abc-\xC3\x84z");
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"exe", "exe"},         {".ex", ".ex"},         {"", ""},
      {".exe", ""},           {"Codex.Exe", "Codex"}, {"a.exe.exe", "a.exe"},
      {"codex.EXE", "codex"}, {"codexexe", "codexexe"}, {"a.ex", "a.ex"},
  };
  // One trailing .exe is removed in any letter case and only with its dot, so a.exe.exe keeps the
  // inner one and codexexe stays whole.
  for (const auto& c : cases) EXPECT_EQ(InitAppList::StripDotExe(c.in), c.out) << c.in;
}

TEST(InitAppList, MatchTable) {
  InitAppList list;
  list.entries = GetBundledInitAppList();
  AppListEntry no_macos;  // takes part in neither pass
  no_macos.name = "plain";
  // A copy of the third bundled row, renamed and disabled; a disabled row matches in neither pass.
  AppListEntry disabled = list.entries[2];
  disabled.name = "gone";
  disabled.enabled = false;
  // Added only after the table, so its empty name cannot catch the cases that expect no match.
  AppListEntry empty_name;
  empty_name.name = "";
  empty_name.macos = MacosBlock{};
  // Only a slash separates path components, so a backslash stays part of the name key.
  AppListEntry backslash;
  backslash.name = "dir\\tool";
  backslash.macos = MacosBlock{};
  list.entries.push_back(no_macos);
  list.entries.push_back(disabled);
  list.entries.push_back(backslash);

  // Each case gives path, team id and signing id, and the expected kind, stored name and block
  // flag.
  struct Case {
    const char* path;
    const char* team;
    const char* signing;
    Result want;
  } cases[] = {
      {"/Applications/Claude", "", "", {Kind::name, "claude", false}},
      {"/opt/CLAUDE", "", "", {Kind::name, "claude", false}},
      {"/usr/bin/codex.EXE", "", "", {Kind::name, "codex", false}},
      {"codex", "", "", {Kind::name, "codex", false}},
      {"/x/claude-code", "", "", {Kind::name, "claude-code", false}},
      // Signer pass wins whatever the file name is.
      {"/bin/sh", "Q6L2SF6YDW", "com.anthropic.claude-code", {Kind::signer, "claude-code", false}},
      // Known team with an unknown signing id falls back to the file name.
      {"/x/cursor", "Q6L2SF6YDW", "com.other", {Kind::name, "cursor", false}},
      {"/x/unknown", "Q6L2SF6YDW", "com.other", {Kind::none, "", false}},
      // Identity compares exactly.
      {"/bin/sh", "q6l2sf6ydw", "com.anthropic.claude-code", {Kind::none, "", false}},
      // Only one half of an identity: no signer pass.
      {"/bin/codex", "2DC432GLL2", "", {Kind::name, "codex", false}},
      {"/opt/plain", "", "", {Kind::none, "", false}},
      {"/opt/gone", "", "", {Kind::none, "", false}},
      {"/opt/", "", "", {Kind::none, "", false}},
      {"/", "", "", {Kind::none, "", false}},
      {"C:\\tools\\codex.exe", "", "", {Kind::none, "", false}},
      {"/x/DIR\\TOOL", "", "", {Kind::name, "dir\\tool", false}},
  };
  for (const Case& c : cases) {
    // A Windows-style path has no slash, so the whole string is one key and matches no row.
    EXPECT_EQ(list.Match(c.path, c.team, c.signing), c.want) << c.path;
  }

  // A path ending in "/" gives an empty key, which a row with an empty name matches.
  list.entries.push_back(empty_name);
  EXPECT_EQ(list.Match("/opt/", "", ""), (Result{Kind::name, "", false}));
}

TEST(InitAppList, BlockedSignerRowWinsOverEarlierUnblocked) {
  // a, b and blocked share one complete identity, so all three are signer candidates.
  AppListEntry a;
  a.name = "first";
  a.macos = MacosBlock{"TEAM", "tool"};
  AppListEntry b = a;
  b.name = "second";
  AppListEntry blocked = a;
  blocked.name = "Third";
  blocked.block = true;

  InitAppList list;
  list.entries = {a, b};
  // Among unblocked candidates the first in list order wins.
  EXPECT_EQ(list.Match("/x", "TEAM", "tool"), (Result{Kind::signer, "first", false}));
  list.entries = {a, b, blocked};
  // A blocked candidate wins though it comes last, and the stored name keeps its capitals.
  EXPECT_EQ(list.Match("/x", "TEAM", "tool"), (Result{Kind::signer, "Third", true}));
  // Name pass returns the stored name and its block flag.
  EXPECT_EQ(list.Match("/x/third", "", ""), (Result{Kind::name, "Third", true}));
  // A row whose identity is incomplete is no signer candidate.
  AppListEntry half = a;
  half.name = "half";
  // Clearing the signing id makes this row's identity incomplete.
  half.macos->signing_id.clear();
  list.entries = {half};
  // The caller's empty signing id skips the signer pass; HALF.exe lowers and strips to half.
  EXPECT_EQ(list.Match("/x/HALF.exe", "TEAM", ""), (Result{Kind::name, "half", false}));
  // Even a full caller identity finds no signer match in the half row, and y matches no name.
  EXPECT_EQ(list.Match("/x/y", "TEAM", "tool"), (Result{Kind::none, "", false}));
}

}  // namespace
}  // namespace keelstone::applist
