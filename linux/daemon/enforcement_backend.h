#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The daemon reaches its kernel enforcement only through IEnforcementBackend. Every operation a
// backend may leave out has a harmless default here, so a backend overrides only what it does.

struct EnforcementConfig {
  std::string proc_object_path;
  std::string file_object_path;
  std::string log_level;
};

// state: 0 enforcing; 1 set-up blocked (control plane stays up, the run loop retries);
// 2 hard failed. reason 1 reads "needs_full_disk_access", anything else
// "enforcement_unavailable"; the daemon's own failures use 2.
struct EnforcementState {
  int state = 0;
  int reason = 0;
  std::string detail;
};

inline const char* EnforcementReasonText(int reason) {
  return reason == 1 ? "needs_full_disk_access" : "enforcement_unavailable";
}

// One kernel decision, copied field by field into an event record.
struct EnforcementEvent {
  std::string event_type;
  std::string timestamp;
  uint32_t pid = 0;
  uint32_t ppid = 0;
  uint32_t uid = 0;
  std::string parent_path;
  std::string target_path;
  std::string target_sha256;
  std::string access_mode;
  uint32_t rule_id = 0;
  std::string action;
  int working_mode = 0;
  std::string source;
  std::string secondary_path;
  std::string argv_chain;
  std::string matched_rule_id;
  std::string ancestor_chain;
};

namespace keelstone {

struct FileHookReport {
  bool applicable = false;
  std::vector<std::string> active;
  std::vector<std::string> kernel_unsupported;
  std::vector<std::string> failed_optional;
  std::vector<std::string> mandatory_failed;
};

}  // namespace keelstone

struct BpfMapStats {
  uint64_t pid_monitored_exhausted = 0;
  uint64_t pid_path_allow_exhausted = 0;
  uint64_t pid_path_deny_exhausted = 0;
  uint64_t pid_rename_guard_exhausted = 0;
  uint64_t cached_allow_reserve_failures = 0;
  uint64_t applist_tree_insert_failures = 0;
  uint64_t applist_promote_insert_failures = 0;
  uint64_t applist_reseed_insert_failures = 0;
  std::string tier;
  uint32_t pid_monitored_capacity = 0;
  uint32_t pid_path_allow_capacity = 0;
  uint32_t pid_path_deny_capacity = 0;
  uint32_t pid_rename_guard_capacity = 0;
};

// Statistics the access-control lists keep about their writers.
struct AclWriterStats {
  uint64_t slow_writes = 0;
  uint64_t max_writer_wait_ns = 0;
  uint64_t acquisitions = 0;
};

struct BackendCapabilities {
  uint8_t flags[4] = {0, 0, 0, 0};
};

namespace keelstone::applist {
struct AppListEntry;
class WatchAppList;
class LocalPolicyStore;
}  // namespace keelstone::applist

class IEnforcementBackend {
 public:
  using EventSink = std::function<void(const EnforcementEvent&)>;

  virtual ~IEnforcementBackend() = default;
  virtual int Init(const EnforcementConfig& config) = 0;
  virtual int Start() = 0;
  virtual void Stop() = 0;
  virtual void Close() = 0;
  virtual int CreateClient() { return 0; }
  virtual int SyncProcessACL(const std::string& process_acl_json) = 0;
  virtual int SyncFileACL(const std::string& file_acl_json) = 0;
  virtual void SyncAgentSettings(int working_mode, bool break_glass_active) = 0;
  virtual BackendCapabilities Capabilities() = 0;
  virtual void SetEventSink(EventSink sink) = 0;
  virtual bool IsHealthy() { return true; }
  virtual EnforcementState GetEnforcementState() { return EnforcementState{}; }
  virtual void MarkEnforcing() {}
  virtual int PeriodicGC() { return 0; }
  virtual std::string PerfStatsJSON() { return "{}"; }
  virtual const AclWriterStats* FileAclWriterStats() { return nullptr; }
  virtual const AclWriterStats* ProcessAclWriterStats() { return nullptr; }
  virtual void NotifyWake() {}
  virtual ::BpfMapStats BpfMapStats() { return ::BpfMapStats{}; }
  virtual keelstone::FileHookReport BpfFileHookReport() { return keelstone::FileHookReport{}; }
  virtual void SetAppListDependencies(const std::vector<keelstone::applist::AppListEntry>* catalogue,
                                      keelstone::applist::WatchAppList* watch_list,
                                      keelstone::applist::LocalPolicyStore* local_policy_store) {}
  virtual void SetVolumeTable(const void* volume_table) {}
  virtual int ReapplyApplistPolicy() = 0;
};
