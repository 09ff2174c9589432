// One open+close of a file by a probe with libkeelstone preloaded, asking the daemon's real
// enforce server (the answer is allow, from an organisation document of 50 file rules), against
// the same probe without the library plus one bare socket/connect/write/read/close round trip to
// a trivial single-threaded Unix-socket echo server, all measured in the same run. The library
// costs one connection per question whatever it does; what it adds on top (path resolution, the
// executable lookup, the rule evaluation) should stay within half of that.
// Prints the figures, the ratio to a plain open for information and, last,
// "ratio: X" = preloaded / (plain + bare round trip).
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "core/sentrion_config.h"
#include "linux/daemon/enforce_protocol.h"
#include "linux/daemon/sentrion_daemon.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kOpens = 20000;
constexpr int kRoundTrips = 20000;

// The socket path is fixed and machine-wide: measure in a mount namespace of our own.
bool EnterPrivateRun() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  char run[PATH_MAX];
  if (realpath("/var/run", run) == nullptr) return false;
  if (mount("ostrik-bench", run, "tmpfs", 0, "mode=0755") != 0) return false;
  return mkdir((std::string(run) + "/keelstone").c_str(), 0755) == 0;
}

// Accepts, reads, writes the bytes back, closes: the cheapest possible peer, one thread.
class EchoServer {
 public:
  explicit EchoServer(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    (void)bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    (void)listen(fd_, 64);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        char buffer[256];
        const ssize_t n = read(client, buffer, sizeof buffer);
        if (n > 0) (void)!write(client, buffer, 4);
        close(client);
      }
    });
  }
  ~EchoServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

// Nanoseconds per connect/write/read/close round trip, the library's own pattern of calls.
double BareRoundTripNs(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  char question[6 + 64] = {0};
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
    (void)!write(fd, question, sizeof question);
    char reply[4];
    (void)!read(fd, reply, sizeof reply);
    close(fd);
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kRoundTrips;
}

double ProbeNs(const std::string& probe, const std::string& file, const std::string& lib) {
  const keelstone::test::ProcessResult r = keelstone::test::RunProcess(
      {probe, "loop", file, std::to_string(kOpens)},
      {{"LD_PRELOAD", lib.empty() ? std::optional<std::string>() : std::optional<std::string>(lib)}},
      std::chrono::minutes(5));
  return r.status == 0 ? atof(r.out.c_str()) : 0;
}

}  // namespace

int main() {
  if (geteuid() != 0 || !EnterPrivateRun()) {
    printf("preload_open_bench: needs root and a private mount namespace for the fixed enforce socket\n");
    return 0;
  }
  const std::filesystem::path build = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
  const std::string probe = (build / "linux/preload/preload-probe").string();
  const std::string lib = (build / "linux/preload/libkeelstone.so").string();
  keelstone::test::TempDir dir;
  const std::string file = dir / "measured-file";
  keelstone::test::WriteFile(file, "x\n");

  // 49 rules for other programs, then the one for the probe that allows the file.
  std::string rules;
  for (int i = 1; i < 50; ++i) {
    rules += R"({"id":)" + std::to_string(i) + R"(,"process":{"path":"/opt/tool-)" + std::to_string(i) +
             R"(/*"},"allowed_paths":[{"path":"/srv/data-)" + std::to_string(i) +
             R"(/*","access":"rw"}],"denied_paths":[{"path":"/etc/secret-*","access":"r"}]},)";
  }
  rules += R"({"id":50,"process":{"path":")" + probe + R"("},"allowed_paths":[{"path":")" + dir.Path().string() +
           R"(/*","access":"r"}]})";
  const std::string file_acl = R"({"default_action":"deny","rules":[)" + rules + "]}";
  {
    keelstone::SentrionConfig store;
    if (store.Init(dir / "ostrik.db") != 0) return 1;
    (void)store.SaveCachedPolicy("", file_acl.c_str(), R"({"working_mode":1})", nullptr, 1);
    store.Close();
  }

  fflush(stderr);
  const int saved_stderr = dup(2);
  (void)!freopen("/dev/null", "w", stderr);
  auto daemon = std::make_unique<SentrionDaemon>();
  DaemonConfig config;
  config.offline_mode = true;
  config.db_path = dir / "ostrik.db";
  config.socket_path = "";
  config.enforce_socket_path = KS_ENFORCE_SOCKET_PATH;
  config.announcements_check_enabled = false;
  const int rc = daemon->Init(config);
  fflush(stderr);
  dup2(saved_stderr, 2);
  if (rc != 0 || !daemon->EnforceServerRunning()) {
    printf("preload_open_bench: the daemon did not start its enforce server\n");
    return 1;
  }
  EchoServer echo(dir / "echo.sock");

  double plain = 1e18, preloaded = 1e18, bare = 1e18;
  for (int round = 0; round < 3; ++round) {
    plain = std::min(plain, ProbeNs(probe, file, ""));
    preloaded = std::min(preloaded, ProbeNs(probe, file, lib));
    bare = std::min(bare, BareRoundTripNs(dir / "echo.sock"));
  }
  daemon.reset();
  if (plain <= 0 || preloaded <= 0 || bare <= 0) {
    printf("preload_open_bench: a measurement failed\n");
    return 1;
  }
  printf("plain open+close:          %10.0f ns\n", plain);
  printf("preloaded open+close:      %10.0f ns\n", preloaded);
  printf("bare unix round trip:      %10.0f ns\n", bare);
  printf("preloaded / plain open (information): %.1f\n", preloaded / plain);
  printf("ratio: %.2f\n", preloaded / (plain + bare));
  return 0;
}
