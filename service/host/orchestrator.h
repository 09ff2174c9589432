#pragma once

// The one object that owns every component of the Windows service for the life of the process:
// Run starts everything (Start, which begins with Boot), reports SERVICE_RUNNING, waits for the
// stop event and stops everything in one fixed order (Stop).
//
// Steps that belong to components not built yet are marked SEAM where they go.
//
// Threads, and the one order Stop ends them in: the AI-tool scan, the solo tick, the periodic
// sweep and the break-glass timer are signalled; the updater, the rule library and the control
// pipe stop taking work; the tick, timer and sync threads are joined; then the threads that feed
// others (event pump, DNS observer, image facts, sweep, capacity recovery), the driver handles, the
// consumers of events (stream hub, producer, disk log) and last the HTTP-side objects.

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/event_record.h"
#include "core/event_store_retention.h"
#include "core/org_network_policy.h"
#include "core/sentrion_config.h"
#include "core/sync_protocol.h"
#include "service/aitools/scan_scheduler.h"
#include "service/drivers/driver_event_decoding.h"
#include "service/drivers/driver_services.h"
#include "service/drivers/policy_pusher.h"
#include "service/drivers/pushed_generation_list.h"
#include "core/update_settings.h"
#include "service/host/break_glass.h"
#include "service/host/orchestrator_host_facts.h"
#include "service/host/orchestrator_status.h"

#include "service/host/program_data.h"
#include "service/host/rolling_file_log.h"
#include "service/host/service_config.h"
#include "service/host/service_status_reporter.h"
#include "service/pipe/ctl_server.h"
#include "service/pipeline/prefilter_table.h"
#include "service/pipeline/rule_host_resolver.h"
#include "service/tracking/agent_pattern_table.h"
#include "service/tracking/applist_backfill.h"
#include "service/tracking/image_facts_cache.h"
#include "service/tracking/image_measurement.h"
#include "service/tracking/watch_applist_reply.h"

namespace keelstone::rule_library {
class RuleLibraryService;
}

namespace keelstone::windows {

class IHttpClient;
class EnrollClientWin;
class PolicySyncWin;
class FailureBackoff;
class SyncLoop;

class LocalPolicyHolder;
class EnforceProducerWire;
class OverlappedDeviceIo;
class DnsObserver;
class DriverEventPump;
class AgentRootIndex;
class IDnsEtwSession;
class InstallerUpdater;
class InstallerDownloader;
class InstallerVerifier;
class ImageFactsWorker;
class CapacityRecoveryWorker;

// The organisation's network rules merged with the local ones, as the network driver would get
// them.
struct MergedNetworkPolicy {
  std::vector<applist::NetworkRule> rules;
  uint8_t org_default_action = 2;  // 0 allow, 1 deny, 2 anything else or no organisation policy
  bool has_org = false;
  bool ok = true;  // within the merged rule cap
  std::string error;
};

// An organisation default action as the network blob's code: 0 for exactly "allow", 1 for
// exactly "deny", 2 for anything else.
uint8_t ParseAllowDeny(const std::string& text);

// What a push hands back about the agent catalogue's entries that ask for block:true, which the
// Windows drivers do not enforce.
struct AppListBlockReport {
  bool present = false;  // the push ran
  std::string names;     // comma-joined
  uint64_t sequence = 0;
};

// The agent catalogue a push published, with its prefilter table; shared by pointer with the
// readers on other threads (attribution, image facts, backfill).
struct AgentCatalogueSnapshot {
  std::vector<applist::AppListEntry> entries;
  PrefilterTable table;
};
using AgentCatalogueSnapshotPtr = std::shared_ptr<const AgentCatalogueSnapshot>;

// The solo edition's stored "event_retention_days": one to three decimal digits from 1 to 365, else
// (a failed read included) 7.
int32_t RetentionDaysFromStoredText(bool read_ok, const std::string& text);

// The audit row delete-event-history leaves behind.
EventRecord EventHistoryDeletedRecord(uint64_t deleted);

// Why the organisation's network rules were left out of a push, from the network driver's report
// and the merged document's compile error.
std::string FormatOrgDropMessage(const DriverPushReport& net, const std::string& drop_reason);

// The process heap's trim; `error` is the system's error when it failed (0 on success).
struct HeapTrimResult {
  bool ok = true;
  uint32_t error = 0;
};
HeapTrimResult OptimizeHeapResources();

class Orchestrator {
 public:
  Orchestrator(std::wstring program_data_dir, ServiceStatusReporter* reporter);
  ~Orchestrator();
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // The whole life of the service; returns Start's result.
  int Run(HANDLE stop_event);
  int Start();
  int Boot();
  // Safe to call more than once and in any state.
  void Stop();

