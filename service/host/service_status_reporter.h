#pragma once

// Reports the service's state to the service control manager: every change goes out with the
// whole SERVICE_STATUS record, pending states with a growing checkpoint.

#include <windows.h>

#include <shared_mutex>

namespace keelstone::windows {

class ServiceStatusReporter {
 public:
  // A null handle only records the status (console mode keeps no reporter at all).
  explicit ServiceStatusReporter(SERVICE_STATUS_HANDLE handle);
  virtual ~ServiceStatusReporter() = default;
  ServiceStatusReporter(const ServiceStatusReporter&) = delete;
  ServiceStatusReporter& operator=(const ServiceStatusReporter&) = delete;

  // Records and reports a state: RUNNING accepts stop and pre-shutdown with checkpoint 0; any
  // other state accepts nothing, and a pending one advances the checkpoint.
  virtual void SetState(DWORD state, DWORD exit_code, DWORD wait_hint);
  // Reports the recorded status again, unchanged (the answer to INTERROGATE).
  virtual void Resend();
  virtual DWORD CurrentState();

 private:
  SERVICE_STATUS_HANDLE handle_;
  SERVICE_STATUS status_ = {};
  std::shared_mutex mu_;
};

}  // namespace keelstone::windows
