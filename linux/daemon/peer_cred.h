#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// Who is on the other end of a connected Unix socket.
struct PeerCredInfo {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
};

class PeerCred {
 public:
  // 0 on success; -1 when `info` is null or the kernel does not answer.
  static int Lookup(int fd, PeerCredInfo* info);
  // The peer's executable from /proc (at most 4095 bytes); empty when unknown.
  static std::string ExePath(pid_t pid);
};
