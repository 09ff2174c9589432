/*
 * Holds two tables of shipped file rules, one for the daemon build and one for the service build,
 * each row pairing an older path pattern with its replacement. UpgradeShippedOriginalsOf rewrites
 * the path of each stored file rule that still matches a row in every field.
 * SeedLocalPolicyIfAbsent creates the policy file from a starter copy only when no entry exists at
 * the target. It writes a temporary file beside the target and hard-links it into place, so the
 * target appears only once its contents are complete.
 */
#include "core/local_policy_seed.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <variant>

namespace keelstone::applist {
namespace {

// These equal FileOperation::any, RuleAction::allow and RuleAction::deny, which RowMatches
// compares after casting the rule's enums to int32_t.
constexpr int32_t kAny = 2;
constexpr int32_t kAllow = 0;
constexpr int32_t kDeny = 1;
constexpr const char* kSensitive = "sensitive-home-dirs";
constexpr const char* kSensitiveLabel = "Block sensitive home dirs";
constexpr const char* kSelfNoise = "agent-self-noise";
constexpr const char* kSelfNoiseLabel = "Suppress AI agent self-maintenance";

std::vector<ShippedOriginal> BuildTable() {
  return {
      {"deny-ssh", false, "/Users/*/.ssh/*", "/Users/*/.ssh/**", kAny, kDeny, false, kSensitive, kSensitiveLabel},
      {"deny-aws", false, "/Users/*/.aws/*", "/Users/*/.aws/**", kAny, kDeny, false, kSensitive, kSensitiveLabel},
      {"deny-gnupg", false, "/Users/*/.gnupg/*", "/Users/*/.gnupg/**", kAny, kDeny, false, kSensitive,
       kSensitiveLabel},
      {"deny-gh", false, "/Users/*/.config/gh/*", "/Users/*/.config/gh/**", kAny, kDeny, false, kSensitive,
       kSensitiveLabel},
      {"ostrik-suppress-codex-appsupport", false, "/Users/*/Library/Application Support/Codex/*",
       "/Users/*/Library/Application Support/Codex/**", kAny, kAllow, true, kSelfNoise, kSelfNoiseLabel},
      {"ostrik-suppress-codex-runtimes", false, "/Users/*/.cache/codex-runtimes/*",
       "/Users/*/.cache/codex-runtimes/**", kAny, kAllow, true, kSelfNoise, kSelfNoiseLabel},
      {"ostrik-suppress-codex-tmp", false, "/Users/*/.codex/.tmp/*", "/Users/*/.codex/.tmp/**", kAny, kAllow, true,
       kSelfNoise, kSelfNoiseLabel},
      {"ostrik-suppress-codex-plugincache", false, "/Users/*/.codex/plugins/cache/*",
       "/Users/*/.codex/plugins/cache/**", kAny, kAllow, true, kSelfNoise, kSelfNoiseLabel},
      {"ostrik-suppress-claude-appsupport", false, "/Users/*/Library/Application Support/Claude/*",
       "/Users/*/Library/Application Support/Claude/**", kAny, kAllow, true, kSelfNoise, kSelfNoiseLabel},
      {"tpl-deny-ssh", true, "/Users/*/.ssh/*", "/Users/*/.ssh/**", kAny, kDeny, false, "", ""},
      {"tpl-deny-aws", true, "/Users/*/.aws/*", "/Users/*/.aws/**", kAny, kDeny, false, "", ""},
      {"tpl-deny-gnupg", true, "/Users/*/.gnupg/*", "/Users/*/.gnupg/**", kAny, kDeny, false, "", ""},
      {"tpl-deny-gh", true, "/Users/*/.config/gh/*", "/Users/*/.config/gh/**", kAny, kDeny, false, "", ""},
  };
}

std::vector<ShippedOriginal> BuildServiceTable() {
  return {
      {"deny-ssh", false, "C:\\Users\\*\\.ssh\\*", "C:\\Users\\*\\.ssh\\**", kAny, kDeny, false, kSensitive,
       kSensitiveLabel},
      {"deny-aws", false, "C:\\Users\\*\\.aws\\*", "C:\\Users\\*\\.aws\\**", kAny, kDeny, false, kSensitive,
       kSensitiveLabel},
      {"deny-gnupg", false, "C:\\Users\\*\\.gnupg\\*", "C:\\Users\\*\\.gnupg\\**", kAny, kDeny, false,
       kSensitive, kSensitiveLabel},
      {"deny-gh", false, "C:\\Users\\*\\.config\\gh\\*", "C:\\Users\\*\\.config\\gh\\**", kAny, kDeny, false,
       kSensitive, kSensitiveLabel},
      {"deny-gh-appdata", false, "C:\\Users\\*\\AppData\\Roaming\\GitHub CLI\\*",
       "C:\\Users\\*\\AppData\\Roaming\\GitHub CLI\\**", kAny, kDeny, false, kSensitive, kSensitiveLabel},
  };
}

// The row's id exactly, or for numbered rows the id followed by "-", a digit 1-9 and any further
// digits up to the end.
bool IdMatches(const std::string& id, const ShippedOriginal& row) {
  // An exact id match is accepted for every row. The suffix check below applies only to numbered
  // rows.
  const size_t length = std::strlen(row.id);
  if (id == row.id) return true;
  if (!row.numbered || id.size() < length + 2 || id.compare(0, length, row.id) != 0 || id[length] != '-') {
    return false;
  }
  // For example, with the row id "tpl-deny-ssh", the id "tpl-deny-ssh-12" matches, but
  // "tpl-deny-ssh-0", "tpl-deny-ssh-01" and "tpl-deny-ssh-" do not.
  if (id[length + 1] < '1' || id[length + 1] > '9') return false;
  for (size_t i = length + 2; i < id.size(); ++i) {
    if (id[i] < '0' || id[i] > '9') return false;
  }
  return true;
}

bool RowMatches(const FileRule& rule, const ShippedOriginal& row) {
  // Every field must still equal the shipped row, so a rule whose path, operation, action, event
  // flag or group the user changed is left alone.
  return IdMatches(rule.id, row) && rule.path == row.old_path &&
         static_cast<int32_t>(rule.operation) == row.operation && static_cast<int32_t>(rule.action) == row.action &&
         rule.no_event == row.no_event && rule.vendor_group == row.vendor_group &&
         rule.vendor_group_label == row.vendor_group_label;
}

std::string ContainingFolder(const std::string& path) {
  // "/a/b" gives "/a", "/x" gives "/", and a bare name gives ".".
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // A short write advances the buffer and writes the rest. An interrupted call is retried.
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

bool CopyAll(int from, int to) {
  // The 64 KiB buffer lives on the stack. A read of 0 bytes marks the end of the starter file.
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(from, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    if (!WriteAll(to, buffer, static_cast<size_t>(got))) return false;
  }
}

// Closes what is still open and removes the temporary file unless it was linked and removed.
class SeedCleanup {
 public:
  // Each early return in the seeding path relies on this destructor. Ownership is handed off by
  // resetting a descriptor to -1 or clearing the path.
  ~SeedCleanup() {
    if (starter_fd >= 0) close(starter_fd);
    if (temp_fd >= 0) close(temp_fd);
    if (!temp_path.empty()) (void)unlink(temp_path.c_str());
  }
  int starter_fd = -1;
  int temp_fd = -1;
  std::string temp_path;
};

}  // namespace

const std::vector<ShippedOriginal>& ShippedOriginalsOf(PolicyBuild build) {
  // Function-local statics: built once, safely, by whichever thread asks first.
  static const std::vector<ShippedOriginal> daemon_table = BuildTable();
  // Both tables are built on the first call, whichever build is requested.
  static const std::vector<ShippedOriginal> service_table = BuildServiceTable();
  return build == PolicyBuild::Service ? service_table : daemon_table;
}

const std::vector<ShippedOriginal>& ShippedOriginals() { return ShippedOriginalsOf(kPolicyBuild); }

LocalPolicy UpgradeShippedOriginalsOf(LocalPolicy policy, PolicyBuild build, int* changed) {
  const std::vector<ShippedOriginal>& table = ShippedOriginalsOf(build);
  int count = 0;
  // Slot markers are skipped. For each rule only the first matching row applies, and the count is
  // the number of rules rewritten.
  for (auto& entry : policy.file_rules) {
    FileRule* rule = std::get_if<FileRule>(&entry);
    if (rule == nullptr) continue;
    for (const ShippedOriginal& row : table) {
      if (RowMatches(*rule, row)) {
        rule->path = row.new_path;
        ++count;
        break;
      }
    }
  }
  if (changed != nullptr) *changed = count;
  return policy;
}

LocalPolicy UpgradeShippedOriginals(LocalPolicy policy, int* changed) {
  return UpgradeShippedOriginalsOf(std::move(policy), kPolicyBuild, changed);
}

const char* SeedResultName(SeedResult result) {
  switch (result) {
    case SeedResult::seeded: return "seeded";
    case SeedResult::not_absent: return "not_absent";
    case SeedResult::no_starter: return "no_starter";
    case SeedResult::failed: return "failed";
    case SeedResult::lost_race: return "lost_race";
  }
  // This is reached for values outside the enumerators.
  return "unknown";
}

SeedResult SeedLocalPolicyIfAbsent(const std::string& target, const std::string& starter,
                                   const std::function<void()>& hook) {
  struct stat st {};
  // Any existing entry, including a dangling symlink, counts as not_absent, and so does any lstat
  // failure other than ENOENT.
  if (lstat(target.c_str(), &st) == 0 || errno != ENOENT) return SeedResult::not_absent;

  SeedCleanup cleanup;
  // With O_NOFOLLOW, a starter that is a symbolic link fails to open and is reported as
  // no_starter.
  cleanup.starter_fd = open(starter.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (cleanup.starter_fd < 0) return SeedResult::no_starter;

  // The temporary file uses the target's path as its prefix, so it lies in the same directory and
  // the link below stays within one filesystem.
  std::string temp = target + ".seed.XXXXXX";
  cleanup.temp_fd = mkstemp(temp.data());
  if (cleanup.temp_fd < 0) return SeedResult::failed;
  cleanup.temp_path = temp;

  if (!CopyAll(cleanup.starter_fd, cleanup.temp_fd)) return SeedResult::failed;
  // mkstemp creates the file with owner-only permissions, so they are widened here. When running
  // as root, ownership is also set to root.
  if (fchmod(cleanup.temp_fd, 0644) != 0) return SeedResult::failed;
  if (geteuid() == 0 && fchown(cleanup.temp_fd, 0, 0) != 0) return SeedResult::failed;
  // The contents are flushed to disk before the link, so the target never names a partly written
  // file.
  if (fsync(cleanup.temp_fd) != 0) return SeedResult::failed;
  const int temp_fd = cleanup.temp_fd;
  // The descriptor is disowned before close, so a failed close is not followed by a second close
  // in the destructor.
  cleanup.temp_fd = -1;
  if (close(temp_fd) != 0) return SeedResult::failed;

  if (hook) hook();

  // Unlike rename, link never replaces an existing entry. If another writer created the target
  // after the lstat check, the call fails with EEXIST and the existing file is kept.
  if (link(temp.c_str(), target.c_str()) != 0) {
    return errno == EEXIST ? SeedResult::lost_race : SeedResult::failed;
  }
  (void)unlink(temp.c_str());
  // Clearing the path stops the destructor from unlinking the temporary name a second time, since
  // it was already removed here.
  cleanup.temp_path.clear();
  // The directory is flushed on a best-effort basis so the new entry is durable. A failure here
  // does not change the result.
  const int dir = open(ContainingFolder(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)fsync(dir);
    close(dir);
  }
  return SeedResult::seeded;
}

}  // namespace keelstone::applist
