/*
 * Wraps the Windows service control manager and the filter manager's instance enumeration behind
 * the IServiceControl and IFilterInstanceApi interfaces, and turns per-driver facts into
 * protection-plane states. Each service call opens the manager and the service through a scoped
 * OpenedService, so every handle it opened is closed before the call returns. CountFilterInstances
 * walks FindFirst and then FindNext through CallGrowing, which grows one shared buffer on demand.
 * Once FindFirst has returned an entry, every exit closes the find handle. PlaneStateFrom maps the
 * install state, the query answer and the started state to a code and a reason, and
 * BuildProtectionPlanes applies it per driver and derives the learning flag.
 */
#include "service/drivers/driver_services.h"

#include <fltuser.h>

#include <vector>

namespace keelstone::windows {
namespace {

constexpr HRESULT kInsufficientBuffer = static_cast<HRESULT>(0x8007007Au);
constexpr HRESULT kNoMoreItems = static_cast<HRESULT>(0x80070103u);
constexpr int kInstanceBasicInformation = 0;
constexpr DWORD kFirstBufferBytes = 1024;
// Checked after each call, so one CallGrowing makes at most nine calls: the first, plus one after
// each of eight enlargements.
constexpr int kMaxEnlargements = 8;
// With a timeout of 1000 ms, StartAndWait queries at elapsed 0, 200, 400, 600, 800 and 1000, six
// queries in all, before it reports a timeout.
constexpr DWORD kPollMs = 200;

// Null and empty names are rejected before any manager call, and each public method returns its
// own failure value for them.
bool EmptyName(const wchar_t* name) { return name == nullptr || name[0] == L'\0'; }

// The manager and the service, both closed when this leaves scope.
class OpenedService {
 public:
  // Both failures leave get() null; manager_failed_ lets InstallState tell a manager failure from
  // a service open failure, and error_ keeps whichever GetLastError came first.
  OpenedService(const wchar_t* name, DWORD rights) {
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager_ == nullptr) {
      error_ = GetLastError();
      manager_failed_ = true;
      return;
    }
    service_ = OpenServiceW(manager_, name, rights);
    if (service_ == nullptr) error_ = GetLastError();
  }
  ~OpenedService() {
    if (service_ != nullptr) CloseServiceHandle(service_);
    if (manager_ != nullptr) CloseServiceHandle(manager_);
  }
  OpenedService(const OpenedService&) = delete;
  OpenedService& operator=(const OpenedService&) = delete;

  SC_HANDLE get() const { return service_; }
  bool manager_failed() const { return manager_failed_; }
  DWORD error() const { return error_; }

 private:
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
  bool manager_failed_ = false;
  DWORD error_ = 0;
};

// One FindFirst or FindNext call with the buffer grown on "insufficient buffer": false when it
// needed more than eight enlargements.
template <typename Call>
bool CallGrowing(std::vector<uint8_t>& buffer, Call call, HRESULT& result) {
  for (int enlargements = 0;; ++enlargements) {
    DWORD needed = 0;
    result = call(buffer.data(), static_cast<DWORD>(buffer.size()), &needed);
    // Any other result, success or failure, ends the loop with true; the caller reads `result` to
    // tell which.
    if (result != kInsufficientBuffer) return true;
    if (enlargements == kMaxEnlargements) return false;
    // Takes the reported size when it exceeds the current buffer, else doubles: from 1024 bytes
    // with needed 0 the sizes go 2048, 4096 and so on. The old contents are discarded, and the
    // larger buffer is kept for later calls.
    const size_t next = needed > buffer.size() ? needed : buffer.size() * 2;
    buffer.assign(next, 0);
  }
}

}  // namespace

// Any open failure, including a manager failure or denied access, reads as not existing.
bool Win32ServiceControl::Exists(const wchar_t* name) {
  if (EmptyName(name)) return false;
  OpenedService service(name, SERVICE_QUERY_STATUS);
  return service.get() != nullptr;
}

ServiceInstallState Win32ServiceControl::InstallState(const wchar_t* name) {
  if (EmptyName(name)) return ServiceInstallState::error;
  OpenedService service(name, SERVICE_QUERY_STATUS);
  if (service.manager_failed()) return ServiceInstallState::error;
  if (service.get() == nullptr) {
    return service.error() == ERROR_SERVICE_DOES_NOT_EXIST ? ServiceInstallState::missing
                                                           : ServiceInstallState::error;
  }
  return ServiceInstallState::installed;
}

// 0 covers an empty name, an open failure and a failed query alike; no SERVICE_* state has the
// value 0.
DWORD Win32ServiceControl::CurrentState(const wchar_t* name) {
  if (EmptyName(name)) return 0;
  OpenedService service(name, SERVICE_QUERY_STATUS);
  if (service.get() == nullptr) return 0;
  SERVICE_STATUS status = {};
  return QueryServiceStatus(service.get(), &status) ? status.dwCurrentState : 0;
}

