// test-label: bpf
// The tracked tree's reseed and reconcile: /proc stat parsing, group liveness, the seeds of agent
// trees, stale seeds and members as tables; then on this machine's real processes and the real
// "tracked_tree" and "root_candidates" maps (the process object loaded with programs off): a
// running agent tree seeded, an agent under an agent rooting its own subtree, the reclaim that
// deletes only an entry still as written, and the reconcile after an agent leaves the catalogue.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/local_policy_store.h"
#include "core/path_hash.h"
#include "linux/bpf/keelstone_abi.h"
#include "linux/daemon/bpf_manager.h"
#include "linux/daemon/proc_reseed.h"
#include "linux/daemon/tracked_tree_reclaim.h"
#include "linux/daemon/tracked_tree_reconcile.h"
#include "tests/support/temp_dir.h"

namespace keelstone::applist {
namespace {

// A stat line: fields 3 (state), 4 (ppid), 20 (threads) and 22 (start time) as given, the others 0.
std::string StatLine(const std::string& name, char state, uint32_t ppid, uint32_t threads, uint64_t start) {
  // Writes pid 42, the name in parentheses and the state, then fields 4 to 52; for example field
  // 20 carries the thread count and field 22 the start time.
  std::string text = "42 (" + name + ") " + std::string(1, state);
  for (int field = 4; field <= 52; ++field) {
    uint64_t value = 0;
    if (field == 4) value = ppid;
    if (field == 20) value = threads;
    if (field == 22) value = start;
    text += " " + std::to_string(value);
  }
  return text + "\n";
}

TEST(ProcStatParse, Table) {
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    char state;
    uint32_t ppid;
    uint32_t threads;
    uint64_t start;
  };
  const std::string full = StatLine("bash", 'S', 7, 3, 123456789012ull);
  const Case cases[] = {
      {"plain", full, true, 'S', 7, 3, 123456789012ull},
      {"')' and blanks in the name", StatLine("a) (b c) Z", 'Z', 9, 1, 5), true, 'Z', 9, 1, 5},
      {"tabs and newlines separate", "1 (x)\tR\n2 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 4 0 77\n", true, 'R', 2, 4, 77},
      {"ends at field 21", full.substr(0, full.find(" 123456789012")), false, 0, 0, 0, 0},
      {"no ')'", "42 bash S 1 2 3", false, 0, 0, 0, 0},
      {"empty", "", false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ProcStat stat;
    EXPECT_EQ(ParseProcStat(c.text, &stat), c.ok) << c.what;
    // A failed parse sets no expectation for the fields.
    if (!c.ok) continue;
    EXPECT_EQ(stat.state, c.state) << c.what;
    EXPECT_EQ(stat.ppid, c.ppid) << c.what;
    EXPECT_EQ(stat.num_threads, c.threads) << c.what;
    EXPECT_EQ(stat.start_time, c.start) << c.what;
  }
}

TEST(ProcStatGroupLive, Table) {
  struct Case {
    char state;
    uint32_t threads;
    bool live;
  };
  // 'X' is never live; a zombie is live only while it still has more than one thread, so ('Z', 2)
  // is live but ('Z', 1) and ('Z', 0) are not.
  for (const Case& c : {Case{'S', 1, true}, Case{'R', 4, true}, Case{'X', 3, false}, Case{'Z', 1, false},
                        Case{'Z', 0, false}, Case{'Z', 2, true}}) {
    ProcStat stat;
    stat.state = c.state;
    stat.num_threads = c.threads;
    EXPECT_EQ(ProcStatGroupLive(stat), c.live) << c.state << " " << c.threads;
  }
}

// Compares in order and on every field, so the same seeds in another order count as different.
bool SameSeeds(const std::vector<SeedRow>& a, const std::vector<SeedRow>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].pid != b[i].pid || a[i].root_pid != b[i].root_pid || a[i].root_hash != b[i].root_hash ||
        a[i].start_time != b[i].start_time) {
      return false;
    }
  }
  return true;
}

