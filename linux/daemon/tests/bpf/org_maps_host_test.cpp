// test-label: bpf
// The organisation's rules written into the real maps of both objects, loaded on this machine
// with every program switched off (its kernel creates maps but refuses LSM programs): the process
// map's refill and skips, the per-process file entries with their skips and full maps, the sweep,
// the configuration maps; and the tracker and the bounded clear on their own.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <tuple>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/path_hash.h"
#include "linux/bpf/keelstone_abi.h"
#include "linux/daemon/bpf_manager.h"
#include "linux/daemon/bpf_map_clear.h"
#include "linux/daemon/pid_acl_tracker.h"

namespace keelstone {
namespace {

// Paths of the two compiled eBPF objects under the build directory; the fixture skips every test
// that uses it when either file cannot be read.
const std::string kProcObject = std::string(OSTRIK_BINARY_DIR) + "/linux/bpf/keelstone_proc.bpf.o";
const std::string kFileObject = std::string(OSTRIK_BINARY_DIR) + "/linux/bpf/keelstone_file.bpf.o";

// The tracker keeps, per pid and cookie, a list of hashes with repeats dropped; RecordPid
// registers a cookie with no hash, so it shows in CookiesForPid but yields an empty entry list.
TEST(PidAclTracker, KeepsHashesPerInstanceInFirstWrittenOrder) {
  PidAclTracker tracker;
  tracker.Record(7, 20, 3);
  tracker.Record(7, 20, 1);
  tracker.Record(7, 20, 3);
  tracker.RecordPid(7, 10);
  tracker.RecordPid(7, 20);
  tracker.Record(5, 1, 9);
  EXPECT_EQ(tracker.GetEntriesByCookie(7, 20), (std::vector<uint32_t>{3, 1})) << "no repeat, first order";
  EXPECT_TRUE(tracker.GetEntriesByCookie(7, 10).empty()) << "registered with no hash";
  EXPECT_TRUE(tracker.GetEntriesByCookie(8, 20).empty());
  EXPECT_EQ(tracker.CookiesForPid(7), (std::vector<uint64_t>{10, 20}));
  EXPECT_EQ(tracker.TrackedPids(), (std::vector<uint32_t>{5, 7}));
  // Size counts pids, not cookies or hashes: pid 7 with cookies 10 and 20 plus pid 5 gives 2.
  EXPECT_EQ(tracker.Size(), 2u);

  // Removing one cookie hands back that instance's hashes, so the caller can delete the matching
  // map entries.
  EXPECT_EQ(tracker.RemovePidCookie(7, 20), (std::vector<uint32_t>{3, 1}));
  EXPECT_EQ(tracker.CookiesForPid(7), (std::vector<uint64_t>{10}));
  // An unknown cookie returns nothing and leaves the pid tracked.
  EXPECT_TRUE(tracker.RemovePidCookie(7, 99).empty());
  EXPECT_TRUE(tracker.RemovePidCookie(7, 10).empty()) << "an empty list comes back empty";
  EXPECT_EQ(tracker.TrackedPids(), (std::vector<uint32_t>{5})) << "the last cookie takes the pid with it";

  tracker.Record(4, 30, 1);
  tracker.Record(4, 2, 8);
  tracker.Record(4, 2, 9);
  // The pairs come back ordered by cookie even though cookie 30 was recorded first; within cookie
  // 2 the hashes keep their written order, 8 then 9.
  EXPECT_EQ(tracker.RemovePidAllCookies(4),
            (std::vector<std::pair<uint64_t, uint32_t>>{{2, 8}, {2, 9}, {30, 1}}));
  // The first call dropped pid 4 entirely, so a second call finds nothing.
  EXPECT_TRUE(tracker.RemovePidAllCookies(4).empty());
  tracker.Clear();
  EXPECT_EQ(tracker.Size(), 0u);
}

// Loads both eBPF objects with programs off and points a BpfManager at their maps through
// UseOrgMapsForTest, so every test reads back exactly what the manager wrote.
class OrgMaps : public testing::Test {
 protected:
  void SetUp() override {
    // The skip happens before any load, so TearDown still runs with both object pointers null.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the bpf() calls";
    if (access(kProcObject.c_str(), R_OK) != 0 || access(kFileObject.c_str(), R_OK) != 0) {
      GTEST_SKIP() << "the eBPF objects are not built here";
    }
    proc_ = Load(kProcObject, {});
    // pid_path_deny is shrunk to 4 entries so FullDenyMapIsCountedAndLogged can fill it with six
    // denied paths.
    file_ = Load(kFileObject, {{"pid_path_deny", 4}});
    ASSERT_NE(proc_, nullptr);
    ASSERT_NE(file_, nullptr);
    // Each name must match a map in the right object; the process maps come from one object and
    // the per-process file maps from the other.
    fds_.proc_acl_map = Fd(proc_, "proc_acl_map");
    fds_.decision_cache = Fd(proc_, "decision_cache");
    fds_.config_map = Fd(proc_, "config_map");
    fds_.pid_monitored = Fd(file_, "pid_monitored");
    fds_.pid_path_allow = Fd(file_, "pid_path_allow");
    fds_.pid_path_deny = Fd(file_, "pid_path_deny");
    fds_.pid_rename_guard = Fd(file_, "pid_rename_guard");
    fds_.file_config_map = Fd(file_, "file_config_map");
    manager_.UseOrgMapsForTest(fds_);
  }

