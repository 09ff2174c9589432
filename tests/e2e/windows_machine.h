#pragma once

// The parts of one simulated Windows machine that the end-to-end scenarios share: a machine
// prefix, ostrik-kernel-host serving it, the three drivers installed as driver services (image
// files under the system folder, service keys in the registry), ostriksvc run as the service
// "ostrik" by the stand-in service control manager, and the control pipe and store as a client
// sees them.

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "compat/win32/service_control_manager.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace keelstone::e2e {

class WindowsMachine {
 public:
  // A fresh prefix in a temporary folder, or in `keep_dir` (created, left behind) when not empty.
  explicit WindowsMachine(const std::string& keep_dir = "");
  ~WindowsMachine();

  const std::string& Prefix() const { return prefix_; }
  std::string ProgramData(const std::string& name = "") const;
  void WriteProgramDataFile(const std::string& name, const std::string& text) const;
  // Creates a file of drive C: ("Users/bob/proj/.env").
  void WriteDriveFile(const std::string& relative, const std::string& text) const;

  // One of the machine's fact files (<prefix>/machine/<name>: accounts, drives ...).
  void WriteMachineFact(const std::string& name, const std::string& text) const;

  // Starts ostrik-kernel-host on the prefix with no driver loaded; false when it did not come up.
  bool StartKernelHost();
  // One host command and its answer ("(no host)" when it cannot be reached).
  std::string Host(const std::string& line) const;
  // Installs ostrikex, ostrikfs and ostriknet as driver services of the machine (the prefix must be
  // this process's machine: SetMachineRootForTesting).
  bool InstallDrivers() const;
  // Asks the host to shut down; its exit status.
  int StopKernelHost();

  // Starts ostriksvc as the service "ostrik", its standard error into `log_name` of the prefix;
  // waits until it reports SERVICE_RUNNING.
  bool StartService(const std::string& log_name = "service.log");
  win32::ServiceHost* Service() { return service_.get(); }
  std::string ServiceLog() const;
  // Stops the service through the manager; true once it reported SERVICE_STOPPED.
  bool StopService(int* exit_code);

  // One control request ({"cmd":...}) through the pipe; the reply text, empty on failure.
  std::string Call(const std::string& request) const;
  // ostrik-pipe-tool tail as a separate process, once it reported streaming. With `output_file`
  // its standard output goes to that file of the prefix (a reader that always keeps up; read it
  // with ReadPrefixFile), else to a pipe that the caller drains through Stdout().
  std::unique_ptr<test::ChildProcess> StartTail(const std::string& output_file = "") const;
  std::string ReadPrefixFile(const std::string& name) const;

  // Rows of the store read with SQLite as any reader would (read-only, busy wait).
  std::vector<std::vector<std::string>> Query(const std::string& sql) const;

 private:
  std::unique_ptr<test::TempDir> temp_;
  std::string prefix_;
  std::unique_ptr<test::ChildProcess> host_;
  std::unique_ptr<win32::ServiceHost> service_;
  std::string log_path_;
};

// Polls `done` every 50 ms until it is true or `limit` passed.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace keelstone::e2e
