#pragma once

// The drivers as kernel services: starting them through the service control manager, the
// stop-pending check of a staged driver swap, the count of the file-system filter's volume
// instances, and the three protection planes reported to the management server.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "service/drivers/driver_client.h"

namespace keelstone::windows {

enum class ServiceInstallState : uint8_t {
  installed = 0,
  missing = 1,
  error = 2,
};

class IServiceControl {
 public:
  virtual ~IServiceControl() = default;
  virtual bool Exists(const wchar_t* name) = 0;
  virtual ServiceInstallState InstallState(const wchar_t* name) = 0;
  // Starts the service and polls every 200 ms until it runs; a Win32 error.
  virtual DWORD StartAndWait(const wchar_t* name, DWORD timeout_ms) = 0;
  // SERVICE_STATUS.dwCurrentState, 0 when it cannot be read.
  virtual DWORD CurrentState(const wchar_t* name) = 0;
};

class Win32ServiceControl final : public IServiceControl {
 public:
  bool Exists(const wchar_t* name) override;
  ServiceInstallState InstallState(const wchar_t* name) override;
  DWORD StartAndWait(const wchar_t* name, DWORD timeout_ms) override;
  DWORD CurrentState(const wchar_t* name) override;
};

// True when one of the three driver services is stopping (a swap left it behind).
bool AnyDriverStopPending(IServiceControl& control);

// The filter manager's instance enumeration; HRESULTs.
class IFilterInstanceApi {
 public:
  virtual ~IFilterInstanceApi() = default;
  virtual HRESULT FindFirst(const wchar_t* filter, int information_class, void* buffer, DWORD size,
                            DWORD* returned, HANDLE* find) = 0;
  virtual HRESULT FindNext(HANDLE find, int information_class, void* buffer, DWORD size, DWORD* returned) = 0;
  virtual HRESULT FindClose(HANDLE find) = 0;
};

// FilterInstanceFindFirst, FilterInstanceFindNext and FilterInstanceFindClose.
class Win32FilterInstanceApi final : public IFilterInstanceApi {
 public:
  HRESULT FindFirst(const wchar_t* filter, int information_class, void* buffer, DWORD size, DWORD* returned,
                    HANDLE* find) override;
  HRESULT FindNext(HANDLE find, int information_class, void* buffer, DWORD size, DWORD* returned) override;
  HRESULT FindClose(HANDLE find) override;
};

// The number of volume instances of `filter`; no value when it cannot be counted.
std::optional<uint32_t> CountFilterInstances(IFilterInstanceApi* api, const wchar_t* filter);

struct PlaneFacts {
  ServiceInstallState install = ServiceInstallState::missing;
  bool queried = false;  // the driver client answered a started query
  StartedState started = StartedState::unknown;
};

struct ProtectionPlaneState {
  uint8_t code = 3;  // 0 enforcing, 1 not enforcing, 2 not available, 3 not used
  std::string reason;

  bool operator==(const ProtectionPlaneState&) const = default;
};

struct ProtectionPlanes {
  ProtectionPlaneState exec;
  ProtectionPlaneState file;
  ProtectionPlaneState network;
  bool learning = false;
  bool break_glass = false;
};

ProtectionPlaneState PlaneStateFrom(const PlaneFacts& facts);
// "on", "off", "not_available", "not_used".
const char* PlaneWord(const ProtectionPlaneState& state);
ProtectionPlanes BuildProtectionPlanes(const PlaneFacts& exec, const PlaneFacts& fs, const PlaneFacts& net,
                                       bool network_in_use, bool enforcing, bool break_glass);

}  // namespace keelstone::windows
