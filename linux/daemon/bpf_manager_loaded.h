#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "linux/daemon/bpf_manager.h"

struct bpf_object;
struct bpf_link;
struct ring_buffer;

// Everything BpfManager has loaded: the two objects, their links, the ring-buffer manager that
// holds both event rings, every map descriptor, the sizing tier and the exhaustion counters.
struct BpfManager::Loaded {
  bpf_object* proc_object = nullptr;
  bpf_object* file_object = nullptr;
  std::vector<bpf_link*> proc_links;
  std::vector<bpf_link*> file_links;
  // One manager for "events" and "file_events", so one poll waits on both at once.
  ring_buffer* rings = nullptr;
  int ring_count = 0;

  int proc_acl_map = -1;
  int config_map = -1;
  int decision_cache = -1;
  int events = -1;
  int proc_counters = -1;
  int tracked_tree = -1;
  int root_candidates = -1;
  int block_list = -1;
  int applist_config = -1;
  int applist_exec_tables = -1;
  int applist_file_tables = -1;
  int pid_monitored = -1;
  int pid_path_allow = -1;
  int pid_path_deny = -1;
  int pid_rename_guard = -1;
  int file_config_map = -1;
  int file_events = -1;
  int proc_pidns = -1;  // pidns_config of each object
  int file_pidns = -1;

  keelstone::MapSizingTier tier;
  keelstone::FileHookReport file_hooks;

  std::atomic<uint64_t> pid_monitored_exhausted{0};
  std::atomic<uint64_t> pid_path_allow_exhausted{0};
  std::atomic<uint64_t> pid_path_deny_exhausted{0};
  std::atomic<uint64_t> pid_rename_guard_exhausted{0};
  std::atomic<uint64_t> reseed_exhausted{0};

  void ForgetDescriptors();
};

// The file rules text AddFileACLForPid parsed last, with its parse.
struct BpfManager::ParsedFileAcl {
  std::string text;
  rapidjson::Document doc;
  bool ok = false;
};
