#pragma once

// The sync loop: once the device is enrolled, one thread talks to the management server in
// passes (ticks). Each tick sends a heartbeat with the device's facts and receives organisation
// policy and settings (sync-policy), caches what arrived, uploads pending events
// (report-events), and waits: the server's heartbeat interval, long polls, jitter and the
// persisted failure back-off decide how long. Three HTTP 401 answers in a row remove the agent
// token and end the loop; the service runs on without it until the next start enrols again.

#include <windows.h>

#include <cstdint>
#include <random>
#include <string>

#include "core/sync_protocol.h"

namespace keelstone {
class SentrionConfig;
}

namespace keelstone::windows {

class PolicySyncWin;
class FailureBackoff;

struct SyncLoopConfig {
  std::string device_uid;
  std::string hostname;
  std::string os_version = "10.0";
  std::string agent_version = "1.0.47";
  int32_t policy_version = 0;
  int32_t override_version = 0;
  std::wstring token_path;
  int32_t interval_seconds = 30;
  int32_t heartbeat_seconds = 0;
  bool audit_upload = false;
  // Where the installer's one-time token lives; a leftover one is removed once enrolled.
  HKEY install_root = HKEY_LOCAL_MACHINE;
  std::wstring install_key = L"SOFTWARE\\Brantlow\\Ostrik";
  std::wstring install_value = L"install_token";
  std::string instance_id;
};

// What the host-facts hook reports for the heartbeat.
struct HostFactsReport {
  std::string console_user;
  std::string console_user_upn;
  std::string serial_number;
  std::string model;
  int64_t boot_time = 0;
};

// Calls into the orchestrator, each optional; `user` is handed back to every one.
struct SyncLoopHooks {
  void* user = nullptr;
  // At the start of every tick, with both results still -1.
  void (*on_tick)(void* user, int* sync_rc, int* report_rc) = nullptr;
  // A delivered policy before it is cached; may rewrite the network_acl working copy.
  void (*on_policy)(void* user, const std::string& process_acl, const std::string& file_acl,
                    const std::string& agent_settings, const std::string& network_acl,
                    int32_t version, std::string* network_acl_copy) = nullptr;
  ProtectionReport (*protection)(void* user) = nullptr;
  HostFactsReport (*host_facts)(void* user) = nullptr;
  // After every successful sync.
  void (*on_success)(void* user) = nullptr;
};

class SyncLoop {
 public:
  // `policy_sync`, `store` and `backoff` are not owned; the sync client may be detached while
  // the loop is not running.
  SyncLoop(PolicySyncWin* policy_sync, SentrionConfig* store, FailureBackoff* backoff,
           const SyncLoopConfig& config);
  SyncLoop(const SyncLoop&) = delete;
  SyncLoop& operator=(const SyncLoop&) = delete;

  void set_hooks(const SyncLoopHooks& hooks) { hooks_ = hooks; }
  void detach_policy_sync() { policy_sync_ = nullptr; }

  // Runs until `stop` is signalled (0) or the third 401 in a row wiped the token (0); -1 at
  // once without a sync client or a store.
  int Run(HANDLE stop);
  // One pass; both results stay -1 when the pass cannot run.
  void Tick(int* sync_rc, int* report_rc);
  void WipeAgentToken();
  // Counts one tick's 401s: either result 401 counts, a successful sync without one resets, any
  // other tick leaves the count. True when the count reached three and the token is to go.
  bool CountUnauthorized(int sync_rc, int report_rc);

  int unauthorized_count() const { return unauthorized_count_; }
  int32_t policy_version() const { return policy_version_; }
  int32_t override_version() const { return override_version_; }
  bool long_poll() const { return long_poll_; }
  bool cache_pending() const { return cache_pending_; }

 private:
  bool Stopping() const;
  SyncPolicyRequest BuildRequest() const;
  int32_t IntervalSeconds() const;

  PolicySyncWin* policy_sync_;
  SentrionConfig* store_;
  FailureBackoff* backoff_;
  SyncLoopConfig config_;
  SyncLoopHooks hooks_;
  int unauthorized_count_ = 0;
  int32_t policy_version_;
  int32_t override_version_;
  bool long_poll_ = false;
  bool synced_once_ = false;
  bool cache_pending_ = false;
  int32_t policy_streak_ = 0;
  int32_t server_heartbeat_;
  std::mt19937 random_;
  HANDLE stop_ = nullptr;
};

}  // namespace keelstone::windows
