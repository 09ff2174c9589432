// Bring-up of the eBPF backend: both objects, their maps, the sizing tier, the file-hook report
// and the event rings.
#include <bpf/libbpf.h>

#include <cstdlib>

#include "linux/daemon/bpf_hook_report.h"
#include "linux/daemon/bpf_manager.h"
#include "linux/daemon/bpf_manager_loaded.h"
#include "linux/daemon/daemon_log.h"

// Brings the eBPF backend up. BringUp loads and attaches the process object, then calls
// LoadAndAttach, which finds that object already loaded, collects its map descriptors, picks the
// map sizing tier, and loads the optional file object sized by that tier, building the file-hook
// report from it. LoadAndAttach then writes the daemon's pid namespace into both objects and joins
// both event rings into one ring_buffer manager. Only a failed process object fails bring-up, with
// the loader's reason in last_failure_; a failed file object leaves process-only enforcement. The
// process-start callback is installed last, after the file maps have been flushed.
int BpfManager::BringUp() {
  keelstone::LoadFailure failure;
  const int rc = keelstone::load_and_attach_one(proc_path_, &loaded_->proc_object, &loaded_->proc_links,
                                                keelstone::HookKind::kProcess, nullptr, &failure);
  if (rc != 0) {
    last_failure_ = failure.reason;
    return rc;
  }
  (void)LoadAndAttach(proc_path_, file_path_.empty() ? nullptr : &file_path_);
  InstallProcessStartCallback();
  return 0;
}

int BpfManager::LoadAndAttach(const std::string& proc_path, const std::string* file_path) {
  Loaded& l = *loaded_;
  // When called directly rather than through BringUp, it loads the process object itself and
  // reports its failure the same way.
  if (l.proc_object == nullptr) {
    keelstone::LoadFailure failure;
    const int rc = keelstone::load_and_attach_one(proc_path, &l.proc_object, &l.proc_links,
                                                  keelstone::HookKind::kProcess, nullptr, &failure);
    if (rc != 0) {
      last_failure_ = failure.reason;
      return rc;
    }
  }

  bpf_object* proc = l.proc_object;
  // find_map_fd yields -1 for a map the object lacks, so an older object leaves the matching
  // features off; every later user checks for that.
  l.proc_acl_map = keelstone::find_map_fd(proc, "proc_acl_map");
  l.config_map = keelstone::find_map_fd(proc, "config_map");
  l.decision_cache = keelstone::find_map_fd(proc, "decision_cache");
  l.events = keelstone::find_map_fd(proc, "events");
  l.proc_counters = keelstone::find_map_fd(proc, "proc_counters");
  l.tracked_tree = keelstone::find_map_fd(proc, "tracked_tree");
  l.root_candidates = keelstone::find_map_fd(proc, "root_candidates");
  l.block_list = keelstone::find_map_fd(proc, "block_list");
  l.applist_config = keelstone::find_map_fd(proc, "applist_config");
  l.applist_exec_tables = keelstone::find_map_fd(proc, "applist_exec_tables");
  l.applist_file_tables = keelstone::find_map_fd(proc, "applist_file_tables");
  l.proc_pidns = keelstone::find_map_fd(proc, "pidns_config");
  log_printf("BPF: process hook loaded and attached\n");

  // The tier is chosen from the environment variable or the host's memory before the file object
  // loads, because only the file maps are sized by it; the process object is loaded with no tier.
  l.tier = keelstone::ChooseMapTier(getenv("KEELSTONE_BPF_MAP_TIER"), keelstone::HostMemoryMib());

  if (file_path != nullptr && !file_path->empty()) {
    if (keelstone::load_and_attach_one(*file_path, &l.file_object, &l.file_links, keelstone::HookKind::kFile,
                                       &l.tier) != 0) {
      // On failure the file descriptors stay -1, so file rules are never installed and the sweep
      // skips the file maps.
      l.file_hooks = keelstone::FailedFileHookReport("file_object_load_failed");
      log_printf("BPF: file hook failed or not configured, continuing with process-only\n");
    } else {
      bpf_object* file = l.file_object;
      l.pid_monitored = keelstone::find_map_fd(file, "pid_monitored");
      l.pid_path_allow = keelstone::find_map_fd(file, "pid_path_allow");
      l.pid_path_deny = keelstone::find_map_fd(file, "pid_path_deny");
      l.pid_rename_guard = keelstone::find_map_fd(file, "pid_rename_guard");
      l.file_config_map = keelstone::find_map_fd(file, "file_config_map");
      l.file_events = keelstone::find_map_fd(file, "file_events");
      l.file_pidns = keelstone::find_map_fd(file, "pidns_config");
      l.file_hooks = keelstone::BuildFileHookReport(keelstone::CollectLsmPrograms(file));
      // Mandatory hooks that did not come up are only reported and logged; the file object stays
      // attached.
      if (!l.file_hooks.mandatory_failed.empty()) {
        std::string names;
        for (const std::string& name : l.file_hooks.mandatory_failed) {
          if (!names.empty()) names += ' ';
          names += name;
        }
        log_printf("BPF: ERROR: file enforcement FAILED-CLOSED — mandatory hook(s) not active: [%s]. File "
                   "enforcement is reported failed; process enforcement continues.\n",
                   names.c_str());
      }
      (void)FlushFileMaps();
      log_printf("BPF: file hook loaded and attached\n");
    }
  } else {
    log_printf("BPF: file hook failed or not configured, continuing with process-only\n");
  }

  // The programs key and report pids as this daemon sees them (its /proc, its sweep), also when
  // it runs in a nested pid namespace.
  (void)WritePidNamespace();

  // Both rings in one manager: a poll then waits on whichever has records, so a program start
  // never waits behind an idle file ring.
  if (l.events >= 0) {
    // If neither ring exists, rings stays null and the consumer thread sleeps between rounds
    // instead of polling; ring_count counts the rings actually added.
    l.rings = ring_buffer__new(l.events, &BpfManager::HandleProcEvent, this, nullptr);
    if (l.rings != nullptr) l.ring_count = 1;
  }
  if (l.file_events >= 0) {
    if (l.rings == nullptr) {
      l.rings = ring_buffer__new(l.file_events, &BpfManager::HandleFileEvent, this, nullptr);
      if (l.rings != nullptr) l.ring_count = 1;
    } else if (ring_buffer__add(l.rings, l.file_events, &BpfManager::HandleFileEvent, this) == 0) {
      ++l.ring_count;
    }
  }
  return 0;
}
