/*
 * Runs the service's whole life on one object. Run calls Start, which first calls Boot to lay out
 * the data paths, load or seed the local policy, open the config store and read the device id and
 * cached policy. Start then loads config.json, enrols and brings up the control pipe, the event
 * pipeline, the drivers, the sync path and the solo tick. Stop tears everything down in one fixed
 * order and checks each piece before touching it, so it can run after a partial start and again
 * from the destructor.
 */
#include "service/host/orchestrator.h"

#include <cstdio>
#include <ctime>
#include <system_error>

#include "core/local_policy_store.h"
#include "core/platform_posix.h"
#include "core/sentrion_config.h"
#include "service/aitools/ai_tools_upload.h"
#include "service/host/enroll_client_win.h"
#include "service/host/failure_backoff.h"
#include "service/host/http_client.h"
#include "service/host/installer_updater.h"
#include "service/host/policy_sync_win.h"
#include "service/host/service_thread.h"
#include "service/host/sync_loop.h"
#include "service/pipeline/local_policy_holder.h"
#include "service/recording/enforce_producer_wire.h"
#include "service/rulelib/rule_library_service.h"
#include "service/tracking/agent_root_index.h"
#include "service/tracking/capacity_recovery_worker.h"
#include "service/tracking/image_facts_worker.h"
#include "service/drivers/device_io.h"
#include "service/drivers/driver_event_pump.h"
#include "service/tracking/dns_etw_session.h"
#include "service/tracking/dns_observer.h"

