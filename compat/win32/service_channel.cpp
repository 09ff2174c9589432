/*
 * Each frame is a 16-byte header of four native-order 32-bit words (type, a, b, payload length)
 * followed by the payload, and both directions move whole frames over a stream socket. The program
 * side looks for its descriptor first in the in-process atomic, then in OSTRIK_WIN_SCM_FD.
 */
#include "compat/win32/service_channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace keelstone::win32 {

namespace {

// -1 means no manager in this process has set a channel.
std::atomic<int> in_process_channel{-1};

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of a SIGPIPE that would end the process.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero means end of stream in the middle of a frame, which counts as failure.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

bool SendScmFrame(int fd, const ScmFrame& frame) {
  uint32_t header[4] = {static_cast<uint32_t>(frame.type), frame.a, frame.b,
                        static_cast<uint32_t>(frame.payload.size())};
  std::string bytes(reinterpret_cast<const char*>(header), sizeof(header));
  bytes += frame.payload;
  return WriteAll(fd, bytes.data(), bytes.size());
}

bool ReceiveScmFrame(int fd, ScmFrame* frame) {
  uint32_t header[4];
  if (!ReadAll(fd, reinterpret_cast<char*>(header), sizeof(header))) return false;
  // Lengths over 65536 are refused before anything is allocated.
  if (header[3] > 65536) return false;
  frame->type = static_cast<ScmFrameType>(header[0]);
  frame->a = header[1];
  frame->b = header[2];
  frame->payload.assign(header[3], '\0');
  return header[3] == 0 || ReadAll(fd, frame->payload.data(), header[3]);
}

int ServiceProgramChannel() {
  int fd = in_process_channel.load();
  if (fd >= 0) return fd;
  const char* env = std::getenv("OSTRIK_WIN_SCM_FD");
  if (env == nullptr || *env == '\0') return -1;
  char* end = nullptr;
  long value = std::strtol(env, &end, 10);
  // "3" gives 3; "3x", "-1" and "70000" all give -1.
  if (*end != '\0' || value < 0 || value > 65535) return -1;
  return static_cast<int>(value);
}

void SetServiceProgramChannel(int fd) { in_process_channel.store(fd); }

}  // namespace keelstone::win32
