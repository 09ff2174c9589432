/*
 * Tests the policy seeding helpers: the tables of shipped original file rules,
 * UpgradeShippedOriginals rewriting only rules that match a row exactly, and
 * SeedLocalPolicyIfAbsent copying a starter file to a path that has nothing at it. SshRule builds
 * a rule that the daemon table upgrades, and UpgradedPath runs one rule through the upgrade alone.
 * Each seeding test uses a fresh temporary directory and counts its entries afterwards to show no
 * temporary file is left behind. The hook runs after the absence check and before the copy is put
 * in place, so a test can write the target in between.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "core/local_policy_seed.h"
#include "tests/support/temp_dir.h"

namespace keelstone::applist {
namespace {

// Each field here takes part in matching; the variants test changes one field at a time and
// expects no rewrite.
FileRule SshRule() {
  FileRule rule;
  rule.id = "deny-ssh";
  rule.path = "/Users/*/.ssh/*";
  rule.operation = FileOperation::any;
  rule.action = RuleAction::deny;
  rule.no_event = false;
  rule.vendor_group = "sensitive-home-dirs";
  rule.vendor_group_label = "Block sensitive home dirs";
  return rule;
}

// Wraps the rule in an otherwise empty policy and returns the rule's path after the upgrade, which
// equals the input path when nothing matched.
std::string UpgradedPath(const FileRule& rule) {
  LocalPolicy policy;
  policy.file_rules.emplace_back(rule);
  const LocalPolicy upgraded = UpgradeShippedOriginals(policy);
  return std::get<FileRule>(upgraded.file_rules[0]).path;
}

// ShippedOriginals returns the same table object on every call. Rows store action and operation as
// plain numbers, and operation 2 is the stored value of FileOperation::any pinned in the schema
// tests.
TEST(ShippedOriginalsTest, TableIsStableAndOrdered) {
  const auto& table = ShippedOriginals();
  ASSERT_EQ(table.size(), 13u);
  EXPECT_EQ(&table, &ShippedOriginals());
  EXPECT_STREQ(table[0].id, "deny-ssh");
  EXPECT_STREQ(table[4].old_path, "/Users/*/Library/Application Support/Codex/*");
  EXPECT_TRUE(table[4].no_event);
  EXPECT_EQ(table[4].action, 0);
  EXPECT_STREQ(table[12].new_path, "/Users/*/.config/gh/**");
  EXPECT_TRUE(table[12].numbered);
  for (const ShippedOriginal& row : table) EXPECT_EQ(row.operation, 2) << row.id;
}

TEST(UpgradeShippedOriginalsTest, OnlyExactShippedRulesChange) {
  EXPECT_EQ(UpgradedPath(SshRule()), "/Users/*/.ssh/**");

  // Being disabled does not stop the rewrite, and the upgrade keeps the rule disabled.
  FileRule disabled = SshRule();
  disabled.enabled = false;
  LocalPolicy policy;
  policy.file_rules.emplace_back(disabled);
  const LocalPolicy upgraded = UpgradeShippedOriginals(policy);
  EXPECT_FALSE(std::get<FileRule>(upgraded.file_rules[0]).enabled);
  EXPECT_EQ(std::get<FileRule>(upgraded.file_rules[0]).path, "/Users/*/.ssh/**");

  struct Variant {
    const char* name;
    void (*change)(FileRule&);
  };
  // Each lambda changes one field of the shipped rule; any single difference must leave the path
  // as it was.
  const Variant unchanged[] = {
      {"allow", [](FileRule& r) { r.action = RuleAction::allow; }},
      {"read", [](FileRule& r) { r.operation = FileOperation::read; }},
      {"label", [](FileRule& r) { r.vendor_group_label = "Block"; }},
      {"path", [](FileRule& r) { r.path = "/Users/*/.ssh/x"; }},
      {"no_event", [](FileRule& r) { r.no_event = true; }},
      {"unnumbered suffix", [](FileRule& r) { r.id = "deny-ssh-2"; }},
      {"template with group", [](FileRule& r) { r.id = "tpl-deny-ssh"; }},
  };
  for (const Variant& v : unchanged) {
    FileRule rule = SshRule();
    v.change(rule);
    const std::string before = rule.path;
    EXPECT_EQ(UpgradedPath(rule), before) << v.name;
  }
}

