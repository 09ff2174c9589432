// The client side of the service control manager (OpenSCManagerW, OpenServiceW, StartServiceW,
// QueryServiceStatus, ControlService, CloseServiceHandle) over the stand-in service table.
#include <algorithm>
#include <map>
#include <mutex>

#include "compat/win32/fault_injection.h"
#include "compat/win32/handle_table.h"
#include "compat/win32/kernel_driver_services.h"
#include "compat/win32/service_control_manager.h"
#include "compat/win32/text.h"

namespace keelstone::win32 {

namespace {

// table_mu guards every access to Table(). Keys are ASCII-lowercased names, so registration and
// OpenServiceW ignore case, and registering a name again replaces the earlier service. The map is
// allocated once and never deleted, so it stays usable while static objects are destroyed.
std::mutex table_mu;
std::map<std::wstring, std::shared_ptr<StandInService>>& Table() {
  static auto* table = new std::map<std::wstring, std::shared_ptr<StandInService>>();
  return *table;
}

// Carries no state of its own; it only gives a handle the kServiceManager kind that OpenServiceW
// and CloseServiceHandle check for.
class ManagerObject : public HandleObject {
 public:
  HandleKind Kind() const override { return HandleKind::kServiceManager; }
};

// Shares ownership of the service, so an open handle keeps working after UnregisterStandInService
// or ClearStandInServices drops the table's entry. `access` is dwDesiredAccess exactly as given,
// and OpenedService tests it on every call.
class ServiceObject : public HandleObject {
 public:
  ServiceObject(std::shared_ptr<StandInService> service, DWORD access)
      : service(std::move(service)), access(access) {}
  HandleKind Kind() const override { return HandleKind::kService; }
  std::shared_ptr<StandInService> service;
  DWORD access;
};

// Every status describes a kernel driver, and only a running one accepts stop. For example, state
// SERVICE_STOPPED gives dwControlsAccepted 0.
SERVICE_STATUS StatusWithState(DWORD state) {
  SERVICE_STATUS s = {};
  s.dwServiceType = SERVICE_KERNEL_DRIVER;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  return s;
}

// Each bit of `needed` must be present in the handle's access. A handle opened with only
// SERVICE_QUERY_STATUS therefore fails StartServiceW's SERVICE_START test with
// ERROR_ACCESS_DENIED.
std::shared_ptr<ServiceObject> OpenedService(SC_HANDLE h, DWORD needed) {
  auto object = LookupHandleAs<ServiceObject>(reinterpret_cast<HANDLE>(h), HandleKind::kService);
  if (!object) return nullptr;
  if ((object->access & needed) != needed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return object;
}

}  // namespace

// Fills `status` in every case, even for rejected controls, so ControlService can still copy a
// current status out. Only SERVICE_CONTROL_INTERROGATE succeeds here.
DWORD StandInService::Control(DWORD control, SERVICE_STATUS* status) {
  *status = Query();
  return control == SERVICE_CONTROL_INTERROGATE ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
}

ScriptedService::ScriptedService(std::vector<DWORD> start_results, std::vector<DWORD> states)
    : start_results_(std::move(start_results)), states_(std::move(states)) {}

// Replays the script: call n gets start_results_[n], and past the end the last entry repeats. With
// {5, 0}, the first call fails with 5 and every later call succeeds. An empty script always
// succeeds, and any success clears stopped_.
DWORD ScriptedService::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  DWORD result = start_results_.empty()
                     ? ERROR_SUCCESS
                     : start_results_[std::min<size_t>(start_calls_, start_results_.size() - 1)];
  ++start_calls_;
  if (result == ERROR_SUCCESS) stopped_ = false;
  return result;
}

SERVICE_STATUS ScriptedService::Query() {
  std::lock_guard<std::mutex> lock(mu_);
  // stopped_ forces SERVICE_STOPPED, but the call counter still advances. With states
  // {START_PENDING, RUNNING}, query 0 reports start pending and every later one reports running.
  DWORD state = stopped_ || states_.empty()
                    ? SERVICE_STOPPED
                    : states_[std::min<size_t>(query_calls_, states_.size() - 1)];
  ++query_calls_;
  return StatusWithState(state);
}

DWORD ScriptedService::Control(DWORD control, SERVICE_STATUS* status) {
  // Stop ignores the script. Later queries report stopped until a successful Start clears the
  // flag. The base call sits outside this lock's scope because it calls Query, which takes mu_
  // again.
  if (control == SERVICE_CONTROL_STOP) {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    *status = StatusWithState(SERVICE_STOPPED);
    return ERROR_SUCCESS;
  }
  return StandInService::Control(control, status);
}

int ScriptedService::start_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return start_calls_;
}

