// test-label: bpf tsan
// AppList publication into the real maps of the process object, loaded on this machine with every
// program switched off (its kernel creates maps but refuses LSM programs): the slot flip, inner
// maps sized to their rows, a failed publication that leaves the kernel's entry alone, the
// break-glass byte, agent sets that never lose a kept member, and the backend serialising the
// flip with break-glass changes.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/local_policy_store.h"
#include "core/path_hash.h"
#include "linux/bpf/keelstone_abi.h"
#include "linux/daemon/applist_bpf_compiler.h"
#include "linux/daemon/applist_map_loader.h"
#include "linux/daemon/bpf_manager.h"
#include "tests/support/temp_dir.h"

namespace keelstone::applist {
namespace {

// OSTRIK_BINARY_DIR is a build-time definition, and SetUp skips when the object is not at this
// path.
const std::string kProcObject = std::string(OSTRIK_BINARY_DIR) + "/linux/bpf/keelstone_proc.bpf.o";

ProcessRule Proc(std::string id, std::string app, RuleAction action) {
  ProcessRule rule;
  rule.id = std::move(id);
  rule.app = std::move(app);
  rule.action = action;
  return rule;
}

FileRule File(std::string id, std::string path, RuleAction action) {
  FileRule rule;
  rule.id = std::move(id);
  rule.path = std::move(path);
  rule.action = action;
  return rule;
}

// enabled keeps LocalPolicy's default, and the map tests show such agents land in root_candidates.
AppListEntry Agent(std::string name, bool block = false) {
  AppListEntry agent;
  agent.name = std::move(name);
  agent.block = block;
  return agent;
}

// "deny" gives config code 0, and the compiler rejects "*.sh". So slot tables hold two exec rows
// for three process rules.
LocalPolicy SamplePolicy() {
  LocalPolicy policy;
  policy.default_action = "deny";
  policy.process_rules = {Proc("1", "node", RuleAction::allow), Proc("2", "/usr/bin/curl", RuleAction::deny),
                          Proc("3", "*.sh", RuleAction::deny)};
  policy.file_rules = {File("4", "/home/u/.ssh/**", RuleAction::deny), File("5", "/etc/hosts", RuleAction::allow)};
  policy.agents = {Agent("claude"), Agent("codex", true)};
  return policy;
}

// What one outer-map slot holds, as read back from the kernel. present stays false when the slot
// is empty or its map id cannot be opened.
struct InnerMap {
  bool present = false;
  std::string name;
  uint32_t max_entries = 0;
  uint32_t btf_id = 0;
  uint32_t btf_value_type_id = 0;
  std::vector<applist_rule_row> rows;  // ascending by hash
};

// Compares whole structs byte by byte, so padding bytes must match as well as fields.
bool SameRows(const std::vector<applist_rule_row>& a, const std::vector<applist_rule_row>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (memcmp(&a[i], &b[i], sizeof a[i]) != 0) return false;
  }
  return true;
}

// Walks a map's keys. A null start key asks for the first key, and each found key is copied so the
// next call has a stable pointer. The loop ends when no key follows.
std::set<uint32_t> Keys(int fd) {
  std::set<uint32_t> keys;
  uint32_t key = 0;
  uint32_t next = 0;
  const void* from = nullptr;
  while (bpf_map_get_next_key(fd, from, &next) == 0) {
    keys.insert(next);
    key = next;
    from = &key;
  }
  return keys;
}

class ApplistMaps : public testing::Test {
 protected:
  // Skips without root or without the built object. Otherwise it loads the object with autoload
  // off for every program, so only its maps are created.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the bpf() calls";
    if (access(kProcObject.c_str(), R_OK) != 0) GTEST_SKIP() << "the eBPF objects are not built here";
    object_ = bpf_object__open_file(kProcObject.c_str(), nullptr);
    ASSERT_NE(object_, nullptr) << "open " << kProcObject;
    bpf_program* program = nullptr;
    bpf_object__for_each_program(program, object_) bpf_program__set_autoload(program, false);
    ASSERT_EQ(bpf_object__load(object_), 0) << "this kernel must create the object's maps";
    fds_.root_candidates = Fd("root_candidates");
    fds_.block_list = Fd("block_list");
    fds_.config = Fd("applist_config");
    fds_.exec_tables = Fd("applist_exec_tables");
    fds_.file_tables = Fd("applist_file_tables");
  }
  void TearDown() override {
    if (object_ != nullptr) bpf_object__close(object_);
  }