  const std::string& device_uid() const { return device_uid_; }
  const std::string& instance_id() const { return instance_id_; }
  const ServiceConfig& config() const { return config_; }
  SentrionConfig* store() const { return store_.get(); }
  RollingFileLog* disk_log() const { return disk_log_.get(); }
  CtlServer* ctl_server() const { return ctl_server_.get(); }
  bool solo_tick_running() const { return solo_tick_thread_.joinable(); }
  bool enrolled() const { return enrolled_; }
  const std::string& agent_token() const { return agent_token_; }
  bool sync_running() const { return sync_thread_.joinable(); }

  // Loads the agent token file, or trades the install token for one first; 0 when an agent
  // token is held.
  int Enroll();
  // Builds the sync client and starts the sync loop; 0 when the loop runs.
  int StartSyncPath();
  int StartSyncLoop(PolicySyncWin* policy_sync);
  // What a successful sync triggers: the AI-tool scan scheduler's arm.
  void OnSyncSuccess();

  // ---- AI-tool scan and uninstall notice (orchestrator_ai_tools.cpp) ----
  // Fleet, online, with a server, an instance id and a running sync loop: the hourly scan's
  // scheduler starts, waiting for the first successful sync.
  void StartAiToolScan();
  // First of every stop step: cancels an upload in flight and joins the scan's worker.
  void StopAiToolScan();
  // The "uninstalling" verb's reply.
  std::string HandleUninstalling();
  bool ai_scan_started() const { return ai_scan_stop_event_ != nullptr; }

  // ---- Break-glass window (orchestrator_break_glass.cpp) ----
  // The four control verbs; each takes the whole request text and answers the reply body.
  std::string HandleBreakGlass(const std::string& request);
  std::string HandleDisableBreakGlass();
  std::string HandleSetBreakGlassSettings(const std::string& request);
  std::string GetBreakGlassStatusJson();

  struct BreakGlassEndSelector {
    uint64_t generation = 0;
    bool use_generation = false;  // false: end whatever window is open
  };
  // Ends the window (or only the given generation of it): writes the inactive row with `reason`,
  // records the event and re-checks the drivers. True when an open window was closed.
  bool EndBreakGlassWindow(const char* event_name, const char* reason, BreakGlassEndSelector selector);
  void EmitBreakGlassEvent(const char* event_name, const SentrionConfig::BreakGlassRow& row, const char* reason);
  // Boot: no window survives a restart; an active stored row is ended with "daemon_restart".
  void ClearBreakGlassAtBoot();
  // The organisation's break_glass_enabled from a delivered agent_settings text; in the fleet
  // edition a switch-off ends a running window.
  void ApplyOrgBreakGlassSetting(const std::string& agent_settings);
  bool org_break_glass_enabled() const { return org_break_glass_enabled_.load(); }
  // May break-glass be opened: the solo edition always, the fleet edition when the organisation
  // allows it.
  bool BreakGlassAllowed() const;
  const BreakGlassWindow& break_glass_window() const { return break_glass_; }
  bool break_glass_timer_running() const;

