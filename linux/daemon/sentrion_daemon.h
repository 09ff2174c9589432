#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <rapidjson/document.h>

#include "core/announcements.h"
#include "core/event_writer.h"
#include "core/hostname_resolver.h"
#include "core/initapplist.h"
#include "core/local_policy_store.h"
#include "core/org_network_policy.h"
#include "core/policy_sync.h"
#include "core/sentrion_config.h"
#include "core/sync_protocol.h"
#include "core/sync_timing.h"
#include "core/update_settings.h"
#include "core/watch_applist.h"
#include "linux/daemon/agent_settings.h"
#include "linux/daemon/break_glass.h"
#include "linux/daemon/config_parser.h"
#include "linux/daemon/ctl_server.h"
#include "linux/daemon/enforce_server.h"
#include "linux/daemon/enforcement_backend.h"
#include "linux/daemon/failure_state.h"
#include "linux/daemon/installer_launcher_linux.h"
#include "linux/daemon/self_updater.h"

// The Linux daemon's orchestrator: one object, built by main, that owns every component for the
// life of the process, starts them in order (Init), runs the main loop (Run) and tears them down
// in order (destructor). It is never re-initialised in place: a change that needs a fresh start
// ends the process and the service manager starts it again.
class SentrionDaemon {
 public:
  static constexpr int kReloadExitStatus = 42;
  static constexpr int kEnforcementRestartExitStatus = 43;
  static constexpr const char* kAgentVersion = "1.1.0";

  struct HostFacts {
    std::string hostname;
    std::string os;
    std::string os_version;
    std::string arch;
  };
  static HostFacts CollectHostFacts();

  SentrionDaemon();
  ~SentrionDaemon();
  SentrionDaemon(const SentrionDaemon&) = delete;
  SentrionDaemon& operator=(const SentrionDaemon&) = delete;

  void SetConfigPath(const std::string& path) { config_path_ = path; }
  void SetBackend(std::unique_ptr<IEnforcementBackend> backend);
  // main hands over the agent settings with the edition's defaults applied.
  void SetAgentSettings(const AgentSettings& settings);

  // The ordered start-up: 0, or -1 (store, event writer, backend hard failure, unbound control
  // socket while set-up blocked), -2 (no device uid), -3 (enrolment needed without a token),
  // -4 (enrolment failed).
  int Init(const DaemonConfig& config);
  void Run();

  // Each raises one flag and returns its previous value; safe in a signal handler.
  bool Stop();
  bool NotifySigHup();
  bool RequestReload();
  bool StopRequested() const { return stop_.load(); }

  [[noreturn]] void RequestReloadExit();
  [[noreturn]] void RequestEnforcementRestartExit();
  void ReloadTeardown();
  void ReleaseEnforcementForShutdown();

  // Enforcement backend.
  EnforcementState TryEnterEnforcing();
  void SyncBackendSettings();
  void OnBackendEvent(const EnforcementEvent& event);
  void DoSetupBlockedRecoveryStep();
  // For event producers: store a record at once and stream it, or only apply the local-only rule.
  void InsertAndPublishNow(keelstone::EventRecord& record);
  void ApplyCaptureTimeStamp(keelstone::EventRecord& record) const;
  bool HasBackend() const { return backend_ != nullptr; }

  // The enforce socket (daemon_enforce.cpp): the answer to one question of the preload library,
  // and the sink of the events of non-allow answers. Both run on the enforce listener.
  enforce_resp EvaluateEnforceQuery(const enforce_req_header& header, const char* exe, const char* target);
  void RecordEnforceEvent(const keelstone::EventRecord& record);
  bool EnforceServerRunning() const { return enforce_server_.running(); }
  bool EnforcementRestartRequested() const { return enforcement_restart_.load(); }
  // Upload state of a record from `source`: 2 (kept locally, never uploaded) in the solo
  // edition, or for a local rule's event while local_policy_audit_upload is off; else 0.
  int UploadStateForSource(const std::string& source) const;

  // systemd notifications and the daemon's own threads.
  void StartWatchdogThread();
  void StopWatchdogThread();
  bool WatchdogThreadRunning() const { return watchdog_thread_.joinable(); }
  void NotifyReady();
  int ReseedAppListNow() { return 0; }