namespace keelstone::windows {

Orchestrator::Orchestrator(std::wstring program_data_dir, ServiceStatusReporter* reporter)
    : program_data_dir_(std::move(program_data_dir)),
      reporter_(reporter),
      process_id_(GetCurrentProcessId()),
      start_tick_(GetTickCount64()) {
  // One buffer serves both the start time and the instance id. If formatting or UUID generation
  // fails, that field stays empty.
  char buffer[64];
  if (FormatTimeUTC(static_cast<int64_t>(std::time(nullptr)), buffer, sizeof(buffer))) start_time_text_ = buffer;
  if (GenerateUUID(buffer, sizeof(buffer))) instance_id_ = buffer;
  host_info_ = Win32HostInfoCallbacks();
  rule_host_resolver_ = std::make_unique<RuleHostResolver>();
  root_index_ = std::make_unique<AgentRootIndex>();
}

// Stop runs first, so every thread has ended before the store they may use is closed. After Run
// this is a second Stop, which finds nothing left to do.
Orchestrator::~Orchestrator() {
  Stop();
  if (store_) store_->Close();
}

void Orchestrator::Report(DWORD state, DWORD wait_hint) {
  if (reporter_ != nullptr) reporter_->SetState(state, 0, wait_hint);
}

// Stop runs even when Start failed, to undo whatever it had already built. With a null stop event
// the service stops as soon as it has started. The result is Start's code, for example -1 from
// Boot.
int Orchestrator::Run(HANDLE stop_event) {
  const int rc = Start();
  if (rc == 0) {
    Report(SERVICE_RUNNING, 0);
    if (stop_event != nullptr) WaitForSingleObject(stop_event, INFINITE);
  }
  Stop();
  return rc;
}

// On any failure store_ ends up null, so store() answers null and Boot gives up with -1.
int Orchestrator::InitSentrionConfig() {
  const std::string path = WideToUtf8(db_path_);
  if (path.empty()) return -1;
  store_ = std::make_unique<SentrionConfig>();
  const int rc = store_->Init(path);
  if (rc != 0) {
    std::fprintf(stderr, "orchestrator: SentrionConfig::Init('%s') failed (rc=%d)\n", path.c_str(), rc);
    store_.reset();
    return -1;
  }
  return 0;
}

// Each SERVICE_START_PENDING report renews the 30 s wait hint before a step that may take time.
// The step order matters: ClearBreakGlassAtBoot, EnsureDeviceUid and LoadCachedPolicy all need the
// store opened by InitSentrionConfig.
int Orchestrator::Boot() {
  if (program_data_dir_.empty()) {
    std::fprintf(stderr, "orchestrator: program_data_dir is empty \u2014 cannot boot\n");
    return -1;
  }
  db_path_ = DataFilePath(program_data_dir_, L"ostrik.db");
  agent_token_path_ = DataFilePath(program_data_dir_, L"agent_token");
  config_path_ = DataFilePath(program_data_dir_, L"config.json");

  Report(SERVICE_START_PENDING, 30000);
  if (EnsureProgramDataDir(program_data_dir_) != 0) return -1;

  const std::wstring policy_path = DataFilePath(program_data_dir_, L"local_policy.json");
  local_policy_holder_ = std::make_unique<LocalPolicyHolder>(WideToUtf8(policy_path));
  // A missing or unreadable local policy is not fatal. The starter file is copied in and loaded
  // once more. A failed seed is logged only when it left a Win32 error; otherwise boot goes on
  // quietly with the built-in defaults.
  bool loaded = local_policy_holder_->LoadFromDisk();
  if (!loaded) {
    unsigned long seed_error = 0;
    if (SeedLocalPolicy(policy_path, DataFilePath(program_data_dir_, L"applist_local_policy_starter.json"),
                        &seed_error)) {
      std::fprintf(stderr,
                   "orchestrator: local_policy.json was missing \u2014 seeded from applist_local_policy_starter.json "
                   "(#885)\n");
      loaded = local_policy_holder_->LoadFromDisk();
    } else if (seed_error != 0) {
      std::fprintf(stderr, "orchestrator: could not seed local_policy.json from the starter (Win32 error %lu)\n",
                   seed_error);
    }
  }
  if (loaded) {
    const auto policy = local_policy_holder_->GetSnapshot();
    std::fprintf(stderr, "orchestrator: local_policy.json loaded \u2014 version=%d process=%zu file=%zu network=%zu\n",
                 policy->version, policy->process_rules.size(), policy->file_rules.size(),
                 policy->network_rules.size());
  } else {
    std::fprintf(stderr,
                 "orchestrator: local_policy.json not loaded (%s) \u2014 continuing with vendor-baked defaults\n",
                 local_policy_holder_->LastLoadError().c_str());
  }

  Report(SERVICE_START_PENDING, 30000);
  if (InitSentrionConfig() != 0) return -1;
  ClearBreakGlassAtBoot();

  Report(SERVICE_START_PENDING, 30000);
  if (EnsureDeviceUid(store_.get(), &device_uid_) != 0) return -1;

  Report(SERVICE_START_PENDING, 30000);
  if (LoadCachedPolicy(store_.get(), &cached_policy_) != 0) return -1;
  bool break_glass_enabled = false;
  // The organisation's break-glass switch changes only when the cached settings parse; otherwise
  // it keeps its default of false.
  if (ParseBreakGlassEnabled(cached_policy_.agent_settings, &break_glass_enabled)) {
    org_break_glass_enabled_.store(break_glass_enabled);
  }
  report_console_user_.store(ReadReportConsoleUser(cached_policy_.agent_settings));
  ai_tool_scan_enabled_.store(aitools::AiToolScanEnabled(cached_policy_.agent_settings.c_str()));
  // The cached policy takes the same values as the switches, so the two stay in step from boot.
  cached_policy_.ai_tool_scan_enabled = ai_tool_scan_enabled_.load();
  cached_policy_.report_console_user = report_console_user_.load();
  // The system enumerator is made only when no test installed one before Boot.
  if (filter_instances_.load() == nullptr) {
    owned_filter_instances_ = std::make_unique<Win32FilterInstanceApi>();
    filter_instances_.store(owned_filter_instances_.get());
  }
  return 0;
}

int Orchestrator::Start() {
  const int boot = Boot();
  if (boot != 0) return boot;
  // The rest of the start (driver services, first push) gets a longer 240 s hint.
  Report(SERVICE_START_PENDING, 240000);

  dns_host_name_.clear();
  wchar_t host[256];
  DWORD host_size = 256;
  // On success host_size holds the name's length without the terminator. On failure, including a
  // name longer than 256 characters, the name stays empty.
  if (GetComputerNameExW(ComputerNameDnsHostname, host, &host_size)) dns_host_name_ = WideToUtf8(std::wstring(host, host_size));

  // A config.json that fails to load ends the start with its code, and Run then stops whatever
  // Boot built.
  bool ctl_only = true;
  const int rc = LoadServiceConfig(config_path_, &config_, store_.get(), &ctl_only);
  if (rc != 0) {
    std::fprintf(stderr,
                 "orchestrator: LoadServiceConfig failed rc=%d \u2014 aborting sync-path startup. Fix config.json and "
                 "restart.\n",
                 rc);
    return rc;
  }
  // The configuration's last step; in ctl-only mode there is no update checker.
  if (!ctl_only) ConstructUpdateChecker();
  // The enrolment's own client; it may be absent (no pin), and enrolment then says so.
  http_client_ = LibcurlHttpClient::Create(
      HttpPinConfig{config_.pinned_spki_sha256_b64, config_.allow_empty_pin});
  (void)Enroll();  // the enrolled flag carries the outcome
  StartCtlServer();
  (void)StartEventPipeline();
  WireDriverComponents();
  // Both enrolment objects are dropped here, once the drivers are wired. StartSyncPath then works
  // without them, and the header gives the HTTP client to the sync loop from this point on.
  enroll_client_.reset();
  http_client_.reset();
  // The AI-tool scan starts only when the sync loop is running.
  if (StartSyncPath() == 0) StartAiToolScan();
  if (config_.edition == Edition::Solo) StartSoloTick();
  return 0;
}

void Orchestrator::StartCtlServer() {
  ctl_server_ = std::make_unique<CtlServer>(store_.get());
  // Edition flag: 1 for solo, 0 for any other edition. The early hooks go in before the pipe
  // starts. If the pipe fails to start, the server is dropped and ctl_server() answers null.
  ctl_server_->set_edition(config_.edition == Edition::Solo ? 1 : 0);
  InstallEarlyCtlHooks();
  if (ctl_server_->Start() != 0) {
    std::fprintf(stderr, "orchestrator: CtlServer::Start failed \u2014 continuing without ctl pipe\n");
    ctl_server_.reset();
  }
}

void Orchestrator::StartSoloTick() {
  // This is cleared so a tick thread started after an earlier Stop does not see the old stop flag.
  // The stop event is manual-reset; the wake event is auto-reset.
  stopping_.store(false);
  tick_stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (tick_stop_event_ == nullptr) return;
  HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Without a wake event no thread starts. The stop event already created stays open until Stop
  // closes it.
  if (wake == nullptr) return;
  tick_wake_event_.store(wake);
  try {
    solo_tick_thread_ = StartServiceThread([this] { SoloTickThread(); });
  } catch (const std::system_error& e) {
    // No hourly passes, as after a failed wait; the service itself runs on.
    std::fprintf(stderr, "orchestrator: solo tick thread could not start (%s) \u2014 continuing without hourly passes\n",
                 e.what());
    CloseHandle(tick_stop_event_);
    tick_stop_event_ = nullptr;
    if (HANDLE w = tick_wake_event_.exchange(nullptr)) CloseHandle(w);
  }
}

// Each step tests for its object, handle or joinable thread, so Stop is a no-op for parts that
// never started. StopAiToolScan comes first, as the header requires.
void Orchestrator::Stop() {
  StopAiToolScan();
  stopping_.store(true);
  if (tick_stop_event_ != nullptr) SetEvent(tick_stop_event_);
  if (sweep_stop_event_ != nullptr) SetEvent(sweep_stop_event_);
  if (updater_) updater_->RequestCancel();
  if (rule_library_) rule_library_->Stop();
  // No new control requests from here on; those in progress end through the server's stop.
  if (ctl_server_) ctl_server_->Stop();
  // Signalling again does no harm, since a manual-reset event stays set. The tick thread must have
  // returned before its events are closed below.
  if (solo_tick_thread_.joinable()) {
    SetEvent(tick_stop_event_);
    solo_tick_thread_.join();
  }
  if (tick_stop_event_ != nullptr) {
    CloseHandle(tick_stop_event_);
    tick_stop_event_ = nullptr;
  }
  // The exchange leaves null behind, so a second Stop cannot close the same handle twice.
  if (HANDLE wake = tick_wake_event_.exchange(nullptr)) CloseHandle(wake);
  StopBreakGlassTimer();
  StopSyncLoop();
  if (updater_) updater_->JoinDownloadThread();
  StopDriverComponents();
  // The stream sink is detached before the control server that may serve it is destroyed.
  if (producer_) producer_->SetStreamSink(nullptr);
  if (ctl_server_) {
    ctl_server_->Stop();
    ctl_server_.reset();
  }
  if (producer_) {
    // Nothing may reach the producer once it is gone.
    SetEventSubmit(nullptr);
    SetRetentionOverrideSink(nullptr);
    producer_->Shutdown();
    producer_.reset();
  }
  if (disk_log_) {
    disk_log_->Close();
    disk_log_.reset();
  }
  // The HTTP-side objects go last, after every thread that could use them has been stopped or
  // joined.
  policy_sync_.reset();
  backoff_.reset();
  enroll_client_.reset();
  http_client_.reset();
}

}  // namespace keelstone::windows
