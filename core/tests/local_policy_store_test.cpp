/*
 * Tests LocalPolicyStore loading and saving against real files in a temporary directory. Building
 * a store loads its file. It records a LoadFailure kind and a message, and it falls back to an
 * empty version-0 document. Apply checks the expected version and validates the document, writes
 * it through a sibling path.tmp, renames that file into place, and only then publishes a new
 * snapshot. The tests cover each kind of load failure, refusal of symlinks, version counting,
 * conflicts, agent-change reporting, an exhausted counter, failed writes that must change nothing,
 * and a writer process killed with SIGKILL in the middle of saving.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "core/local_policy_store.h"
#include "tests/support/temp_dir.h"

namespace keelstone::applist {
namespace {

using Status = LocalPolicyStore::ApplyStatus;
using Failure = LocalPolicyStore::LoadFailure;

// Parses through the store's own deserializer. A parse failure is recorded as a test failure, but
// the policy is still returned.
LocalPolicy Parse(const std::string& text) {
  LocalPolicy policy;
  std::string error;
  EXPECT_TRUE(LocalPolicyStore::Deserialize(text, policy, error)) << error;
  return policy;
}

// Builds a minimal valid document: one deny rule for curl with the given id, all else left at
// defaults. An empty id makes the document invalid.
LocalPolicy WithProcessRule(const std::string& id) {
  LocalPolicy policy;
  ProcessRule rule;
  rule.id = id;
  rule.app = "curl";
  rule.action = RuleAction::deny;
  policy.process_rules.emplace_back(rule);
  return policy;
}

// Builds compact JSON with only a version and process rules; for example, Document(4) gives
// {"version":4,"process_rules":[]}.
std::string Document(int version, const std::string& rules = "") {
  return R"({"version":)" + std::to_string(version) + R"(,"process_rules":[)" + rules + "]}";
}

// The 07777 mask keeps only the permission bits, so the result can be compared directly with 0600.
// A failed stat is reported and yields 0, because st starts zeroed.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(LocalPolicyStoreLoad, MissingFileThenFirstApplyCreatesVersion1) {
  test::TempDir dir;
  const std::string path = dir / "applist_local_policy.json";
  LocalPolicyStore store(path);
  // A missing file is its own failure kind, not Invalid, and the store still holds the default
  // version-0 snapshot.
  EXPECT_EQ(store.LastLoadFailure(), Failure::Missing);
  EXPECT_EQ(store.LastLoadError(), "file is missing");
  auto snapshot = store.GetSnapshot();
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->version, 0);
  EXPECT_EQ(snapshot->default_action, "log");
  // forms_owner points at the snapshot itself, which shows that the derived rule forms were built
  // for this object.
  EXPECT_EQ(snapshot->forms_owner, snapshot.get());

  const auto result = store.Apply(WithProcessRule("p"), 0);
  EXPECT_EQ(result.status, Status::Ok);
  EXPECT_EQ(result.code, "");
  EXPECT_EQ(result.message, "");
  EXPECT_EQ(result.version, 1);
  // The value is false because neither the old document nor the new one has any agents.
  EXPECT_FALSE(result.agents_changed);
  // A successful save clears the earlier Missing state.
  EXPECT_EQ(store.LastLoadFailure(), Failure::None);
  EXPECT_EQ(store.LastLoadError(), "");
  EXPECT_EQ(ModeOf(path), 0600u);
  // The file carries the fixed key order and the version the store assigned.
  EXPECT_EQ(test::ReadFile(path),
            R"({"version":1,"default_action":"log","process_rules":[{"id":"p","agent":"*","app":"curl",)"
            R"("action":"deny","no_event":false,"enabled":true,"source":"local"}],"file_rules":[],)"
            R"("network_rules":[],"agents":[]})");
  // After the rename, no temporary sibling is left behind.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(LocalPolicyStoreLoad, FailureKindsAndMessages) {
  test::TempDir dir;
  std::string rules;
  // Builds 101 rules, one more than the cap, so that the load fails in validation.
  for (int i = 0; i < 101; ++i) {
    rules += (i ? "," : "") + std::string(R"({"id":"r)") + std::to_string(i) + R"(","app":"x","action":"allow"})";
  }
  struct Case {
    const char* name;
    std::string content;
    std::string message;
  };
  // Each file must fail to load as Invalid with this exact message and leave the default empty
  // snapshot. A file of only spaces counts as a parse error, not as empty. A validation message
  // carries its error code.
  const Case cases[] = {
      {"empty", "", "file is empty"},
      {"spaces", "   ", "deserialize: JSON parse error or root is not an object"},
      {"no version", "{}", "deserialize: top-level 'version' field missing or not an integer"},
      {"over cap", Document(3, rules),
       "validation: E_RULE_LIST_OVER_CAP \xE2\x80\x94 process_rules has 101 entries; cap is 100"},
  };
  for (const Case& c : cases) {
    const std::string path = dir / (std::string(c.name) + ".json");
    test::WriteFile(path, c.content);
    LocalPolicyStore store(path);
    EXPECT_EQ(store.LastLoadFailure(), Failure::Invalid) << c.name;
    EXPECT_EQ(store.LastLoadError(), c.message) << c.name;
    EXPECT_EQ(store.GetSnapshot()->version, 0) << c.name;
    EXPECT_TRUE(store.GetSnapshot()->process_rules.empty()) << c.name;
  }

  // A directory at the path is refused as "not a regular file".
  std::filesystem::create_directory(dir / "a-directory");
  LocalPolicyStore directory(dir / "a-directory");
  EXPECT_EQ(directory.LastLoadFailure(), Failure::Invalid);
  EXPECT_EQ(directory.LastLoadError(), "not a regular file");

  // A dangling symlink is reported as "not a regular file", not as Missing, which shows the check
  // looks at the link itself.
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  LocalPolicyStore dangling(dir / "dangling");
  EXPECT_EQ(dangling.LastLoadFailure(), Failure::Invalid);
  EXPECT_EQ(dangling.LastLoadError(), "not a regular file");

  // A file under a path component that is not a directory cannot be examined at all.
  LocalPolicyStore not_dir(dir / "empty.json/x");
  // empty.json is the regular file written by the loop above, so lstat of a path below it fails.
  // The message then carries the system's error text.
  EXPECT_EQ(not_dir.LastLoadFailure(), Failure::Invalid);
  EXPECT_EQ(not_dir.LastLoadError(), "lstat: Not a directory");
}

TEST(LocalPolicyStoreLoad, LoadsAndUpgradesWithoutRewritingButNeverThroughASymlink) {
  test::TempDir dir;
  const std::string text =
      R"({"version":7,"default_action":"deny","file_rules":[{"id":"deny-ssh","path":"/Users/*/.ssh/*",)"
      R"("operation":"any","action":"deny","vendor_group":"sensitive-home-dirs",)"
      R"("vendor_group_label":"Block sensitive home dirs"},{"id":"nul","path":"/a\u0000b","operation":"read",)"
      R"("action":"allow"}]})";
  test::WriteFile(dir / "real.json", text);
  // Even a symlink to a valid document is refused, and the store stays at version 0.
  ASSERT_EQ(symlink((dir / "real.json").c_str(), (dir / "link.json").c_str()), 0);
  LocalPolicyStore linked(dir / "link.json");
  EXPECT_EQ(linked.LastLoadFailure(), Failure::Invalid);
  EXPECT_EQ(linked.LastLoadError(), "not a regular file");
  EXPECT_EQ(linked.GetSnapshot()->version, 0);

  LocalPolicyStore store(dir / "real.json");
  EXPECT_EQ(store.LastLoadFailure(), Failure::None);
  auto snapshot = store.GetSnapshot();
  EXPECT_EQ(snapshot->version, 7);
  EXPECT_EQ(snapshot->default_action, "deny");
  ASSERT_EQ(snapshot->file_rules.size(), 2u);
  // The rule that has a vendor_group has its final single '*' turned into '**' in memory. The file
  // itself stays byte for byte as written, as checked below.
  EXPECT_EQ(std::get<FileRule>(snapshot->file_rules[0]).path, "/Users/*/.ssh/**");
  // A NUL in a path passes the load test.
  EXPECT_EQ(std::get<FileRule>(snapshot->file_rules[1]).path, std::string("/a\0b", 4));
  EXPECT_EQ(snapshot->file_rule_forms.size(), 2u);
  EXPECT_EQ(snapshot->forms_owner, snapshot.get());
  // The upgrade is not written back to the file on load.
  EXPECT_EQ(test::ReadFile(dir / "real.json"), text);

  // ... but the same document is refused for saving.
  const auto result = store.Apply(*snapshot, 7);
  // A refused Apply reports version 0 and keeps the same published snapshot object.
  EXPECT_EQ(result.status, Status::Invalid);
  EXPECT_EQ(result.code, "E_RULE_INVALID");
  EXPECT_EQ(result.message, "file_rule path contains a NUL byte");
  EXPECT_EQ(result.version, 0);
  EXPECT_EQ(store.GetSnapshot(), snapshot);
}

TEST(LocalPolicyStoreApply, VersionsConflictsAndAgents) {
  test::TempDir dir;
  const std::string path = dir / "policy.json";
  test::WriteFile(path, Document(4));
  LocalPolicyStore store(path);
  ASSERT_EQ(store.GetSnapshot()->version, 4);

  // The document's own version is ignored: the store counts.
  LocalPolicy doc = WithProcessRule("a");
  // The version 17 inside the document is ignored: the result is current + 1 = 5. The caller's
  // document keeps its 17.
  doc.version = 17;
  const auto before = store.GetSnapshot();
  auto result = store.Apply(doc, 4);
  EXPECT_EQ(result.status, Status::Ok);
  EXPECT_EQ(result.version, 5);
  EXPECT_EQ(doc.version, 17);
  // A snapshot taken before Apply keeps its old contents, because Apply publishes a new object.
  EXPECT_EQ(before->version, 4);
  EXPECT_TRUE(before->process_rules.empty());
  EXPECT_EQ(store.GetSnapshot()->version, 5);

  const std::string on_disk = test::ReadFile(path);
  // The expected version 3 is behind the current 5, so Apply reports a conflict with the current
  // version and leaves the file unchanged.
  result = store.Apply(WithProcessRule("b"), 3);
  EXPECT_EQ(result.status, Status::VersionConflict);
  EXPECT_EQ(result.code, "E_VERSION_CONFLICT");
  EXPECT_EQ(result.message, "expected 3, current 5");
  EXPECT_EQ(result.version, 5);
  EXPECT_EQ(test::ReadFile(path), on_disk);

  // The expected version matches, so validation decides the result, and the empty id is refused
  // without a write.
  result = store.Apply(WithProcessRule(""), 5);
  EXPECT_EQ(result.status, Status::Invalid);
  EXPECT_EQ(result.code, "E_RULE_INVALID");
  EXPECT_EQ(result.message, "process_rule has empty id");
  EXPECT_EQ(test::ReadFile(path), on_disk);

  LocalPolicy with_agent = WithProcessRule("a");
  // The agent list is taken from parsed JSON, so its fields are filled the way a loaded file would
  // fill them.
  with_agent.agents = Parse(R"({"version":0,"agents":[{"name":"mine"}]})").agents;
  // Going from 5 to 6 adds the agent, so agents_changed is true. Applying the same list again
  // gives false. A new team_id gives true, an empty WindowsBlock gives false, and a new
  // display_name gives true.
  result = store.Apply(with_agent, 5);
  EXPECT_TRUE(result.agents_changed);
  result = store.Apply(with_agent, 6);
  EXPECT_FALSE(result.agents_changed);
  with_agent.agents[0].macos->team_id = "T";
  EXPECT_TRUE(store.Apply(with_agent, 7).agents_changed);
  with_agent.agents[0].windows = WindowsBlock{};
  EXPECT_FALSE(store.Apply(with_agent, 8).agents_changed);
  with_agent.agents[0].display_name = "Mine";
  EXPECT_TRUE(store.Apply(with_agent, 9).agents_changed);

  // A fresh store sees what was saved, shipped rules upgraded in the file as well.
  LocalPolicy shipped = Parse(R"({"version":0,"file_rules":[{"id":"deny-aws","path":"/Users/*/.aws/*",)"
                              R"("operation":"any","action":"deny","vendor_group":"sensitive-home-dirs",)"
                              R"("vendor_group_label":"Block sensitive home dirs"}]})");
  // Version 10 becomes 11. Reopening the file below shows the vendor-group path saved in its
  // upgraded '**' form.
  EXPECT_EQ(store.Apply(shipped, 10).version, 11);
  LocalPolicyStore reopened(path);
  EXPECT_EQ(reopened.LastLoadFailure(), Failure::None);
  EXPECT_EQ(reopened.GetSnapshot()->version, 11);
  EXPECT_NE(test::ReadFile(path).find(R"("path":"/Users/*/.aws/**")"), std::string::npos);
}

TEST(LocalPolicyStoreApply, ExhaustedVersionCounterIsRefused) {
  test::TempDir dir;
  const std::string path = dir / "policy.json";
  // The file already holds the largest value a 32-bit int can take.
  test::WriteFile(path, Document(INT32_MAX));
  LocalPolicyStore store(path);
  const auto snapshot = store.GetSnapshot();
  ASSERT_EQ(snapshot->version, INT32_MAX);
  // The next version would overflow, so Apply refuses before writing anything. The snapshot, the
  // file and the absence of a .tmp file all stay as they were.
  const auto result = store.Apply(WithProcessRule("a"), INT32_MAX);
  EXPECT_EQ(result.status, Status::Invalid);
  EXPECT_EQ(result.code, "E_VERSION_OVERFLOW");
  EXPECT_EQ(result.message, "version counter exhausted");
  EXPECT_EQ(result.version, 0);
  EXPECT_FALSE(result.agents_changed);
  EXPECT_EQ(store.GetSnapshot(), snapshot);
  EXPECT_EQ(test::ReadFile(path), Document(INT32_MAX));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // One below the maximum still saves, as the maximum.
  test::WriteFile(path, Document(INT32_MAX - 1));
  LocalPolicyStore below(path);
  // From INT32_MAX - 1, one more save still fits and lands exactly on INT32_MAX.
  EXPECT_EQ(below.Apply(WithProcessRule("a"), INT32_MAX - 1).version, INT32_MAX);
}

TEST(LocalPolicyStoreApply, FailedWritesChangeNothing) {
  test::TempDir dir;
  const std::string path = dir / "policy.json";
  test::WriteFile(path, Document(2));
  LocalPolicyStore store(path);
  const auto snapshot = store.GetSnapshot();

  // The temporary name is taken by a directory: the write cannot even start.
  std::filesystem::create_directory(path + ".tmp");
  // Opening the temporary file fails, so the snapshot and the original file are untouched.
  auto result = store.Apply(WithProcessRule("a"), 2);
  EXPECT_EQ(result.status, Status::IoError);
  EXPECT_EQ(result.code, "E_IO");
  EXPECT_EQ(result.message, "write failed");
  EXPECT_EQ(result.version, 0);
  EXPECT_EQ(store.GetSnapshot(), snapshot);
  EXPECT_EQ(test::ReadFile(path), Document(2));
  std::filesystem::remove(path + ".tmp");

  // The temporary name is a symbolic link: it is never followed, its target stays.
  test::WriteFile(dir / "victim", "victim");
  // Apply must not write through a symlink at the temporary name. The victim's content proves
  // nothing was written there.
  ASSERT_EQ(symlink((dir / "victim").c_str(), (path + ".tmp").c_str()), 0);
  EXPECT_EQ(store.Apply(WithProcessRule("a"), 2).status, Status::IoError);
  EXPECT_EQ(test::ReadFile(dir / "victim"), "victim");
  std::filesystem::remove(path + ".tmp");

  // The rename fails when the target has become a non-empty directory.
  std::filesystem::remove(path);
  // Renaming a file over a non-empty directory fails. Apply must remove the temporary file it
  // wrote and keep the old snapshot.
  std::filesystem::create_directories(path + "/inside");
  EXPECT_EQ(store.Apply(WithProcessRule("a"), 2).status, Status::IoError);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_EQ(store.GetSnapshot(), snapshot);
  std::filesystem::remove_all(path);

  // After the obstacles are gone the same Apply succeeds.
  EXPECT_EQ(store.Apply(WithProcessRule("a"), 2).status, Status::Ok);
  // A save that succeeds after earlier failed attempts leaves the load state as None.
  EXPECT_EQ(store.LastLoadFailure(), Failure::None);
}

TEST(LocalPolicyStoreCrash, LeftoverTemporaryFileIsHarmless) {
  test::TempDir dir;
  const std::string path = dir / "policy.json";
  test::WriteFile(path, Document(3));
  // A writer died after writing the temporary file but before the rename.
  test::WriteFile(path + ".tmp", Document(4).substr(0, 10));
  // The truncated .tmp file is ignored on load. The next Apply replaces it and leaves no .tmp
  // behind.
  LocalPolicyStore store(path);
  EXPECT_EQ(store.LastLoadFailure(), Failure::None);
  EXPECT_EQ(store.GetSnapshot()->version, 3);
  EXPECT_EQ(store.Apply(WithProcessRule("a"), 3).version, 4);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  LocalPolicyStore reopened(path);
  EXPECT_EQ(reopened.GetSnapshot()->version, 4);
  // The saved file gets mode 0600 even though the file it replaced was written by the test helper.
  EXPECT_EQ(ModeOf(path), 0600u);
}

// A writer process is killed at arbitrary moments while it saves version after version; every
// time, the file that remains is one whole saved document.
TEST(LocalPolicyStoreCrash, KilledWriterLeavesOldOrNewFile) {
  test::TempDir dir;
  const std::string path = dir / "policy.json";
  int last_seen = 0;
  for (int round = 0; round < 20; ++round) {
    // Each round forks a writer that keeps saving the next version forever, so it stops only when
    // it is killed or when an Apply fails.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      LocalPolicyStore store(path);
      int version = store.GetSnapshot()->version;
      for (;;) {
        LocalPolicy doc = WithProcessRule("r" + std::to_string(version + 1));
        // _exit leaves the child without running exit handlers or flushing the parent's copied
        // streams, and code 3 marks a failed Apply.
        if (store.Apply(doc, version).status != LocalPolicyStore::ApplyStatus::Ok) _exit(3);
        ++version;
      }
    }
    // Let the writer save at least once, however slow the machine, then kill it at a moment
    // that differs from round to round.
    for (int wait = 0; wait < 5000 && !std::filesystem::exists(path); ++wait) usleep(1000);
    // The delay runs from 2 ms to just under 17 ms. For example, round 1 waits 2000 + 1777 = 3777
    // µs, and round 9 waits 2000 + 15993 % 15000 = 2993 µs.
    usleep(static_cast<useconds_t>(2000 + (round * 1777) % 15000));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WIFSIGNALED separates the kill from the child's own exit with code 3.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself with " << status;

    // This covers the case where the wait above ran out before any save.
    if (!std::filesystem::exists(path)) continue;  // killed before the first save
    LocalPolicyStore store(path);
    ASSERT_EQ(store.LastLoadFailure(), Failure::None) << store.LastLoadError();
    const auto snapshot = store.GetSnapshot();
    // Each child resumes from the file it finds, so versions can only grow from round to round.
    ASSERT_GE(snapshot->version, last_seen);
    ASSERT_EQ(snapshot->process_rules.size(), 1u);
    // Each saved version carries the rule written with it.
    EXPECT_EQ(std::get<ProcessRule>(snapshot->process_rules[0]).id, "r" + std::to_string(snapshot->version));
    EXPECT_EQ(ModeOf(path), 0600u);
    last_seen = snapshot->version;
  }
  // At least one round must have found a saved document.
  EXPECT_GT(last_seen, 0);
}

}  // namespace
}  // namespace keelstone::applist
