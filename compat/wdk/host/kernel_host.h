// The serving side of ostrik-kernel-host: a Unix socket on which each connection opens one
// device (or sends test commands), with the caller's identity taken from its peer credentials.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace keelstone::wdk {

class KernelHost {
 public:
  KernelHost() = default;
  ~KernelHost();
  KernelHost(const KernelHost&) = delete;
  KernelHost& operator=(const KernelHost&) = delete;

  // Binds the socket (creating its folder) and starts accepting; 0 or an errno value.
  int Start(const std::string& socket_path);
  // Stops accepting. Connections still open end when their peers go away.
  void Stop();
  // Set by the "shutdown" command.
  bool ShutdownRequested() const { return shutdown_requested_.load(); }

 private:
  void AcceptLoop();

  std::string socket_path_;
  int listen_fd_ = -1;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> shutdown_requested_{false};
};

}  // namespace keelstone::wdk