// With vendor group and label cleared, a tpl- id matches alone or with a dash and a positive
// number without leading zeros. Suffixes 0, 01, 2b, an empty number or a missing dash are
// rejected.
TEST(UpgradeShippedOriginalsTest, NumberedTemplateIds) {
  FileRule rule = SshRule();
  rule.vendor_group.clear();
  rule.vendor_group_label.clear();
  for (const char* id : {"tpl-deny-ssh", "tpl-deny-ssh-2", "tpl-deny-ssh-10"}) {
    rule.id = id;
    EXPECT_EQ(UpgradedPath(rule), "/Users/*/.ssh/**") << id;
  }
  for (const char* id : {"tpl-deny-ssh-0", "tpl-deny-ssh-01", "tpl-deny-ssh-2b", "tpl-deny-ssh-", "tpl-deny-ssh2"}) {
    rule.id = id;
    EXPECT_EQ(UpgradedPath(rule), "/Users/*/.ssh/*") << id;
  }
}

// Slot markers and process rules pass through untouched, even a process rule that reuses a shipped
// id and path. The version is kept as well.
TEST(UpgradeShippedOriginalsTest, OtherEntriesUntouchedAndIdempotent) {
  LocalPolicy policy;
  policy.version = 12;
  policy.file_rules.emplace_back(LocalPolicy::FileSlot{});
  policy.file_rules.emplace_back(SshRule());
  ProcessRule process;
  process.id = "deny-ssh";
  process.app = "/Users/*/.ssh/*";
  policy.process_rules.emplace_back(process);
  const LocalPolicy once = UpgradeShippedOriginals(policy);
  EXPECT_EQ(once.version, 12);
  EXPECT_TRUE(std::holds_alternative<LocalPolicy::FileSlot>(once.file_rules[0]));
  EXPECT_EQ(std::get<ProcessRule>(once.process_rules[0]).app, "/Users/*/.ssh/*");
  // Upgrading an already upgraded policy leaves the rewritten path as it is.
  const LocalPolicy twice = UpgradeShippedOriginals(once);
  EXPECT_EQ(std::get<FileRule>(twice.file_rules[1]).path, "/Users/*/.ssh/**");
}

// PolicyBuild selects the table. Daemon gives the same object as ShippedOriginals; Service has
// five rows with backslash paths.
TEST(UpgradeShippedOriginalsTest, ServiceTableAndCount) {
  const auto& table = ShippedOriginalsOf(PolicyBuild::Service);
  ASSERT_EQ(table.size(), 5u);
  EXPECT_STREQ(table[4].id, "deny-gh-appdata");
  EXPECT_STREQ(table[4].old_path, "C:\\Users\\*\\AppData\\Roaming\\GitHub CLI\\*");
  EXPECT_EQ(&ShippedOriginals(), &ShippedOriginalsOf(PolicyBuild::Daemon));

  LocalPolicy policy;
  FileRule windows = SshRule();
  windows.path = "C:\\Users\\*\\.ssh\\*";
  policy.file_rules.emplace_back(windows);
  policy.file_rules.emplace_back(SshRule());
  FileRule numbered = windows;
  numbered.id = "deny-ssh-2";
  policy.file_rules.emplace_back(numbered);

  // Starts at -1 so the test can see it written; it receives how many rules were rewritten.
  int changed = -1;
  // Under the Service table only index 0 is rewritten. The slash path matches no Service row, and
  // the id deny-ssh-2 is not accepted for the Windows path.
  LocalPolicy upgraded = UpgradeShippedOriginalsOf(policy, PolicyBuild::Service, &changed);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(std::get<FileRule>(upgraded.file_rules[0]).path, "C:\\Users\\*\\.ssh\\**");
  EXPECT_EQ(std::get<FileRule>(upgraded.file_rules[1]).path, "/Users/*/.ssh/*");
  EXPECT_EQ(std::get<FileRule>(upgraded.file_rules[2]).path, "C:\\Users\\*\\.ssh\\*");

  // The default daemon table rewrites only the slash path at index 1, so changed is again one.
  upgraded = UpgradeShippedOriginals(policy, &changed);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(std::get<FileRule>(upgraded.file_rules[0]).path, "C:\\Users\\*\\.ssh\\*");
  EXPECT_EQ(std::get<FileRule>(upgraded.file_rules[1]).path, "/Users/*/.ssh/**");
}