  // ---- Enforcement gate and push road (orchestrator_push_road.cpp) ----
  // ON unless a break-glass window is open; read without any lock.
  bool GateIsOn() const { return !break_glass_.active(); }
  bool reconciled() const { return reconciled_.load(); }
  // -1 before the first push, then 1 or 0: the gate of the last push.
  int pushed_gate() const { return pushed_gate_.load(); }
  // Resolves and pushes the policy for the current gate and starts or stops the drivers. True
  // when a push ran; `result` then receives its report. False when stopping, without driver
  // components, for a refused push, or when the inputs kept moving.
  bool ReconcileDriversToGate(PolicyPushResult* result = nullptr);
  // One push for `gate_on`. The caller holds the policy mutex. False without a pusher or driver
  // client, or for an over-cap merged network policy (nothing reaches the drivers then).
  bool PushMergedPolicy(bool gate_on, const applist::LocalPolicy& local, const HostAddressMap& hosts,
                        const MergedNetworkPolicy& merged, std::string* org_drop_message,
                        AppListBlockReport* block_report, AppListBackfillTrigger* backfill_trigger);
  void PublishAgentCatalogue(std::vector<applist::AppListEntry> entries);
  AgentCatalogueSnapshotPtr agent_catalogue() const;
  // One JSON disk-log line when the compiler left out or failed the folder twins of a rule.
  void LogZeroFolderTwins(const char* driver, const DriverPushReport& report);
  // The reply of reload-vendor-defaults: the push report, or the reason there was none.
  std::string HandleReloadVendorDefaults();
  // The sync loop's hooks: a delivered policy (its settings, then the organisation's network
  // rules, re-pushing when they changed) and the start of every tick (repairs a failed or
  // diverged push).
  void OnSyncedPolicy(const std::string& process_acl, const std::string& file_acl, const std::string& agent_settings,
                      const std::string& network_acl, int32_t version, std::string* network_acl_copy);
  void OnSyncTick();
  // Whether the exec compiler keeps one process-rule slot for the WSL launch rule.
  bool WslExecSlotReserved();
  PolicyPushResult last_push_result();
  uint64_t accepted_push_count(DriverId driver) const;
  uint32_t driver_switch_status(DriverId driver) const;
  PushedGenerationListPtr push_history(DriverId driver) const;
  NetRuleAttributionPtr net_attribution() const;
  bool ai_tool_scan_enabled() const { return ai_tool_scan_enabled_.load(); }
  // The component wiring makes the policy pusher on the driver client; a test hands in its own
  // (not owned) and every later push goes through it. Without one every push answers false.
  void SetPolicyPusherForTesting(PolicyPusher* pusher) { policy_pusher_.store(pusher); }
  // Tests replace the system resolver (to slow it, or to move the inputs while it runs).
  void SetRuleHostResolverForTesting(std::unique_ptr<RuleHostResolver> resolver);

  // ---- Local-policy verbs (orchestrator_local_policy.cpp) ----
  // get-local-policy and get-merged-policy: the holder's own document.
  std::string GetLocalPolicyJson();
  std::string HandleSetLocalPolicy(const std::string& request);
  const LocalPolicyHolder* local_policy_holder() const { return local_policy_holder_.get(); }
  // The event producer's retention override, installed with its Submit by the event pipeline; a
  // synced policy of the fleet edition hands it the organisation's retention settings.
  void SetRetentionOverrideSink(std::function<void(EventStoreRetentionOverride)> sink) {
    retention_override_sink_.Set(std::move(sink));
  }
  // The event producer's Submit, installed by the event pipeline when it makes the producer (tests
  // install their own). Installing it records the break-glass row that boot found active.
  void SetEventSubmit(std::function<void(EventRecord)> submit);

  // ---- Host facts and protection state (orchestrator_host_facts.cpp) ----
  // Both run on the sync thread only: the hardware cache and the principal-name memo have no
  // lock of their own.
  HostFacts CollectHostFacts();
  static void HostFactsCallback(HostFacts* out, Orchestrator* orchestrator);
  ProtectionReport BuildProtectionState();
  static void ProtectionCallback(ProtectionReport* out, Orchestrator* orchestrator);
  // A driver's install state, and whether and how its device answered the started query.
  ::keelstone::windows::PlaneFacts PlaneFacts(DriverId driver) const;
  bool report_console_user() const { return report_console_user_.load(); }
  // The console-user switch from a synced policy's agent_settings; an empty text keeps it.
  void NoteSyncedAgentSettings(const std::string& agent_settings);
  // Replaces the host-information functions as a whole (tests); before the sync loop starts.
  void SetHostInfoCallbacks(HostInfoCallbacks callbacks) { host_info_ = std::move(callbacks); }
  // The driver services' control and the driver client are made by the component wiring. A test
  // hands in its own (not owned): given before Start, the wiring uses them instead of making its
  // own; given later, they replace the wiring's for every later call. Without a service control
  // every plane's facts stay "error".
  void SetServiceControlForTesting(IServiceControl* control) { service_control_.store(control); }
  void SetDriverClientForTesting(DriverClient* client) { driver_client_.store(client); }

