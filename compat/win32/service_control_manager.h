#pragma once

// The stand-in service control manager.
//
// ServiceHost is the manager's side of one running service program: it starts the program (a
// separate process, or a function run on a thread of this process), hands it the service name,
// delivers controls the way the manager does (stop and pre-shutdown only while the service
// accepts them; interrogate and user-defined controls always), and records every status the
// service reports.
//
// StandInService is what OpenServiceW/StartServiceW/QueryServiceStatus/ControlService reach for
// a service name: tests register scripted services, and the kernel stand-in registers the driver
// services it loads and unloads.

#include <windows.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace keelstone::win32 {

class ServiceHost {
 public:
  // Starts `program` with `args` as service `service_name`; null when it cannot be started.
  static std::unique_ptr<ServiceHost> Launch(const std::string& program,
                                             const std::vector<std::string>& args,
                                             const std::wstring& service_name,
                                             const std::vector<std::string>& env_extra = {});
  // Runs `entry` (a program's main) on a thread of this process as the service program. One
  // in-process service at a time.
  static std::unique_ptr<ServiceHost> RunInProcess(std::function<int()> entry,
                                                   const std::wstring& service_name);
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // Delivers a control and answers the handler's result, or the manager's own refusal:
  // ERROR_SERVICE_NOT_ACTIVE (no status yet, or stopped), ERROR_SERVICE_CANNOT_ACCEPT_CTRL (a
  // pending state), ERROR_INVALID_SERVICE_CONTROL (not accepted), ERROR_SERVICE_REQUEST_TIMEOUT.
  DWORD Control(DWORD control, int timeout_ms = 10000);
  // Every status reported so far, in order.
  std::vector<SERVICE_STATUS> Statuses() const;
  // Waits until a status with `state` was reported; false on time-out.
  bool WaitForState(DWORD state, int timeout_ms) const;
  // Waits for the program to end; its exit code, or -1 on time-out.
  int WaitForExit(int timeout_ms);
  // True once the service's main function returned.
  bool ServiceEnded() const;

 private:
  ServiceHost() = default;
  void ReadLoop();

  int fd_ = -1;
  pid_t pid_ = -1;
  int exit_code_ = -1;
  std::thread program_thread_;  // in-process runs
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<SERVICE_STATUS> statuses_;
  bool have_result_ = false;
  DWORD result_control_ = 0;
  DWORD result_ = 0;
  bool ended_ = false;
  bool closed_ = false;
  std::mutex control_mu_;
};

class StandInService {
 public:
  virtual ~StandInService() = default;
  // StartServiceW: a Win32 error (0 started).
  virtual DWORD Start() = 0;
  // QueryServiceStatus.
  virtual SERVICE_STATUS Query() = 0;
  // ControlService: a Win32 error; *status receives the status afterwards.
  virtual DWORD Control(DWORD control, SERVICE_STATUS* status);
};

// A service whose answers follow a script: each StartServiceW takes the next start result (the
// last one repeats) and each query the next state (the last one repeats).
class ScriptedService : public StandInService {
 public:
  ScriptedService(std::vector<DWORD> start_results, std::vector<DWORD> states);
  DWORD Start() override;
  SERVICE_STATUS Query() override;
  DWORD Control(DWORD control, SERVICE_STATUS* status) override;
  int start_calls() const;
  int query_calls() const;

 private:
  mutable std::mutex mu_;
  std::vector<DWORD> start_results_;
  std::vector<DWORD> states_;
  int start_calls_ = 0;
  int query_calls_ = 0;
  bool stopped_ = false;
};

// The service table of the simulated machine (names compare case-insensitively).
void RegisterStandInService(const std::wstring& name, std::shared_ptr<StandInService> service);
void UnregisterStandInService(const std::wstring& name);
void ClearStandInServices();

}  // namespace keelstone::win32
