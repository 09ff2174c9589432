/*
 * Accepts one connection for a listener loop, retrying transient failures after a 100 ms pause
 * while `running` stays true; the time of the last transient log line is the only state kept
 * between calls.
 */
#include "linux/daemon/listener_accept.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

bool ListenerAccept::IsTransientError(int error) {
  return error == EMFILE || error == ENFILE || error == ECONNABORTED || error == ENOBUFS || error == ENOMEM ||
         error == EPROTO;
}

int ListenerAccept::Accept(int listen_fd, const std::atomic<bool>& running) {
  while (running.load()) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    const int error = errno;
    // Once `running` is false, any failure ends the loop without a message.
    if (!running.load()) return -1;
    if (error == EINTR) continue;
    if (!IsTransientError(error)) {
      fprintf(stderr, "%s: accept(): %s\n", prefix_, strerror(error));
      return -1;
    }
    const auto now = std::chrono::steady_clock::now();
    // The default time point means nothing was logged yet, so the first transient error always
    // logs; any within 10 s of the last logged one stay silent.
    if (last_transient_log_ == std::chrono::steady_clock::time_point{} ||
        now - last_transient_log_ >= std::chrono::seconds(10)) {
      fprintf(stderr, "%s: accept(): %s (retrying)\n", prefix_, strerror(error));
      last_transient_log_ = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}