  // Main loop helpers.
  void RequestConfigReload();
  void SleepInterruptibleMs(int64_t milliseconds);
  bool SyncAbortRequested() const;
  // One sync with the management server, applied under the sync mutex; the "reload" verb calls
  // it with no wait from a control-socket thread to force a sync. 0 success (and at once in
  // offline mode), -2 unauthorised, -4 aborted, other values failures.
  int DoSync(int wait_seconds);
  int NextSyncWaitSeconds() const;
  void CollectFacts(keelstone::SyncPolicyRequest& request);
  // Applies organisation policy parts (each may be null or empty); true when every given part
  // loaded. `network_out` receives the organisation network text in force afterwards.
  bool ApplyPolicy(const char* process_acl, const char* file_acl, const char* agent_settings,
                   const char* network_acl, std::string* network_out = nullptr);
  void PersistSyncedPolicy(const keelstone::SyncPolicyResponse& response, const std::string& network_acl);
  void ApplyEventStoreRetentionSettings();
  static bool ShouldPullFeedNow(keelstone::Edition edition, bool update_check_enabled, bool force,
                                std::chrono::nanoseconds since_last_fetch);

  // Event upload, rollups and raw pulls, once per pass of the run loop.
  enum RawPullSyncView { kRawPullNoInfo = 0, kRawPullNone = 1, kRawPullNamed = 2 };
  int DoReport();
  int DoAggregateRollups(int64_t now);
  void DoReplayDrain();
  void ReconcileRawPullState(int64_t now, RawPullSyncView view, const std::string& request_uid);

  // The package updater. Every call that may join the updater's worker goes through one mutex,
  // so the run loop and a reload on a control-socket thread never join it at once, and a reload
  // that arrives before start-up created the updater finds none and leaves it alone.
  void InstallUpdater(std::unique_ptr<SelfUpdater> updater);
  // -1 when there is no updater yet, else the updater's answer.
  int HandOverUpdate(const AgentUpdateAnnouncement& announcement);
  // The agent_update of a successful sync reply, with its announced or rejected event.
  void HandOverAnnouncedUpdate(const keelstone::SyncPolicyResponse& response);
  void PollUpdaterLinux();
  void EmitUpdateEvent(const std::string& event_type, const std::string& version, const std::string& detail);
  // How the daemon starts the update helper; tests put a probe in its place.
  using InstallerLauncher = std::function<keelstone::LaunchInstallerResult(
      const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, int32_t)>;
  void SetInstallerLauncher(InstallerLauncher launcher) { launcher_ = std::move(launcher); }

  // The update helper's contract: the installed artifact id, the health stamp and its result.
  int32_t ReadInstalledArtifactId() const;
  void MarkHealthy(const std::string& stamp_path);
  void MaybeConsumeHealthyStamp();
  // Writes the stamp, or in offline mode only says why it does not.
  void WriteHealthyStampUnlessOffline();
  void MarkUpdateResult(const std::string& status, int32_t id);
  // The result file's text when it is fit to ship (1 to 65,535 bytes, a regular file).
  bool ReadUpdateResultForSync(std::string& text) const;
  void AfterSyncUpdateResult(const keelstone::SyncPolicyResponse& response, const std::string& shipped);

  // The device's identity towards the server, created once per database.
  std::string GetOrCreateDeviceUID();
  const std::string& DeviceUid() const { return device_uid_; }
  int PolicyVersion() const { return policy_version_.load(); }
  int OverrideVersion() const { return override_version_.load(); }

  // Changing the update-check and usage-ping switches by a control request (solo edition only).
  std::string OnSetUpdateSettings(const std::string& request, const CtlContext& caller);
  bool FeedNowRequested() const { return feed_now_.load(); }

  // ---- Control verbs: policy (daemon_policy_verbs.cpp) ----
  // True when the caller may run a gated write verb; otherwise `reply` holds the refusal.
  bool RequireWriteAuth(const rapidjson::Value& request, const CtlContext& caller, std::string& reply) const;
  std::string OnGetLocalPolicy();
  std::string OnGetMergedPolicy() { return OnGetLocalPolicy(); }
  std::string OnSetLocalPolicy(const std::string& raw, const CtlContext& caller);
  std::string OnGetOrgPolicy();
  std::string OnGetNetworkState();
  std::string ForceReload(const std::string& raw, const CtlContext& caller);
  // The network-state document and its newline; empty without a local policy store. The caller
  // of the Locked form holds the network mutex.
  std::string BuildNetworkStatePayloadLocked();
  std::string BuildNetworkStatePayload();
  void RecomputeAndBroadcastNetworkState();
  // Gives the resolver the host names of the organisation's and the local network rules.
  void RefreshNetworkHosts();

