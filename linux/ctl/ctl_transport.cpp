/*
 * Moves one request and one reply over a connected stream socket. SendRequest loops until every
 * byte is written, and RecvResponse appends reads until the peer closes, bounded by a byte cap.
 * Both retry on EINTR and report other failures as status codes, with errno passed out.
 */
#include "linux/ctl/ctl_transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace keelstone::ctl_main {

int SuppressSigpipe(int) { return 0; }

int SendRequest(int fd, const std::string& request, int* error) {
  size_t done = 0;
  while (done < request.size()) {
    const ssize_t n = send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error != nullptr) *error = errno;
      return (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN) ? 1 : 2;
    }
    done += static_cast<size_t>(n);
  }
  if (error != nullptr) *error = 0;
  return 0;
}

int RecvResponse(int fd, std::string* out, size_t cap, int* error) {
  out->clear();
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      // A refusal the daemon sent just before closing still counts as the reply.
      if (errno == ECONNRESET && !out->empty() && out->back() == '\n') return 0;
      if (error != nullptr) *error = errno;
      return 2;
    }
    // The cap is checked before appending, so a reply of exactly cap bytes is accepted, and `out`
    // keeps only what arrived before the read that would overflow.
    if (out->size() + static_cast<size_t>(n) > cap) return 1;
    out->append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace keelstone::ctl_main
