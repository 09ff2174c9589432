// Round trips of the control socket's `status` verb against a bare connect/write/read/close
// round trip to a trivial echo server on a Unix socket, measured in the same run.
// Prints both rates and, last, "ratio: X" (status round-trip time / echo round-trip time).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "linux/daemon/ctl_server.h"
#include "tests/support/temp_dir.h"

namespace {

// Returns a connected descriptor or -1. The zeroed address and the copy limit of sizeof sun_path -
// 1 keep the path NUL-terminated, so an overlong path is truncated.
int Connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// shutdown(SHUT_WR) marks the end of the request for the peer. The read loop then runs to EOF, so
// the whole reply is drained before close. The call succeeds only if at least one byte came back.
bool RoundTrip(const std::string& path, const std::string& request) {
  const int fd = Connect(path);
  if (fd < 0) return false;
  (void)!write(fd, request.data(), request.size());
  shutdown(fd, SHUT_WR);
  char buffer[4096];
  size_t total = 0;
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) total += static_cast<size_t>(n);
  close(fd);
  return total > 0;
}

// Accepts, reads one line, writes it back, closes: the cheapest possible peer.
class EchoServer {
 public:
  // Binds, listens with a backlog of 64, then serves in its own thread. A single read of up to 256
  // bytes holds the whole 17-byte status request.
  explicit EchoServer(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 64);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = accept(fd_, nullptr, nullptr);
        // accept fails once the destructor shuts the listening socket down, and that ends the
        // thread.
        if (client < 0) return;
        char buffer[256];
        const ssize_t n = read(client, buffer, sizeof buffer);
        if (n > 0) (void)!write(client, buffer, static_cast<size_t>(n));
        close(client);
      }
    });
  }
  // Shutting the socket down before closing it wakes the accept blocked in the thread, so join can
  // return.
  ~EchoServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

double MicrosPerRoundTrip(const std::string& path, const std::string& request, int count) {
  // With count = 3000, 300 untimed round trips run first. The result is the mean in microseconds
  // over the timed ones.
  for (int i = 0; i < count / 10; ++i) RoundTrip(path, request);  // warm up
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (!RoundTrip(path, request)) {
      fprintf(stderr, "round trip failed\n");
      return 0;
    }
  }
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(end - start).count() / count;
}

}  // namespace

int main() {
  if (geteuid() != 0) {
    printf("ctl_roundtrip_bench: the control socket serves root only; run as root\n");
    return 0;
  }
  keelstone::test::TempDir dir;
  const std::string status_path = dir / "ctl/ostrik.sock";
  const std::string echo_path = dir / "echo.sock";
  // The server logs one audit line per request; keep them out of the measurement's output.
  fflush(stderr);
  // Keeps the original stderr so that dup2 can restore it after the server stops.
  const int saved = dup(2);
  (void)!freopen("/dev/null", "w", stderr);

  CtlServer server;
  // The status slot returns a constant reply, so the status side measures the server's own request
  // handling rather than gathering any state.
  server.slots().status = [] {
    return std::string("{\"ok\":true,\"state\":\"bench\",\"ctl_verbs\":[\"get_events_after_id\"]}");
  };
  if (server.Start(status_path.c_str()) != 0) return 1;
  EchoServer echo(echo_path);

  constexpr int kCount = 3000;
  double best_status = 1e9, best_echo = 1e9;
  // Three rounds, each running echo then status, 3000 round trips per side. The best mean of each
  // side is kept.
  for (int round = 0; round < 3; ++round) {
    best_echo = std::min(best_echo, MicrosPerRoundTrip(echo_path, "{\"cmd\":\"status\"}\n", kCount));
    best_status = std::min(best_status, MicrosPerRoundTrip(status_path, "{\"cmd\":\"status\"}\n", kCount));
  }
  server.Stop();
  fflush(stderr);
  dup2(saved, 2);
  printf("echo round trip:   %8.1f us (%8.0f/s)\n", best_echo, 1e6 / best_echo);
  printf("status round trip: %8.1f us (%8.0f/s)\n", best_status, 1e6 / best_status);
  // For example, echo at 20 us and status at 30 us prints "ratio: 1.50".
  printf("ratio: %.2f\n", best_status / best_echo);
  return 0;
}
