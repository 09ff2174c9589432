// The control socket: permissions, listener, bounded worker pool, request framing, reply
// writing, admission and audit, and the two live streams.
#include "linux/daemon/ctl_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/log_text.h"
#include "linux/daemon/peer_cred.h"
#include "linux/daemon/stale_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// Largest request line, counting its newline. Refused callers are drained one byte past this.
constexpr size_t kRequestCap = 1048576;
// Leaves room in sun_path for the terminating NUL that the zeroed address supplies.
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;  // 107
// Applies to each read through SO_RCVTIMEO, while kReadLimit bounds the whole request.
constexpr int kReceiveTimeoutSeconds = 5;
constexpr auto kReadLimit = std::chrono::seconds(10);
constexpr auto kWriteLimit = std::chrono::seconds(10);

constexpr char kBusyLine[] =
    "{\"ok\":false,\"code\":\"E_BUSY\",\"error\":\"too many control connections; try again\"}\n";
constexpr char kTooLargeLine[] =
    "{\"ok\":false,\"code\":\"E_REQUEST_TOO_LARGE\",\"error\":\"request body exceeds 1 MiB ctl cap\"}\n";
constexpr char kPermissionDenied[] = "{\"error\":\"permission denied: root required\"}";
constexpr char kStreamAck[] = "{\"ok\":true,\"streaming\":true}\n";
constexpr char kTailBusy[] = "{\"error\":\"tail_events already subscribed\"}\n";
constexpr char kNetstateBusy[] = "{\"error\":\"subscribe_network_state already subscribed\"}\n";

// The ReadFramedRequest and SendStreamFrame results are plain ints compared against these.
enum ReadResult { kReceived = 0, kTooLarge = 1, kReadError = 2, kTimedOut = 3 };
enum SendResult { kAllSent = 0, kWouldBlock = 1, kShortSend = 2, kSendError = 3 };

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Returns empty when there is no folder to prepare; for example, "sock" and "/sock" give "", and
// "/run/a/s" gives "/run/a".
std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  return path.substr(0, slash);
}

// Verbs on this list are logged with the AUDIT tag instead of cmd.
bool IsAuditVerb(const std::string& verb) {
  static const char* const kVerbs[] = {"break_glass",      "disable_break_glass", "set_break_glass",
                                       "get_break_glass_status", "set_local_policy", "get_local_policy",
                                       "get_merged_policy", "reload"};
  for (const char* v : kVerbs) {
    if (verb == v) return true;
  }
  return false;
}

// These errors are retried after a pause, since running out of descriptors or memory can pass; any
// other accept error ends the listener.
bool IsTransientAcceptError(int error) {
  return error == EMFILE || error == ENFILE || error == ECONNABORTED || error == ENOBUFS ||
         error == ENOMEM || error == EPROTO;
}

// Reads until the first newline, end of stream, the deadline or a failure. Bytes after the newline
// in the same read are dropped, and every failure path leaves out empty. With cap 1048576, a line
// of 1048575 bytes plus its newline fits, while 1048576 bytes plus a newline is kTooLarge.
int ReadFramedRequest(int fd, std::string* out, size_t cap, Clock::time_point deadline) {
  out->clear();
  char buffer[16384];
  for (;;) {
    if (Clock::now() >= deadline) {
      out->clear();
      return kTimedOut;
    }
    // out never exceeds cap, so room is at least 1, and the +1 lets one read show a byte past the
    // cap.
    const size_t room = cap + 1 - out->size();
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN here is SO_RCVTIMEO expiring, so it is reported as a timeout.
      const bool timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
      out->clear();
      return timed_out ? kTimedOut : kReadError;
    }
    // End of stream counts as received even without a newline; an empty out means the caller sent
    // nothing.
    if (n == 0) return kReceived;
    const char* newline = static_cast<const char*>(memchr(buffer, '\n', static_cast<size_t>(n)));
    const size_t counted = newline != nullptr ? static_cast<size_t>(newline - buffer) + 1 : static_cast<size_t>(n);
    if (out->size() + counted > cap) {
      out->clear();
      return kTooLarge;
    }
    out->append(buffer, counted);
    if (newline != nullptr) return kReceived;
  }
}

