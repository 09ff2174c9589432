#pragma once

// The one object that owns every component of the Windows service for the life of the process:
// Run starts everything (Start, which begins with Boot), reports SERVICE_RUNNING, waits for the
// stop event and stops everything in one fixed order (Stop).
//
// Steps that belong to components not built yet are marked SEAM where they go.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "service/host/program_data.h"
#include "service/host/rolling_file_log.h"
#include "service/host/service_config.h"
#include "service/host/service_status_reporter.h"
#include "service/pipe/ctl_server.h"

namespace keelstone {
class SentrionConfig;
}

namespace keelstone::windows {

class IHttpClient;
class EnrollClientWin;
class PolicySyncWin;
class FailureBackoff;
class SyncLoop;

// What Boot learns from loading local_policy.json.
struct BootPolicyLoad {
  bool ok = false;
  std::string error;  // the load error when not ok
  int32_t version = 0;
  size_t process_rules = 0;
  size_t file_rules = 0;
  size_t network_rules = 0;
};

// SEAM: Boot loads local_policy.json through the local policy holder (LocalPolicyHolder, built
// in service/pipeline) once it lands; until then through core's reader, with the holder's
// outcome: loaded, or the load error text of a missing or invalid file.
BootPolicyLoad LoadLocalPolicyForBoot(const std::string& path);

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
  // What a successful sync triggers (the AI-tool scan scheduler's arm, once that lands).
  void OnSyncSuccess();

 private:
  void Report(DWORD state, DWORD wait_hint);
  int InitSentrionConfig();
  void StartCtlServer();
  void StartEventPipeline();
  void StartSoloTick();
  void SoloTickThread();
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
  BootPolicyLoad local_policy_;

  std::unique_ptr<SentrionConfig> store_;
  std::unique_ptr<RollingFileLog> disk_log_;
  std::unique_ptr<CtlServer> ctl_server_;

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
};

}  // namespace keelstone::windows
