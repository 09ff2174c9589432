#include "linux/daemon/enforce_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "linux/daemon/listener_accept.h"
#include "linux/daemon/peer_cred.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;  // 107
constexpr size_t kStackPath = 1024;

// True when exactly `n` bytes arrived before `deadline`; end of stream, a read error and the
// socket's receive time-out all fail.
bool read_exact(int fd, void* buffer, size_t n, Clock::time_point deadline) {
  auto* at = static_cast<char*>(buffer);
  size_t got = 0;
  while (got < n) {
    if (Clock::now() >= deadline) return false;
    const ssize_t r = read(fd, at + got, n - got);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t n) {
  const auto* at = static_cast<const char*>(data);
  size_t sent = 0;
  while (sent < n) {
    const ssize_t w = send(fd, at + sent, n - sent, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<size_t>(w);
  }
  return true;
}

// The request as it arrives: the library sends it with one write, so one read usually brings the
// header and both paths; whatever is missing is then read exactly.
class RequestReader {
 public:
  RequestReader(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  bool Take(void* out, size_t n) {
    auto* at = static_cast<char*>(out);
    if (!filled_) {
      filled_ = true;
      for (;;) {
        if (Clock::now() >= deadline_) return false;
        const ssize_t r = read(fd_, buffer_, sizeof buffer_);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        end_ = static_cast<size_t>(r);
        break;
      }
    }
    const size_t buffered = std::min(n, end_ - next_);
    memcpy(at, buffer_ + next_, buffered);
    next_ += buffered;
    return read_exact(fd_, at + buffered, n - buffered, deadline_);
  }

 private:
  int fd_;
  Clock::time_point deadline_;
  bool filled_ = false;
  char buffer_[sizeof(enforce_req_header) + 2 * kStackPath];
  size_t next_ = 0;
  size_t end_ = 0;
};

// One received path: short ones on the stack, long ones on the heap.
class PathBuffer {
 public:
  explicit PathBuffer(size_t length) : length_(length) {
    if (length >= kStackPath) heap_ = std::make_unique<char[]>(length + 1);
  }
  char* data() { return heap_ ? heap_.get() : stack_; }
  size_t length() const { return length_; }
  void Terminate() { data()[length_] = '\0'; }

 private:
  size_t length_;
  char stack_[kStackPath];
  std::unique_ptr<char[]> heap_;
};

}  // namespace

EnforceServer::~EnforceServer() { Stop(); }

int EnforceServer::Start(const std::string& path) {
  // Every later step names the same file, also for a path longer than the address can hold.
  socket_path_ = path.substr(0, kMaxSocketPath);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fprintf(stderr, "enforce_server: socket(): %s\n", strerror(errno));
    socket_path_.clear();
    return -1;
  }
  (void)unlink(socket_path_.c_str());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, socket_path_.data(), socket_path_.size());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fprintf(stderr, "enforce_server: bind(%s): %s\n", socket_path_.c_str(), strerror(errno));
    close(fd);
    socket_path_.clear();
    return -1;
  }
  // Only root may ask; nobody can connect before listen, so the mode is in place first.
  (void)chmod(socket_path_.c_str(), 0600);
  if (listen(fd, 16) != 0) {
    fprintf(stderr, "enforce_server: listen(): %s\n", strerror(errno));
    close(fd);
    (void)unlink(socket_path_.c_str());
    socket_path_.clear();
    return -1;
  }
  listen_fd_ = fd;
  running_ = true;
  if (thread_started_ || pthread_create(&listener_, nullptr, &EnforceServer::ListenerThread, this) != 0) {
    fprintf(stderr, "enforce_server: pthread_create failed\n");
    close(fd);
    listen_fd_ = -1;
    running_ = false;
    (void)unlink(socket_path_.c_str());
    socket_path_.clear();
    return -1;
  }
  thread_started_ = true;
  return 0;
}

void EnforceServer::Stop() {
  if (!running_.exchange(false)) return;
  // Shutting the socket down wakes the listener's accept; the descriptor is closed only after
  // the listener has left, so its number cannot be reused under a running accept.
  const int fd = listen_fd_.exchange(-1);
  if (fd >= 0) (void)shutdown(fd, SHUT_RDWR);
  if (thread_started_) {
    (void)pthread_join(listener_, nullptr);
    thread_started_ = false;
  }
  if (fd >= 0) close(fd);
  if (!socket_path_.empty()) {
    (void)unlink(socket_path_.c_str());
    socket_path_.clear();
  }
}

void* EnforceServer::ListenerThread(void* server) {
  static_cast<EnforceServer*>(server)->RunListener();
  return nullptr;
}

void EnforceServer::RunListener() {
  ListenerAccept acceptor("enforce_server");
  const int listen_fd = listen_fd_.load();
  while (running_) {
    const int fd = acceptor.Accept(listen_fd, running_);
    if (fd < 0) return;
    timeval timeout{0, kReadTimeoutMs * 1000};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ServeClient(fd);
    close(fd);
  }
}

enforce_resp EnforceServer::HandleQuery(const enforce_req_header& header, const char* exe,
                                        const char* target) const {
  return keelstone::HandleEnforceQuery(header, exe, target, query_handler_);
}

void EnforceServer::ServeClient(int fd) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kRequestLimitMs);
  PeerCredInfo peer{};
  if (PeerCred::Lookup(fd, &peer) != 0) {
    fprintf(stderr, "enforce_server: PeerCred::Lookup: %s\n", strerror(errno));
    peer = PeerCredInfo{};
  }

  RequestReader request(fd, deadline);
  enforce_req_header header{};
  if (!request.Take(&header, sizeof header)) return;
  if (!keelstone::ValidateEnforceHeader(header)) return;
  PathBuffer exe(header.exe_len);
  PathBuffer target(header.target_len);
  if (!request.Take(exe.data(), exe.length())) return;
  if (!request.Take(target.data(), target.length())) return;
  exe.Terminate();
  target.Terminate();

  // The program that connected is the one asking: its own executable decides and is recorded,
  // so a caller cannot borrow another program's rules by sending that program's path.
  const std::string peer_exe = peer.pid > 0 ? PeerCred::ExePath(static_cast<pid_t>(peer.pid)) : std::string();
  const char* asking = peer_exe.empty() ? exe.data() : peer_exe.c_str();

  const enforce_resp response = keelstone::HandleEnforceQuery(header, asking, target.data(), query_handler_);
  if (!WriteAll(fd, &response, sizeof response)) return;
  if (!event_sink_ || response.decision == KS_ENFORCE_ALLOW) return;
  keelstone::EventRecord record = keelstone::BuildEnforceEventRecord(header, asking, target.data(), response);
  record.pid = peer.pid;
  record.uid = static_cast<int32_t>(peer.uid);
  event_sink_(record);
}
