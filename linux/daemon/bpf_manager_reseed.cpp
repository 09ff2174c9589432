// The tracked tree from the daemon's side: the one-time reseed of agent trees that were running
// before the kernel programs attached, and the reconcile that removes members of roots no longer
// published.
#include <bpf/bpf.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/local_policy_store.h"
#include "linux/bpf/keelstone_abi.h"
#include "linux/daemon/applist_enforceability.h"
#include "linux/daemon/bpf_manager.h"
#include "linux/daemon/bpf_manager_loaded.h"
#include "linux/daemon/daemon_log.h"
#include "linux/daemon/tracked_tree_reclaim.h"
#include "linux/daemon/tracked_tree_reconcile.h"

namespace {

// The byte limit for one stat read or exe readlink. The buffers are one byte larger.
constexpr size_t kProcReadMax = 4095;
// The upper bound on scan-and-write rounds in ReseedTrackedTree.
constexpr int kReseedPasses = 8;
// These two caps bound how many keys one reconcile takes from root_candidates and how many it
// visits in tracked_tree.
constexpr size_t kRootWalkMax = 65536;
constexpr size_t kMemberWalkMax = 1048576;
constexpr unsigned long long kInitialPidNamespace = 4026531836ull;

// kGone means open failed with ENOENT or ESRCH, so the pid no longer exists. kUnreadable covers
// any other open failure and an empty or failed read.
enum class StatRead { kOk, kGone, kUnreadable };

// The stat file of `pid`: its text, or why there is none.
StatRead ReadStat(uint32_t pid, std::string* text) {
  char path[32];
  snprintf(path, sizeof path, "/proc/%u/stat", pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ESRCH ? StatRead::kGone : StatRead::kUnreadable;
  char buffer[kProcReadMax + 1];
  // There is a single read of at most 4095 bytes, with no retry.
  const ssize_t n = read(fd, buffer, kProcReadMax);
  close(fd);
  if (n <= 0) return StatRead::kUnreadable;
  text->assign(buffer, static_cast<size_t>(n));
  return StatRead::kOk;
}

// Parses the number in the link text, of the form 'pid:[N]', and compares it with
// kInitialPidNamespace. An unreadable or unparsable link counts as not nested.
bool NestedPidNamespace() {
  char link[64] = {0};
  const ssize_t n = readlink("/proc/self/ns/pid", link, sizeof link - 1);
  unsigned long long ns = 0;
  return n > 0 && sscanf(link, "pid:[%llu]", &ns) == 1 && ns != kInitialPidNamespace;
}

}  // namespace

// Builds one row per numeric /proc entry, holding pid, parent pid, executable basename and start
// time. An entry whose exe link or stat cannot be read or parsed is dropped, as are processes that
// exited mid-scan.
std::vector<keelstone::applist::ProcSnapshotRow> BpfManager::ScanProcSnapshot() {
  std::vector<keelstone::applist::ProcSnapshotRow> rows;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return rows;
  while (dirent* entry = readdir(proc)) {
    const char* name = entry->d_name;
    // Only names made of digits with no leading zero, whose value runs from 1 to UINT32_MAX, pass.
    // Entries such as 'self' are skipped.
    if (name[0] < '1' || name[0] > '9') continue;
    bool digits = true;
    for (const char* c = name; *c != '\0'; ++c) digits = digits && *c >= '0' && *c <= '9';
    if (!digits) continue;
    const unsigned long long value = strtoull(name, nullptr, 10);
    if (value == 0 || value > UINT32_MAX) continue;
    const uint32_t pid = static_cast<uint32_t>(value);

    char link_path[32];
    snprintf(link_path, sizeof link_path, "/proc/%u/exe", pid);
    char target[kProcReadMax + 1];
    const ssize_t length = readlink(link_path, target, kProcReadMax);
    if (length <= 0) continue;
    std::string exe(target, static_cast<size_t>(length));
    const size_t slash = exe.rfind('/');
    // Only the basename is kept, so '/usr/bin/foo (deleted)' ends up as 'foo'.
    if (slash != std::string::npos) exe.erase(0, slash + 1);
    // An executable replaced on disk still names its agent.
    static const std::string kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() && exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
      exe.resize(exe.size() - kDeleted.size());
    }
    if (exe.empty()) continue;

    std::string text;
    keelstone::applist::ProcStat stat;
    if (ReadStat(pid, &text) != StatRead::kOk || !keelstone::applist::ParseProcStat(text, &stat)) continue;
    rows.push_back({pid, stat.ppid, std::move(exe), stat.start_time});
  }
  closedir(proc);
  return rows;
}

