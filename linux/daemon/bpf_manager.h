#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "linux/daemon/applist_map_loader.h"
#include "linux/daemon/bpf_loader.h"
#include "linux/daemon/enforcement_backend.h"
#include "linux/daemon/pid_acl_tracker.h"
#include "linux/daemon/proc_reseed.h"

struct ring_buffer;

// The daemon's kernel enforcement on Linux: loads and attaches the process and file eBPF objects
// after a preflight of the kernel, consumes their event rings on one thread and owns their maps.
// A failed preflight blocks setup for the life of the process; the daemon shows why.
class BpfManager : public IEnforcementBackend {
 public:
  using ProcessStartCallback = std::function<void(uint32_t pid, uint64_t cookie, const char* path)>;
  using SleepFunction = std::function<void(unsigned seconds)>;

  BpfManager();
  ~BpfManager() override;
  BpfManager(const BpfManager&) = delete;
  BpfManager& operator=(const BpfManager&) = delete;

  // IEnforcementBackend
  int Init(const EnforcementConfig& config) override;
  int Start() override;
  void Stop() override;
  void Close() override;
  int CreateClient() override;
  int SyncProcessACL(const std::string& process_acl_json) override;
  int SyncFileACL(const std::string& file_acl_json) override;
  void SyncAgentSettings(int working_mode, bool break_glass_active) override;
  BackendCapabilities Capabilities() override;
  void SetEventSink(EventSink sink) override;
  EnforcementState GetEnforcementState() override;
  ::BpfMapStats BpfMapStats() override;
  keelstone::FileHookReport BpfFileHookReport() override;
  void SetAppListDependencies(const std::vector<keelstone::applist::AppListEntry>* catalogue,
                              keelstone::applist::WatchAppList* watch_list,
                              keelstone::applist::LocalPolicyStore* local_policy_store) override;
  int ReapplyApplistPolicy() override;

  // Preflight: 0 clear to attach, -1 setup blocked.
  int RunLsmPreflight();
  int ReadActiveLsmList(std::string* out);
  // Links of this system's programs attached in the kernel; `list` (may be null) gets
  // "name(link=N,prog=M)" items separated by spaces.
  size_t ScanStaleKeelstoneLinks(std::string* list);
  int BringUp();

  // Loading (the body of bring-up).
  int LoadAndAttach(const std::string& proc_path, const std::string* file_path);

  // Publishes the local policy and the agent catalogue into the AppList maps (0 also when there
  // is nothing to publish into).
  int ApplyApplistPolicy();
  uint32_t ActiveApplistSlot();

  // The organisation's rules (bpf_manager_org.cpp). Process rules: proc_acl_map; file rules:
  // per-process entries keyed by (pid, path hash, task cookie), written at each program start and
  // swept every 30 s once the process has exited or exec'd another program.
  int UpdateProcessACLMap(const std::string& process_acl_json);
  int AddFileACLForPid(uint32_t pid, uint64_t cookie, const char* program_path, const std::string& file_acl_json);
  int SweepDeadPids();
  int FlushFileMaps();
  int ClearDecisionCache();
  int UpdateConfig(int working_mode, int break_glass);
  const keelstone::PidAclTracker& Tracker() const { return tracker_; }
  // Tests: the organisation maps of an object the test loaded itself (descriptors stay the test's).
  struct OrgMapFds {
    int proc_acl_map = -1;
    int decision_cache = -1;
    int config_map = -1;
    int pid_monitored = -1;
    int pid_path_allow = -1;
    int pid_path_deny = -1;
    int pid_rename_guard = -1;
    int file_config_map = -1;
  };
  void UseOrgMapsForTest(const OrgMapFds& fds);

  // The tracked tree (bpf_manager_reseed.cpp): members of agent trees that were running before the
  // programs attached, seeded once from /proc; members of roots no longer published removed
  // every 30 s.
  std::vector<keelstone::applist::ProcSnapshotRow> ScanProcSnapshot();
  int ReconcileTrackedTree();
  int ReseedTrackedTree();

  // Event consumption.
  int PollEvents(int timeout_ms);
  void SetProcessStartCallback(ProcessStartCallback callback);
  static void* RingBufThread(void* self);
  static int HandleProcEvent(void* ctx, void* data, size_t size);
  static int HandleFileEvent(void* ctx, void* data, size_t size);

  // Tests: replace the preflight's 2-second sleeps.
  void SetSleepFunction(SleepFunction sleep) { sleep_ = std::move(sleep); }
  // Tests: publish into maps of an object the test loaded itself (this host refuses bring-up).
  // The descriptors stay the test's; Close forgets them.
  void UseApplistMapsForTest(const keelstone::applist::ApplistMapFds& fds);
  void UseTrackedTreeForTest(int tracked_tree);
  // The reason of the last failed bring-up ("bpf_load_failed: keelstone_proc.bpf.o: ..."), empty
  // when none failed.
  std::string LastFailure() const { return last_failure_; }

 private:
  struct Loaded;
  struct ParsedFileAcl;

  int HandleRecord(const void* data, size_t size);
  void InstallProcessStartCallback();
  keelstone::applist::ApplistMapFds ApplistMaps() const;
  void Block(uint32_t code, const std::string& reason, const char* hook_failure);
  bool DeleteCookieEntries(uint32_t pid, uint64_t cookie, const std::vector<uint32_t>& hashes);
  int WriteConfigMaps(int working_mode, uint32_t break_glass);
  int WritePidNamespace();

  EventSink event_sink_;
  // The consumer thread's last event stamp and its second.
  std::string stamp_;
  long long stamp_second_ = -1;
  ProcessStartCallback process_start_;
  std::string proc_path_;
  std::string file_path_;

  bool setup_blocked_ = false;
  bool lsm_list_unreadable_ = false;
  uint32_t blocked_code_ = 0;
  std::string setup_reason_;
  bool brought_up_ = false;
  EnforcementState state_;
  std::string last_failure_;

  std::mutex file_acl_mutex_;
  std::string file_acl_json_;
  // The last file rules text parsed by AddFileACLForPid (consumer thread only).
  std::unique_ptr<ParsedFileAcl> parsed_file_acl_;
  keelstone::PidAclTracker tracker_;

  pthread_t thread_{};
  bool joinable_ = false;
  std::atomic<bool> stop_{false};
  bool running_ = false;

  const std::vector<keelstone::applist::AppListEntry>* catalogue_ = nullptr;
  keelstone::applist::LocalPolicyStore* policy_store_ = nullptr;
  uint32_t active_slot_ = 0;
  std::mutex applist_mutex_;

  std::unique_ptr<Loaded> loaded_;
  SleepFunction sleep_;
};
