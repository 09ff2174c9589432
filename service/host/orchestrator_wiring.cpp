// The two start steps that create and connect the long-lived components: the event pipeline (disk
// log and event producer) and the driver components (driver services, devices, the first push, the
// agent process index, DNS observer, event pump, rule library), ending with the control hooks. A
// piece that fails is left absent and the service runs on without it.
#include <windows.h>

#include <cstdio>
#include <ctime>

#include "core/announcements.h"
#include "core/event_store_retention.h"
#include "service/drivers/device_io.h"
#include "service/drivers/driver_event_pump.h"
#include "service/host/orchestrator.h"
#include "service/pipeline/local_policy_holder.h"
#include "service/recording/enforce_producer_wire.h"
#include "service/recording/noise_analyzer_win.h"
#include "service/rulelib/catalog_fetch.h"
#include "service/rulelib/rule_library_policy.h"
#include "service/rulelib/rule_library_service.h"
#include "service/tracking/agent_process_probe.h"
#include "service/tracking/agent_root_index.h"
#include "service/tracking/capacity_recovery_worker.h"
#include "service/tracking/image_facts_worker.h"
#include "service/tracking/utf16_text.h"
#include "service/tracking/dns_etw_session.h"
#include "service/tracking/dns_observer.h"

namespace keelstone::windows {

namespace {

// Passed to the producer as its row limit.
constexpr int64_t kProducerRowCap = 100000;
// Used whenever no valid stored retention exists, and always outside the solo edition.
constexpr int32_t kDefaultRetentionDays = 7;

// Driver services start in this order: the network filter first, the file-system filter last.
constexpr DriverId kServiceStartOrder[kDriverCount] = {DriverId::net, DriverId::exec, DriverId::fs};
// Includes the first start, so at most four retries follow.
constexpr unsigned kStartAttempts = 5;
// Each start attempt waits up to 30 seconds.
constexpr DWORD kStartWaitMs = 30000;
// The BFE wait polls every 500 ms up to 60 times, about 30 seconds in all.
constexpr DWORD kBfePollMs = 500;
constexpr int kBfePolls = 60;

constexpr char kCatalogUrl[] = "https://" OSTRIK_UPDATE_DOMAIN "/api/solo/rule-library-windows";
constexpr char kClientVersion[] = "1.0.47";
constexpr char kUserAgent[] = "Ostrik/1.0.47 (windows)";

// The network filter's start fails with these while the filtering engine is not up yet: no RPC
// endpoint (1753) or its dependency chain still forming (1059).
bool TransientFilteringEngineError(DWORD rc) { return rc == 1753 || rc == 1059; }

// Joins the two FILETIME halves into one 100-nanosecond count since 1601; this is the time the
// root index is seeded with.
uint64_t WallClockFileTime() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace

// One to three decimal digits between 1 and 365; anything else (a failed read included) is 7.
int32_t RetentionDaysFromStoredText(bool read_ok, const std::string& text) {
  // The three-character limit keeps the parse from overflowing. "30" gives 30, while "0", "366",
  // "1000", "-5" and " 7" all give 7.
  if (!read_ok || text.empty() || text.size() > 3) return kDefaultRetentionDays;
  int32_t days = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultRetentionDays;
    days = days * 10 + (c - '0');
  }
  if (days < 1 || days > 365) return kDefaultRetentionDays;
  return days;
}

uint32_t Orchestrator::service_start_status(DriverId driver) const {
  const auto i = static_cast<size_t>(driver);
  // An out-of-range driver id returns 0xFFFFFFFF, which TreeAvailability treats like 0.
  return i < kDriverCount ? service_start_status_[i].load() : 0xFFFFFFFFu;
}

void Orchestrator::WiringSleep(DWORD ms) {
  // An injected sleep, when set, replaces Sleep for every retry wait.
  if (wiring_sleep_) {
    wiring_sleep_(ms);
  } else {
    Sleep(ms);
  }
}

int Orchestrator::StartEventPipeline() {
  // Without a configuration store nothing is built and -1 is returned.
  if (!store_) return -1;

  auto log = std::make_unique<RollingFileLog>();
  RollingFileLog::Options options;
  options.directory = program_data_dir_;
  if (disk_log_options_) disk_log_options_(options);
  const DWORD error = log->Open(options);
  // A log that fails to open is dropped and disk_log_ keeps its previous value; the writers
  // elsewhere in this document check it for null.
  if (error != ERROR_SUCCESS) {
    std::fprintf(stderr, "orchestrator: RollingFileLog::Open failed (err=%lu) \u2014 continuing without disk logging\n",
                 static_cast<unsigned long>(error));
  } else {
    disk_log_ = std::move(log);
  }

  const bool solo = config_.edition == Edition::Solo;
  EventStoreRetentionOverride retention_override;
  // Only non-solo editions read an override from the cached agent settings; a parse failure falls
  // back to the default override instead of a partial one.
  if (!solo && !cached_policy_.agent_settings.empty()) {
    if (!ParseEventStoreRetentionOverride(cached_policy_.agent_settings.c_str(), retention_override)) {
      retention_override = EventStoreRetentionOverride();
    }
  }
  int32_t days = kDefaultRetentionDays;
  // Retention days come from the store only in solo.
  if (solo) {
    std::string stored;
    const bool read = store_->GetConfig("event_retention_days", stored) == 0;
    days = RetentionDaysFromStoredText(read, stored);
  }
  EventCoalescer::Config coalescer;
  // Coalescing runs only for a solo install that is not enrolled.
  coalescer.enabled = solo && !enrolled_;
  coalescer.window_ms = 60000;
  coalescer.flush_interval_ms = 5000;
  coalescer.max_entries = 4096;

  // On a rerun, the old producer is first unhooked from the submit and retention sinks, so nothing
  // reaches it during Shutdown, and only then destroyed.
  if (producer_) {
    SetEventSubmit(nullptr);
    SetRetentionOverrideSink(nullptr);
    producer_->Shutdown();
    producer_.reset();
  }
  producer_ = std::make_unique<EnforceProducerWire>(store_.get(), kProducerRowCap, retention_override, days, coalescer);
  EnforceProducerWire* producer = producer_.get();
  // The sinks capture the raw producer pointer. They stay valid because the block above detaches
  // them before any producer is destroyed.
  SetRetentionOverrideSink([producer](EventStoreRetentionOverride value) { producer->SetRetentionOverride(value); });
  // Installing the submit records the break-glass window the previous process left open.
  SetEventSubmit([producer](EventRecord record) { producer->Submit(std::move(record)); });
  // The control server gets the producer, and the producer streams to the server's hub; without a
  // server neither link is made.
  if (ctl_server_) {
    ctl_server_->SetProducer(producer);
    producer->SetStreamSink(&ctl_server_->hub());
  }
  return 0;
}

void Orchestrator::StartDriverServices() {
  // Expects service_control_ to be set; WireDriverComponents stores one before calling here.
  IServiceControl* control = service_control_.load();
  bool waited_for_bfe = false;
  for (DriverId driver : kServiceStartOrder) {
    const wchar_t* name = DriverServiceName(driver);
    // Each driver gets its own retry loop; a non-transient result ends it at once.
    DWORD rc = control->StartAndWait(name, kStartWaitMs);
    unsigned attempt = 1;
    DWORD delay = 1000;
    // The backoff sleeps run 1, 2, 4 and then 8 seconds: 1000 doubles while it is below 4000, then
    // is pinned at 8000.
    while (TransientFilteringEngineError(rc) && attempt < kStartAttempts) {
      DWORD bfe = control->CurrentState(L"BFE");
      ++attempt;
      std::fprintf(stderr, "orchestrator: StartService(%ls) -> %lu (transient; BFE state=%lu) retry %u/%u\n", name,
                   static_cast<unsigned long>(rc), static_cast<unsigned long>(bfe), attempt, kStartAttempts);
      // Start-pending is reported again before each long wait.
      Report(SERVICE_START_PENDING, 300000);
      bool retry_now = false;
      // The BFE wait happens at most once across all drivers. If it ends with BFE running, the
      // retry skips the backoff sleep.
      if (bfe != SERVICE_RUNNING && !waited_for_bfe) {
        waited_for_bfe = true;
        for (int poll = 0; poll < kBfePolls && bfe != SERVICE_RUNNING; ++poll) {
          WiringSleep(kBfePollMs);
          bfe = control->CurrentState(L"BFE");
        }
        std::fprintf(stderr, "orchestrator: waited for BFE before retrying %ls: state=%lu\n", name,
                     static_cast<unsigned long>(bfe));
        Report(SERVICE_START_PENDING, 300000);
        retry_now = bfe == SERVICE_RUNNING;
      }
      if (!retry_now) WiringSleep(delay);
      rc = control->StartAndWait(name, kStartWaitMs);
      delay = delay < 4000 ? delay * 2 : 8000;
    }
    // The last result, 0 or an error, is kept per driver and read by service_start_status.
    service_start_status_[static_cast<size_t>(driver)].store(rc);
    std::fprintf(stderr, "orchestrator: StartService(%ls) -> %lu (0=RUNNING) after %u attempt(s)\n", name,
                 static_cast<unsigned long>(rc), attempt);
  }
}

void Orchestrator::WireDriverComponents() {
  // With driver wiring off, only the rule library and the control hooks are set up.
  if (!wire_drivers_) {
    if (!rule_library_) CreateRuleLibrary();
    if (ctl_server_) InstallCtlHooks();
    return;
  }
  Report(SERVICE_START_PENDING, 300000);
  // An injected service control is kept; otherwise one is created and owned here.
  if (service_control_.load() == nullptr) {
    owned_service_control_ = std::make_unique<Win32ServiceControl>();
    service_control_.store(owned_service_control_.get());
  }
  StartDriverServices();
  // A driver left stop-pending or the swap marker means an installer staged new drivers for the
  // next restart; releases are held off until then.
  NoteStagedDriverSwapAtBoot(service_control_.load());

  DriverClient* client = driver_client_.load();
  // An injected driver client is used as is; otherwise this object creates and owns one and
  // publishes it through driver_client_.
  if (client == nullptr) {
    owned_driver_client_ = std::make_unique<DriverClient>();
    client = owned_driver_client_.get();
    driver_client_.store(client);
  }
  // Open returns how many devices opened; 0 still lets the start go on.
  const int opened = client->Open();
  std::fprintf(stderr, "orchestrator: DriverClient.Open opened=%d/3 (0 = degraded mode, daemon continues)\n", opened);
  owned_policy_pusher_ = std::make_unique<PolicyPusher>(client);
  policy_pusher_.store(owned_policy_pusher_.get());
  // The lambda reads driver_client_ on every call, so it follows a later swap or clear and yields
  // no value once the client is gone.
  net_lifts_rule_cap_.Set([this]() -> std::optional<bool> {
    DriverClient* current = driver_client_.load();
    return current != nullptr ? current->NetLiftsRuleCap() : std::nullopt;
  });

  // A cached organisation network ACL is replayed at boot, and the log records whether a policy
  // ended up active.
  if (!cached_policy_.network_acl.empty()) {
    ApplyOrgNetworkAcl(cached_policy_.network_acl);
    bool active = false;
    {
      std::lock_guard<std::mutex> lock(policy_mu_);
      active = org_network_policy_ != nullptr;
    }
    std::fprintf(stderr, "orchestrator: org network_acl boot replay -> %s\n", active ? "active" : "inactive");
  }

  // The recovery worker starts only when at least one device opened and no worker exists; each
  // callback rereads driver_client_ and returns 1 when it is gone.
  if (opened > 0 && !capacity_worker_) {
    CapacityRecoveryWorker::Callbacks callbacks;
    callbacks.read_latch = [this](DriverId driver, std::vector<RefusalLatchRow>* rows) -> int {
      DriverClient* current = driver_client_.load();
      return current != nullptr ? static_cast<int>(current->ReadRefusalLatch(driver, rows)) : 1;
    };
    callbacks.send_marks = [this](DriverId driver, const std::vector<ScopeMark>& marks,
                                  ScopeMarkCounters* counters) -> uint32_t {
      DriverClient* current = driver_client_.load();
      return current != nullptr ? current->ApplyScopeMarks(driver, marks, counters) : 1u;
    };
    callbacks.read_generations = [this] { return UsableGenerations(); };
    callbacks.run_sweep = [this](const PolicyGenerationSet& generations) {
      return RunCapacityRecoverySweep(generations, BackfillOrigin::recovery);
    };
    callbacks.emit_line = [this](const std::string& line) {
      if (RollingFileLog* log = disk_log_.get()) log->AppendLine(line);
    };
    capacity_worker_ = std::make_unique<CapacityRecoveryWorker>(std::move(callbacks));
    capacity_worker_->Start();
  }

  // Runs whether or not any device opened.
  ReconcileDriversToGate();

  if (opened > 0) {
    // The root index is enabled in every edition but solo.
    root_index_->SetEnabled(config_.edition != Edition::Solo);
    const uint64_t now = WallClockFileTime();
    std::vector<AgentTreeRow> rows;
    DWORD dump_error = 0;
    // The index is seeded from a single dump. A failed dump leaves it unseeded and logs zero
    // counts along with the status.
    const AgentTreeDumpStatus dump = client->DumpAgentTree(&rows, &dump_error);
    size_t members = 0;
    size_t roots = 0;
    if (dump == AgentTreeDumpStatus::ok) {
      Win32AgentProcessProbe probe;
      const RootIndexSeed seed = BuildRootIndexSeed(rows, probe);
      root_index_->Seed(seed.members, seed.roots, now);
      members = seed.members.size();
      roots = seed.roots.size();
    }
    std::fprintf(stderr, "orchestrator: root index seeded members=%zu roots=%zu (dump status %d, rows %zu)\n", members,
                 roots, static_cast<int>(dump), rows.size());

    // A zero or negative interval leaves the periodic sweep off.
    if (config_.applist_sweep_interval_seconds > 0) {
      StartPeriodicSweep(static_cast<uint32_t>(config_.applist_sweep_interval_seconds));
    }

    // The event components start only when at least one device opened.
    StartDriverEventComponents();
  }

  // Both paths end the same way: a rule library is ensured, then the hooks are installed, so the
  // rule library hooks can register.
  if (!rule_library_) CreateRuleLibrary();
  if (ctl_server_) InstallCtlHooks();
}

void Orchestrator::StartDriverEventComponents() {
  EnforceProducerWire* producer = producer_.get();
  // The DNS observer and the event pump submit through the producer, so none of the components
  // start without it.
  if (producer == nullptr) {
    std::fprintf(stderr,
                 "orchestrator: skipping DriverEventPump.Start -- EnforceProducerWire not wired (test harness?)\n");
    return;
  }
  pump_io_ = std::make_unique<OverlappedDeviceIo>();
  // The image facts worker is created once and kept; Start runs on every call.
  if (!image_facts_worker_) {
    image_facts_worker_ = std::make_unique<ImageFactsWorker>(
        [](const ImageFactsJob& job) { return MeasureImageFile(Utf16ToWide(job.path)); },
        [this](const std::u16string& path, const ImageFactsKey& key, const MeasuredImageFacts& facts, int32_t outcome) {
          PushImageFacts(path, key, facts, outcome);
        });
  }
  image_facts_worker_->Start();

  // An injected session factory, when set, replaces the default ETW session.
  std::unique_ptr<IDnsEtwSession> session = dns_session_factory_ ? dns_session_factory_() : DefaultDnsEtwSessionFactory();
  DnsObserverConfig dns_config;
  dns_config.max_keys = 8192;
  dns_config.names_per_key = 4;
  dns_config.ttl_ms = 600000;
  dns_config.max_held = 1024;
  dns_config.hold_ms = 800;
  dns_observer_ = std::make_unique<DnsObserver>(
      dns_config, [producer](EventRecord record) { producer->Submit(std::move(record)); }, DnsObserver::Clock(),
      std::move(session));
  // A DNS start that fails is only logged; the pump still starts.
  const bool healthy = dns_observer_->Start();
  std::fprintf(stderr, "orchestrator: DnsObserver.Start healthy=%d\n", healthy ? 1 : 0);

  event_pump_ = std::make_unique<DriverEventPump>(
      pump_io_.get(), producer, std::vector<uint32_t>{100, 1000, 5000, 30000}, [this] { return net_attribution(); },
      [this](DriverId driver) -> std::optional<bool> {
        DriverClient* client = driver_client_.load();
        return client != nullptr ? client->ProbeAppListTreeCapability(driver) : std::nullopt;
      },
      [this](const AgentScopeRecord& record, const ScopeDecision& decision) { QueryImageFacts(record, decision); },
      3600000, root_index_.get(), dns_observer_.get());
  // The push history source is set before Start.
  event_pump_->SetPushHistorySource([this](DriverId driver) { return push_history(driver); });
  const int started = event_pump_->Start();
  std::fprintf(stderr, "orchestrator: DriverEventPump.Start opened=%d/3\n", started);
}

void Orchestrator::CreateRuleLibrary() {
  rule_library::RuleLibraryDeps deps;
  {
    const std::string folder = WideToUtf8(program_data_dir_);
    // The state file is set only when a data folder is known; otherwise state_path stays empty.
    if (!folder.empty()) deps.state_path = WideToUtf8(DataFilePath(program_data_dir_, L"rule_library.json"));
  }
  deps.limits = [this](const rule_library::PolicyRuleSet& rules, std::string& message) {
    bool reserve = false;
    {
      // The WSL reservation is read under policy_mu_, the same lock HandleSetAllowUnprotectedWsl
      // writes the WSL flag under.
      std::lock_guard<std::mutex> lock(policy_mu_);
      reserve = WslExecSlotReserved();
    }
    return rule_library_win::CheckRuleLimits(rules, reserve, message);
  };
  deps.catalog_url = kCatalogUrl;
  deps.client_version = kClientVersion;
  deps.user_agent = kUserAgent;
  const bool solo = config_.edition == Edition::Solo;
  // The edition is captured once here; the lambda keeps that value for its lifetime.
  deps.enabled = [solo] { return solo; };
  deps.get_local_policy = [this] { return GetLocalPolicyJson(); };
  deps.set_local_policy = [this](const std::string& request) { return HandleSetLocalPolicy(request); };
  deps.fetch = [](const CatalogFetchOptions& options, std::string& body, std::string& detail) {
    return FetchCatalog(options, body, detail);
  };
  deps.clock = [] { return NowUtcText(); };
  deps.log = [this](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    if (RollingFileLog* log = disk_log_.get()) {
      // Lines starting with "warn: " are logged at warning level and all others at info; every
      // line also goes to stderr.
      const bool warn = line.size() >= 6 && line.compare(0, 6, "warn: ") == 0;
      log->Log(warn ? RollingFileLog::kWarn : RollingFileLog::kInfo, "rule-library", line.c_str());
    }
  };
  rule_library_ = std::make_unique<rule_library::RuleLibraryService>(std::move(deps));
  // Saved state is loaded right after construction, before the hooks that call into the library
  // are installed.
  rule_library_->LoadState();
}

void Orchestrator::InstallEarlyCtlHooks() {
  // Only vitals and uninstalling are wired early; InstallCtlHooks adds the rest.
  ctl_server_->SetVitalsHook([this] { return Vitals(); });
  ctl_server_->SetUninstallingHook([this] { return HandleUninstalling(); });
}

void Orchestrator::InstallCtlHooks() {
  // Dereferences ctl_server_ unchecked; both callers shown test it first.
  CtlServer* server = ctl_server_.get();
  server->SetAdmissionsStatusHook([this] { return BuildAdmissionsStatus(); });
  server->SetDriverStatusHook([this] { return BuildDriversStatus(); });
  server->SetReloadVendorDefaultsHook([this] { return HandleReloadVendorDefaults(); });
  server->SetLocalPolicyHooks({[this] { return GetLocalPolicyJson(); },
                               [this](const std::string& request) { return HandleSetLocalPolicy(request); },
                               [this] { return GetLocalPolicyJson(); }});
  server->SetAuditSink([this](const std::string& line) {
    if (RollingFileLog* log = disk_log_.get()) log->AppendLine(line);
  });
  server->SetNetworkStateHook([this] { return GetNetworkStateJson(); });
  server->SetGetEventsHook(
      [this](const std::string& request, const EventViewScope& scope) { return GetEventsJson(request, scope); });
  server->SetAnalyzeNoiseHook([this](const std::string& request, const EventViewScope& scope) {
    std::optional<applist::LocalPolicy> document;
    // The analyzer gets a copy of the local policy snapshot taken under policy_mu_, or null when
    // there is none.
    if (local_policy_holder_) {
      std::lock_guard<std::mutex> lock(policy_mu_);
      if (auto snapshot = local_policy_holder_->GetSnapshot()) document = *snapshot;
    }
    return AnalyzeNoiseWin(store_.get(), document ? &*document : nullptr, request, scope);
  });
  server->SetWatchAppListHook([this](const EventViewScope& scope) { return GetWatchAppListJson(scope); });
  server->SetBreakGlassStatusHook([this] { return GetBreakGlassStatusJson(); });
  server->SetUpdateHooks({[this] { return GetUpdateInfoJson(); }, [this] { return HandleCheckUpdatesNow(); },
                          [this](const std::string& request) { return HandleSetUpdateInstallResult(request); }});
  server->SetWslPolicyHook([this](bool allow) { return HandleSetAllowUnprotectedWsl(allow); });
  server->SetEventHistoryHooks({[this](const std::string& request) { return HandleSetEventRetention(request); },
                                [this] { return HandleDeleteEventHistory(); }});
  server->SetBreakGlassHooks({[this](const std::string& request) { return HandleBreakGlass(request); },
                              [this] { return HandleDisableBreakGlass(); },
                              [this](const std::string& request) { return HandleSetBreakGlassSettings(request); }});
  // Hook 17: the solo edition's stored flags; in the fleet edition the organisation manages updates
  // and the flags are fixed. The edition is read when a request arrives.
  server->SetUpdateSettingsHooks({[this](const std::string& request) { return HandleSetUpdateSettings(request); },
                                  [this] {
                                    // UpdateFlags fields in order: check enabled, ping enabled,
                                    // check managed, ping managed.
                                    return config_.edition == Edition::Solo ? CurrentUpdateFlags()
                                                                            : UpdateFlags{true, true, false, false};
                                  }});
  // The rule library verbs are registered only when a library exists. Each lambda holds the raw
  // library pointer, so rule_library_ must outlive these hooks.
  if (rule_library::RuleLibraryService* library = rule_library_.get()) {
    server->SetRuleLibraryHooks({
        [library](const std::string& r) { return library->HandleGet(r); },
        [library](const std::string& r) { return library->HandleFetch(r); },
        [library](const std::string& r) { return library->HandleAdd(r); },
        [library](const std::string& r) { return library->HandleRemove(r); },
        [library](const std::string& r) { return library->HandleSetMode(r); },
        [library](const std::string& r) { return library->HandleResetPreview(r); },
        [library](const std::string& r) { return library->HandleAckNotice(r); },
    });
  }
}

void Orchestrator::StopDriverComponents() {
  // Teardown order: the event pump first, then the DNS observer and image facts worker it was
  // given or calls into, then the sweep and recovery worker, then the device I/O and the client.
  if (event_pump_) {
    event_pump_->Stop();
    event_pump_.reset();
  }
  if (dns_observer_) {
    dns_observer_->Stop();
    dns_observer_.reset();
  }
  if (image_facts_worker_) {
    image_facts_worker_->Stop();
    image_facts_worker_.reset();
  }
  StopPeriodicSweep();
  if (capacity_worker_) {
    capacity_worker_->Stop();
    capacity_worker_.reset();
  }
  // pump_io_ is released only after the pump that used it has stopped.
  pump_io_.reset();
  // Only an owned client is closed. The shared pointers are cleared only when they still point at
  // the owned objects, so injected ones stay in place.
  if (owned_driver_client_) {
    owned_driver_client_->CloseAll();
    if (driver_client_.load() == owned_driver_client_.get()) driver_client_.store(nullptr);
    if (policy_pusher_.load() == owned_policy_pusher_.get()) policy_pusher_.store(nullptr);
    // The pusher is reset before the client it was built on.
    owned_policy_pusher_.reset();
    owned_driver_client_.reset();
  }
}

}  // namespace keelstone::windows