TEST(ComputeReseed, AgentTreesInSnapshotOrder) {
  const std::unordered_map<std::string, uint32_t> candidates{{"claude", 11}, {"codex", 22}};
  // The shell's child comes before its parent in the snapshot; codex runs under claude; an
  // unrelated tree and a claude-bin stay out; a row that names itself as parent is not its child.
  const std::vector<ProcSnapshotRow> rows = {
      {30, 20, "make", 300}, {10, 1, "claude", 100}, {20, 10, "bash", 200}, {40, 10, "codex", 400},
      {50, 40, "node", 500}, {60, 1, "claude-bin", 600}, {70, 60, "bash", 700}, {80, 80, "codex", 800},
  };
  // Pid 30 reaches claude through 20 and 10, so its root is 10 with hash 11 although it comes
  // first. codex 40 under claude roots itself with hash 22 and takes node 50. claude-bin 60 and
  // its child 70 are left out. 80, its own parent, roots only itself. The output keeps snapshot
  // order.
  const std::vector<SeedRow> expected = {
      {30, 10, 11, 300}, {10, 10, 11, 100}, {20, 10, 11, 200}, {40, 40, 22, 400},
      {50, 40, 22, 500}, {80, 80, 22, 800},
  };
  EXPECT_TRUE(SameSeeds(ComputeReseed(rows, candidates), expected));
  // No candidates or no rows give no seeds.
  EXPECT_TRUE(ComputeReseed(rows, {}).empty());
  EXPECT_TRUE(ComputeReseed({}, candidates).empty());
}

TEST(StaleSeeds, GoneOrReusedPids) {
  const std::vector<SeedRow> written = {{1, 1, 5, 100}, {2, 1, 5, 200}, {3, 1, 5, 300}, {4, 1, 5, 400}};
  // Pid 2 has no live row; pid 3's first row shows start 999 against the written 300, and its
  // later row with 300 is ignored. Pids 1 and 4 match and stay.
  const std::vector<ProcSnapshotRow> live = {{1, 0, "", 100}, {3, 0, "", 999}, {4, 0, "", 400}, {3, 0, "", 300}};
  const std::vector<SeedRow> stale = StaleSeeds(written, live);
  ASSERT_EQ(stale.size(), 2u);
  EXPECT_EQ(stale[0].pid, 2u) << "no liveness row";
  EXPECT_EQ(stale[1].pid, 3u) << "the first row of the pid shows another start time";
}

TEST(StaleMembers, RootsNoLongerLive) {
  // Members are (pid, root) pairs; with only root 2 live, the members of roots 1 and 3 are
  // returned in input order: 5, 7, 8.
  EXPECT_EQ(StaleMembers({{5, 1}, {6, 2}, {7, 1}, {8, 3}}, {2}), (std::vector<uint32_t>{5, 7, 8}));
  EXPECT_TRUE(StaleMembers({}, {1}).empty());
}

const std::string kProcObject = std::string(OSTRIK_BINARY_DIR) + "/linux/bpf/keelstone_proc.bpf.o";

