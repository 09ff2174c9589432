/*
 * Runs the eBPF enforcement backend's lifecycle and its AppList publication. Init records the
 * object paths and calls CreateClient, which runs the LSM preflight and then BringUp; a preflight
 * that calls Block leaves setup_blocked_ set, after which Start, the Sync calls and the AppList
 * setters do nothing. Start runs RingBufThread on its own thread and Stop joins it. Close frees
 * the rings, links and objects and resets every descriptor to -1, so Stop has to come first.
 * Loaded holds all kernel-side state, and applist_mutex_ serialises the writes to the AppList
 * maps.
 */
#include "linux/daemon/bpf_manager.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/local_policy_store.h"
#include "linux/daemon/applist_enforceability.h"
#include "linux/daemon/applist_map_loader.h"
#include "linux/daemon/bpf_hook_report.h"
#include "linux/daemon/bpf_manager_loaded.h"
#include "linux/daemon/bpf_preflight.h"
#include "linux/daemon/daemon_log.h"

// Only resets each descriptor field to -1 and closes nothing: the descriptors belong to the
// objects Close has just closed, or to a test that handed them in. Every user checks for a
// negative descriptor, so -1 means "map absent".
void BpfManager::Loaded::ForgetDescriptors() {
  for (int* fd : {&proc_acl_map, &config_map, &decision_cache, &events, &proc_counters, &tracked_tree,
                  &root_candidates, &block_list, &applist_config, &applist_exec_tables, &applist_file_tables,
                  &pid_monitored, &pid_path_allow, &pid_path_deny, &pid_rename_guard, &file_config_map,
                  &file_events, &proc_pidns, &file_pidns}) {
    *fd = -1;
  }
}

// The default sleep really sleeps; tests swap it through SetSleepFunction so the preflight's waits
// cost nothing.
BpfManager::BpfManager()
    : loaded_(std::make_unique<Loaded>()), sleep_([](unsigned seconds) { sleep(seconds); }) {}

// Stop runs first so the consumer thread is no longer polling rings that Close is about to free.
BpfManager::~BpfManager() {
  Stop();
  Close();
}

// A file object path may be empty (process-only enforcement), but an empty process path fails at
// once, with the reason kept in the state and no bring-up attempted.
int BpfManager::Init(const EnforcementConfig& config) {
  proc_path_ = config.proc_object_path;
  file_path_ = config.file_object_path;
  if (proc_path_.empty()) {
    last_failure_ = "bpf_proc_path_empty";
    state_ = EnforcementState{1, 2, last_failure_};
    return -1;
  }
  const int rc = CreateClient();
  // A blocked setup is not an initialisation failure: the daemon reads it from the state.
  if (setup_blocked_) return 0;
  return rc;
}

// Idempotent once brought up. While blocked it never brings anything up: it only logs when the
// blocking condition has since cleared (code 1: the LSM list now has "bpf"; code 2: no stale links
// remain) and still returns -1.
int BpfManager::CreateClient() {
  if (brought_up_) return 0;
  if (setup_blocked_) {
    if (blocked_code_ == 1) {
      std::string list;
      if (ReadActiveLsmList(&list) == 0 && keelstone::lsm_list_has_bpf(list)) {
        log_printf("BPF: 'bpf' is now in the active LSM list — restart ostrikd to activate enforcement\n");
      }
    } else if (blocked_code_ == 2) {
      if (ScanStaleKeelstoneLinks(nullptr) == 0) {
        log_printf("BPF: stale links cleared — restart ostrikd to activate enforcement\n");
      }
    }
    return -1;
  }
  // A failing preflight returns -1 here; whether setup is now blocked is read from setup_blocked_
  // by Init.
  if (RunLsmPreflight() != 0) return -1;
  const int rc = BringUp();
  if (rc != 0) {
    // Not a blocked setup: the next CreateClient tries the whole sequence again. The state says
    // why in the meantime, so the daemon can show it.
    if (last_failure_.empty()) last_failure_ = "bpf_bringup_failed";
    state_ = EnforcementState{1, 2, last_failure_};
    return rc;
  }
  // Success clears any earlier failure and resets the state to its default.
  brought_up_ = true;
  last_failure_.clear();
  state_ = EnforcementState{};
  return 0;
}