  void TearDown() override {
    // The manager is closed first, then the objects that own the map descriptors it was given.
    manager_.Close();
    if (proc_ != nullptr) bpf_object__close(proc_);
    if (file_ != nullptr) bpf_object__close(file_);
  }

  // Opens the object, turns off autoload on every program so loading only creates the maps, and
  // applies the size overrides, which libbpf accepts only before load; on a failed load the object
  // is closed and null returned.
  static bpf_object* Load(const std::string& path, const std::map<std::string, uint32_t>& sizes) {
    bpf_object* object = bpf_object__open_file(path.c_str(), nullptr);
    if (object == nullptr) return nullptr;
    bpf_program* program = nullptr;
    bpf_object__for_each_program(program, object) bpf_program__set_autoload(program, false);
    for (const auto& [name, size] : sizes) {
      (void)bpf_map__set_max_entries(bpf_object__find_map_by_name(object, name.c_str()), size);
    }
    if (bpf_object__load(object) != 0) {
      bpf_object__close(object);
      return nullptr;
    }
    return object;
  }

  static int Fd(bpf_object* object, const char* name) {
    return bpf_map__fd(bpf_object__find_map_by_name(object, name));
  }

  // Walks a map's keys with bpf_map_get_next_key, passing null for the first key and the previous
  // key afterwards; the loop ends at the first failing call, which at the end of the map is
  // ENOENT.
  template <typename Key>
  static std::vector<Key> Keys(int fd) {
    std::vector<Key> keys;
    Key key{};
    Key previous{};
    bool first = true;
    while (bpf_map_get_next_key(fd, first ? nullptr : &previous, &key) == 0) {
      keys.push_back(key);
      previous = key;
      first = false;
    }
    return keys;
  }

  // Snapshot of the process map keyed by parent hash; a key whose lookup fails between the walk
  // and the read is left out.
  std::map<uint32_t, proc_acl_value> ProcEntries() {
    std::map<uint32_t, proc_acl_value> out;
    for (uint32_t key : Keys<uint32_t>(fds_.proc_acl_map)) {
      proc_acl_value value{};
      if (bpf_map_lookup_elem(fds_.proc_acl_map, &key, &value) == 0) out[key] = value;
    }
    return out;
  }

  // (pid, hash, cookie) -> access bits of one per-process path map.
  std::map<std::tuple<uint32_t, uint32_t, uint64_t>, uint8_t> PathEntries(int fd) {
    std::map<std::tuple<uint32_t, uint32_t, uint64_t>, uint8_t> out;
    // All three per-process path maps are read with the path_allow_key layout, so the tests rely
    // on allow, deny and rename guard sharing one key shape.
    for (const path_allow_key& key : Keys<path_allow_key>(fd)) {
      uint8_t bits = 0;
      if (bpf_map_lookup_elem(fd, &key, &bits) == 0) out[{key.pid, key.path_hash, key.cookie}] = bits;
    }
    return out;
  }

  // Captures stderr around UpdateProcessACLMap so tests can search the manager's log lines, and
  // passes its return code through unchanged.
  int SyncProcess(const std::string& text, std::string* log) {
    testing::internal::CaptureStderr();
    const int rc = manager_.UpdateProcessACLMap(text);
    *log = testing::internal::GetCapturedStderr();
    return rc;
  }

