#pragma once

#include <string>

#include "linux/daemon/enforcement_backend.h"

// The backend of a build without kernel enforcement: it never enforces and says why, so the
// daemon keeps its control plane (store, policy, events) up and reports enforcement unavailable.
class UnavailableBackend : public IEnforcementBackend {
 public:
  explicit UnavailableBackend(std::string reason);

  int Init(const EnforcementConfig& config) override { return 0; }
  int Start() override { return -1; }
  void Stop() override {}
  void Close() override {}
  int CreateClient() override { return -1; }
  int SyncProcessACL(const std::string&) override { return 0; }
  int SyncFileACL(const std::string&) override { return 0; }
  void SyncAgentSettings(int, bool) override {}
  BackendCapabilities Capabilities() override { return BackendCapabilities{}; }
  void SetEventSink(EventSink) override {}
  EnforcementState GetEnforcementState() override;
  int ReapplyApplistPolicy() override { return 0; }

 private:
  std::string reason_;
};