// Sends without blocking and waits in poll between attempts until the deadline. On failure errno
// holds ETIMEDOUT for the deadline, EPIPE for a socket error or hang-up, or send's own error.
bool WriteReply(int fd, const char* data, size_t length, Clock::time_point deadline) {
  if (!SetNonBlocking(fd)) return false;
  while (length > 0) {
    const auto now = Clock::now();
    if (now >= deadline) {
      errno = ETIMEDOUT;
      return false;
    }
    const ssize_t n = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      // The +1 ms rounds up and the wait is capped at a minute; the loop then rechecks the clock.
      const auto remaining =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      pollfd p{fd, POLLOUT, 0};
      const int rc = poll(&p, 1, static_cast<int>(std::min<long long>(remaining, 60000)));
      if (rc > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
        errno = EPIPE;
        return false;
      }
      continue;  // timed out, writable, or interrupted: re-check the clock and retry
    }
    return false;
  }
  return true;
}

// One attempt without waiting, so a slow subscriber never stalls a broadcaster. A partial write is
// reported as kShortSend because the frame on the wire is then incomplete.
int SendStreamFrame(int fd, const char* data, size_t length) {
  ssize_t n;
  do {
    n = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? kWouldBlock : kSendError;
  return static_cast<size_t>(n) == length ? kAllSent : kShortSend;
}

}  // namespace

// Allocated per handed-off connection; the worker that takes it from the queue serves, closes and
// deletes it.
struct CtlWorkerArg {
  CtlServer* server;
  int fd;
  PeerCredInfo peer;
};

namespace {

keelstone::ConnectionAdmission::Options RootOnlyAdmission() {
  keelstone::ConnectionAdmission::Options options;
  options.refusal = kPermissionDenied;
  options.admitted_uid = 0;
  // One byte past the request cap, so a refused caller's full-size request can be read away before
  // its connection closes.
  options.drain_cap = kRequestCap + 1;
  options.log_prefix = "ctl_server: ";
  return options;
}

}  // namespace

// The slots are shared so that detached workers holding their own reference keep them alive after
// the server is gone.
CtlServer::CtlServer() : pool_(std::make_shared<CtlWorkerSlots>()), admission_(RootOnlyAdmission()) {}

CtlServer::~CtlServer() {
  Stop();
  // Wake the stream subscribers' workers, then wait for every worker: they use this object.
  {
    std::lock_guard<std::mutex> lock(tail_mutex_);
    const int fd = tail_fd_.load();
    // Shutting the subscriber down wakes its worker's poll; that worker, not this code, closes the
    // descriptor.
    if (fd >= 0) (void)shutdown(fd, SHUT_RDWR);
  }
  {
    std::lock_guard<std::mutex> lock(netstate_mutex_);
    const int fd = netstate_fd_.load();
    if (fd >= 0) (void)shutdown(fd, SHUT_RDWR);
  }
  // Bounded by kWorkerDrainLimit, so a worker that is still busy cannot hold up destruction for
  // good.
  WaitForWorkers(true);
  std::lock_guard<std::mutex> lock(pool_->mutex);
  pool_->closing = true;  // idle workers end; none of them touches this object again
  pool_->work.notify_all();
}

// The steps run in order: prepare the folder, bind, publish the fd, set running_, register verbs,
// start the listener. Each failure undoes what came before it.
int CtlServer::Start(const char* socket_path) {
  socket_path_ = socket_path != nullptr ? socket_path : "";
  if (PrepareSocketParent(socket_path_) != 0) return -1;
  const int fd = BindListenerSocket(socket_path_);
  if (fd < 0) return -1;
  listen_fd_ = fd;
  running_ = true;
  RegisterVerbs();
  bool started = false;
  // A listener thread already recorded as started is never started a second time.
  if (!listener_started_) {
    try {
      listener_ = std::thread([this, fd] { RunListener(fd); });
      started = true;
    } catch (const std::system_error&) {
      started = false;
    }
  }
  if (started) {
    listener_started_ = true;
    return 0;
  }
  fprintf(stderr, "ctl_server: pthread_create failed\n");
  close(fd);
  running_ = false;
  listen_fd_ = -1;
  (void)unlink(socket_path_.c_str());
  return -1;
}

