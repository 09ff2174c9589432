/*
 * Starts a program with posix_spawn, with its standard output on a pipe, so a test can read that
 * output line by line and collect the exit status. The constructor builds argv and the
 * environment. ReadSome appends each chunk read from the pipe to two buffers: pending_, which
 * WaitForLine consumes, and all_, which Output keeps whole. Wait reaps the child once and caches
 * status_. Signal and the destructor check status_ so that a pid already reaped is never
 * signalled. Only standard output is redirected; standard error is inherited.
 */
#include "compat/win32/tests/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace keelstone::win32::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env_extra, int run_as_uid) {
  std::vector<std::string> args;
  // With setpriv in front, argv[0] becomes its absolute path. That is needed because posix_spawn
  // does not search PATH, so the caller's own argv[0] must also be a full path.
  if (run_as_uid >= 0) {
    args = {"/usr/bin/setpriv", "--reuid=" + std::to_string(run_as_uid),
            "--regid=" + std::to_string(run_as_uid), "--clear-groups"};
  }
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char*> arg_ptrs;
  // The char pointers point into the strings of args and env. Those vectors must not change size
  // before posix_spawn has copied them.
  for (auto& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  std::vector<std::string> env;
  // Extra "NAME=value" entries come after the inherited ones.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), env_extra.begin(), env_extra.end());
  std::vector<char*> env_ptrs;
  for (auto& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  int fds[2];
  // Both ends are close-on-exec, so the child keeps only the copy that dup2 puts on descriptor 1.
  // If pipe2 fails, pid_ stays -1 and started() reports false.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid;
  if (posix_spawn(&pid, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), env_ptrs.data()) == 0) {
    pid_ = pid;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end. Otherwise read never returns 0 after the child exits, and
  // WaitForLine could not tell that the output has ended.
  close(fds[1]);
  out_fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  // Only a child that has not been reaped is killed and waited for. This avoids signalling a pid
  // the system may already have reused.
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
}

bool ChildProcess::ReadSome(int timeout_ms) {
  pollfd p = {out_fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char buffer[4096];
  ssize_t n = read(out_fd_, buffer, sizeof(buffer));
  if (n <= 0) return false;
  pending_.append(buffer, static_cast<size_t>(n));
  all_.append(buffer, static_cast<size_t>(n));
  return true;
}

std::string ChildProcess::WaitForLine(const std::string& prefix, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    size_t nl;
    // Lines before the match are removed from pending_ but remain in all_. A partial last line
    // without a newline waits for more data.
    while ((nl = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (line.compare(0, prefix.size(), prefix) == 0) return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Reached when poll timed out or read hit end of output. Past the deadline the result is "".
    // If the child has already exited and an immediate read finds nothing more, the result is also
    // "", without waiting out the time left.
    if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) {
      if (std::chrono::steady_clock::now() >= deadline) return std::string();
      if (left.count() > 0 && Wait(0) >= 0 && !ReadSome(0)) return std::string();
    }
  }
}

int ChildProcess::Wait(int timeout_ms) {
  if (status_ >= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // An exit code is kept as is. A child killed by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0 && status_ < 0) kill(pid_, sig);
}

}  // namespace keelstone::win32::test
