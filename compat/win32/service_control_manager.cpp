/*
 * Each ServiceHost runs one service program and talks to it over a socket pair. Launch spawns a
 * process with its end on descriptor 3, while RunInProcess runs a function on a thread and
 * publishes its end through SetServiceProgramChannel. Both queue a start frame with the UTF-8
 * service name before the reader thread starts. ReadLoop records statuses, control results and the
 * end notice under mu_ and wakes cv_, and Control, WaitForState and WaitForExit wait on that
 * state.
 */
#include "compat/win32/service_control_manager.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "compat/win32/service_channel.h"
#include "compat/win32/text.h"

extern char** environ;

namespace keelstone::win32 {

std::unique_ptr<ServiceHost> ServiceHost::Launch(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const std::wstring& service_name,
                                                 const std::vector<std::string>& env_extra) {
  int fds[2];
  // SOCK_CLOEXEC keeps both ends out of other programs. The dup2 action below gives the child a
  // copy at descriptor 3 that survives exec.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  constexpr int kChildChannel = 3;
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argv_ptrs;
  for (auto& a : argv) argv_ptrs.push_back(a.data());
  argv_ptrs.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // Any inherited channel variable is dropped so the child sees only the one added last; 18 is
    // the length of the prefix including '='.
    if (std::strncmp(*e, "OSTRIK_WIN_SCM_FD=", 18) != 0) env.emplace_back(*e);
  }
  env.insert(env.end(), env_extra.begin(), env_extra.end());
  env.push_back("OSTRIK_WIN_SCM_FD=" + std::to_string(kChildChannel));
  std::vector<char*> env_ptrs;
  for (auto& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], kChildChannel);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent always closes its copy of the child's end, so the reader sees end of stream once
  // the child's copies close.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return nullptr;
  }
  std::unique_ptr<ServiceHost> host(new ServiceHost());
  host->fd_ = fds[0];
  host->pid_ = pid;
  // The send result is ignored; if the child is already gone, the reader simply ends.
  SendScmFrame(host->fd_, ScmFrame{ScmFrameType::kStart, 0, 0, ToUtf8(service_name)});
  host->reader_ = std::thread([h = host.get()] { h->ReadLoop(); });
  return host;
}

std::unique_ptr<ServiceHost> ServiceHost::RunInProcess(std::function<int()> entry,
                                                       const std::wstring& service_name) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  std::unique_ptr<ServiceHost> host(new ServiceHost());
  host->fd_ = fds[0];
  // The channel is published for the whole process, so two in-process services would overwrite
  // each other.
  SetServiceProgramChannel(fds[1]);
  SendScmFrame(host->fd_, ScmFrame{ScmFrameType::kStart, 0, 0, ToUtf8(service_name)});
  host->reader_ = std::thread([h = host.get()] { h->ReadLoop(); });
  host->program_thread_ = std::thread([h = host.get(), entry = std::move(entry), program_fd = fds[1]] {
    int code = entry();
    // The channel is cleared before closing so the program side stops finding that descriptor.
    // Closing makes the reader reach end of stream and set closed_.
    SetServiceProgramChannel(-1);
    close(program_fd);
    std::lock_guard<std::mutex> lock(h->mu_);
    h->exit_code_ = code;
    h->cv_.notify_all();
  });
  return host;
}

ServiceHost::~ServiceHost() {
  bool running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    running = exit_code_ < 0;
  }
  // A child that WaitForExit has already reaped is not killed again.
  if (pid_ > 0 && running) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (program_thread_.joinable()) program_thread_.join();
  // shutdown wakes the reader's blocked recv while the descriptor is still valid; close waits
  // until the reader has been joined.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) close(fd_);
}