  // A missing map fails the test but yields -1 so the rest of SetUp still runs.
  int Fd(const char* name) {
    bpf_map* map = bpf_object__find_map_by_name(object_, name);
    EXPECT_NE(map, nullptr) << name;
    return map == nullptr ? -1 : bpf_map__fd(map);
  }

  // Reads the value under key 0, where publications and break-glass updates both write.
  applist_config_value Config() {
    applist_config_value value{};
    const uint32_t zero = 0;
    EXPECT_EQ(bpf_map_lookup_elem(fds_.config, &zero, &value), 0);
    return value;
  }

  // A user-space lookup in a map-of-maps returns the inner map's id, not a descriptor, so the id
  // is reopened as an fd. Rows are then read key by key and sorted by hash to line up with the
  // compiled order.
  static InnerMap Inner(int outer, uint32_t slot) {
    InnerMap inner;
    uint32_t id = 0;
    if (bpf_map_lookup_elem(outer, &slot, &id) != 0) return inner;
    const int fd = bpf_map_get_fd_by_id(id);
    if (fd < 0) return inner;
    inner.present = true;
    bpf_map_info info{};
    uint32_t length = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &length) == 0) {
      inner.name = info.name;
      inner.max_entries = info.max_entries;
      inner.btf_id = info.btf_id;
      inner.btf_value_type_id = info.btf_value_type_id;
    }
    for (uint32_t hash : Keys(fd)) {
      applist_rule_row row{};
      if (bpf_map_lookup_elem(fd, &hash, &row) == 0) inner.rows.push_back(row);
    }
    close(fd);
    std::sort(inner.rows.begin(), inner.rows.end(),
              [](const applist_rule_row& a, const applist_rule_row& b) { return a.hash < b.hash; });
    return inner;
  }

  bpf_object* object_ = nullptr;
  ApplistMapFds fds_;
};

// With active at 0, the first publication fills slot 1's inner maps. It then flips config.slot to
// 1 and reports the new slot through active.
TEST_F(ApplistMaps, PublicationsAlternateSlotsAndHoldTheCompiledRows) {
  const LocalPolicy policy = SamplePolicy();
  const CompiledApplist compiled = CompileApplist(policy);
  uint32_t active = 0;
  ASSERT_EQ(ApplyApplistToMaps(fds_, policy, active), 0);
  EXPECT_EQ(active, 1u);
  applist_config_value config = Config();
  EXPECT_EQ(config.slot, 1u);
  EXPECT_EQ(config.default_action, 0);
  EXPECT_EQ(config.break_glass, 0);
  EXPECT_EQ(config.reserved, 0);
  const InnerMap exec = Inner(fds_.exec_tables, 1);
  ASSERT_TRUE(exec.present);
  EXPECT_EQ(exec.name, "applist_exec_in") << "the kernel keeps 15 bytes of a map name";
  // Each inner map is sized to exactly its row count.
  EXPECT_EQ(exec.max_entries, compiled.exec_rows.size());
  EXPECT_TRUE(SameRows(exec.rows, compiled.exec_rows));
  const InnerMap file = Inner(fds_.file_tables, 1);
  ASSERT_TRUE(file.present);
  EXPECT_EQ(file.name, "applist_file_in");
  EXPECT_EQ(file.max_entries, compiled.file_rows.size());
  EXPECT_TRUE(SameRows(file.rows, compiled.file_rows));
  // The inner maps carry the object's row type, as the outer maps' template does: kernels that
  // compare the layouts derived from it refuse an inner map without it.
  bpf_map_info config_info{};
  uint32_t length = sizeof config_info;
  ASSERT_EQ(bpf_obj_get_info_by_fd(fds_.config, &config_info, &length), 0);
  EXPECT_NE(config_info.btf_id, 0u);
  EXPECT_EQ(exec.btf_id, config_info.btf_id);
  EXPECT_NE(exec.btf_value_type_id, 0u);
  EXPECT_EQ(file.btf_id, config_info.btf_id);
  EXPECT_EQ(file.btf_value_type_id, exec.btf_value_type_id);
  // Both sample agents are root candidates, and only codex, which has block set, is in block_list.
  EXPECT_EQ(Keys(fds_.root_candidates), (std::set<uint32_t>{HashPath("claude"), HashPath("codex")}));
  EXPECT_EQ(Keys(fds_.block_list), std::set<uint32_t>{HashPath("codex")});

  // The next publication prepares slot 0 and leaves slot 1's maps to the kernel until the flip.
  LocalPolicy next = policy;
  next.default_action = "allow";
  // The new agent list removes claude and codex from both sets. The process rules are unchanged,
  // so slot 0 receives the same exec rows.
  next.agents = {Agent("gemini")};
  ASSERT_EQ(ApplyApplistToMaps(fds_, next, active), 0);
  EXPECT_EQ(active, 0u);
  config = Config();
  EXPECT_EQ(config.slot, 0u);
  // "allow" maps to 1.
  EXPECT_EQ(config.default_action, 1);
  EXPECT_TRUE(SameRows(Inner(fds_.exec_tables, 0).rows, compiled.exec_rows));
  EXPECT_EQ(Keys(fds_.root_candidates), std::set<uint32_t>{HashPath("gemini")});
  EXPECT_TRUE(Keys(fds_.block_list).empty());
}

