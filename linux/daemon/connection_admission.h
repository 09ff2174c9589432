#pragma once

// Admission of a freshly accepted Unix-socket connection, decided on the listener thread before
// a single byte of the request is read. A caller that is refused never reaches the server's
// workers: its refusal is sent at once and the connection is drained and closed by a small
// refusal pool of its own, so any number of refused connections cannot take a worker slot that
// an admitted caller needs.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linux/daemon/peer_cred.h"

namespace keelstone {

class ConnectionAdmission {
 public:
  struct Options {
    // Sent once, without waiting, to every refused caller; empty sends nothing.
    std::string refusal;
    // Only this user is admitted.
    uint32_t admitted_uid = 0;
    // Refused connections drained at once; more are closed right after their refusal.
    size_t refusal_capacity = 32;
    // A refused connection is drained at most this long, and at most `drain_cap` bytes, so that
    // closing does not reset it before the client has read its refusal.
    std::chrono::milliseconds drain_limit{500};
    size_t drain_cap = 1048577;
    // Prefix of the diagnostic line written when a peer's credentials cannot be read.
    std::string log_prefix = "ctl_server: ";
  };

  explicit ConnectionAdmission(Options options);
  // Closes every connection still held and ends the refusal pool's thread.
  ~ConnectionAdmission();
  ConnectionAdmission(const ConnectionAdmission&) = delete;
  ConnectionAdmission& operator=(const ConnectionAdmission&) = delete;

  // True: the caller is the admitted user; `peer` holds its credentials and the caller serves
  // and closes `fd`. False: the connection has been taken over (refused, or closed when its
  // credentials cannot be read) and the caller must not touch `fd` again. Never blocks.
  bool Admit(int fd, PeerCredInfo* peer);

  // Refused connections currently being drained.
  size_t Draining() const;
  // Refused connections so far, and those among them closed without a drain (pool full).
  uint64_t Refused() const;
  uint64_t ClosedUndrained() const;

 private:
  struct Held {
    int fd;
    std::chrono::steady_clock::time_point deadline;
    size_t drained;
  };

  void Refuse(int fd);
  void DrainLoop();
  void Wake();

  const Options options_;
  mutable std::mutex mutex_;
  std::vector<Held> incoming_;  // handed over by Refuse, taken by the drain thread
  size_t held_ = 0;             // incoming plus those the drain thread watches
  uint64_t refused_ = 0;
  uint64_t undrained_ = 0;
  bool stopping_ = false;
  int wake_fd_ = -1;  // eventfd that wakes the drain thread
  std::thread drainer_;
};

}  // namespace keelstone