  // Same capture around AddFileACLForPid; a null program is passed straight through, which
  // FileRuleEdgeCases uses.
  int AddFile(uint32_t pid, uint64_t cookie, const char* program, const std::string& text, std::string* log) {
    testing::internal::CaptureStderr();
    const int rc = manager_.AddFileACLForPid(pid, cookie, program, text);
    *log = testing::internal::GetCapturedStderr();
    return rc;
  }

  // A pid that is certainly not running: a child that has exited and been reaped.
  static uint32_t DeadPid() {
    // The child exits at once and waitpid reaps it, so the returned pid no longer names a running
    // process when SweepDeadPids looks at it.
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return static_cast<uint32_t>(pid);
  }

  bpf_object* proc_ = nullptr;
  bpf_object* file_ = nullptr;
  // Filled in SetUp and handed to manager_, which then works on these maps instead of its own.
  BpfManager::OrgMapFds fds_;
  BpfManager manager_;
};

// Builds one process rule as JSON text without escaping; enabled is inserted raw, so "false"
// becomes the boolean false. Example: ProcessRule("/p", {"/a", "/b"}, 2) gives
// {"id":2,"enabled":true,"parent":{"path":"/p"},"allowed_children":[{"path":"/a"},{"path":"/b"}]}.
std::string ProcessRule(const std::string& parent, const std::vector<std::string>& children, int id = 1,
                        const char* enabled = "true") {
  std::string rule = R"({"id":)" + std::to_string(id) + R"(,"enabled":)" + enabled + R"(,"parent":{"path":")" +
                     parent + R"("},"allowed_children":[)";
  for (size_t i = 0; i < children.size(); ++i) rule += (i ? "," : "") + std::string(R"({"path":")") + children[i] + "\"}";
  return rule + "]}";
}

// Wraps rule texts as {"rules":[r1,r2,...]}; no rules gives {"rules":[]}.
std::string Rules(const std::vector<std::string>& rules) {
  std::string text = R"({"rules":[)";
  for (size_t i = 0; i < rules.size(); ++i) text += (i ? "," : "") + rules[i];
  return text + "]}";
}