void ServiceHost::ReadLoop() {
  ScmFrame frame;
  while (ReceiveScmFrame(fd_, &frame)) {
    std::lock_guard<std::mutex> lock(mu_);
    // A status frame of the wrong size is dropped, but waiters are still woken.
    if (frame.type == ScmFrameType::kStatus && frame.payload.size() == sizeof(SERVICE_STATUS)) {
      SERVICE_STATUS status;
      std::memcpy(&status, frame.payload.data(), sizeof(status));
      statuses_.push_back(status);
    } else if (frame.type == ScmFrameType::kControlResult) {
      have_result_ = true;
      result_control_ = frame.a;
      result_ = frame.b;
    } else if (frame.type == ScmFrameType::kServiceEnded) {
      ended_ = true;
    }
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

DWORD ServiceHost::Control(DWORD control, int timeout_ms) {
  // control_mu_ lets only one control be outstanding, so have_result_ and result_ answer that
  // request.
  std::lock_guard<std::mutex> serial(control_mu_);
  std::unique_lock<std::mutex> lock(mu_);
  if (statuses_.empty() || statuses_.back().dwCurrentState == SERVICE_STOPPED || ended_ || closed_) {
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  const SERVICE_STATUS& last = statuses_.back();
  DWORD needed = 0;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      needed = SERVICE_ACCEPT_STOP;
      break;
    case SERVICE_CONTROL_PRESHUTDOWN:
      needed = SERVICE_ACCEPT_PRESHUTDOWN;
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      needed = SERVICE_ACCEPT_SHUTDOWN;
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      needed = SERVICE_ACCEPT_PAUSE_CONTINUE;
      break;
    case SERVICE_CONTROL_PARAMCHANGE:
      needed = SERVICE_ACCEPT_PARAMCHANGE;
      break;
    case SERVICE_CONTROL_INTERROGATE:
      break;
    default:
      // User-defined codes 128 to 255 skip the accept check, like INTERROGATE.
      if (control < 128 || control > 255) return ERROR_INVALID_SERVICE_CONTROL;
  }
  // For example, STOP while the last status is START_PENDING and accepts nothing gives
  // ERROR_SERVICE_CANNOT_ACCEPT_CTRL. While RUNNING without SERVICE_ACCEPT_STOP, it gives
  // ERROR_INVALID_SERVICE_CONTROL.
  if (needed != 0 && (last.dwControlsAccepted & needed) == 0) {
    const bool pending = last.dwCurrentState == SERVICE_START_PENDING ||
                         last.dwCurrentState == SERVICE_STOP_PENDING;
    return pending ? ERROR_SERVICE_CANNOT_ACCEPT_CTRL : ERROR_INVALID_SERVICE_CONTROL;
  }
  have_result_ = false;
  // mu_ is released during the send so the reader can keep recording frames.
  lock.unlock();
  if (!SendScmFrame(fd_, ScmFrame{ScmFrameType::kControl, control, 0, {}})) return ERROR_SERVICE_NOT_ACTIVE;
  lock.lock();
  // A channel that closes before any result arrives is reported as a time-out.
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return have_result_ || closed_; }) ||
      !have_result_) {
    return ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  return result_;
}

std::vector<SERVICE_STATUS> ServiceHost::Statuses() const {
  std::lock_guard<std::mutex> lock(mu_);
  return statuses_;
}

bool ServiceHost::WaitForState(DWORD state, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& s : statuses_) {
      if (s.dwCurrentState == state) return true;
    }
    return false;
  });
}

bool ServiceHost::ServiceEnded() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ended_;
}

int ServiceHost::WaitForExit(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (pid_ > 0) {
    while (exit_code_ < 0) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        std::lock_guard<std::mutex> lock(mu_);
        // A child ended by signal 9 gives 137.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      // The child is polled with WNOHANG every 5 ms so the deadline can be kept.
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Also wait until the program's end of the channel is closed, so that every status it
  // reported has been recorded.
  std::unique_lock<std::mutex> lock(mu_);
  // For in-process runs, exit_code_ is set by the program thread, so this wait covers both kinds
  // of run.
  if (!cv_.wait_until(lock, deadline, [&] { return exit_code_ >= 0 && closed_; })) return -1;
  return exit_code_;
}

}  // namespace keelstone::win32
