/*
 * Runs the device's policy sync on a thread started by the Orchestrator. SyncLoop ticks once at
 * once, then waits a computed delay on the stop event before each further tick. Each tick sends
 * one policy request, caches any new policy or override, reports up to 256 pending events and
 * updates the backoff and the store. Three unauthorized results in a row wipe the agent token and
 * end the loop. The Orchestrator methods build the HTTP client and PolicySyncWin, route the hooks
 * back into the orchestrator, start the thread, and stop it by setting the event and joining.
 */
#include "service/host/sync_loop.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <vector>

#include "core/platform_posix.h"
#include "core/sentrion_config.h"
#include "core/sync_timing.h"
#include "service/host/enroll_client_win.h"
#include "service/host/failure_backoff.h"
#include "service/host/http_client.h"
#include "service/host/orchestrator.h"
#include "service/host/policy_sync_win.h"
#include "service/host/service_thread.h"

namespace keelstone::windows {
namespace {

// The cap on the interval and on the backoff seconds added to a wait.
constexpr int32_t kMaxWaitSeconds = 3600;
constexpr int64_t kMaxDelayMs = 3600000;
// At most this many pending events go out per tick; the rest wait for later ticks.
constexpr int32_t kMaxEventsPerReport = 256;
// The number of consecutive unauthorized results (-2) that makes the loop wipe the token and stop.
constexpr int kUnauthorizedLimit = 3;

}  // namespace

SyncLoop::SyncLoop(PolicySyncWin* policy_sync, SentrionConfig* store, FailureBackoff* backoff,
                   const SyncLoopConfig& config)
    : policy_sync_(policy_sync),
      store_(store),
      backoff_(backoff),
      config_(config),
      policy_version_(config.policy_version),
      override_version_(config.override_version),
      server_heartbeat_(config.heartbeat_seconds),
      random_(JitterSeed(config.device_uid)) {}

bool SyncLoop::Stopping() const {
  return stop_ != nullptr && WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0;
}

// The server's heartbeat is used only after one successful sync; otherwise the configured
// interval, otherwise 30, all capped at 3600. A heartbeat of 7200 after a sync gives 3600; before
// any sync, with an interval of 0, the result is 30.
int32_t SyncLoop::IntervalSeconds() const {
  int32_t interval = 30;
  if (synced_once_ && server_heartbeat_ > 0) {
    interval = server_heartbeat_;
  } else if (config_.interval_seconds > 0) {
    interval = config_.interval_seconds;
  }
  return std::min(interval, kMaxWaitSeconds);
}

// Any -2 from sync or report counts, and the third one in a row returns true. Only a successful
// sync without a -2 resets the count; other failures leave it as it is, so -2, -1, -2, -2 wipes
// the token on the fourth tick.
bool SyncLoop::CountUnauthorized(int sync_rc, int report_rc) {
  if (sync_rc == -2 || report_rc == -2) return ++unauthorized_count_ >= kUnauthorizedLimit;
  if (sync_rc == 0) unauthorized_count_ = 0;
  return false;
}

// Returns -1 only for missing inputs. Otherwise it returns 0, once the event ends a wait or the
// token has been wiped.
int SyncLoop::Run(HANDLE stop) {
  // Without a stop event every wait would fail at once and the loop would hammer the server.
  if (policy_sync_ == nullptr || store_ == nullptr || stop == nullptr) return -1;
  stop_ = stop;
  int sync_rc = -1;
  int report_rc = -1;
  Tick(&sync_rc, &report_rc);
  if (CountUnauthorized(sync_rc, report_rc)) {
    WipeAgentToken();
    return 0;
  }
  for (;;) {
    const int backoff_s =
        backoff_ != nullptr ? std::min(backoff_->DelaySeconds(), kMaxWaitSeconds) : 0;
    const uint32_t random = random_();
    // The base delay comes from NextSyncDelayMs and the latest tick's results; whole backoff
    // seconds are added to it. A base of 30000 ms with a 5 s backoff waits 35000 ms.
    int64_t delay_ms = NextSyncDelayMs(sync_rc, long_poll_, cache_pending_, IntervalSeconds(),
                                       policy_streak_, random) +
                       1000LL * std::max(backoff_s, 0);
    delay_ms = std::clamp<int64_t>(delay_ms, 0, kMaxDelayMs);
    const DWORD waited = WaitForSingleObject(stop, static_cast<DWORD>(delay_ms));
    // WAIT_FAILED also ends the loop, so an unusable event cannot turn the loop into a busy loop.
    if (waited != WAIT_TIMEOUT) return 0;  // stopped, or the event is unusable
    Tick(&sync_rc, &report_rc);
    if (CountUnauthorized(sync_rc, report_rc)) {
      WipeAgentToken();
      return 0;
    }
  }
}

SyncPolicyRequest SyncLoop::BuildRequest() const {
  SyncPolicyRequest request;
  request.device_uid = config_.device_uid;
  request.policy_version = policy_version_;
  request.override_version = override_version_;
  request.hostname = config_.hostname;
  request.os = "windows";
  request.os_version = config_.os_version;
  request.arch = "x86_64";
  request.ip.clear();
  request.agent_version = config_.agent_version;
  // wait_seconds is set only while the server keeps long polling, and it is derived from the
  // current interval.
  if (long_poll_) request.wait_seconds = LongPollWaitSeconds(IntervalSeconds());
  request.instance_id = config_.instance_id;
  if (hooks_.protection != nullptr) request.protection = hooks_.protection(hooks_.user);
  if (hooks_.host_facts != nullptr) {
    HostFactsReport facts = hooks_.host_facts(hooks_.user);
    request.console_user = std::move(facts.console_user);
    request.console_user_upn = std::move(facts.console_user_upn);
    request.serial_number = std::move(facts.serial_number);
    request.model = std::move(facts.model);
    request.boot_time = facts.boot_time;
  }
  return request;
}

// Both outputs read -1 until they are known, which includes the case where the loop lacks its sync
// object or store. on_tick runs first on each tick.
void SyncLoop::Tick(int* sync_rc_out, int* report_rc_out) {
  int sync_rc = -1;
  int report_rc = -1;
  *sync_rc_out = sync_rc;
  *report_rc_out = report_rc;
  if (policy_sync_ == nullptr || store_ == nullptr) return;
  if (hooks_.on_tick != nullptr) hooks_.on_tick(hooks_.user, sync_rc_out, report_rc_out);

  // An installer that ran again over an enrolled device leaves a token nobody will spend.
  if (!config_.token_path.empty() && !config_.install_key.empty() &&
      !TokenFileMissingOrEmpty(config_.token_path)) {
    (void)DeleteInstallTokenValue(config_.install_root, config_.install_key, config_.install_value);
  }

  const SyncPolicyRequest request = BuildRequest();
  SyncPolicyResponse response;
  sync_rc = policy_sync_->SyncPolicy(request, &response);
  *sync_rc_out = sync_rc;
  // The tick ends before any state changes, so no backoff is recorded and no events are reported.
  if (sync_rc != 0 && Stopping()) {
    // A transfer cut short by the stop is nobody's failure.
    *report_rc_out = 0;
    return;
  }

  // Cleared on every tick that gets this far and set again only by a failed policy save, so
  // NextSyncDelayMs sees it only for the wait after such a failure.
  cache_pending_ = false;
  if (sync_rc == 0) {
    long_poll_ = response.has_long_poll;
    synced_once_ = true;
    // Counts consecutive successful syncs that carried a policy: three in a row give 3, a success
    // without one gives 0, and failures leave the count unchanged.
    policy_streak_ = response.has_policy ? policy_streak_ + 1 : 0;
  } else if (request.wait_seconds > 0) {
    long_poll_ = false;
  }

  if (sync_rc == 0 && response.has_policy) {
    // The text goes on as the server sent it: privacy settings that a policy leaves out are
    // decided by the policy hook, never defaulted here.
    std::string network_acl = response.network_acl;
    // The hook gets the server's text and a copy of the network ACL that it may rewrite; the copy
    // is what gets cached.
    if (hooks_.on_policy != nullptr) {
      hooks_.on_policy(hooks_.user, response.process_acl, response.file_acl,
                       response.agent_settings, response.network_acl, response.policy_version,
                       &network_acl);
    }
    const int rc = store_->SaveCachedPolicy(response.process_acl.c_str(), response.file_acl.c_str(),
                                            response.agent_settings.c_str(), network_acl.c_str(),
                                            response.policy_version);
    if (rc != 0) {
      cache_pending_ = true;
      std::fprintf(stderr,
                   "sync_loop: SaveCachedPolicy failed (rc=%d) \u2014 NOT advancing policy_version "
                   "(staying at %d, server offered %d); next tick re-requests\n",
                   rc, policy_version_, response.policy_version);
    } else {
      // The version moves only after the cache was saved, so a failed save leaves the old version
      // in the next request and the server offers the policy again.
      policy_version_ = response.policy_version;
      const int32_t heartbeat = ParseHeartbeatIntervalSeconds(response.agent_settings.c_str());
      if (heartbeat > 0) server_heartbeat_ = heartbeat;
    }
  }
  if (sync_rc == 0 && response.has_override) {
    // Override version 0 is cached as "{}". The version advances whether or not that save
    // succeeded.
    const char* text = response.override_version == 0 ? "{}" : response.override_json.c_str();
    (void)store_->SaveCachedOverride(text, response.override_version);
    override_version_ = response.override_version;
  }
  if (sync_rc == 0 && hooks_.on_success != nullptr) hooks_.on_success(hooks_.user);

  if (Stopping()) {
    report_rc = 0;
  } else {
    std::vector<EventRecord> events;
    (void)store_->GetPendingEvents(kMaxEventsPerReport, events);
    report_rc = policy_sync_->ReportEvents(config_.device_uid, events, config_.audit_upload);
    // Events are marked uploaded only after a successful report; otherwise they stay pending and
    // are read again on the next tick.
    if (report_rc == 0 && !events.empty()) {
      std::vector<int64_t> ids;
      ids.reserve(events.size());
      for (const EventRecord& event : events) ids.push_back(event.id);
      (void)store_->MarkEventsUploaded(ids);
    }
  }
  *report_rc_out = report_rc;

  if (backoff_ != nullptr) {
    // Only -1 and -3 feed the backoff; -2 and other codes leave it as it is, and a success resets
    // it.
    if (sync_rc == -1 || sync_rc == -3) {
      backoff_->RecordFailure();
    } else if (sync_rc == 0) {
      backoff_->Reset();
    }
  }
  // last_sync_at and enrolled are written only after a successful sync; a time that cannot be
  // formatted only skips the timestamp.
  if (sync_rc == 0) {
    char now[32];
    if (FormatTimeUTC(static_cast<int64_t>(std::time(nullptr)), now, sizeof(now))) {
      (void)store_->SetConfig("last_sync_at", now);
    }
    (void)store_->SetConfig("enrolled", "1");
  }
}

// Makes up to three delete attempts 100 ms apart, treating a missing file or path as done, and
// then falls back to truncating the file to zero bytes. The loop returns 0 either way.
void SyncLoop::WipeAgentToken() {
  std::fprintf(stderr, "sync_loop: 3 consecutive HTTP 401s \u2014 wiping agent_token and exiting\n");
  if (config_.token_path.empty()) return;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (DeleteFileW(config_.token_path.c_str())) return;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
    Sleep(100);
  }
  // A file that cannot be deleted can often still be emptied, which unenrols the device as well.
  HANDLE file = CreateFileW(config_.token_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return;
  }
  std::fprintf(stderr,
               "sync_loop: agent_token wipe failed (both DeleteFileW retries and truncate fallback). "
               "Next boot will see stale token; manual intervention required.\n");
}