DWORD Win32ServiceControl::StartAndWait(const wchar_t* name, DWORD timeout_ms) {
  if (EmptyName(name)) return ERROR_INVALID_NAME;
  OpenedService service(name, SERVICE_START | SERVICE_QUERY_STATUS);
  if (service.get() == nullptr) return service.error();
  if (!StartServiceW(service.get(), 0, nullptr)) {
    const DWORD error = GetLastError();
    // An already running service is not an error; the first query below then finds it running and
    // returns 0.
    if (error != ERROR_SERVICE_ALREADY_RUNNING) return error;
  }
  // elapsed is 64-bit so a timeout near the DWORD maximum cannot wrap it and loop forever. Only
  // sleep time is counted, so the real wait runs past timeout_ms by the query times, and a timeout
  // of 0 still queries once.
  for (uint64_t elapsed = 0; elapsed <= timeout_ms; elapsed += kPollMs) {
    SERVICE_STATUS status = {};
    if (!QueryServiceStatus(service.get(), &status)) return GetLastError();
    if (status.dwCurrentState == SERVICE_RUNNING) return 0;
    Sleep(kPollMs);
  }
  return ERROR_SERVICE_REQUEST_TIMEOUT;
}

bool AnyDriverStopPending(IServiceControl& control) {
  for (const DriverId driver : {DriverId::exec, DriverId::fs, DriverId::net}) {
    // A driver whose state cannot be read yields 0 and so counts as not stopping.
    if (control.CurrentState(DriverServiceName(driver)) == SERVICE_STOP_PENDING) return true;
  }
  return false;
}

HRESULT Win32FilterInstanceApi::FindFirst(const wchar_t* filter, int information_class, void* buffer, DWORD size,
                                          DWORD* returned, HANDLE* find) {
  return FilterInstanceFindFirst(filter, static_cast<INSTANCE_INFORMATION_CLASS>(information_class), buffer, size,
                                 returned, find);
}

HRESULT Win32FilterInstanceApi::FindNext(HANDLE find, int information_class, void* buffer, DWORD size,
                                         DWORD* returned) {
  return FilterInstanceFindNext(find, static_cast<INSTANCE_INFORMATION_CLASS>(information_class), buffer, size,
                                returned);
}

HRESULT Win32FilterInstanceApi::FindClose(HANDLE find) { return FilterInstanceFindClose(find); }

std::optional<uint32_t> CountFilterInstances(IFilterInstanceApi* api, const wchar_t* filter) {
  if (api == nullptr || filter == nullptr) return std::nullopt;
  std::vector<uint8_t> buffer(kFirstBufferBytes, 0);
  HANDLE find = nullptr;
  HRESULT result = 0;
  const bool first_done = CallGrowing(
      buffer,
      [&](void* data, DWORD size, DWORD* needed) {
        return api->FindFirst(filter, kInstanceBasicInformation, data, size, needed, &find);
      },
      result);
  if (!first_done) return std::nullopt;
  // A FindFirst with no more items means the filter has no instance, and the count is 0 without a
  // FindClose.
  if (result == kNoMoreItems) return 0;
  if (FAILED(result)) return std::nullopt;
  // The entry FindFirst returned is the first instance, so each successful FindNext adds one.
  uint32_t count = 1;
  for (;;) {
    const bool next_done = CallGrowing(
        buffer,
        [&](void* data, DWORD size, DWORD* needed) {
          return api->FindNext(find, kInstanceBasicInformation, data, size, needed);
        },
        result);
    if (!next_done) {
      api->FindClose(find);
      return std::nullopt;
    }
    if (result == kNoMoreItems) {
      // A failed close makes the whole count unknown, even though the enumeration finished.
      if (FAILED(api->FindClose(find))) return std::nullopt;
      return count;
    }
    if (FAILED(result)) {
      api->FindClose(find);
      return std::nullopt;
    }
    ++count;
  }
}

ProtectionPlaneState PlaneStateFrom(const PlaneFacts& facts) {
  // The install state is decided first: a missing service is code 2 and an install error is code
  // 1, whatever the query said.
  switch (facts.install) {
    case ServiceInstallState::missing:
      return {2, "not_installed"};
    case ServiceInstallState::error:
      return {1, "driver_error"};
    case ServiceInstallState::installed:
      break;
  }
  // An installed driver whose client never answered is not enforcing, and an unknown started state
  // falls through to driver_error.
  if (!facts.queried) return {1, "driver_not_connected"};
  switch (facts.started) {
    case StartedState::started:
      return {0, ""};
    case StartedState::not_started:
      return {1, "driver_stopped"};
    case StartedState::unknown:
      break;
  }
  return {1, "driver_error"};
}

const char* PlaneWord(const ProtectionPlaneState& state) {
  switch (state.code) {
    case 0:
      return "on";
    case 1:
      return "off";
    case 2:
      return "not_available";
    default:
      // Every code above 2 reads as not_used, which matches the default code 3.
      return "not_used";
  }
}

ProtectionPlanes BuildProtectionPlanes(const PlaneFacts& exec, const PlaneFacts& fs, const PlaneFacts& net,
                                       bool network_in_use, bool enforcing, bool break_glass) {
  ProtectionPlanes planes;
  planes.exec = PlaneStateFrom(exec);
  planes.file = PlaneStateFrom(fs);
  // A network plane not in use is code 3 with no reason, and the net facts are ignored.
  planes.network = network_in_use ? PlaneStateFrom(net) : ProtectionPlaneState{3, ""};
  // Break-glass forces learning: enforcing true and break_glass true still gives learning true.
  planes.learning = !enforcing || break_glass;
  planes.break_glass = break_glass;
  return planes;
}

}  // namespace keelstone::windows