  // ---- Control verbs: events (daemon_event_verbs.cpp) ----
  std::string OnGetEvents(const std::string& raw);
  std::string OnAnalyzeNoise(const std::string& raw);
  std::string OnSetEventRetention(const std::string& raw, const CtlContext& caller);
  std::string OnDeleteAllEvents(const std::string& raw, const CtlContext& caller);
  void EmitOrgNetworkPolicyRejected(const std::string& code, const std::string& detail);
  void MaybeEmitNetfilterCatchUpRow();

  // ---- Control verbs: break-glass (daemon_break_glass_verbs.cpp) ----
  std::string ActivateBreakGlass();
  std::string DisableBreakGlass();
  std::string OnSetBreakGlass(const std::string& raw, const CtlContext& caller);
  std::string OnGetBreakGlassStatus();
  static std::string SerializeBreakGlassSnapshot(const keelstone::BreakGlassSnapshot& snapshot);
  void EmitBreakGlassAuditEvent(const std::string& name, const keelstone::BreakGlassSnapshot& snapshot);
  // The controller's expiry callback: records the expiry and hands the backend its mode back.
  void OnBreakGlassExpired(const keelstone::BreakGlassSnapshot& snapshot);

  // ---- Status and diagnostics (daemon_status.cpp) ----
  std::string GetStatus();
  std::string GetDiagBundle();
  std::string GetPolicyDump();
  std::string OnGetPerfStats();

  AgentSettings GetAgentSettings() const;
  keelstone::BreakGlassController& BreakGlass() { return break_glass_; }
  const keelstone::UpdateSettingsStore& UpdateSettingsState() const { return update_settings_; }
  const DaemonConfig& Config() const { return config_; }
  FailureState* Failures() { return failure_state_.get(); }
  bool StampPending() const { return stamp_pending_.load(); }
  keelstone::SentrionConfig& Store() { return store_; }
  CtlServer& Ctl() { return ctl_server_; }
  keelstone::EventWriter* Writer() { return event_writer_.get(); }
  bool CtlServerRunning() const { return ctl_server_.running(); }
  const std::vector<keelstone::applist::AppListEntry>& Catalogue() const { return catalogue_; }
  keelstone::applist::LocalPolicyStore* LocalPolicy() { return local_policy_store_.get(); }

 private:
  void RunHostnameTickLoop();
  void WatchdogMain(uint64_t interval_usec);
  void TakeFailurePath();
  void InstallCtlSlots();
  void StartEnforceServer();
  void LoadCachedPolicyAtStartup();
  void ApplyOverride(const std::string& override_json, int32_t version);
  keelstone::applist::MergedNetworkRules MergeWithLocal(const keelstone::applist::OrgNetworkPolicy* org) const;
  void PullFeedIfDue();
  // Start-up step: the package updater with its libcurl downloader.
  void CreateUpdater();
  // How many events (rollups) the next upload may carry: the configured batch, or less while a
  // refused record is being isolated. Run-loop thread only.
  int32_t UploadBatchLimit(int32_t configured, int32_t& shrunk) const;
  void NoteUploadOutcome(bool success, bool refused_record, int32_t carried, int32_t& shrunk);
  static bool RefusesARecord(int http_status, const std::string& reply);
  void ReportRollupBatch();
  // Enrols when the token is missing and readies the sync client; 0, -3 or -4.
  int ConnectToServer();
  keelstone::FeedRequestOptions MakeFeedRequestOptions() const;
  // Fills the control server's verb slots with the handlers above (daemon_verb_slots.cpp).
  void InstallVerbSlots();
  // The watch list, the resolver and network-state subscribers all lead here.
  void OnNetworkInputsChanged() { RecomputeAndBroadcastNetworkState(); }

  DaemonConfig config_;
  std::string config_path_;

