#pragma once

#include <atomic>
#include <chrono>

// The accept step both of the daemon's socket servers share. Running out of descriptors or
// buffers, or a connection aborted while it waited in the queue, passes: such an error is logged
// at most once per ten seconds and the listener pauses about 100 ms and tries again, so a burst
// of clients cannot end the listener for the rest of the daemon's life.
class ListenerAccept {
 public:
  // `prefix` starts each line ("ctl_server", "enforce_server").
  explicit ListenerAccept(const char* prefix) : prefix_(prefix) {}

  // The accepted descriptor (close-on-exec), or -1 when the listener is to end: `running` went
  // false (no message), or a lasting error ("<prefix>: accept(): <reason>").
  int Accept(int listen_fd, const std::atomic<bool>& running);

  static bool IsTransientError(int error);

 private:
  const char* prefix_;
  std::chrono::steady_clock::time_point last_transient_log_{};
};