// With no rules, each inner map is still created with room for one entry and no rows, and the
// empty default becomes code 2.
TEST_F(ApplistMaps, EmptyPolicyPublishesInnerMapsOfOneAndFlips) {
  uint32_t active = 0;
  ASSERT_EQ(ApplyApplistToMaps(fds_, LocalPolicy{}, active), 0);
  EXPECT_EQ(active, 1u);
  EXPECT_EQ(Config().slot, 1u);
  EXPECT_EQ(Config().default_action, 2);
  for (int outer : {fds_.exec_tables, fds_.file_tables}) {
    const InnerMap inner = Inner(outer, 1);
    ASSERT_TRUE(inner.present);
    EXPECT_EQ(inner.max_entries, 1u);
    EXPECT_TRUE(inner.rows.empty());
  }
}

TEST_F(ApplistMaps, FailureAtTheFileRowsLeavesTheEntryAndTheNextTryPreparesTheSameSlot) {
  uint32_t active = 0;
  ASSERT_EQ(ApplyApplistToMaps(fds_, SamplePolicy(), active), 0);
  // Break glass is switched on so that the unchanged config below also shows the byte survives a
  // failed publication.
  ASSERT_EQ(UpdateApplistBreakGlass(fds_.config, true), 0);
  const applist_config_value before = Config();
  const std::set<uint32_t> roots_before = Keys(fds_.root_candidates);

  // File tables whose inner template has another value size: the kernel refuses the new inner
  // map after the exec rows went in.
  const int template_fd = bpf_map_create(BPF_MAP_TYPE_HASH, "other_inner", 4, 8, 1, nullptr);
  ASSERT_GE(template_fd, 0);
  LIBBPF_OPTS(bpf_map_create_opts, outer_opts, .inner_map_fd = static_cast<__u32>(template_fd));
  const int mismatched = bpf_map_create(BPF_MAP_TYPE_ARRAY_OF_MAPS, "other_tables", 4, 4, 2, &outer_opts);
  close(template_fd);
  ASSERT_GE(mismatched, 0);
  // Only file_tables is swapped, so the exec rows still go into the real maps before the failure.
  ApplistMapFds broken = fds_;
  broken.file_tables = mismatched;
  LocalPolicy other;
  other.default_action = "allow";
  other.agents = {Agent("other")};
  testing::internal::CaptureStderr();
  // The publication targets slot 0 because active is 1, as the logged outer[0] shows.
  EXPECT_EQ(ApplyApplistToMaps(broken, other, active), -1);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("applist: publish applist_file_inner -> outer[0] failed: "), std::string::npos) << log;
  EXPECT_EQ(active, 1u);
  const applist_config_value after = Config();
  // The config entry is byte-for-byte what it was, including slot, default code and break-glass
  // byte.
  EXPECT_EQ(memcmp(&before, &after, sizeof before), 0) << "slot " << after.slot << " default "
                                                       << int(after.default_action);
  // The agent sets are written after the tables, so a failure at the file rows leaves them as the
  // last success set them.
  EXPECT_EQ(Keys(fds_.root_candidates), roots_before) << "nothing after the failure runs";
  close(mismatched);

  // active still says 1, so the retry with the real maps prepares slot 0 again and flips to it.
  ASSERT_EQ(ApplyApplistToMaps(fds_, other, active), 0);
  EXPECT_EQ(active, 0u);
  EXPECT_EQ(Config().slot, 0u);
  EXPECT_EQ(Config().break_glass, 1) << "the flip keeps the break-glass byte";
}