void CtlServer::Stop() {
  // The exchange lets only one caller run the shutdown, which makes repeated calls harmless.
  if (!running_.exchange(false)) return;
  // Shutting the socket down wakes the listener's accept; it is closed only after the listener
  // has left, so its number cannot be reused under a running accept.
  const int fd = listen_fd_.exchange(-1);
  if (fd >= 0) (void)shutdown(fd, SHUT_RDWR);
  if (listener_started_) {
    listener_.join();
    listener_started_ = false;
  }
  if (fd >= 0) close(fd);
  if (!socket_path_.empty()) {
    (void)unlink(socket_path_.c_str());
    socket_path_.clear();
  }
  // Stream workers are left out because they wait until their client leaves; the destructor wakes
  // them before waiting.
  WaitForWorkers(false);
}

void CtlServer::WaitForWorkers(bool including_streams) {
  std::unique_lock<std::mutex> lock(pool_->mutex);
  // The predicate ends the wait early, and the limit ends it even while workers are still busy.
  pool_->changed.wait_for(lock, kWorkerDrainLimit, [&] {
    const int busy = including_streams ? pool_->active : pool_->active - pool_->streaming;
    return busy <= 0;
  });
}

int CtlServer::PrepareSocketParent(const std::string& path) {
  created_parent_ = false;
  if (path.empty()) {
    errno = EINVAL;
    fprintf(stderr, "ctl_server: empty socket path\n");
    return -1;
  }
  if (path.size() > kMaxSocketPath) {
    fprintf(stderr, "ctl_server: socket path too long (%zu bytes, at most %zu): %s\n", path.size(),
            kMaxSocketPath, path.c_str());
    errno = ENAMETOOLONG;
    return -1;
  }
  const std::string parent = ParentOf(path);
  if (parent.empty()) return 0;
  // mkdir's mode is narrowed by the umask, so chmod then sets exactly 0700. BindListenerSocket
  // opens the folder only once the socket is bound.
  if (mkdir(parent.c_str(), 0700) == 0) {
    created_parent_ = true;
    if (chmod(parent.c_str(), 0700) != 0) {
      fprintf(stderr, "ctl_server: chmod %s 0700: %s\n", parent.c_str(), strerror(errno));
      return -1;
    }
    return 0;
  }
  if (errno != EEXIST) {
    fprintf(stderr, "ctl_server: mkdir %s: %s\n", parent.c_str(), strerror(errno));
    return -1;
  }
  // A folder we did not create keeps its mode; it must not let anyone but root swap the socket.
  struct stat st {};
  if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "ctl_server: mkdir %s: %s\n", parent.c_str(), strerror(ENOTDIR));
    return -1;
  }
  // The owner must be root or the effective user, and neither group nor others may write, so no
  // one else can replace the socket inside.
  if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fprintf(stderr,
            "ctl_server: refusing socket folder %s: it must be owned by root and not writable by "
            "group or others\n",
            parent.c_str());
    errno = EPERM;
    return -1;
  }
  return 0;
}

int CtlServer::BindListenerSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fprintf(stderr, "ctl_server: socket(): %s\n", strerror(errno));
    return -1;
  }
  // Only a socket left by an earlier run is removed: a socket_path that names the database or
  // any other file by mistake must not destroy it.
  std::string reason;
  // A non-zero result means the path holds something other than a stale socket, and nothing is
  // removed.
  if (keelstone::RemoveStaleSocket(path, &reason) != 0) {
    const int error = errno;
    fprintf(stderr, "ctl_server: refusing socket path %s: %s\n", path.c_str(), reason.c_str());
    close(fd);
    errno = error;
    return -1;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path was checked to be at most 107 bytes, so the zeroed address keeps a NUL after it.
  memcpy(address.sun_path, path.data(), path.size());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    fprintf(stderr, "ctl_server: bind(%s): %s\n", path.c_str(), strerror(error));
    close(fd);
    errno = error;
    return -1;
  }
  // Anyone may connect; admission decides what they may do.
  (void)fchmod(fd, 0666);
  (void)chmod(path.c_str(), 0666);
  // A folder created here is opened to 0755 so other users can reach the socket and be refused by
  // admission; a folder that already existed keeps its mode.
  if (created_parent_) (void)chmod(ParentOf(path).c_str(), 0755);
  // A backlog of 5 pending connections.
  if (listen(fd, 5) != 0) {
    fprintf(stderr, "ctl_server: listen(): %s\n", strerror(errno));
    close(fd);
    (void)unlink(path.c_str());
    return -1;
  }
  return fd;
}