// After this, Start, SyncProcessACL, SyncFileACL, SyncAgentSettings and SetAppListDependencies
// return without effect, and the file-hook report carries `hook_failure`.
void BpfManager::Block(uint32_t code, const std::string& reason, const char* hook_failure) {
  setup_blocked_ = true;
  blocked_code_ = code;
  setup_reason_ = reason;
  state_ = EnforcementState{1, 2, reason};
  loaded_->file_hooks = keelstone::FailedFileHookReport(hook_failure);
}

// stop_ is cleared before the thread exists, so a manager that was stopped earlier does not see a
// stale stop request. A thread that is still joinable makes Start fail rather than start a second
// one.
int BpfManager::Start() {
  if (setup_blocked_) return 0;
  if (running_) return 0;
  stop_.store(false);
  if (joinable_) return -1;
  if (pthread_create(&thread_, nullptr, &BpfManager::RingBufThread, this) != 0) return -1;
  joinable_ = true;
  running_ = true;
  return 0;
}

// The thread checks stop_ between polls of up to 500 ms, so the join waits at most about that long
// plus any maintenance in progress.
void BpfManager::Stop() {
  if (!running_) return;
  stop_.store(true);
  if (joinable_) {
    pthread_join(thread_, nullptr);
    joinable_ = false;
  }
  running_ = false;
}

// The ring manager goes first because it polls descriptors of the objects' maps, and links are
// destroyed before their objects close. brought_up_ is cleared so a later CreateClient brings
// everything up again.
void BpfManager::Close() {
  if (loaded_->rings != nullptr) {
    ring_buffer__free(loaded_->rings);
    loaded_->rings = nullptr;
    loaded_->ring_count = 0;
  }
  for (bpf_link* link : loaded_->proc_links) bpf_link__destroy(link);
  loaded_->proc_links.clear();
  for (bpf_link* link : loaded_->file_links) bpf_link__destroy(link);
  loaded_->file_links.clear();
  if (loaded_->proc_object != nullptr) bpf_object__close(loaded_->proc_object);
  loaded_->proc_object = nullptr;
  if (loaded_->file_object != nullptr) bpf_object__close(loaded_->file_object);
  loaded_->file_object = nullptr;
  loaded_->ForgetDescriptors();
  brought_up_ = false;
}

// Reports the same fixed flags whatever was loaded.
BackendCapabilities BpfManager::Capabilities() {
  BackendCapabilities caps;
  caps.flags[0] = caps.flags[1] = caps.flags[2] = 1;
  return caps;
}

void BpfManager::SetEventSink(EventSink sink) { event_sink_ = std::move(sink); }

EnforcementState BpfManager::GetEnforcementState() { return state_; }

keelstone::FileHookReport BpfManager::BpfFileHookReport() { return loaded_->file_hooks; }

::BpfMapStats BpfManager::BpfMapStats() {
  ::BpfMapStats stats;
  // These counters are atomics because they are bumped on the consumer thread while this may run
  // on another.
  stats.pid_monitored_exhausted = loaded_->pid_monitored_exhausted.load();
  stats.pid_path_allow_exhausted = loaded_->pid_path_allow_exhausted.load();
  stats.pid_path_deny_exhausted = loaded_->pid_path_deny_exhausted.load();
  stats.pid_rename_guard_exhausted = loaded_->pid_rename_guard_exhausted.load();
  stats.applist_reseed_insert_failures = loaded_->reseed_exhausted.load();
  // proc_counters is a per-CPU array: one lookup fills a value for every possible CPU, and the
  // stat is their sum. With 4 CPUs holding {1, 0, 2, 0}, the stat is 3. Keys 0 to 2 feed the three
  // stats in order, and a failed lookup leaves that stat at 0.
  const int cpus = libbpf_num_possible_cpus();
  if (loaded_->proc_counters >= 0 && cpus >= 1) {
    std::vector<uint64_t> values(static_cast<size_t>(cpus));
    uint64_t* sums[] = {&stats.cached_allow_reserve_failures, &stats.applist_tree_insert_failures,
                        &stats.applist_promote_insert_failures};
    for (uint32_t key = 0; key < 3; ++key) {
      uint64_t sum = 0;
      if (bpf_map_lookup_elem(loaded_->proc_counters, &key, values.data()) == 0) {
        for (uint64_t v : values) sum += v;
      }
      *sums[key] = sum;
    }
  }
  // tier.name stays null until LoadAndAttach chooses a tier, so capacities are reported only after
  // a bring-up.
  if (loaded_->tier.name != nullptr) {
    stats.tier = loaded_->tier.name;
    stats.pid_monitored_capacity = loaded_->tier.pid_monitored;
    stats.pid_path_allow_capacity = loaded_->tier.pid_path_allow;
    stats.pid_path_deny_capacity = loaded_->tier.pid_path_deny;
    stats.pid_rename_guard_capacity = loaded_->tier.pid_path_deny;
  }
  return stats;
}

