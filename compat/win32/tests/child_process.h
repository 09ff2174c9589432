#pragma once

// A child process for the stand-in's multi-process tests: started with posix_spawn, its standard
// output read line by line, optionally run as another user through setpriv.

#include <sys/types.h>

#include <string>
#include <vector>

namespace keelstone::win32::test {

class ChildProcess {
 public:
  // Starts `argv` with `env_extra` ("NAME=value") added to this process's environment. When
  // run_as_uid is not negative, the program runs under that uid and gid through setpriv.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra,
               int run_as_uid = -1);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits up to timeout_ms for an output line starting with `prefix`; the line, or "" on time-out
  // or end of output. Lines before it are kept in Output().
  std::string WaitForLine(const std::string& prefix, int timeout_ms);
  // Waits up to timeout_ms for the exit; the exit code, 128 + signal, or -1 while still running.
  int Wait(int timeout_ms);
  void Signal(int sig);
  const std::string& Output() const { return all_; }

 private:
  bool ReadSome(int timeout_ms);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
  std::string all_;
  int status_ = -1;
};

}  // namespace keelstone::win32::test