  // ---- Solo updater (orchestrator_update_verbs.cpp, orchestrator_solo_tick.cpp) ----
  // Builds the update checker anew (solo edition only); run when config.json was loaded.
  void ConstructUpdateChecker();
  // One announcement check at `now` (seconds since 1970); at most one a day reaches the feed.
  void RunAnnouncementCheck(int64_t now);
  // The four update verbs; the setters take the whole request text.
  std::string GetUpdateInfoJson();
  std::string HandleCheckUpdatesNow();
  std::string HandleSetUpdateInstallResult(const std::string& request);
  std::string HandleSetUpdateSettings(const std::string& request);
  // The update settings as the status reply shows them.
  UpdateFlags CurrentUpdateFlags() const;
  // Boot, once the three driver services were started (the component wiring calls it): a driver
  // service left stopping or the installer's swap marker means a driver swap waits for the
  // restart, and the updater takes no release until then.
  void NoteStagedDriverSwapAtBoot(IServiceControl* control);
  InstallerUpdater* updater() const { return updater_.get(); }
  int64_t last_update_check_time() const { return last_update_check_time_.load(); }
  const std::string& announcements_url() const { return announcements_url_; }
  // How many passes of the solo tick have re-checked the drivers so far.
  uint64_t solo_tick_gate_checks() const { return solo_tick_gate_checks_.load(); }
  // Tests: the clock of the tick's passes (seconds since 1970).
  void SetTickClockForTesting(std::function<int64_t()> clock) { tick_clock_ = std::move(clock); }

  // ---- Organisation network policy (orchestrator_org_network.cpp) ----
  // Commits (valid text), drops (empty text) or refuses the organisation's network_acl text;
  // true when the policy in force changed. `in_force` receives the text in force afterwards. A
  // refused text is reported and leaves the previous policy in force.
  bool ApplyOrgNetworkAcl(const std::string& text, std::string* in_force = nullptr);
  // The caller holds the policy mutex.
  MergedNetworkPolicy MergeNetworkPolicy(const applist::LocalPolicy& local);
  // True when the rules compile into a network blob; the caller holds the policy mutex.
  bool DryRunMergedNetworkCompile_locked(const std::vector<applist::NetworkRule>& rules, uint8_t org_default_action,
                                         std::string* error);
  // Empty, or why the installed network driver cannot take this many enabled rules. The caller
  // holds the policy mutex.
  std::string NetworkRuleCapMessage(const MergedNetworkPolicy& merged);
  // The first problem of a merged policy (cap, compile, driver rule cap); empty when none. The
  // caller holds the policy mutex.
  std::string CheckMergedNetworkPolicy(const MergedNetworkPolicy& merged);
  void ReportOrgNetworkAclRejected(const std::string& code, const std::string& detail);
  // Records the names of a push's report once per new sequence number; a name list is told
  // (stderr, disk log, event) only when it changed, and again after a failed event insert.
  void ReportAppListBlockUnsupported(const AppListBlockReport& report);

  // Serialises organisation commits, set-local-policy and every push.
  std::mutex& policy_mutex() { return policy_mu_; }
  // Moves on every organisation commit or drop and every local save, so work done with the
  // policy mutex released can tell that its inputs moved.
  uint64_t policy_generation() const { return policy_generation_.load(); }
  std::string org_network_acl_text();
  // The local policy merged with the organisation's: the holder's while it is in force, else the
  // built-in starter groups.
  applist::LocalPolicy EffectiveLocalPolicy() const;
  // The driver client's answer whether the network driver lifts the 16-rule cap (empty: not
  // known). The component wiring installs it with the driver client; tests install their own.
  void SetNetLiftsRuleCapForTesting(std::function<std::optional<bool>()> query) {
    net_lifts_rule_cap_.Set(std::move(query));
  }

  // ---- Component wiring (orchestrator_wiring.cpp) ----
  // The disk log and the event producer; -1 without an event store.
  int StartEventPipeline();
  // Starts the driver services, opens the devices, pushes the first policy, starts the components
  // that need an open device and installs the control hooks.
  void WireDriverComponents();
  EnforceProducerWire* producer() const { return producer_.get(); }
  DriverClient* driver_client() const { return driver_client_.load(); }
  DriverEventPump* event_pump() const { return event_pump_.get(); }
  DnsObserver* dns_observer() const { return dns_observer_.get(); }
  rule_library::RuleLibraryService* rule_library() const { return rule_library_.get(); }
  // The driver service's start result; 4294967295 until its start was attempted.
  uint32_t service_start_status(DriverId driver) const;
  // Every wait of the driver-service start (retry delays, BFE polls) goes through this.
  void SetWiringSleepForTesting(std::function<void(DWORD)> sleep) { wiring_sleep_ = std::move(sleep); }
  void SetDnsSessionFactoryForTesting(std::function<std::unique_ptr<IDnsEtwSession>()> factory) {
    dns_session_factory_ = std::move(factory);
  }
  // Unit tests of the push road script their own drivers: with `wire` false, WireDriverComponents
  // leaves every driver-side component absent (no service start, no device, no first push) and
  // only installs the control hooks.
  void SetDriverWiringForTesting(bool wire) { wire_drivers_ = wire; }
  // The disk log's options as StartEventPipeline will open it (tests point it somewhere that fails).
  void SetDiskLogOptionsForTesting(std::function<void(RollingFileLog::Options&)> adjust) {
    disk_log_options_ = std::move(adjust);
  }