// Writes tracked_tree members for running processes of candidate agents. It needs both maps, a
// policy store and a snapshot, and it skips a nested pid namespace. It returns the number written
// minus the number reclaimed, or 0 when it seeds nothing.
int BpfManager::ReseedTrackedTree() {
  const int tree = loaded_->tracked_tree;
  if (tree < 0 || loaded_->root_candidates < 0 || policy_store_ == nullptr) return 0;
  if (NestedPidNamespace()) {
    log_printf("applist: reseed skipped: nested pid-ns (WSL); membership re-establishes on next exec "
               "[R-RESEED residual]\n");
    return 0;
  }
  const std::shared_ptr<const keelstone::applist::LocalPolicy> snapshot = policy_store_->GetSnapshot();
  if (snapshot == nullptr) return 0;
  const std::unordered_map<std::string, uint32_t> candidates = keelstone::applist::BuildReseedCandidates(
      keelstone::applist::EffectiveApplistPolicyForBpf(*snapshot, catalogue_));
  if (candidates.empty()) return 0;

  // The mutex is held through seeding and reclaim, so ReconcileTrackedTree, which takes the same
  // mutex, cannot run in between.
  std::lock_guard<std::mutex> lock(applist_mutex_);
  std::unordered_set<uint32_t> handled;
  std::vector<keelstone::applist::SeedRow> written;
  // Each pass rescans /proc, and handled keeps any pid from being written twice. The loop ends
  // early when a pass yields no seeds or writes nothing new.
  for (int pass = 0; pass < kReseedPasses; ++pass) {
    const std::vector<keelstone::applist::SeedRow> seeds =
        keelstone::applist::ComputeReseed(ScanProcSnapshot(), candidates);
    if (seeds.empty()) break;
    bool wrote = false;
    for (const keelstone::applist::SeedRow& seed : seeds) {
      if (!handled.insert(seed.pid).second) continue;
      const tracked_tree_value value{seed.root_pid, seed.root_hash, seed.start_time};
      // BPF_ANY overwrites any entry already present. A failed update bumps reseed_exhausted, but
      // the pid stays in handled, so later passes never retry it.
      if (bpf_map_update_elem(tree, &seed.pid, &value, BPF_ANY) != 0) {
        loaded_->reseed_exhausted.fetch_add(1);
        continue;
      }
      written.push_back(seed);
      wrote = true;
    }
    if (!wrote) break;
  }
  if (written.empty()) return 0;

  // A process that exited between the scan and its write must not leave a member behind.
  std::vector<keelstone::applist::ProcSnapshotRow> live;
  // Builds the live view for StaleSeeds. A gone pid is left out. An unreadable or unparsable stat
  // still counts as live with the seeded start time, so doubt keeps the member. A parsed stat
  // counts only when ProcStatGroupLive accepts it.
  for (const keelstone::applist::SeedRow& seed : written) {
    std::string text;
    keelstone::applist::ProcStat stat;
    const StatRead read = ReadStat(seed.pid, &text);
    if (read == StatRead::kGone) continue;
    if (read == StatRead::kUnreadable || !keelstone::applist::ParseProcStat(text, &stat)) {
      live.push_back({seed.pid, 0, "", seed.start_time});
      continue;
    }
    if (!keelstone::applist::ProcStatGroupLive(stat)) continue;
    live.push_back({seed.pid, stat.ppid, "", stat.start_time});
  }
  const int reclaimed = keelstone::applist::ReclaimStaleSeeds(tree, keelstone::applist::StaleSeeds(written, live));
  // For example, 5 written and 2 reclaimed gives 3.
  const int result = static_cast<int>(written.size()) - reclaimed;
  log_printf("applist: reseed seeded %d tracked_tree member(s) from /proc (%d written, %d reclaimed as exited before "
             "the write) [R-RESEED best-effort]\n",
             result, static_cast<int>(written.size()), reclaimed);
  return result;
}

// Deletes tracked_tree members whose root_hash is not a key of root_candidates, and returns how
// many deletions succeeded. Both maps are walked with bpf_map_get_next_key, starting from a null
// key.
int BpfManager::ReconcileTrackedTree() {
  const int tree = loaded_->tracked_tree;
  const int roots_fd = loaded_->root_candidates;
  if (tree < 0 || roots_fd < 0) return 0;
  std::lock_guard<std::mutex> lock(applist_mutex_);

  std::unordered_set<uint32_t> roots;
  uint32_t key = 0;
  uint32_t previous = 0;
  bool first = true;
  while (roots.size() < kRootWalkMax && bpf_map_get_next_key(roots_fd, first ? nullptr : &previous, &key) == 0) {
    roots.insert(key);
    previous = key;
    first = false;
  }
  std::vector<std::pair<uint32_t, uint32_t>> members;
  first = true;
  for (size_t walked = 0;
       walked < kMemberWalkMax && bpf_map_get_next_key(tree, first ? nullptr : &previous, &key) == 0; ++walked) {
    tracked_tree_value value{};
    // A key that vanished before its lookup is skipped, but it still becomes the cursor for the
    // next step.
    if (bpf_map_lookup_elem(tree, &key, &value) == 0) members.emplace_back(key, value.root_hash);
    previous = key;
    first = false;
  }
  int removed = 0;
  for (uint32_t pid : keelstone::applist::StaleMembers(members, roots)) {
    // The kernel may have rewritten the entry since the walk.
    tracked_tree_value value{};
    // The delete is skipped when the entry is gone or now names a root that is present.
    if (bpf_map_lookup_elem(tree, &pid, &value) != 0 || roots.count(value.root_hash) != 0) continue;
    if (bpf_map_delete_elem(tree, &pid) == 0) ++removed;
  }
  if (removed > 0) {
    log_printf("applist: reconcile removed %d stale tracked_tree member(s) (root ident no longer in "
               "root_candidates)\n",
               removed);
  }
  return removed;
}