int Orchestrator::StartSyncPath() {
  if (!enrolled_) return -1;
  if (config_.server_url.rfind("https://", 0) != 0) {
    std::fprintf(stderr,
                 "orchestrator: server_url is not an https URL. Sync loop will not start; ctl "
                 "remains available.\n");
    return -1;
  }
  http_client_ = LibcurlHttpClient::Create(
      HttpPinConfig{config_.pinned_spki_sha256_b64, config_.allow_empty_pin});
  if (http_client_ == nullptr) {
    std::fprintf(stderr,
                 "orchestrator: LibcurlHttpClient::Create returned nullptr (missing pin without "
                 "allow_empty_pin=true?). Sync loop will not start; ctl remains available.\n");
    return -1;
  }
  policy_sync_ = std::make_unique<PolicySyncWin>(http_client_.get(), config_.server_url, agent_token_);
  return StartSyncLoop(policy_sync_.get());
}

int Orchestrator::StartSyncLoop(PolicySyncWin* policy_sync) {
  backoff_ = std::make_unique<FailureBackoff>(store_.get(), FailureBackoff::kDefaultWindowSeconds);

  SyncLoopConfig config;
  config.device_uid = device_uid_;
  config.hostname = dns_host_name_;
  config.policy_version = cached_policy_.version;
  config.override_version = cached_policy_.override_version;
  config.token_path = agent_token_path_;
  config.interval_seconds = config_.interval_seconds;
  // The first request's versions and the heartbeat come from the cached policy, so a restart
  // resumes from what was stored.
  config.heartbeat_seconds = ParseHeartbeatIntervalSeconds(cached_policy_.agent_settings.c_str());
  config.audit_upload = config_.audit_upload;
  config.instance_id = instance_id_;

  sync_loop_ = std::make_unique<SyncLoop>(policy_sync, store_.get(), backoff_.get(), config);
  SyncLoopHooks hooks;
  hooks.user = this;
  // The hooks are captureless lambdas, so they convert to plain function pointers; this
  // Orchestrator travels as the user pointer.
  hooks.protection = [](void* user) {
    ProtectionReport report;
    Orchestrator::ProtectionCallback(&report, static_cast<Orchestrator*>(user));
    return report;
  };
  hooks.host_facts = [](void* user) {
    HostFacts facts;
    Orchestrator::HostFactsCallback(&facts, static_cast<Orchestrator*>(user));
    HostFactsReport report;
    report.console_user = std::move(facts.console_user);
    report.console_user_upn = std::move(facts.console_user_upn);
    report.serial_number = std::move(facts.serial_number);
    report.model = std::move(facts.model);
    report.boot_time = static_cast<int64_t>(facts.boot_time);
    return report;
  };
  hooks.on_tick = [](void* user, int*, int*) { static_cast<Orchestrator*>(user)->OnSyncTick(); };
  hooks.on_policy = [](void* user, const std::string& process_acl, const std::string& file_acl,
                       const std::string& agent_settings, const std::string& network_acl, int32_t version,
                       std::string* network_acl_copy) {
    static_cast<Orchestrator*>(user)->OnSyncedPolicy(process_acl, file_acl, agent_settings, network_acl, version,
                                                     network_acl_copy);
  };
  hooks.on_success = [](void* user) { static_cast<Orchestrator*>(user)->OnSyncSuccess(); };
  sync_loop_->set_hooks(hooks);

  sync_stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (sync_stop_event_ == nullptr) {
    sync_loop_.reset();
    return -1;
  }
  // The event that ends the loop's waits also becomes policy_sync's cancel event.
  if (policy_sync != nullptr) policy_sync->set_cancel_event(sync_stop_event_);
  try {
    sync_thread_ = StartServiceThread([this] { SyncThread(); });
  } catch (const std::system_error& e) {
    std::fprintf(stderr,
                 "orchestrator: sync thread could not start (%s). Sync loop will not start; ctl "
                 "remains available.\n",
                 e.what());
    // Undone in reverse order: the cancel event is cleared before the handle is closed, so
    // policy_sync never holds a closed handle.
    if (policy_sync != nullptr) policy_sync->set_cancel_event(nullptr);
    sync_loop_.reset();
    CloseHandle(sync_stop_event_);
    sync_stop_event_ = nullptr;
    return -1;
  }
  return 0;
}

void Orchestrator::SyncThread() {
  if (sync_loop_) (void)sync_loop_->Run(sync_stop_event_);
}

// Reached through on_success on the sync thread, after a successful sync has cached its policy and
// override.
void Orchestrator::OnSyncSuccess() { ai_scheduler_.Arm(); }

// The event is closed only after the join, so the thread never waits on a closed handle. Each step
// checks its member, so this also runs when the loop was never started.
void Orchestrator::StopSyncLoop() {
  if (sync_stop_event_ != nullptr) SetEvent(sync_stop_event_);
  if (sync_thread_.joinable()) sync_thread_.join();
  if (sync_loop_) sync_loop_->detach_policy_sync();
  if (policy_sync_) policy_sync_->set_cancel_event(nullptr);
  if (sync_stop_event_ != nullptr) {
    CloseHandle(sync_stop_event_);
    sync_stop_event_ = nullptr;
  }
  sync_loop_.reset();
}

}  // namespace keelstone::windows
