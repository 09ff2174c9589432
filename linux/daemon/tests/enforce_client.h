#pragma once

// A raw client of the enforce socket for tests: the bytes a preload library would send, and
// whatever comes back before the server closes.

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "linux/daemon/enforce_protocol.h"

namespace keelstone::test {

inline int ConnectEnforce(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  timeval limit{10, 0};  // a server that never answers must not hang the test
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

inline std::string Header(uint8_t op, uint8_t access, uint16_t exe_len, uint16_t target_len) {
  enforce_req_header header{op, access, exe_len, target_len};
  return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

inline std::string Question(uint8_t op, uint8_t access, const std::string& exe, const std::string& target) {
  return Header(op, access, static_cast<uint16_t>(exe.size()), static_cast<uint16_t>(target.size())) + exe + target;
}

inline bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Everything the server writes until it closes (or the 10 s guard passes).
inline std::string ReadToEnd(int fd) {
  std::string out;
  char buffer[64];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// One whole exchange: "<connect failed>" when nobody listens, else the reply bytes (empty when
// the server closed without answering).
inline std::string AskRaw(const std::string& path, const std::string& bytes) {
  const int fd = ConnectEnforce(path);
  if (fd < 0) return "<connect failed>";
  (void)SendAll(fd, bytes);
  std::string reply = ReadToEnd(fd);
  close(fd);
  return reply;
}

inline std::string Reply(uint8_t decision, uint8_t matched, uint16_t rule_id) {
  enforce_resp response{decision, matched, rule_id};
  return std::string(reinterpret_cast<const char*>(&response), sizeof response);
}

// The running program's own executable, as the server reads it for a peer.
inline std::string SelfExe() {
  char target[4096];
  const ssize_t n = readlink("/proc/self/exe", target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

}  // namespace keelstone::test