  keelstone::SentrionConfig store_;
  // The store's configuration rows as the update settings read and write them.
  class StoreRows : public keelstone::ConfigRowStore {
   public:
    explicit StoreRows(keelstone::SentrionConfig& store) : store_(store) {}
    int GetConfig(const std::string& key, std::string& value) override { return store_.GetConfig(key, value); }
    int SetConfig(const std::string& key, const std::string& value) override {
      return store_.SetConfig(key, value);
    }

   private:
    keelstone::SentrionConfig& store_;
  };
  StoreRows store_rows_{store_};
  keelstone::PolicySync policy_sync_;
  std::unique_ptr<keelstone::EventWriter> event_writer_;
  std::string device_uid_;
  // The organisation's cached process and file rules, handed to the backend after its Init.
  std::string cached_process_acl_;
  std::string cached_file_acl_;
  CtlServer ctl_server_;
  EnforceServer enforce_server_;
  std::vector<keelstone::applist::AppListEntry> catalogue_;
  keelstone::applist::WatchAppList watch_list_;
  keelstone::applist::SubscriptionHandle watch_subscription_;
  std::unique_ptr<keelstone::applist::LocalPolicyStore> local_policy_store_;

  // Host names of network rules and the addresses they resolved to (network mutex).
  std::unique_ptr<keelstone::SystemDnsResolver> dns_resolver_;
  std::unique_ptr<keelstone::applist::HostnameResolver> hostname_resolver_;
  std::mutex network_mutex_;
  // The text of the organisation's network policy in force (network mutex).
  std::string org_network_raw_;

  // Sync state: the sync mutex is held while one sync reply is applied.
  std::mutex sync_mutex_;
  std::atomic<bool> long_poll_{false};
  std::atomic<bool> policy_pending_{false};
  std::atomic<int> policy_count_{0};
  // Upload batches shrunk to isolate a refused record; 0 = the configured size.
  int32_t event_batch_shrunk_ = 0;
  int32_t rollup_batch_shrunk_ = 0;
  std::map<std::string, std::vector<keelstone::applist::Ip>> resolved_addresses_;
  // The organisation's network policy (network mutex); absent until one is applied.
  std::shared_ptr<const keelstone::applist::OrgNetworkPolicy> org_network_policy_;
  // Serialises network-policy application with local-policy writes; taken before network_mutex_.
  std::mutex policy_apply_mutex_;
  // Version of the last network-state document built.
  std::atomic<uint64_t> network_state_version_{0};
  // Network catch-up row (catch-up mutex).
  std::mutex catch_up_mutex_;
  bool catch_up_pending_ = false;
  std::string catch_up_text_;

  mutable std::mutex settings_mutex_;
  AgentSettings settings_;

  keelstone::BreakGlassController break_glass_;
  keelstone::UpdateSettingsStore update_settings_;
  std::unique_ptr<FailureState> failure_state_;
  std::unique_ptr<IEnforcementBackend> backend_;

  std::mutex updater_mutex_;
  std::unique_ptr<SelfUpdater> updater_;
  int last_updater_state_ = 0;
  InstallerLauncher launcher_ = keelstone::LaunchInstallerHelperLinux;

  // Hostname re-resolution tick.
  std::thread tick_thread_;
  std::mutex tick_mutex_;
  std::condition_variable tick_cv_;
  bool tick_stop_ = false;
  int64_t tick_period_ms_ = 60000;

  // systemd watchdog.
  std::thread watchdog_thread_;
  std::atomic<bool> watchdog_stop_{false};

  std::atomic<bool> stop_{false};
  std::atomic<bool> reload_request_{false};
  std::atomic<bool> sighup_{false};
  std::atomic<bool> enforcement_restart_{false};
  std::atomic<bool> feed_now_{false};
  std::atomic<bool> stamp_pending_{false};
  std::atomic<bool> ready_{false};
  std::atomic<int> policy_version_{0};
  std::atomic<int> override_version_{0};
  std::atomic<int> auth_failures_{0};
  std::atomic<int64_t> last_success_time_{0};
  std::atomic<int64_t> last_feed_time_ns_{0};  // steady clock

  std::mt19937 jitter_;
  std::chrono::system_clock::time_point start_time_;
  std::mutex sleep_mutex_;
  std::condition_variable sleep_cv_;
};
