/*
 * Admits or refuses accepted Unix-socket connections by peer uid, and drains refused ones on a
 * single thread started on first need. Refuse sends the refusal and shuts the write side. While
 * fewer than refusal_capacity are held, it queues the fd in incoming_ and wakes the thread through
 * the eventfd. DrainLoop moves queued fds into its own list, polls them with the eventfd, and
 * discards input until end of stream, an error, the byte cap or the deadline, then closes them and
 * lowers held_. The queue and all counters sit under mutex_.
 */
#include "linux/daemon/connection_admission.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

namespace keelstone {
namespace {

using Clock = std::chrono::steady_clock;

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Reads and discards what has arrived; true when the connection is finished with (end of
// stream, an error, or the cap reached).
bool DrainAvailable(int fd, size_t* drained, size_t cap) {
  char sink[16384];
  for (;;) {
    const ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) {
      *drained += static_cast<size_t>(n);
      if (*drained >= cap) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    return true;
  }
}

}  // namespace

ConnectionAdmission::ConnectionAdmission(Options options) : options_(std::move(options)) {
  // When eventfd fails, wake_fd_ stays negative and Refuse keeps nothing, so every refused
  // connection is closed at once and counted undrained.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ConnectionAdmission::~ConnectionAdmission() {
  bool joinable = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock before waking, so Refuse queues no more and DrainLoop leaves at its next
    // check. Fds still queued are closed here after the join.
    stopping_ = true;
    joinable = drainer_.joinable();
  }
  Wake();
  if (joinable) drainer_.join();
  for (const Held& held : incoming_) close(held.fd);
  incoming_.clear();
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool ConnectionAdmission::Admit(int fd, PeerCredInfo* peer) {
  PeerCredInfo info;
  // On a lookup failure the fd is closed here with no refusal sent and is not counted as refused.
  if (PeerCred::Lookup(fd, &info) != 0) {
    fprintf(stderr, "%sPeerCred::Lookup: %s\n", options_.log_prefix.c_str(), strerror(errno));
    close(fd);
    return false;
  }
  if (info.uid != options_.admitted_uid) {
    Refuse(fd);
    return false;
  }
  if (peer != nullptr) *peer = info;
  return true;
}

void ConnectionAdmission::Refuse(int fd) {
  // The refusal fits an empty socket buffer, so one send without waiting delivers it; the write
  // side is then shut so the client sees the end of the reply at once.
  if (SetNonBlocking(fd) && !options_.refusal.empty()) {
    (void)send(fd, options_.refusal.data(), options_.refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  (void)shutdown(fd, SHUT_WR);

  bool keep = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++refused_;
    // A connection is kept only while not stopping, with a working eventfd and a free place in the
    // pool.
    if (!stopping_ && wake_fd_ >= 0 && held_ < options_.refusal_capacity) {
      // The drain thread is started by the first refusal that is kept and then lives until
      // destruction.
      if (!drainer_.joinable()) {
        try {
          drainer_ = std::thread([this] { DrainLoop(); });
        } catch (const std::system_error&) {
          // No drain thread: the refusal has been sent, the connection is simply closed.
        }
      }
      if (drainer_.joinable()) {
        // Each held connection gets its own deadline, drain_limit from now, and starts with zero
        // bytes drained.
        incoming_.push_back(Held{fd, Clock::now() + options_.drain_limit, 0});
        ++held_;
        keep = true;
      }
    }
    // undrained_ counts both a full pool and a thread that could not be started.
    if (!keep) ++undrained_;
  }
  if (keep) {
    Wake();
  } else {
    close(fd);
  }
}

void ConnectionAdmission::Wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

void ConnectionAdmission::DrainLoop() {
  std::vector<Held> watching;
  std::vector<pollfd> polled;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
      for (Held& held : incoming_) watching.push_back(held);
      incoming_.clear();
    }
    polled.clear();
    // Entry 0 is the eventfd, so watching[i] pairs with polled[i + 1] below.
    polled.push_back(pollfd{wake_fd_, POLLIN, 0});
    auto soonest = Clock::time_point::max();
    for (const Held& held : watching) {
      polled.push_back(pollfd{held.fd, POLLIN, 0});
      soonest = std::min(soonest, held.deadline);
    }
    int timeout = -1;
    if (!watching.empty()) {
      // The +1 ms rounds up so poll does not return just before the soonest deadline and spin. The
      // clamp gives 0 for a deadline already past and caps waits at a minute; for example, 499.6
      // ms left truncates to 499 and becomes 500.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - Clock::now()).count() + 1;
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60000));
    }
    const int rc = poll(polled.data(), polled.size(), timeout);
    // Any poll failure other than EINTR ends the loop, and the fds watched so far are closed
    // below.
    if (rc < 0 && errno != EINTR) break;
    if (rc > 0 && (polled[0].revents & POLLIN) != 0) {
      uint64_t count = 0;
      (void)!read(wake_fd_, &count, sizeof count);
    }

    const auto now = Clock::now();
    size_t closed = 0;
    size_t kept = 0;
    for (size_t i = 0; i < watching.size(); ++i) {
      Held& held = watching[i];
      bool done = now >= held.deadline;
      // Non-zero revents include POLLHUP and POLLERR, for which recv returns 0 or an error and the
      // connection is finished.
      if (!done && rc > 0 && polled[i + 1].revents != 0) {
        done = DrainAvailable(held.fd, &held.drained, options_.drain_cap);
      }
      if (done) {
        close(held.fd);
        ++closed;
      } else {
        watching[kept++] = held;
      }
    }
    watching.resize(kept);
    if (closed > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      // The min keeps the unsigned count from wrapping below zero.
      held_ -= std::min(held_, closed);
    }
  }
  // These are the connections moved into watching; any still in incoming_ are closed by the
  // destructor.
  for (const Held& held : watching) close(held.fd);
}

size_t ConnectionAdmission::Draining() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

uint64_t ConnectionAdmission::Refused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refused_;
}

uint64_t ConnectionAdmission::ClosedUndrained() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return undrained_;
}

}  // namespace keelstone
