// ostrikd-ctl-flood: a hostile local client for the control-socket tests. It opens `rate`
// connections a second for at most `seconds` seconds (SIGTERM ends it sooner), sends a status
// request on each and leaves it open without reading for `hold_ms`, then looks once at what
// arrived and closes it. The count and the duration are bounded by its arguments. Last line:
// "flood: attempted=N connected=N refused=N seconds=S".
//
//   ostrikd-ctl-flood SOCKET RATE SECONDS HOLD_MS
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

struct Open {
  int fd;
  Clock::time_point close_at;
};

constexpr char kRequest[] = "{\"cmd\":\"status\"}\n";
constexpr char kDenied[] = "{\"error\":\"permission denied: root required\"}";

int ConnectNonBlocking(const char* path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// Looks once at what the daemon sent; true when it was the permission-denied refusal.
bool SawRefusal(int fd) {
  char buffer[128];
  const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  return n >= static_cast<ssize_t>(sizeof kDenied - 1) && memcmp(buffer, kDenied, sizeof kDenied - 1) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s SOCKET RATE SECONDS HOLD_MS\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  const long rate = strtol(argv[2], nullptr, 10);
  const long seconds = strtol(argv[3], nullptr, 10);
  const auto hold = std::chrono::milliseconds(strtol(argv[4], nullptr, 10));
  if (rate <= 0 || seconds <= 0 || rate * seconds > 100000) return 2;

  const long total = rate * seconds;
  const auto interval = std::chrono::microseconds(1000000 / rate);
  const auto start = Clock::now();
  std::deque<Open> open;
  long attempted = 0, connected = 0, refused = 0;
  auto close_due = [&](Clock::time_point now) {
    while (!open.empty() && open.front().close_at <= now) {
      if (SawRefusal(open.front().fd)) ++refused;
      close(open.front().fd);
      open.pop_front();
    }
  };
  signal(SIGTERM, OnStop);
  for (long i = 0; i < total && g_stop == 0; ++i) {
    std::this_thread::sleep_until(start + interval * i);
    close_due(Clock::now());
    ++attempted;
    const int fd = ConnectNonBlocking(path);
    if (fd < 0) continue;
    ++connected;
    (void)send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    open.push_back(Open{fd, Clock::now() + hold});
  }
  while (!open.empty()) {
    if (g_stop == 0) std::this_thread::sleep_until(open.front().close_at);
    close_due(g_stop != 0 ? Clock::time_point::max() : Clock::now());
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  printf("flood: attempted=%ld connected=%ld refused=%ld seconds=%.1f\n", attempted, connected, refused, elapsed);
  return 0;
}