TEST_F(OrgMaps, ProcessRulesKeyTheBaseNameAndSkipWhatTheKernelCannotTell) {
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back("/bin/c" + std::to_string(i));
  // The log names rules by their position in the array, not by id: id 2 is "rule 1", id 8 is "rule
  // 7".
  const std::string text = Rules({
      ProcessRule("/usr/bin/node", {"/bin/a"}, 1),
      ProcessRule("/opt/tools/node", {"/bin/b"}, 2),
      ProcessRule("/usr/bin/node", {"/bin/c"}, 3),
      ProcessRule("/opt/twentycharactersname", {"/bin/sh", "/usr/*/x", "/bin/ls"}, 4),
      ProcessRule("/usr/bin/many", seventeen, 5),
      ProcessRule("/usr/bin/off", {"/bin/a"}, 6, "false"),
      R"({"id":7,"parent":{"path":"/usr/bin/unset"}})",
      ProcessRule("/usr/bin/", {"/bin/a"}, 8),
      ProcessRule("/usr/*/wild", {"/bin/a"}, 9),
      R"({"id":10,"enabled":true,"parent":{"path":"/usr/bin/nochildren"},"allowed_children":[{"nopath":1},{"path":"/bin/z"}]})",
  });
  std::string log;
  ASSERT_EQ(SyncProcess(text, &log), 0);
  // Ids 1 and 3 share the full parent path, so the later one replaces the earlier; id 2 only
  // shares the base name "node" with a different path and is skipped instead.
  EXPECT_NE(log.find("BPF: ERROR: rule 1 skipped — parent path \"/opt/tools/node\" collides on basename with "
                     "earlier rule's parent \"/usr/bin/node\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("BPF: ERROR: rule 3 child 1 skipped — wildcard in child path \"/usr/*/x\""), std::string::npos);
  EXPECT_NE(log.find("BPF: WARNING: rule 7 skipped — parent path \"/usr/bin/\" has no basename component"),
            std::string::npos);
  EXPECT_NE(log.find("BPF: ERROR: rule 8 skipped — wildcard in parent path \"/usr/*/wild\""), std::string::npos);
  // At most 16 children are kept per parent, so "/bin/c16" is dropped without a log line.
  EXPECT_EQ(log.find("rule 4 child 16"), std::string::npos) << "the seventeenth child is dropped silently";
  EXPECT_EQ(log.find("rule 5"), std::string::npos) << "a disabled rule is silent";
  EXPECT_EQ(log.find("rule 6"), std::string::npos) << "a rule without enabled is silent";
  // The count in this line is the number of rules in the text, skipped ones included.
  EXPECT_NE(log.find("BPF: updated process ACL map (10 rules)"), std::string::npos);

  const std::map<uint32_t, proc_acl_value> entries = ProcEntries();
  // Four parents survive: node, the cut long name, many and nochildren.
  EXPECT_EQ(entries.size(), 4u);
  ASSERT_EQ(entries.count(HashPath("node")), 1u);
  const proc_acl_value& node = entries.at(HashPath("node"));
  EXPECT_EQ(node.rule_id, 3u) << "the same parent again replaces the entry";
  EXPECT_EQ(node.child_count, 1u);
  EXPECT_EQ(node.child_hash[0], HashPath("/bin/c")) << "children are not merged";
  ASSERT_EQ(entries.count(HashPath("twentycharacter")), 1u) << "a long base name is cut to 15 bytes";
  const proc_acl_value& cut = entries.at(HashPath("twentycharacter"));
  // With the wildcard child dropped, the remaining children close up, so "/bin/ls" lands at index
  // 1 rather than 2.
  EXPECT_EQ(cut.child_count, 2u);
  EXPECT_EQ(cut.child_hash[1], HashPath("/bin/ls"));
  ASSERT_EQ(entries.count(HashPath("many")), 1u);
  EXPECT_EQ(entries.at(HashPath("many")).child_count, 16u);
  // The kept children are c0 through c15 in written order.
  EXPECT_EQ(entries.at(HashPath("many")).child_hash[15], HashPath("/bin/c15"));
  ASSERT_EQ(entries.count(HashPath("nochildren")), 1u);
  EXPECT_EQ(entries.at(HashPath("nochildren")).child_count, 1u) << "an element without a path is passed over";
}

TEST_F(OrgMaps, ProcessRefillKeepsKeptParentsAndDropsRemovedOnes) {
  std::string log;
  ASSERT_EQ(SyncProcess(Rules({ProcessRule("/usr/bin/node", {"/bin/a"}, 1), ProcessRule("/usr/bin/git", {}, 2)}),
                        &log),
            0);
  // A cached verdict written by hand; after the next refill it must be gone.
  const decision_key cached{42, 7};
  const decision_value verdict{0, 1};
  ASSERT_EQ(bpf_map_update_elem(fds_.decision_cache, &cached, &verdict, BPF_ANY), 0);

  // The second set keeps node with a new id and children, drops git and adds make.
  ASSERT_EQ(SyncProcess(Rules({ProcessRule("/usr/bin/node", {"/bin/b"}, 5), ProcessRule("/usr/bin/make", {}, 6)}),
                        &log),
            0);
  const std::map<uint32_t, proc_acl_value> entries = ProcEntries();
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.count(HashPath("git")), 0u) << "a parent the new set lacks is gone";
  ASSERT_EQ(entries.count(HashPath("node")), 1u);
  EXPECT_EQ(entries.at(HashPath("node")).rule_id, 5u);
  EXPECT_EQ(entries.count(HashPath("make")), 1u);
  EXPECT_TRUE(Keys<decision_key>(fds_.decision_cache).empty()) << "the decision cache is cleared after the refill";

  // Empty text, non-JSON, "rules" that is not an array, a missing "rules" key and trailing text
  // after valid JSON are each refused with -1.
  for (const char* bad : {"", "not json", R"({"rules":{}})", R"({"other":[]})", R"({"rules":[]} x)"}) {
    EXPECT_EQ(SyncProcess(bad, &log), -1) << bad;
  }
  EXPECT_EQ(ProcEntries().size(), 2u) << "a refused text leaves the rules in force";
  // SyncProcessACL returns 0 for empty text, while UpdateProcessACLMap refuses it with -1.
  EXPECT_EQ(manager_.SyncProcessACL(""), 0) << "an empty text changes nothing";
  EXPECT_EQ(ProcEntries().size(), 2u);
}