void CtlServer::RunListener(int listen_fd) {
  // Starting at the clock's epoch makes the first transient error log at once.
  Clock::time_point last_transient_log{};
  while (running_) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      // Once Stop has shut the socket down, accept fails and the listener leaves without logging.
      if (!running_) return;
      if (error == EINTR) continue;
      if (IsTransientAcceptError(error)) {
        const auto now = Clock::now();
        // Logs at most once every 10 s, and the 100 ms sleep keeps a lack of descriptors from
        // spinning the thread.
        if (now - last_transient_log >= std::chrono::seconds(10)) {
          fprintf(stderr, "ctl_server: accept(): %s (retrying)\n", strerror(error));
          last_transient_log = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      fprintf(stderr, "ctl_server: accept(): %s\n", strerror(error));
      return;
    }

    // Other users are answered by the admission's own refusal pool, never by a worker, so no
    // number of their connections can keep a root caller from a slot.
    PeerCredInfo peer;
    if (!admission_.Admit(fd, &peer)) continue;
    if (!HandOff(fd, peer)) {
      // The busy line is sent once without waiting before the fd is closed.
      if (SetNonBlocking(fd)) (void)send(fd, kBusyLine, sizeof kBusyLine - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      close(fd);
    }
  }
}

// active counts queued plus running connections and never passes limit. The argument is allocated
// before the lock is taken, and an allocation failure is treated like a full pool.
bool CtlServer::HandOff(int fd, const PeerCredInfo& peer) {
  auto* arg = new (std::nothrow) CtlWorkerArg{this, fd, peer};
  std::unique_lock<std::mutex> lock(pool_->mutex);
  if (pool_->active >= pool_->limit || arg == nullptr) {
    delete arg;
    return false;
  }
  ++pool_->active;
  pool_->queue.push_back(arg);
  // An idle worker takes the connection, so no thread is started.
  if (pool_->idle > 0) {
    pool_->work.notify_one();
    return true;
  }
  // No idle worker: start one. Threads never outnumber admitted connections plus idle ones.
  auto* pool_ref = new (std::nothrow) std::shared_ptr<CtlWorkerSlots>(pool_);
  pthread_t thread;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Workers are detached; shutdown waits on the pool counters instead of joining.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const int rc = pool_ref == nullptr ? ENOMEM
                                     : pthread_create(
                                           &thread, &attr,
                                           [](void* p) -> void* {
                                             auto* ref = static_cast<std::shared_ptr<CtlWorkerSlots>*>(p);
                                             std::shared_ptr<CtlWorkerSlots> pool = std::move(*ref);
                                             delete ref;
                                             WorkerLoop(std::move(pool));
                                             return nullptr;
                                           },
                                           pool_ref);
  pthread_attr_destroy(&attr);
  if (rc == 0) {
    ++pool_->threads;
    return true;
  }
  delete pool_ref;
  fprintf(stderr, "ctl_server: cannot start a worker: %s\n", strerror(rc));
  // The lock is still held, so the entry just pushed is still the back of the queue and can be
  // taken back off.
  pool_->queue.pop_back();
  delete arg;
  --pool_->active;
  pool_->changed.notify_all();
  return false;
}

void CtlServer::WorkerLoop(std::shared_ptr<CtlWorkerSlots> pool) {
  // An idle worker waits this long for the next connection before it ends.
  constexpr auto kIdleLinger = std::chrono::seconds(30);
  std::unique_lock<std::mutex> lock(pool->mutex);
  for (;;) {
    if (pool->queue.empty()) {
      ++pool->idle;
      // The wait ends on a new connection, on closing, or after 30 s. An empty queue then ends the
      // thread, while a closing pool still serves what is queued.
      const bool woken = pool->work.wait_for(lock, kIdleLinger, [&] { return pool->closing || !pool->queue.empty(); });
      --pool->idle;
      if (!woken || pool->queue.empty()) break;
    }
    CtlWorkerArg* arg = pool->queue.front();
    // Connections are served in arrival order.
    pool->queue.erase(pool->queue.begin());
    lock.unlock();
    arg->server->ServeClient(arg->fd, arg->peer);
    close(arg->fd);
    delete arg;
    (void)CtlServer::TakePostResponse();
    lock.lock();
    // active drops only after the fd is closed, so a waiter in WaitForWorkers sees the connection
    // fully finished.
    if (pool->active > 0) --pool->active;
    pool->changed.notify_all();
  }
  // The thread count is lowered under the pool lock just before the thread ends.
  --pool->threads;
}

void CtlServer::ServeClient(int fd, const PeerCredInfo& peer) {
  timeval timeout{kReceiveTimeoutSeconds, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  // Only root reaches a worker: the listener's admission has refused everyone else.
  std::string exe = keelstone::LogText(PeerCred::ExePath(peer.pid));
  if (exe.empty()) exe = "(unknown)";

  std::string request;
  // The whole request must arrive within 10 s, and each read within 5 s.
  switch (ReadFramedRequest(fd, &request, kRequestCap, Clock::now() + kReadLimit)) {
    case kTooLarge:
      if (!WriteReply(fd, kTooLargeLine, sizeof kTooLargeLine - 1, Clock::now() + kWriteLimit)) {
        fprintf(stderr, "ctl_server: E_REQUEST_TOO_LARGE reply not sent: %s\n", strerror(errno));
      }
      fprintf(stderr,
              "ctl_server: request over %zu bytes rejected (E_REQUEST_TOO_LARGE) caller_pid=%d "
              "caller_uid=%u exe=%s\n",
              kRequestCap, peer.pid, peer.uid, exe.c_str());
      return;
    case kTimedOut:
      fprintf(stderr, "ctl_server: request not received in time; closing caller_pid=%d caller_uid=%u\n",
              peer.pid, peer.uid);
      return;
    case kReadError:
      fprintf(stderr, "ctl_server: request read failed: %s\n", strerror(errno));
      return;
    default:
      break;
  }
  // A caller that closes without sending anything gets no reply.
  if (request.empty()) return;

  std::string verb;
  const keelstone::CtlParse parse = keelstone::ParseCtlVerb(request, &verb);
  // The verb is logged through LogText; a request that does not parse is logged as "(invalid)".
  const std::string log_verb = parse == keelstone::CtlParse::kOk ? keelstone::LogText(verb) : "(invalid)";
  fprintf(stderr, "ctl_server: %s cmd=%s caller_pid=%d caller_uid=%u exe=%s\n",
          IsAuditVerb(verb) && parse == keelstone::CtlParse::kOk ? "AUDIT" : "cmd", log_verb.c_str(),
          peer.pid, peer.uid, exe.c_str());

  if (parse == keelstone::CtlParse::kOk) {
    // A stream holds this worker for as long as its subscriber stays connected.
    if (verb == "tail_events" || verb == "tail-events") return ServeStream(fd, true);
    if (verb == "subscribe_network_state") return ServeStream(fd, false);
  }

  // Requests that fail to parse also go to HandleParsed, which is given the parse result to build
  // its reply.
  const std::string reply = HandleParsed(request, parse, verb, CtlContext{fd, peer.uid});
  if (!WriteReply(fd, reply.data(), reply.size(), Clock::now() + kWriteLimit)) {
    fprintf(stderr, "ctl_server: reply not delivered: %s\n", strerror(errno));
  }
  // The post-response action runs only after the reply has been written or has failed.
  std::function<void()> after = TakePostResponse();
  if (after) after();
}

void CtlServer::ServeStream(int fd, bool events) {
  const char* name = events ? "tail_events" : "subscribe_network_state";
  if (!SetNonBlocking(fd)) {
    fprintf(stderr, "ctl_server: %s: cannot make the fd non-blocking\n", name);
    return;
  }
  // A 4 MiB send buffer gives room for bursts, since stream frames are sent without waiting and
  // lost when the buffer is full.
  const int send_buffer = 4194304;
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);

  std::mutex& mutex = events ? tail_mutex_ : netstate_mutex_;
  std::atomic<int>& slot = events ? tail_fd_ : netstate_fd_;
  const char* busy = events ? kTailBusy : kNetstateBusy;
  {
    std::lock_guard<std::mutex> lock(mutex);
    int expected = -1;
    // -1 means free. -2 reserves the slot while the ack is sent, so broadcasts, which need a value
    // of 0 or more, skip it and a second subscriber is told it is busy.
    if (!slot.compare_exchange_strong(expected, -2)) {
      (void)send(fd, busy, strlen(busy), MSG_NOSIGNAL | MSG_DONTWAIT);
      return;
    }
    // A failed ack frees the slot again.
    if (SendStreamFrame(fd, kStreamAck, sizeof kStreamAck - 1) != kAllSent) {
      slot.store(-1);
      return;
    }
    slot.store(fd);
  }
  {
    std::lock_guard<std::mutex> lock(pool_->mutex);
    // Counted as streaming so that Stop's WaitForWorkers(false) does not wait for this worker.
    ++pool_->streaming;
  }
  // Runs only after the fd is published in the slot.
  if (!events && slots_.network_state_attach) slots_.network_state_attach();

  timeval no_timeout{0, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &no_timeout, sizeof no_timeout);
  char sink[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int rc = poll(&p, 1, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const ssize_t n = read(fd, sink, sizeof sink);
    if (n == 0) break;
    // The stream ends on end of stream or a read error; input is read and thrown away, and EAGAIN
    // after a spurious poll wake just loops.
    if (n < 0 && errno != EINTR && errno != EAGAIN) break;
  }
  // Cleared under the broadcasters' mutex before the worker closes the descriptor, so a
  // broadcast can never write into a descriptor number that has been reused.
  DropSubscriber(slot, fd);
  std::lock_guard<std::mutex> lock(pool_->mutex);
  --pool_->streaming;
  pool_->changed.notify_all();
}

void CtlServer::DropSubscriber(std::atomic<int>& slot, int fd) {
  // The mutex is chosen by the slot's address, matching the pairing in ServeStream.
  std::mutex& mutex = &slot == &tail_fd_ ? tail_mutex_ : netstate_mutex_;
  std::lock_guard<std::mutex> lock(mutex);
  int expected = fd;
  // The slot is cleared only if it still holds this fd; a broadcaster may already have set it to
  // -1 after a failed send.
  slot.compare_exchange_strong(expected, -1);
}

void CtlServer::BroadcastEvent(const keelstone::EventRecord& record) {
  // The unlocked check skips formatting when there is no subscriber. A reserved -2 passes it and
  // is turned away under the lock.
  if (tail_fd_.load() == -1) return;
  const std::string line = format_event_ndjson(record);
  std::lock_guard<std::mutex> lock(tail_mutex_);
  const int fd = tail_fd_.load();
  if (fd < 0) return;
  switch (SendStreamFrame(fd, line.data(), line.size())) {
    // A short send leaves half a frame on the wire, so the stream is shut down. That also wakes
    // the subscriber's worker, whose DropSubscriber then finds the slot already cleared.
    case kShortSend:
      (void)shutdown(fd, SHUT_RDWR);
      tail_fd_.store(-1);
      break;
    case kSendError:
      // On a send error the slot is cleared; the worker learns of the closed connection through
      // its own poll.
      tail_fd_.store(-1);
      break;
    default:
      break;  // sent, or lost for a subscriber whose buffer is full
  }
}

void CtlServer::BroadcastNetworkState(const std::string& frame) {
  // Here both -1 and the reserved -2 are skipped before the lock is taken.
  if (netstate_fd_.load() < 0) return;
  std::lock_guard<std::mutex> lock(netstate_mutex_);
  const int fd = netstate_fd_.load();
  if (fd < 0) return;
  switch (SendStreamFrame(fd, frame.data(), frame.size())) {
    case kShortSend:
      (void)shutdown(fd, SHUT_RDWR);
      netstate_fd_.store(-1);
      break;
    case kSendError:
      netstate_fd_.store(-1);
      break;
    default:
      break;
  }
}