  // ---- Event history and network-state verbs (orchestrator_event_verbs.cpp) ----
  std::string GetEventsJson(const std::string& request, const EventViewScope& scope);
  std::string HandleDeleteEventHistory();
  std::string HandleSetEventRetention(const std::string& request);
  std::string GetNetworkStateJson();

  // ---- Status sections (orchestrator_status.cpp) ----
  std::string BuildDriversStatus();
  std::string BuildAdmissionsStatus();
  // What the vitals hook answers.
  DaemonVitals Vitals();
  VitalsCountsCache& vitals_counts() { return vitals_counts_; }
  // The sweep's figures and the last backfill pass, as the periodic sweep records them.
  void RecordDriverSample(const DriverSampleSet& sample, const FsAttachment& attachment);
  void RecordBackfillPass(const BackfillLast& pass);

  // ---- Image facts and agent attribution (orchestrator_image_facts.cpp) ----
  // The event pump's scope hook: counts the admission, asks for measurement or attributes the
  // image with the facts the driver holds.
  void QueryImageFacts(const AgentScopeRecord& record, const ScopeDecision& decision);
  // The image-facts worker's result: pushes verified facts to the drivers, caches and attributes.
  void PushImageFacts(const std::u16string& path, const ImageFactsKey& key, const MeasuredImageFacts& facts,
                      int32_t outcome);
  void AttributeSighting(const ImageFactsKey& key, const std::u16string& path, const MeasuredImageFacts& facts);
  // The stderr line, the disk-log line and the event row of one verdict; true when the row landed.
  bool RecordAgentAttribution(uint8_t verdict, const std::string& entry, const std::u16string& path);
  // After a push: records every cached image whose verdict the new catalogue changed.
  void ReattributeCachedImages();
  ImageFactsCache& image_facts_cache() { return image_facts_cache_; }
  ImageFactsWorker* image_facts_worker() const { return image_facts_worker_.get(); }
  CapacityRecoveryWorker* capacity_worker() const { return capacity_worker_.get(); }
  // Tests hand in their own workers (not started, or started with their own seams).
  void SetImageFactsWorkerForTesting(std::unique_ptr<ImageFactsWorker> worker);
  void SetCapacityWorkerForTesting(std::unique_ptr<CapacityRecoveryWorker> worker);
  uint64_t admissions_root() const { return admissions_root_.load(); }
  uint64_t admissions_child() const { return admissions_child_.load(); }
  uint64_t capacity_events() const { return capacity_events_.load(); }
  uint64_t verification_identity_binding_failures() const { return verification_identity_binding_failures_.load(); }

  // ---- Watch list and the unprotected-WSL switch (orchestrator_watch_list.cpp) ----
  // get-watch-applist: one build at a time, answered from the last build for a second; callers
  // that find a build running wait up to 2 s, then get the last good entries marked busy.
  std::string GetWatchAppListJson(const EventViewScope& scope);
  WatchListAvailability TreeAvailability(AgentTreeDumpStatus status) const;
  // The scan of running agent processes, reused for 3 s; `ran` says whether it ran now.
  ScanModeReply RunOrReuseUnprotectedScan(bool* ran);
  UnprotectedReason ComputeUnprotectedReason(const std::string& gate_state, bool skip_exec_probe);
  // allow-unprotected-wsl (true) and block-unprotected-wsl (false).
  std::string HandleSetAllowUnprotectedWsl(bool allow);
  bool allow_unprotected_wsl();
  // The steady clock (ns) behind the reply cache and the scan's reuse; a test seam.
  void SetWatchClockForTesting(std::function<int64_t()> clock) { watch_clock_ = std::move(clock); }
  // The probe behind the entries' processes (tests script their processes); before the first call.
  void SetProcessProbeForTesting(std::unique_ptr<AgentProcessProbe> probe) { process_probe_ = std::move(probe); }
  // The agents the scan looks for (tests give their own); before the first scan.
  void SetScanCatalogueForTesting(std::vector<applist::AppListEntry> entries) { scan_catalogue_ = std::move(entries); }
  // The last push's gate and the exec service's start result, as the availability reads them.
  void SetPushedGateForTesting(int gate) { pushed_gate_.store(gate); }
  void SetServiceStartStatusForTesting(DriverId driver, uint32_t status) {
    service_start_status_[static_cast<size_t>(driver)].store(status);
  }

