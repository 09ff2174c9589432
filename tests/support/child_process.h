#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace keelstone::test {

// A real child process with its standard output and standard error captured through pipes.
// The environment is the test's own with `set` applied on top; a value of std::nullopt removes
// a variable. The destructor kills a child that is still running and reaps it.
class ChildProcess {
 public:
  using Environment = std::map<std::string, std::optional<std::string>>;

  // Standard input is /dev/null unless `pipe_stdin`: then it is a pipe the test writes with
  // WriteStdin and ends with CloseStdin (the destructor closes it too).
  ChildProcess(const std::vector<std::string>& argv, const Environment& set = {}, bool pipe_stdin = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int signal_number);
  // The exit status (or 128 + signal), or nothing when the child still runs after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  // Writes all of `bytes` to the child's standard input; false once the child stopped reading.
  bool WriteStdin(const std::string& bytes);
  void CloseStdin();
  // Everything the child wrote so far.
  const std::string& Stdout();
  const std::string& Stderr();
  // Waits until standard error holds `text`; false after `timeout` or when the child ended
  // without writing it.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);

 private:
  void Drain();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  std::optional<int> status_;
  std::string out_;
  std::string err_;
};

struct ProcessResult {
  int status = -1;  // exit status, 128 + signal, or -1 after a time-out
  std::string out;
  std::string err;
};

// Runs a command to its end (killing it after `timeout`).
ProcessResult RunProcess(const std::vector<std::string>& argv, const ChildProcess::Environment& set = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace keelstone::test
