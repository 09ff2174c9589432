/*
 * Keeps one SERVICE_STATUS under a shared mutex. SetState rewrites and sends it under the
 * exclusive lock, so concurrent changes reach the manager in order; Resend and CurrentState only
 * read it.
 */
#include "service/host/service_status_reporter.h"

#include <mutex>

namespace keelstone::windows {

ServiceStatusReporter::ServiceStatusReporter(SERVICE_STATUS_HANDLE handle) : handle_(handle) {
  status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status_.dwCurrentState = SERVICE_START_PENDING;
}

void ServiceStatusReporter::SetState(DWORD state, DWORD exit_code, DWORD wait_hint) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  status_.dwCurrentState = state;
  status_.dwWin32ExitCode = exit_code;
  status_.dwServiceSpecificExitCode = 0;
  status_.dwWaitHint = wait_hint;
  if (state == SERVICE_RUNNING) {
    status_.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN;
    status_.dwCheckPoint = 0;
  } else {
    status_.dwControlsAccepted = 0;
    // Each pending report raises the checkpoint: START_PENDING twice gives 1 then 2, and
    // STOP_PENDING after RUNNING gives 1.
    status_.dwCheckPoint = state == SERVICE_STOPPED ? 0 : status_.dwCheckPoint + 1;
  }
  if (handle_ != nullptr) SetServiceStatus(handle_, &status_);
}

void ServiceStatusReporter::Resend() {
  SERVICE_STATUS copy;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    if (handle_ == nullptr) return;
    copy = status_;
  }
  SetServiceStatus(handle_, &copy);
}

DWORD ServiceStatusReporter::CurrentState() {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return status_.dwCurrentState;
}

}  // namespace keelstone::windows