// The seeded file must be a byte copy of the starter with permission bits 0644. Under root, the
// owner is also checked to be root.
TEST(SeedLocalPolicyIfAbsentTest, SeedsACopyWithMode0644) {
  test::TempDir dir;
  test::WriteFile(dir / "starter.json", "{\"version\":1}");
  EXPECT_EQ(SeedLocalPolicyIfAbsent(dir / "policy.json", dir / "starter.json", nullptr), SeedResult::seeded);
  EXPECT_EQ(test::ReadFile(dir / "policy.json"), "{\"version\":1}");
  struct stat st {};
  ASSERT_EQ(stat((dir / "policy.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  if (geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 0u);
  }
  // Only the starter and the target remain: the temporary name is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 2);
}

// None of these refusals touches a target or leaves a file. The directory ends with the starter,
// the existing file and the two symbolic links: four entries.
TEST(SeedLocalPolicyIfAbsentTest, RefusalsLeaveNothingBehind) {
  test::TempDir dir;
  test::WriteFile(dir / "starter.json", "new");
  test::WriteFile(dir / "existing.json", "old");
  bool hook_ran = false;
  // An existing target is reported before the hook would run.
  EXPECT_EQ(SeedLocalPolicyIfAbsent(dir / "existing.json", dir / "starter.json", [&] { hook_ran = true; }),
            SeedResult::not_absent);
  EXPECT_EQ(test::ReadFile(dir / "existing.json"), "old");
  EXPECT_FALSE(hook_ran);

  // A dangling symbolic link is something at the path, too.
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling.json").c_str()), 0);
  // Reported as not_absent even though the link's target does not exist.
  EXPECT_EQ(SeedLocalPolicyIfAbsent(dir / "dangling.json", dir / "starter.json", nullptr), SeedResult::not_absent);

  // A starter reached through a symbolic link is refused the same way as a missing one.
  ASSERT_EQ(symlink((dir / "starter.json").c_str(), (dir / "starter-link.json").c_str()), 0);
  EXPECT_EQ(SeedLocalPolicyIfAbsent(dir / "a.json", dir / "starter-link.json", nullptr), SeedResult::no_starter);
  EXPECT_EQ(SeedLocalPolicyIfAbsent(dir / "a.json", dir / "missing.json", nullptr), SeedResult::no_starter);
  // A missing parent directory counts as a failure, not as a refusal, and creates no file.
  EXPECT_EQ(SeedLocalPolicyIfAbsent(dir / "no-such-dir/a.json", dir / "starter.json", nullptr), SeedResult::failed);
  EXPECT_FALSE(std::filesystem::exists(dir / "a.json"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 4);
}

// The hook writes the target after the absence check. Seeding then reports lost_race, keeps the
// other writer's content and removes its own temporary file.
TEST(SeedLocalPolicyIfAbsentTest, ConcurrentWriterWinsTheRace) {
  test::TempDir dir;
  test::WriteFile(dir / "starter.json", "starter");
  const std::string target = dir / "policy.json";
  EXPECT_EQ(SeedLocalPolicyIfAbsent(target, dir / "starter.json", [&] { test::WriteFile(target, "theirs"); }),
            SeedResult::lost_race);
  EXPECT_EQ(test::ReadFile(target), "theirs");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 2);
}

TEST(SeedResultNameTest, Names) {
  EXPECT_STREQ(SeedResultName(SeedResult::seeded), "seeded");
  EXPECT_STREQ(SeedResultName(SeedResult::not_absent), "not_absent");
  EXPECT_STREQ(SeedResultName(SeedResult::no_starter), "no_starter");
  EXPECT_STREQ(SeedResultName(SeedResult::failed), "failed");
  EXPECT_STREQ(SeedResultName(SeedResult::lost_race), "lost_race");
  // Any value outside the enumeration is named unknown.
  EXPECT_STREQ(SeedResultName(static_cast<SeedResult>(9)), "unknown");
}

}  // namespace
}  // namespace keelstone::applist