// Loads the process object with programs off and gathers the applist map descriptors plus
// tracked_tree for the manager and for direct reads.
class TrackedTree : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the bpf() calls";
    if (access(kProcObject.c_str(), R_OK) != 0) GTEST_SKIP() << "the eBPF objects are not built here";
    object_ = bpf_object__open_file(kProcObject.c_str(), nullptr);
    ASSERT_NE(object_, nullptr);
    bpf_program* program = nullptr;
    bpf_object__for_each_program(program, object_) bpf_program__set_autoload(program, false);
    ASSERT_EQ(bpf_object__load(object_), 0);
    fds_.root_candidates = Fd("root_candidates");
    fds_.block_list = Fd("block_list");
    fds_.config = Fd("applist_config");
    fds_.exec_tables = Fd("applist_exec_tables");
    fds_.file_tables = Fd("applist_file_tables");
    tree_ = Fd("tracked_tree");
  }

  void TearDown() override {
    // Each started pid leads its own process group, so kill(-pid) reaches the shells and sleeps
    // below it; waitpid then reaps the leader.
    for (pid_t pid : started_) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (object_ != nullptr) bpf_object__close(object_);
  }

  int Fd(const char* name) { return bpf_map__fd(bpf_object__find_map_by_name(object_, name)); }

  // Reads every tracked_tree entry by walking keys, skipping a key whose lookup fails.
  std::map<uint32_t, tracked_tree_value> Members() {
    std::map<uint32_t, tracked_tree_value> out;
    uint32_t key = 0;
    uint32_t previous = 0;
    bool first = true;
    while (bpf_map_get_next_key(tree_, first ? nullptr : &previous, &key) == 0) {
      tracked_tree_value value{};
      if (bpf_map_lookup_elem(tree_, &key, &value) == 0) out[key] = value;
      previous = key;
      first = false;
    }
    return out;
  }

  // Starts `script` under a shell copied to the file name `agent`, in a process group of its own.
  pid_t StartAgent(const std::string& agent, const std::string& script) {
    const std::string shell = dir_ / agent;
    // Copying the shell under the agent's name makes /proc/<pid>/exe end in that name; owner_all
    // makes the copy executable.
    std::filesystem::copy_file("/bin/sh", shell, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
    const pid_t pid = fork();
    if (pid == 0) {
      // The group is set before exec, so no child of the agent starts outside it.
      setpgid(0, 0);
      execl(shell.c_str(), agent.c_str(), "-c", script.c_str(), static_cast<char*>(nullptr));
      // Reached only if exec fails.
      _exit(127);
    }
    started_.push_back(pid);
    return pid;
  }

  // The children of `pid`, once there are `count` of them.
  static std::vector<uint32_t> ChildrenOf(pid_t pid, size_t count) {
    std::vector<uint32_t> kids;
    // Rescans /proc up to 200 times, sleeping 50 ms after each short scan; it returns whatever it
    // found, so callers must check the size.
    for (int i = 0; i < 200 && kids.size() < count; ++i) {
      kids.clear();
      for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Skips non-numeric entries; a stat file that cannot be read fails to parse and is passed
        // over.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        ProcStat stat;
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (ParseProcStat(text, &stat) && stat.ppid == static_cast<uint32_t>(pid)) kids.push_back(std::stoul(name));
      }
      if (kids.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return kids;
  }

  bpf_object* object_ = nullptr;
  ApplistMapFds fds_;
  int tree_ = -1;
  test::TempDir dir_;
  std::vector<pid_t> started_;
};

AppListEntry Agent(std::string name) {
  AppListEntry agent;
  agent.name = std::move(name);
  agent.enabled = true;
  return agent;
}

TEST_F(TrackedTree, ReseedSeedsRunningTreesAndReconcileDropsUnpublishedRoots) {
  // An outer agent with a child, and an inner agent (under the outer one) with a child of its own.
  const std::string inner = dir_ / "ksagentin";
  std::filesystem::copy_file("/bin/sh", inner, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(inner, std::filesystem::perms::owner_all);
  // The outer shell starts "sleep 60" and the inner shell, which starts "sleep 61"; both wait, so
  // the outer has two children and the inner one.
  const pid_t outer = StartAgent("ksagentout", "sleep 60 & " + inner + " -c 'sleep 61 & wait' & wait");
  const std::vector<uint32_t> outer_kids = ChildrenOf(outer, 2);
  ASSERT_EQ(outer_kids.size(), 2u);
  uint32_t inner_pid = 0;
  for (uint32_t kid : outer_kids) {
    // The inner agent is told apart from the sleep by the file name of its executable.
    if (std::filesystem::read_symlink("/proc/" + std::to_string(kid) + "/exe").filename() == "ksagentin") {
      inner_pid = kid;
    }
  }
  ASSERT_NE(inner_pid, 0u);
  const std::vector<uint32_t> inner_kids = ChildrenOf(static_cast<pid_t>(inner_pid), 1);
  ASSERT_EQ(inner_kids.size(), 1u);

  LocalPolicyStore store(dir_ / "local_policy.json");
  std::vector<AppListEntry> catalogue = {Agent("ksagentout"), Agent("ksagentin")};
  BpfManager manager;
  manager.UseApplistMapsForTest(fds_);
  manager.UseTrackedTreeForTest(tree_);
  testing::internal::CaptureStderr();
  manager.SetAppListDependencies(&catalogue, nullptr, &store);
  std::string log = testing::internal::GetCapturedStderr();
  // Four members: the outer shell, its sleep, the inner shell and the inner sleep.
  EXPECT_NE(log.find("applist: reseed seeded 4 tracked_tree member(s) from /proc (4 written, 0 reclaimed"),
            std::string::npos)
      << log;

  const uint32_t out_hash = HashPath("ksagentout");
  const uint32_t in_hash = HashPath("ksagentin");
  std::map<uint32_t, tracked_tree_value> members = Members();
  ASSERT_EQ(members.size(), 4u);
  const uint32_t o = static_cast<uint32_t>(outer);
  EXPECT_EQ(members[o].root_pid, o);
  EXPECT_EQ(members[o].root_hash, out_hash);
  for (uint32_t kid : outer_kids) {
    const tracked_tree_value& v = members[kid];
    if (kid == inner_pid) {
      EXPECT_EQ(v.root_pid, inner_pid) << "an agent under an agent roots its own subtree";
      EXPECT_EQ(v.root_hash, in_hash);
    } else {
      EXPECT_EQ(v.root_pid, o);
      EXPECT_EQ(v.root_hash, out_hash);
    }
  }
  EXPECT_EQ(members[inner_kids[0]].root_pid, inner_pid);
  EXPECT_EQ(members[inner_kids[0]].root_hash, in_hash);
  ProcStat stat;
  std::ifstream in("/proc/" + std::to_string(outer) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(ParseProcStat(text, &stat));
  // Seeds carry field 22 of the process's stat line, so a reused pid shows a different start time.
  EXPECT_EQ(members[o].start_time, stat.start_time) << "start times in clock ticks since boot";

  EXPECT_EQ(manager.ReconcileTrackedTree(), 0) << "every root is published";
  // Disabling the inner agent and reapplying policy leaves its root unpublished, so the reconcile
  // drops the inner shell and its sleep, 2 members, and keeps the outer two.
  catalogue[1].enabled = false;
  testing::internal::CaptureStderr();
  (void)manager.ReapplyApplistPolicy();
  EXPECT_EQ(manager.ReconcileTrackedTree(), 2);
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("applist: reconcile removed 2 stale tracked_tree member(s)"), std::string::npos) << log;
  members = Members();
  EXPECT_EQ(members.size(), 2u);
  EXPECT_EQ(members.count(inner_pid), 0u);
  EXPECT_EQ(members.count(inner_kids[0]), 0u);
  manager.Close();
}

TEST_F(TrackedTree, ReseedWithoutEnabledAgentsWritesNothing) {
  LocalPolicyStore store(dir_ / "local_policy.json");
  std::vector<AppListEntry> catalogue = {Agent("ksagentnone")};
  catalogue[0].enabled = false;
  BpfManager manager;
  manager.UseApplistMapsForTest(fds_);
  manager.UseTrackedTreeForTest(tree_);
  testing::internal::CaptureStderr();
  manager.SetAppListDependencies(&catalogue, nullptr, &store);
  const std::string log = testing::internal::GetCapturedStderr();
  // With no enabled agent the dependency setup writes no reseed line, and an explicit reseed
  // writes 0 members.
  EXPECT_EQ(log.find("reseed"), std::string::npos) << log;
  EXPECT_EQ(manager.ReseedTrackedTree(), 0);
  EXPECT_TRUE(Members().empty());
  manager.Close();
}

TEST_F(TrackedTree, ReclaimDeletesOnlyAnEntryStillAsWritten) {
  // The two values differ only in their last field, 100 against 555.
  const tracked_tree_value as_written{1, 7, 100};
  const tracked_tree_value rewritten{1, 7, 555};
  for (uint32_t pid : {1001u, 1002u}) {
    ASSERT_EQ(bpf_map_update_elem(tree_, &pid, pid == 1001 ? &as_written : &rewritten, BPF_ANY), 0);
  }
  const std::vector<SeedRow> stale = {{1001, 1, 7, 100}, {1002, 1, 7, 100}, {1003, 1, 7, 100}};
  // 1001 still matches its seed and is deleted; 1002's last field no longer matches and it is
  // kept; 1003 has no entry. One deletion is returned.
  EXPECT_EQ(ReclaimStaleSeeds(tree_, stale), 1);
  const std::map<uint32_t, tracked_tree_value> members = Members();
  EXPECT_EQ(members.count(1001), 0u);
  EXPECT_EQ(members.count(1002), 1u) << "the kernel rewrote it for another process";
}

}  // namespace
}  // namespace keelstone::applist