// Rule id 9 matches "/usr/bin/agent-x" through its trailing wildcard; id 11 matches no program
// here. Of its allowed paths only "/tmp/ok" survives, and of its denied paths only the ssh key.
const char* kSshRule =
    R"({"default_action":"log","rules":[{"id":9,"process":{"path":"/usr/bin/agent*"},)"
    R"("allowed_paths":[{"path":"/tmp/ok","access":"rw"},{"path":"/tmp/bad","access":"bogus"},)"
    R"({"path":"/tmp/*","access":"r"},{"path":"","access":"r"},{"path":"/tmp/noaccess"}],)"
    R"("denied_paths":[{"path":"/home/u/.ssh/id_rsa","access":"r"},{"path":"/etc/*","access":"r"},)"
    R"({"path":"/etc/x","access":"nope"}]},)"
    R"({"id":11,"process":{"path":"/usr/bin/other"},"denied_paths":[{"path":"/x","access":"r"}]}]})";

TEST_F(OrgMaps, FileRulesBecomePerProcessEntriesWithGuardedAncestors) {
  // A dead pid, so the sweep at the end finds the process gone.
  const uint32_t pid = DeadPid();
  std::string log;
  ASSERT_EQ(AddFile(pid, 77, "/usr/bin/agent-x", kSshRule, &log), 0);
  const std::string p = std::to_string(pid);
  // Log lines number the matched rule by position, so id 9 appears as "rule 0".
  EXPECT_NE(log.find("BPF: WARNING: rule 0 path \"/tmp/bad\" for PID " + p + " skipped — invalid access mode \"bogus\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("BPF: ERROR: rule 0 path \"/tmp/*\" for PID " + p + " skipped — wildcard paths"), std::string::npos);
  EXPECT_NE(log.find("BPF: ERROR: rule 0 denied_path \"/etc/*\" for PID " + p + " skipped — wildcards not supported"),
            std::string::npos);
  EXPECT_NE(log.find("BPF: WARNING: rule 0 denied_path \"/etc/x\" for PID " + p +
                     " skipped — invalid access mode \"nope\""),
            std::string::npos);

  using Entries = std::map<std::tuple<uint32_t, uint32_t, uint64_t>, uint8_t>;
  // Access bits as read back: "rw" gives 3 and "r" gives 1.
  EXPECT_EQ(PathEntries(fds_.pid_path_allow), (Entries{{{pid, HashPath("/tmp/ok"), 77}, 3}}));
  EXPECT_EQ(PathEntries(fds_.pid_path_deny), (Entries{{{pid, HashPath("/home/u/.ssh/id_rsa"), 77}, 1}}));
  // A denied path gets a rename guard entry, bit 8, for each proper ancestor except the root:
  // "/home", "/home/u" and "/home/u/.ssh", but not the file itself.
  EXPECT_EQ(PathEntries(fds_.pid_rename_guard),
            (Entries{{{pid, HashPath("/home"), 77}, 8}, {{pid, HashPath("/home/u"), 77}, 8},
                     {{pid, HashPath("/home/u/.ssh"), 77}, 8}}));
  pid_monitored_value monitored{};
  ASSERT_EQ(bpf_map_lookup_elem(fds_.pid_monitored, &pid, &monitored), 0);
  EXPECT_EQ(monitored.cookie, 77u);
  EXPECT_EQ(monitored.default_action, 1) << "log";
  EXPECT_EQ(monitored.has_deny, 1);
  EXPECT_EQ(monitored.rule_id, 9u);
  // Five hashes are tracked for this instance: one allow, one deny and three guards.
  EXPECT_EQ(manager_.Tracker().GetEntriesByCookie(pid, 77).size(), 5u);

  // The process has exited: the sweep deletes every entry and the pid_monitored key.
  testing::internal::CaptureStderr();
  // The return value and cleaned=1 count the one dead pid, not the five entries removed with it.
  EXPECT_EQ(manager_.SweepDeadPids(), 1);
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("BPF: sweep cleaned=1 retry=0 tracked=0"), std::string::npos) << log;
  EXPECT_TRUE(PathEntries(fds_.pid_path_allow).empty());
  EXPECT_TRUE(PathEntries(fds_.pid_path_deny).empty());
  EXPECT_TRUE(PathEntries(fds_.pid_rename_guard).empty());
  EXPECT_TRUE(Keys<uint32_t>(fds_.pid_monitored).empty());
}

TEST_F(OrgMaps, FileRuleEdgeCases) {
  struct Case {
    const char* what;
    uint32_t pid;
    const char* program;
    std::string text;
    int rc;
    bool monitored;
    uint8_t default_action;
  };
  // This test process's own pid, which is live; each case expects the monitored entry keyed by it
  // or its absence.
  const uint32_t me = static_cast<uint32_t>(getpid());
  const std::string block = R"({"default_action":"block","rules":[{"process":{"path":"/bin/p"}}]})";
  const Case cases[] = {
      {"pid 0", 0, "/bin/p", block, -1, false, 0},
      {"not JSON", me, "/bin/p", "{", -1, false, 0},
      {"no program path", me, nullptr, block, -1, false, 0},
      {"no rules", me, "/bin/p", R"({"default_action":"deny"})", 0, false, 0},
      {"no matching process", me, "/bin/q", block, 0, false, 0},
      {"unknown default is deny", me, "/bin/p", block, 0, true, 0},
      {"allow default", me, "/bin/p", R"({"default_action":"allow","rules":[{"process":{"path":"/bin/*"}}]})", 0,
       true, 2},
  };
  for (const Case& c : cases) {
    // Deleting first, with ENOENT accepted, makes the presence check reflect only the current
    // case.
    ASSERT_EQ(bpf_map_delete_elem(fds_.pid_monitored, &me) == 0 || errno == ENOENT, true);
    std::string log;
    EXPECT_EQ(AddFile(c.pid, 5, c.program, c.text, &log), c.rc) << c.what;
    pid_monitored_value value{};
    const bool present = bpf_map_lookup_elem(fds_.pid_monitored, &me, &value) == 0;
    EXPECT_EQ(present, c.monitored) << c.what;
    if (present) {
      EXPECT_EQ(value.default_action, c.default_action) << c.what;
      // None of these texts has denied_paths, so has_deny is 0 whenever an entry exists.
      EXPECT_EQ(value.has_deny, 0) << c.what;
    }
    if (c.pid == 0) {
      EXPECT_NE(log.find("AddFileACLForPid called with pid=0"), std::string::npos);
    }
  }
}

TEST_F(OrgMaps, FullDenyMapIsCountedAndLogged) {
  // The test sized pid_path_deny to 4 entries.
  std::string text = R"({"rules":[{"id":3,"process":{"path":"*"},"denied_paths":[)";
  for (int i = 0; i < 6; ++i) text += (i ? "," : "") + std::string(R"({"path":"/d)") + std::to_string(i) + R"(","access":"r"})";
  text += "]}]}";
  std::string log;
  ASSERT_EQ(AddFile(DeadPid(), 1, "/bin/p", text, &log), 0);
  // Six denied paths into four slots: four install, and the two failures are counted and logged,
  // not returned as an error.
  EXPECT_EQ(manager_.BpfMapStats().pid_path_deny_exhausted, 2u);
  EXPECT_NE(log.find("BPF: ERROR: pid_path_deny install failed"), std::string::npos) << log;
  EXPECT_NE(log.find("tier=(unset) capacity=0 — map likely full. Deny rule is NOT active"), std::string::npos) << log;
  EXPECT_EQ(PathEntries(fds_.pid_path_deny).size(), 4u);
}

TEST_F(OrgMaps, SweepDropsOnlyTheStaleCookiesOfALiveProcess) {
  // A live pid, so the sweep keeps the process and removes only the entries under cookie 100.
  const uint32_t me = static_cast<uint32_t>(getpid());
  const std::string text =
      R"({"rules":[{"process":{"path":"/bin/p"},"allowed_paths":[{"path":"/a","access":"r"}],)"
      R"("denied_paths":[{"path":"/s/t","access":"r"}]}]})";
  std::string log;
  ASSERT_EQ(AddFile(me, 100, "/bin/p", text, &log), 0);
  ASSERT_EQ(AddFile(me, 200, "/bin/p", text, &log), 0);
  // One deny entry per cookie before the sweep: cookies 100 and 200 for the same path.
  EXPECT_EQ(PathEntries(fds_.pid_path_deny).size(), 2u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(manager_.SweepDeadPids(), 1) << "one stale cookie";
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(manager_.Tracker().CookiesForPid(me), (std::vector<uint64_t>{200}));
  using Entries = std::map<std::tuple<uint32_t, uint32_t, uint64_t>, uint8_t>;
  EXPECT_EQ(PathEntries(fds_.pid_path_deny), (Entries{{{me, HashPath("/s/t"), 200}, 1}}));
  EXPECT_EQ(PathEntries(fds_.pid_path_allow), (Entries{{{me, HashPath("/a"), 200}, 1}}));
  // "/s/t" is guarded only through "/s".
  EXPECT_EQ(PathEntries(fds_.pid_rename_guard), (Entries{{{me, HashPath("/s"), 200}, 8}}));
  EXPECT_EQ(manager_.SweepDeadPids(), 0) << "nothing left to clean";

  testing::internal::CaptureStderr();
  // The flush empties the file maps and pid_monitored, but the tracker still holds pid me with
  // cookie 200.
  EXPECT_EQ(manager_.FlushFileMaps(), 0);
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("BPF: pid_path_deny (flush) cleared=1 skipped=0"), std::string::npos) << log;
  EXPECT_TRUE(Keys<uint32_t>(fds_.pid_monitored).empty());
  EXPECT_EQ(manager_.Tracker().Size(), 1u) << "a flush leaves the tracker alone";
}

TEST_F(OrgMaps, SettingsReachBothConfigurationMaps) {
  const uint32_t zero = 0;
  // SyncAgentSettings writes key 0 of both the process and the file configuration map; true is
  // stored as 1.
  manager_.SyncAgentSettings(1, true);
  for (int fd : {fds_.config_map, fds_.file_config_map}) {
    config_value value{};
    ASSERT_EQ(bpf_map_lookup_elem(fd, &zero, &value), 0);
    EXPECT_EQ(value.working_mode, 1);
    EXPECT_EQ(value.break_glass, 1u);
  }
  // Only the file configuration map is read back here; 3 is stored as 3, not folded to 1.
  EXPECT_EQ(manager_.UpdateConfig(0, 3), 0);
  config_value value{};
  ASSERT_EQ(bpf_map_lookup_elem(fds_.file_config_map, &zero, &value), 0);
  EXPECT_EQ(value.working_mode, 0);
  EXPECT_EQ(value.break_glass, 3u) << "the integer is written unchanged";
}

TEST(MapClear, StopsAtTheBoundAndFinishesOnTheNextPass) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the bpf() calls";
  // Kill a map 1000 entries past the bound, so one pass cannot empty it.
  const uint32_t total = kMapClearBound + 1000;
  // A hash map with 4-byte keys and 1-byte values, created directly and sized to hold every key.
  const int fd = bpf_map_create(BPF_MAP_TYPE_HASH, "clear_test", 4, 1, total, nullptr);
  ASSERT_GE(fd, 0);
  for (uint32_t key = 0; key < total; ++key) {
    const uint8_t one = 1;
    ASSERT_EQ(bpf_map_update_elem(fd, &key, &one, BPF_ANY), 0);
  }
  testing::internal::CaptureStderr();
  // Each pass stops after kMapClearBound deletions; the log line shows that bound as 65536. The
  // second pass takes the last 1000 and the third finds nothing.
  MapClearResult first = ClearMap(fd, "clear_test");
  MapClearResult second = ClearMap(fd, "clear_test");
  MapClearResult third = ClearMap(fd, "clear_test");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first.cleared, kMapClearBound);
  EXPECT_EQ(second.cleared, 1000);
  EXPECT_EQ(third.cleared + third.skipped, 0);
  EXPECT_NE(log.find("BPF: clear_test cleared=65536 skipped=0"), std::string::npos) << log;
  // The third, empty pass writes no log line.
  EXPECT_EQ(log.find("cleared=0"), std::string::npos) << "an empty pass logs nothing";
  // A negative descriptor clears nothing instead of failing the test.
  EXPECT_EQ(ClearMap(-1, "absent").cleared, 0);
  close(fd);
}

}  // namespace
}  // namespace keelstone