  // ---- AppList backfill and the periodic sweep (orchestrator_backfill.cpp) ----
  // After a push that carried the agent catalogue: marks the running agent processes that the
  // drivers do not scope yet, once per new pattern.
  void RunAppListBackfillPass(const AppListBackfillTrigger& trigger);
  BackfillResult RunCapacityRecoverySweep(const PolicyGenerationSet& generations, BackfillOrigin origin);
  void RecordBackfillResult(BackfillOrigin origin, const BackfillResult& result);
  PolicyGenerationSet UsableGenerations();
  void RefreshDriverSample();
  void CheckFsAttachment();
  // The sweep's body: one cycle per interval until the stop event is set.
  void PeriodicSweepThread(uint32_t interval_seconds);
  // One cycle: driver sample, attachment check, heap trim, capacity recovery sweep.
  void RunSweepCycle();
  // Creates the stop event, refreshes the sample once and starts the thread (interval > 0); a
  // thread that cannot start leaves the sweep off.
  void StartPeriodicSweep(uint32_t interval_seconds);
  void StopPeriodicSweep();
  bool sweep_running() const { return sweep_thread_.joinable(); }
  uint64_t reconcile_backfill_passes() const { return reconcile_backfill_passes_.load(); }
  uint64_t scope_marks_rejected_generation() const { return scope_marks_rejected_generation_.load(); }
  uint64_t heap_trim_failures() const { return heap_trim_failures_.load(); }
  DriverSampleSet driver_sample();
  FsAttachment fs_attachment();
  std::optional<BackfillLast> backfill_last();
  // The enumerator of the minifilter's volume instances (absent: no attachment check).
  void SetFilterInstanceApiForTesting(IFilterInstanceApi* api) { filter_instances_.store(api); }
  // The running processes a backfill pass looks at (tests script them); empty: the system's.
  void SetBackfillEnumeratorForTesting(std::function<std::vector<BackfillCandidate>(BackfillEnumCounters*)> e) {
    backfill_enumerator_ = std::move(e);
  }

 private:
  void InstallEarlyCtlHooks();
  void InstallCtlHooks();
  void StartDriverServices();
  void StartDriverEventComponents();
  void CreateRuleLibrary();
  void StopDriverComponents();
  void WiringSleep(DWORD ms);

  void BreakGlassTimerThread(HANDLE stop_event, HANDLE wake_event);
  void StopBreakGlassTimer();
  // Records `record` through the event producer when there is one.
  void SubmitEvent(EventRecord record);

  void Report(DWORD state, DWORD wait_hint);
  int InitSentrionConfig();
  void StartCtlServer();
  void StartSoloTick();
  void SoloTickThread();
  void TickPass();
  void SyncThread();
  int LoadAgentToken();
  void StopSyncLoop();

  std::wstring program_data_dir_;
  ServiceStatusReporter* reporter_;
  std::wstring db_path_, agent_token_path_, config_path_;
  DWORD process_id_;
  uint64_t start_tick_;
  std::string start_time_text_;
  std::string instance_id_;
  std::string device_uid_;
  std::string dns_host_name_;
  ServiceConfig config_;
  CachedPolicy cached_policy_;
  std::unique_ptr<LocalPolicyHolder> local_policy_holder_;

  std::unique_ptr<SentrionConfig> store_;
  std::unique_ptr<RollingFileLog> disk_log_;
  std::unique_ptr<CtlServer> ctl_server_;
  std::unique_ptr<EnforceProducerWire> producer_;