int ScriptedService::query_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return query_calls_;
}

void RegisterStandInService(const std::wstring& name, std::shared_ptr<StandInService> service) {
  std::lock_guard<std::mutex> lock(table_mu);
  Table()[AsciiLower(name)] = std::move(service);
}

void UnregisterStandInService(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(table_mu);
  Table().erase(AsciiLower(name));
}

void ClearStandInServices() {
  std::lock_guard<std::mutex> lock(table_mu);
  Table().clear();
}

}  // namespace keelstone::win32

using namespace keelstone::win32;

// Any non-empty machine name fails, and the requested access is ignored. Each call inserts a fresh
// handle that must be closed separately.
extern "C" SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR, DWORD) {
  if (FailInjected("OpenSCManagerW")) return nullptr;
  if (lpMachineName != nullptr && *lpMachineName != L'\0') {
    SetLastError(1722);  // RPC_S_SERVER_UNAVAILABLE: there is no other machine
    return nullptr;
  }
  return reinterpret_cast<SC_HANDLE>(InsertHandle(std::make_shared<ManagerObject>()));
}

extern "C" SC_HANDLE WINAPI OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName,
                                         DWORD dwDesiredAccess) {
  if (FailInjected("OpenServiceW")) return nullptr;
  // A handle that is not a manager fails here without a last error being set in this function.
  if (!LookupHandleOfKind(reinterpret_cast<HANDLE>(hSCManager), HandleKind::kServiceManager)) {
    return nullptr;
  }
  if (lpServiceName == nullptr || *lpServiceName == L'\0') {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  std::shared_ptr<StandInService> service;
  {
    std::lock_guard<std::mutex> lock(table_mu);
    // Services registered by this process take precedence over an installed kernel driver of the
    // same name.
    auto it = Table().find(AsciiLower(lpServiceName));
    if (it != Table().end()) service = it->second;
  }
  // Not registered by this process: a driver service installed on the machine.
  if (!service) service = InstalledKernelDriverService(lpServiceName);
  if (!service) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  return reinterpret_cast<SC_HANDLE>(
      InsertHandle(std::make_shared<ServiceObject>(std::move(service), dwDesiredAccess)));
}

// The start arguments are ignored, and the service's Start error becomes the last error unchanged.
extern "C" BOOL WINAPI StartServiceW(SC_HANDLE hService, DWORD, LPCWSTR*) {
  if (FailInjected("StartServiceW")) return FALSE;
  auto service = OpenedService(hService, SERVICE_START);
  if (!service) return FALSE;
  DWORD error = service->service->Start();
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

extern "C" BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
  if (FailInjected("QueryServiceStatus")) return FALSE;
  if (lpServiceStatus == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto service = OpenedService(hService, SERVICE_QUERY_STATUS);
  if (!service) return FALSE;
  *lpServiceStatus = service->service->Query();
  return TRUE;
}

extern "C" BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl,
                                      LPSERVICE_STATUS lpServiceStatus) {
  if (FailInjected("ControlService")) return FALSE;
  // Stop needs SERVICE_STOP and interrogate needs SERVICE_INTERROGATE. Any other code needs
  // SERVICE_USER_DEFINED_CONTROL, even when the service then rejects it.
  DWORD needed = dwControl == SERVICE_CONTROL_STOP          ? SERVICE_STOP
                 : dwControl == SERVICE_CONTROL_INTERROGATE ? SERVICE_INTERROGATE
                                                            : SERVICE_USER_DEFINED_CONTROL;
  auto service = OpenedService(hService, needed);
  if (!service) return FALSE;
  SERVICE_STATUS status = {};
  DWORD error = service->service->Control(dwControl, &status);
  // The status is copied out even when the control fails, as StandInService::Control fills it in
  // either case.
  if (lpServiceStatus != nullptr) *lpServiceStatus = status;
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

extern "C" BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject) {
  // Only service and manager handles may be closed here. A handle of another kind is refused and
  // stays in the table.
  auto object = LookupHandle(reinterpret_cast<HANDLE>(hSCObject));
  if (!object) return FALSE;
  if (object->Kind() != HandleKind::kService && object->Kind() != HandleKind::kServiceManager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  RemoveHandle(reinterpret_cast<HANDLE>(hSCObject));
  return TRUE;
}
