/*
 * Runs a command as a real child process and captures its standard output and standard error
 * through non-blocking pipes. Standard input comes from a pipe or from /dev/null. Output collects
 * in out_ and err_ only when Drain runs, which Stdout, Stderr, Wait, Running and WaitForStderr
 * call. Once Running has reaped the child, status_ holds its decoded status, and Signal and the
 * destructor no longer touch that pid.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace keelstone::test {
namespace {

// The descriptors are non-blocking, so the loop stops at end of file or when no more data is
// ready; a negative fd does nothing.
void ReadAvailable(int fd, std::string& into) {
  if (fd < 0) return;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

// A normal exit gives its code; a signal gives 128 plus its number, so SIGKILL (9) gives 137; any
// other state gives -1.
int DecodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

// Builds the environment from this process's own: each entry is split at its first '=', so values
// may contain '=', and entries without one are skipped. Then `set` is applied, where std::nullopt
// erases a name.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Environment& set, bool pipe_stdin) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = strchr(*e, '=');
    if (eq != nullptr) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [name, value] : set) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  // envp and argp point into env_text and args, so those strings must stay alive until execve.
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  int in_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe ends out of the exec'd program; dup2 below does not copy that flag,
  // so standard input, output and error stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe_stdin && pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    if (in_pipe[0] >= 0) {
      dup2(in_pipe[0], STDIN_FILENO);
    } else {
      // With no stdin pipe, a child that reads standard input gets end of file at once.
      const int null_fd = open("/dev/null", O_RDONLY);
      if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    }
    // execve does not search PATH, so argv[0] must be a path to the program. If exec fails, the
    // child exits with status 127.
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  // The parent closes the write ends, so a read sees end of file once the child and any process it
  // passed them to have exited.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (in_pipe[0] >= 0) {
    close(in_pipe[0]);
    in_fd_ = in_pipe[1];
  }
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

// Kills and reaps a child not yet reaped, retrying waitpid on EINTR, so no zombie outlives the
// object.
ChildProcess::~ChildProcess() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  CloseStdin();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

bool ChildProcess::WriteStdin(const std::string& bytes) {
  if (in_fd_ < 0) return false;
  // A child that leaves without reading must fail the write, not end the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(in_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-length write or any error other than EINTR ends with false; partial writes continue
    // from `done`.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void ChildProcess::CloseStdin() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

// Does nothing once the child is reaped, so a reused pid is never signalled.
void ChildProcess::Signal(int signal_number) {
  if (!status_ && pid_ > 0) kill(pid_, signal_number);
}

void ChildProcess::Drain() {
  ReadAvailable(out_fd_, out_);
  ReadAvailable(err_fd_, err_);
}

bool ChildProcess::Running() {
  if (status_) return false;
  int raw = 0;
  const pid_t r = waitpid(pid_, &raw, WNOHANG);
  // After reaping, a last Drain collects output written just before the exit.
  if (r == pid_) {
    status_ = DecodeStatus(raw);
    Drain();
    return false;
  }
  return true;
}

// Polls every 10 ms. On timeout it returns nothing and leaves the child running; the destructor
// kills it.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    Drain();
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Drain();
  return status_;
}

const std::string& ChildProcess::Stdout() {
  Drain();
  return out_;
}

const std::string& ChildProcess::Stderr() {
  Drain();
  return err_;
}

bool ChildProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Drain();
    if (err_.find(text) != std::string::npos) return true;
    // After the child exits or time runs out, one last Drain catches text written at the end.
    if (!Running() || std::chrono::steady_clock::now() >= deadline) {
      Drain();
      return err_.find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ChildProcess::Environment& set,
                         std::chrono::milliseconds timeout) {
  ChildProcess child(argv, set);
  ProcessResult result;
  const std::optional<int> status = child.Wait(timeout);
  // A timed-out child reports -1; its output so far is still copied, and the child is killed when
  // `child` is destroyed.
  result.status = status ? *status : -1;
  result.out = child.Stdout();
  result.err = child.Stderr();
  return result;
}

}  // namespace keelstone::test