  // Component wiring. The atomics below (service control, driver client, pusher) point at these
  // owned objects, or at a test's.
  std::unique_ptr<IServiceControl> owned_service_control_;
  std::unique_ptr<DriverClient> owned_driver_client_;
  std::unique_ptr<PolicyPusher> owned_policy_pusher_;
  std::unique_ptr<AgentRootIndex> root_index_;
  std::unique_ptr<OverlappedDeviceIo> pump_io_;
  std::unique_ptr<DnsObserver> dns_observer_;
  std::unique_ptr<DriverEventPump> event_pump_;
  std::unique_ptr<rule_library::RuleLibraryService> rule_library_;
  std::atomic<uint32_t> service_start_status_[kDriverCount] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  std::function<void(DWORD)> wiring_sleep_;
  bool wire_drivers_ = true;
  std::function<std::unique_ptr<IDnsEtwSession>()> dns_session_factory_;
  std::function<void(RollingFileLog::Options&)> disk_log_options_;

  // Event verbs: serialises the stored retention with the producer's.
  std::mutex retention_mu_;

  // Status sections.
  std::atomic<uint64_t> epoch_memo_{0};
  VitalsCountsCache vitals_counts_;
  std::atomic<uint64_t> admissions_root_{0}, admissions_child_{0}, capacity_events_{0};
  std::atomic<uint64_t> verification_identity_binding_failures_{0};
  std::atomic<uint64_t> reconcile_backfill_passes_{0}, scope_marks_rejected_generation_{0};
  std::mutex sample_mu_;
  DriverSampleSet driver_sample_;          // guarded by sample_mu_
  FsAttachment fs_attachment_;             // guarded by sample_mu_
  std::optional<BackfillLast> backfill_last_;  // guarded by sample_mu_

  // Agent tracking: image facts, attribution, backfill and the sweep.
  ImageFactsCache image_facts_cache_;
  std::unique_ptr<ImageFactsWorker> image_facts_worker_;
  std::unique_ptr<CapacityRecoveryWorker> capacity_worker_;
  std::mutex reattribution_mu_;
  std::mutex backfill_mu_;
  AgentPatternTable backfill_watermark_;  // guarded by backfill_mu_
  std::atomic<uint64_t> heap_trim_failures_{0};
  std::atomic<IFilterInstanceApi*> filter_instances_{nullptr};
  std::unique_ptr<IFilterInstanceApi> owned_filter_instances_;
  std::function<std::vector<BackfillCandidate>(BackfillEnumCounters*)> backfill_enumerator_;
  HANDLE sweep_stop_event_ = nullptr;  // manual reset

  // Watch list.
  struct WatchCache {
    bool valid = false;
    bool last_ok = false;
    int64_t built_at = 0;
    bool building = false;
    int64_t build_started_at = 0;
    int waiters = 0;
    std::vector<WindowsWatchEntry> entries;
    WatchListAvailability availability;
    std::optional<ScanModeReply> unprotected;  // with its reason
    std::vector<WindowsWatchEntry> last_good_entries;
  };
  struct UnprotectedScan {
    std::optional<AgentPatternTable> table;  // built by the first scan, kept
    ScanModeReply last;
    int64_t scanned_at = 0;
    bool has_scan = false;
  };
  int64_t WatchNow() const;
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  WatchCache watch_cache_;            // guarded by watch_mu_
  UnprotectedScan unprotected_scan_;  // builds only, one at a time
  AgentAttributionCache attribution_cache_;  // builds only
  std::unique_ptr<AgentProcessProbe> process_probe_;
  std::optional<std::vector<applist::AppListEntry>> scan_catalogue_;
  std::function<int64_t()> watch_clock_;
  std::thread sweep_thread_;

  // Cloud path. The HTTP client is the enrolment's during start, then the sync loop's.
  std::unique_ptr<IHttpClient> http_client_;
  std::unique_ptr<EnrollClientWin> enroll_client_;
  std::string agent_token_;
  bool enrolled_ = false;
  std::unique_ptr<PolicySyncWin> policy_sync_;
  std::unique_ptr<FailureBackoff> backoff_;
  std::unique_ptr<SyncLoop> sync_loop_;
  HANDLE sync_stop_event_ = nullptr;
  std::thread sync_thread_;

  // Solo edition: the hourly tick.
  std::atomic<bool> stopping_{false};
  HANDLE tick_stop_event_ = nullptr;
  std::atomic<HANDLE> tick_wake_event_{nullptr};
  std::thread solo_tick_thread_;