TEST_F(ApplistMaps, BreakGlassByteAndAbsentMaps) {
  // A -1 fd is treated as having no config and returns 0.
  EXPECT_EQ(UpdateApplistBreakGlass(-1, true), 0);
  // No key 0 to read (a hash map without it): nothing is written.
  EXPECT_EQ(UpdateApplistBreakGlass(fds_.root_candidates, true), 0);
  EXPECT_TRUE(Keys(fds_.root_candidates).empty());

  // Setting the byte before any publication leaves slot 0 in place.
  ASSERT_EQ(UpdateApplistBreakGlass(fds_.config, true), 0);
  EXPECT_EQ(Config().break_glass, 1);
  EXPECT_EQ(Config().slot, 0u);
  uint32_t active = 0;
  ASSERT_EQ(ApplyApplistToMaps(fds_, SamplePolicy(), active), 0);
  EXPECT_EQ(Config().break_glass, 1);
  // Clearing the byte leaves the slot and default code from the publication.
  ASSERT_EQ(UpdateApplistBreakGlass(fds_.config, false), 0);
  EXPECT_EQ(Config().break_glass, 0);
  EXPECT_EQ(Config().slot, 1u);
  EXPECT_EQ(Config().default_action, 0);

  // Missing config and block_list fds stop the publication before any write. It returns -1, lists
  // each fd in the log, and active keeps 1.
  ApplistMapFds missing = fds_;
  missing.config = -1;
  missing.block_list = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ApplyApplistToMaps(missing, SamplePolicy(), active), -1);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("applist: ApplyApplistToMaps skipped — invalid map fds (exec_tables=" +
                     std::to_string(fds_.exec_tables) + " config=-1 root_candidates=" +
                     std::to_string(fds_.root_candidates) + " block_list=-1)"),
            std::string::npos)
      << log;
  EXPECT_EQ(active, 1u);
  EXPECT_FALSE(Inner(fds_.exec_tables, 0).present) << "nothing is written";

  // An absent file_tables fd alone is tolerated. The call returns 0 and flips to slot 0, and slot
  // 0 of the real file tables stays empty.
  ApplistMapFds no_files = fds_;
  no_files.file_tables = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ApplyApplistToMaps(no_files, SamplePolicy(), active), 0);
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("applist: file_tables fd absent — skipping file rule load (older BPF object?)"),
            std::string::npos)
      << log;
  EXPECT_EQ(active, 0u);
  EXPECT_EQ(Config().slot, 0u);
  EXPECT_FALSE(Inner(fds_.file_tables, 0).present);
}

// claude is in both agent sets. While publications alternate between the sets, a reader must find
// it in root_candidates and block_list on every lookup, and emptying a set before refilling it
// would show up as a miss.
TEST_F(ApplistMaps, AKeptAgentNeverLeavesItsSetDuringPublications) {
  LocalPolicy a;
  a.agents = {Agent("claude", true), Agent("aider", true)};
  LocalPolicy b;
  b.agents = {Agent("codex", true), Agent("claude", true)};
  uint32_t active = 0;
  ASSERT_EQ(ApplyApplistToMaps(fds_, a, active), 0);
  const uint32_t kept = HashPath("claude");
  std::atomic<bool> done{false};
  std::atomic<int> root_misses{0};
  std::atomic<int> block_misses{0};
  std::thread reader([&] {
    uint8_t value = 0;
    while (!done.load()) {
      if (bpf_map_lookup_elem(fds_.root_candidates, &kept, &value) != 0) root_misses.fetch_add(1);
      if (bpf_map_lookup_elem(fds_.block_list, &kept, &value) != 0) block_misses.fetch_add(1);
    }
  });
  // The last iteration, 299, is odd and publishes a, which fixes the final set checked below.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(ApplyApplistToMaps(fds_, i % 2 == 0 ? b : a, active), 0);
  done.store(true);
  reader.join();
  EXPECT_EQ(root_misses.load(), 0);
  EXPECT_EQ(block_misses.load(), 0);
  EXPECT_EQ(Keys(fds_.root_candidates), (std::set<uint32_t>{HashPath("claude"), HashPath("aider")}));
}

