#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linux/daemon/enforcement_backend.h"

namespace keelstone::test {

// A scriptable enforcement backend: the state it reports, the results of Init, CreateClient and
// Start, and a record of what the daemon told it. Tests raise events through EmitEvent.
class FakeBackend : public IEnforcementBackend {
 public:
  struct Script {
    int init_rc = 0;
    int create_client_rc = 0;
    int start_rc = 0;
    EnforcementState state;  // what GetEnforcementState reports
    bool healthy = true;
    // Above 0: once the daemon has set its event sink, one event every this many milliseconds
    // until Stop, with target paths "/fake/events/1", "/fake/events/2", ...
    int event_every_ms = 0;
  };

  FakeBackend() = default;
  explicit FakeBackend(const Script& script) : script_(script) {}
  ~FakeBackend() override;
  // From OSTRIKD_FAKE_STATE, OSTRIKD_FAKE_INIT_RC, OSTRIKD_FAKE_CREATE_CLIENT_RC,
  // OSTRIKD_FAKE_START_RC and OSTRIKD_FAKE_EVENT_EVERY_MS, for the daemon's test build.
  static Script ScriptFromEnvironment();

  int Init(const EnforcementConfig& config) override;
  int Start() override;
  void Stop() override;
  void Close() override;
  int CreateClient() override;
  int SyncProcessACL(const std::string& text) override;
  int SyncFileACL(const std::string& text) override;
  void SyncAgentSettings(int working_mode, bool break_glass_active) override;
  BackendCapabilities Capabilities() override { return BackendCapabilities{}; }
  void SetEventSink(EventSink sink) override;
  bool IsHealthy() override;
  EnforcementState GetEnforcementState() override;
  void MarkEnforcing() override { ++mark_enforcing_calls; }
  int ReapplyApplistPolicy() override { return 0; }

  void SetState(const EnforcementState& state);
  void SetCreateClientRc(int rc);
  void EmitEvent(const EnforcementEvent& event);

  std::atomic<int> init_calls{0};
  std::atomic<int> start_calls{0};
  std::atomic<int> stop_calls{0};
  std::atomic<int> close_calls{0};
  std::atomic<int> create_client_calls{0};
  std::atomic<int> mark_enforcing_calls{0};
  std::atomic<int> last_working_mode{-1};
  std::atomic<bool> last_break_glass{false};
  std::atomic<int> settings_calls{0};
  std::string ProcessAcl() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return process_acl_;
  }
  std::string FileAcl() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_acl_;
  }

 private:
  void StopEmitter();

  mutable std::mutex mutex_;
  Script script_;
  EventSink sink_;
  std::string process_acl_;
  std::string file_acl_;

  std::thread emitter_;
  std::mutex emitter_mutex_;
  std::condition_variable emitter_cv_;
  bool emitter_stop_ = false;
};

}  // namespace keelstone::test