  // Solo updater. The updater holds plain pointers to the downloader and the verifier, so it goes
  // first.
  std::unique_ptr<InstallerDownloader> downloader_;
  std::unique_ptr<InstallerVerifier> verifier_;
  std::unique_ptr<InstallerUpdater> updater_;
  std::atomic<int64_t> last_update_check_time_{0};
  std::atomic<bool> update_check_running_{false};
  UpdateSettingsStore update_settings_;
  std::mutex update_settings_mu_;  // set-update-settings: the write and the updater's refresh
  std::string install_id_path_;
  std::string announcements_url_;
  std::function<int64_t()> tick_clock_;
  std::atomic<uint64_t> solo_tick_gate_checks_{0};

  // Break-glass. Lock order: break_glass_mu_, then the window's own mutex, then the store's.
  // break_glass_mu_ serialises the verbs, the end routine, timer_failed_ and the timer's creation.
  mutable std::mutex break_glass_mu_;
  BreakGlassWindow break_glass_;
  std::atomic<bool> org_break_glass_enabled_{false};
  std::atomic<bool> timer_failed_{false};
  std::thread break_glass_timer_;            // guarded by break_glass_mu_
  HANDLE break_glass_stop_event_ = nullptr;  // manual reset; guarded by break_glass_mu_
  HANDLE break_glass_wake_event_ = nullptr;  // auto reset; guarded by break_glass_mu_
  std::optional<SentrionConfig::BreakGlassRow> boot_break_glass_row_;  // guarded by break_glass_mu_

  // Push road. Lock order: the policy mutex, then any of the three snapshot mutexes.
  std::atomic<bool> reconciled_{false};
  std::atomic<int> pushed_gate_{-1};
  std::atomic<uint32_t> driver_switch_status_[kDriverCount] = {};
  std::atomic<uint64_t> accepted_push_count_[kDriverCount] = {};
  uint64_t applist_block_sequence_ = 0;  // guarded by policy_mu_
  PolicyPushResult last_push_result_;    // guarded by policy_mu_
  HostAddressMap last_host_map_;         // guarded by policy_mu_
  mutable std::mutex push_history_mu_;
  PushedGenerationListPtr push_history_[kDriverCount];  // guarded by push_history_mu_
  mutable std::mutex net_attribution_mu_;
  NetRuleAttributionPtr net_attribution_;  // guarded by net_attribution_mu_
  mutable std::mutex agent_catalogue_mu_;
  AgentCatalogueSnapshotPtr agent_catalogue_;  // guarded by agent_catalogue_mu_
  std::atomic<PolicyPusher*> policy_pusher_{nullptr};
  std::unique_ptr<RuleHostResolver> rule_host_resolver_;
  std::atomic<bool> ai_tool_scan_enabled_{true};
  HookSlot<std::function<void(EventRecord)>> event_submit_;
  HookSlot<std::function<void(EventStoreRetentionOverride)>> retention_override_sink_;

  // Organisation network policy; the policy mutex is taken after the break-glass mutex has been
  // released, never inside it.
  std::mutex policy_mu_;
  std::shared_ptr<const applist::OrgNetworkPolicy> org_network_policy_;  // guarded by policy_mu_
  std::string org_network_acl_text_;                                     // guarded by policy_mu_
  std::atomic<uint64_t> policy_generation_{0};
  HookSlot<std::function<std::optional<bool>()>> net_lifts_rule_cap_;

  // Host facts (sync thread only, apart from the switch).
  struct HardwareCache {
    bool fetched = false;
    std::string serial_number;
    std::string model;
    uint64_t boot_time = 0;
  };
  std::atomic<bool> report_console_user_{true};
  HardwareCache hardware_cache_;
  std::map<uint64_t, std::string> upn_memo_;  // never pruned: logons are few
  HostInfoCallbacks host_info_;
  std::atomic<IServiceControl*> service_control_{nullptr};
  std::atomic<DriverClient*> driver_client_{nullptr};

  std::mutex applist_block_mu_;
  AppListBlockNotice applist_block_notice_;  // guarded by applist_block_mu_

  // AI-tool scan; its switch is ai_tool_scan_enabled_, written by the sync thread and read by the
  // scan's worker.
  HANDLE ai_scan_stop_event_ = nullptr;  // manual reset; service thread only
  aitools::ScanScheduler ai_scheduler_;
};

}  // namespace keelstone::windows