// The pointers are kept, not owned, and are ignored entirely while setup is blocked. Storing them
// publishes the policy and reseeds the tracked tree at once.
void BpfManager::SetAppListDependencies(const std::vector<keelstone::applist::AppListEntry>* catalogue,
                                        keelstone::applist::WatchAppList* watch_list,
                                        keelstone::applist::LocalPolicyStore* local_policy_store) {
  (void)watch_list;
  if (setup_blocked_) return;
  catalogue_ = catalogue;
  policy_store_ = local_policy_store;
  (void)ApplyApplistPolicy();
  (void)ReseedTrackedTree();
}

// Always 0: a failed publication is only logged by ApplyApplistPolicy.
int BpfManager::ReapplyApplistPolicy() {
  if (!setup_blocked_) (void)ApplyApplistPolicy();
  return 0;
}

// Returns 0 without writing when no store is set, when any of the four required AppList maps is
// absent or when the snapshot is null. Holding applist_mutex_ keeps it from interleaving with the
// break-glass writes to applist_config.
int BpfManager::ApplyApplistPolicy() {
  std::lock_guard<std::mutex> lock(applist_mutex_);
  if (policy_store_ == nullptr) return 0;
  const keelstone::applist::ApplistMapFds fds = ApplistMaps();
  if (fds.exec_tables < 0 || fds.config < 0 || fds.root_candidates < 0 || fds.block_list < 0) {
    log_printf("applist: ApplyApplistPolicy no-op — AppList maps absent in loaded object (older BPF object?)\n");
    return 0;
  }
  const std::shared_ptr<const keelstone::applist::LocalPolicy> snapshot = policy_store_->GetSnapshot();
  if (snapshot == nullptr) {
    log_printf("applist: ApplyApplistPolicy no-op — null policy snapshot\n");
    return 0;
  }
  // catalogue_ may still be null here if only the store was supplied.
  const keelstone::applist::LocalPolicy effective =
      keelstone::applist::EffectiveApplistPolicyForBpf(*snapshot, catalogue_);
  const int rc = keelstone::applist::ApplyApplistToMaps(fds, effective, active_slot_);
  if (rc != 0) {
    log_printf("applist: ApplyApplistToMaps failed rc=%d\n", rc);
  } else {
    log_printf("applist: policy applied — active_slot=%u\n", active_slot_);
  }
  return rc;
}

// Read under the mutex that ApplyApplistPolicy holds while it publishes with active_slot_.
uint32_t BpfManager::ActiveApplistSlot() {
  std::lock_guard<std::mutex> lock(applist_mutex_);
  return active_slot_;
}

// A plain copy of the descriptors; any of them may be -1.
keelstone::applist::ApplistMapFds BpfManager::ApplistMaps() const {
  keelstone::applist::ApplistMapFds fds;
  fds.root_candidates = loaded_->root_candidates;
  fds.block_list = loaded_->block_list;
  fds.config = loaded_->applist_config;
  fds.exec_tables = loaded_->applist_exec_tables;
  fds.file_tables = loaded_->applist_file_tables;
  return fds;
}

// The descriptor stays the test's; Close only forgets it.
void BpfManager::UseTrackedTreeForTest(int tracked_tree) { loaded_->tracked_tree = tracked_tree; }

// file_tables is copied too, although ApplyApplistPolicy does not require it.
void BpfManager::UseApplistMapsForTest(const keelstone::applist::ApplistMapFds& fds) {
  loaded_->root_candidates = fds.root_candidates;
  loaded_->block_list = fds.block_list;
  loaded_->applist_config = fds.config;
  loaded_->applist_exec_tables = fds.exec_tables;
  loaded_->applist_file_tables = fds.file_tables;
}