// A store-backed manager publishes as soon as its dependencies are set, using the catalogue's
// agents, and each reapply flips the slot.
TEST_F(ApplistMaps, BackendSerialisesBreakGlassWithTheFlip) {
  test::TempDir dir;
  LocalPolicyStore store(dir / "local_policy.json");
  LocalPolicy policy = SamplePolicy();
  ASSERT_EQ(store.Apply(policy, store.GetSnapshot()->version).status, LocalPolicyStore::ApplyStatus::Ok);
  const std::vector<AppListEntry> catalogue = {Agent("claude"), Agent("cursor", true)};

  BpfManager manager;
  manager.UseApplistMapsForTest(fds_);
  testing::internal::CaptureStderr();
  manager.SetAppListDependencies(&catalogue, nullptr, &store);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("applist: policy applied — active_slot=1"), std::string::npos) << log;
  EXPECT_EQ(manager.ActiveApplistSlot(), 1u);
  EXPECT_EQ(Keys(fds_.root_candidates), (std::set<uint32_t>{HashPath("claude"), HashPath("cursor")}))
      << "the catalogue, not the policy's agents";
  testing::internal::CaptureStderr();
  EXPECT_EQ(manager.ReapplyApplistPolicy(), 0);
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("applist: policy applied — active_slot=0"), std::string::npos) << log;

  // Publications and break-glass changes run at the same time. A publisher failure adds 1000, so
  // failures stand apart from slot mismatches in the count.
  std::atomic<int> slot_mismatches{0};
  std::atomic<int> byte_mismatches{0};
  const uint32_t zero = 0;
  testing::internal::CaptureStderr();
  std::thread publisher([&] {
    for (int i = 0; i < 200; ++i) {
      if (manager.ApplyApplistPolicy() != 0) slot_mismatches.fetch_add(1000);
      applist_config_value value{};
      (void)bpf_map_lookup_elem(fds_.config, &zero, &value);
      // Only this thread publishes, so after its own call the config slot must equal the manager's
      // active slot.
      if (value.slot != manager.ActiveApplistSlot()) slot_mismatches.fetch_add(1);
    }
  });
  std::thread toggler([&] {
    for (int i = 0; i < 400; ++i) {
      const bool on = i % 2 == 0;
      // The toggler is the only writer of the break-glass byte. If a publication wrote back a byte
      // read before a toggle, this read would disagree.
      manager.SyncAgentSettings(1, on);
      applist_config_value value{};
      (void)bpf_map_lookup_elem(fds_.config, &zero, &value);
      if (value.break_glass != (on ? 1 : 0)) byte_mismatches.fetch_add(1);
    }
  });
  publisher.join();
  toggler.join();
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(slot_mismatches.load(), 0);
  EXPECT_EQ(byte_mismatches.load(), 0);
  // Iteration 399 is odd and switches break glass off.
  EXPECT_EQ(Config().break_glass, 0) << "the last value set";
  manager.Close();
}

// A manager without maps does nothing. With no store, ApplyApplistPolicy returns 0; with a store,
// it logs a no-op and the slot stays 0.
TEST_F(ApplistMaps, BackendWithoutMapsOrStoreSkips) {
  BpfManager manager;
  EXPECT_EQ(manager.ApplyApplistPolicy(), 0) << "no store";
  test::TempDir dir;
  LocalPolicyStore store(dir / "local_policy.json");
  testing::internal::CaptureStderr();
  manager.SetAppListDependencies(nullptr, nullptr, &store);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("applist: ApplyApplistPolicy no-op — AppList maps absent in loaded object (older BPF object?)"),
            std::string::npos)
      << log;
  EXPECT_EQ(manager.ActiveApplistSlot(), 0u);
}

}  // namespace
}  // namespace keelstone::applist
