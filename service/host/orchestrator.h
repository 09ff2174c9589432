#pragma once

// The one object that owns every component of the Windows service for the life of the process:
// Run starts everything (Start, which begins with Boot), reports SERVICE_RUNNING, waits for the
// stop event and stops everything in one fixed order (Stop).
//
// Steps that belong to components not built yet are marked SEAM where they go.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/event_record.h"
#include "core/sentrion_config.h"
#include "service/host/break_glass.h"

#include "service/host/program_data.h"
#include "service/host/rolling_file_log.h"
#include "service/host/service_config.h"
#include "service/host/service_status_reporter.h"
#include "service/pipe/ctl_server.h"

namespace keelstone::windows {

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

  // ---- Enforcement gate ----
  // ON unless a break-glass window is open; read without any lock.
  bool GateIsOn() const { return !break_glass_.active(); }
  bool reconciled() const { return reconciled_.load(); }
  // Brings the drivers in line with the gate. False when stopping or when nothing pushed.
  bool ReconcileDriversToGate();
  // SEAM: the push road (prefilter, host resolution, compile, push, start/stop) is not built yet;
  // until it is, the reconcile hands the gate to this callable, which answers whether the push ran
  // with every driver in line. Without one, a reconcile pushes nothing and answers false.
  void SetGateReconcilerForSeam(std::function<bool(bool gate_on)> reconciler) {
    gate_reconciler_.Set(std::move(reconciler));
  }
  // SEAM: the event producer's Submit, installed once the event pipeline has started (the
  // component wiring does it when it makes the producer). Installing it records the break-glass
  // row that boot found active.
  void SetEventSubmit(std::function<void(EventRecord)> submit);

 private:
  void BreakGlassTimerThread(HANDLE stop_event, HANDLE wake_event);
  void StopBreakGlassTimer();
  // Records `record` through the event producer when there is one.
  void SubmitEvent(EventRecord record);

  void Report(DWORD state, DWORD wait_hint);
  int InitSentrionConfig();
  void StartCtlServer();
  void StartEventPipeline();
  void StartSoloTick();
  void SoloTickThread();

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

  // Solo edition: the hourly tick.
  std::atomic<bool> stopping_{false};
  HANDLE tick_stop_event_ = nullptr;
  std::atomic<HANDLE> tick_wake_event_{nullptr};
  std::thread solo_tick_thread_;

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

  std::atomic<bool> reconciled_{false};
  HookSlot<std::function<bool(bool)>> gate_reconciler_;
  HookSlot<std::function<void(EventRecord)>> event_submit_;
};

}  // namespace keelstone::windows
