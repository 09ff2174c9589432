/*
 * Serves the simulated machine over a Unix stream socket. KernelHost::Start binds and listens, and
 * an acceptor thread hands each accepted socket, with the peer's pid and uid from SO_PEERCRED, to
 * a Connection running on its own detached thread. A Connection reads frames in a loop. A command
 * frame goes through RunHostCommand and is answered with a reply, an open frame binds the
 * connection to one device handle, and later ioctl and cancel frames go to that handle. Ioctl
 * results come back through callbacks that may run on other threads; a pending count lets the
 * connection wait for them all before shutting the socket.
 */
#include "compat/wdk/host/kernel_host.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "compat/wdk/device_protocol.h"
#include "compat/wdk/host/host_commands.h"
#include "compat/wdk/kernel_internal.h"

namespace keelstone::wdk {
namespace {

// Reads the short command name of the peer process; if the file cannot be read or is empty, the
// name "process" is used.
std::string ProcessName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name.empty() ? "process" : name;
}

// One connection: a device opened by one process, or a command session.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(int fd, ucred peer, std::atomic<bool>* shutdown)
      : fd_(fd), peer_(peer), shutdown_(shutdown) {}
  // The Connection owns the descriptor and closes it only here. The socket therefore stays valid
  // while any completion callback still holds a shared reference.
  ~Connection() { close(fd_); }

  void Serve() {
    Frame frame;
    while (ReadFrame(fd_, &frame)) {
      if (!Handle(frame)) break;
    }
    // close_requested_ is set only by a kClose frame. A read failure or a rejected frame therefore
    // counts as the peer going away, which cancels its requests.
    Finish(!close_requested_);
  }

 private:
  bool Handle(const Frame& frame) {
    BodyReader reader(frame.body);
    switch (frame.type) {
      case FrameType::kCommand:
        return Command(reader.RestText());
      case FrameType::kOpen: {
        uint32_t access = 0;
        // A connection opens at most one device: a second open frame, or one without its access
        // word, ends the connection.
        if (device_ || !reader.U32(&access)) return false;
        std::string name = reader.RestText();
        uint64_t pid = static_cast<uint64_t>(peer_.pid);
        // The caller becomes a process of the machine, owned by the SID of its uid.
        Token token = TokenForUid(peer_.uid);
        EnsureProcess(pid, Utf8ToUtf16(ProcessName(peer_.pid)), token.user_sid);
        OpenResult open = OpenDevice(name, access, token, pid);
        device_ = open.handle;
        std::vector<uint8_t> body;
        PutU32(&body, static_cast<uint32_t>(open.status));
        Write(FrameType::kOpened, body);
        // A failed open ends the serve loop once its status has been sent.
        return NT_SUCCESS(open.status);
      }
      case FrameType::kIoctl: {
        uint64_t id = 0;
        uint32_t code = 0;
        uint32_t output_length = 0;
        // The frame carries the id, the control code and the output length, followed by the input
        // bytes. An ioctl before a successful open ends the connection.
        if (!device_ || !reader.U64(&id) || !reader.U32(&code) || !reader.U32(&output_length)) {
          return false;
        }
        std::vector<uint8_t> input = reader.Rest();
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // The count is raised before Ioctl because the completion may run on another thread
          // before Ioctl returns. Counted afterwards, Finish could see zero while a completion was
          // still to be written.
          pending_++;
        }
        // The callback holds its own shared reference, so the Connection, its socket and its
        // mutexes outlive the serve thread until the last completion has been written.
        auto self = shared_from_this();
        int32_t status = device_->Ioctl(code, input, output_length, id, [self, id](const IoResult& r) {
          self->Completed(id, r);
        });
        std::vector<uint8_t> body;
        PutU64(&body, id);
        PutU32(&body, static_cast<uint32_t>(status));
        // kAccepted carries the id and the status that Ioctl returned; the result itself arrives
        // later in a kCompleted frame from Completed.
        Write(FrameType::kAccepted, body);
        return true;
      }
      case FrameType::kCancel: {
        uint64_t id = 0;
        if (!device_ || !reader.U64(&id)) return false;
        device_->Cancel(id);
        return true;
      }
      case FrameType::kClose:
        close_requested_ = true;
        return false;
      default:
        return false;
    }
  }

  bool Command(const std::string& line) {
    std::string reply;
    // Commands steer the whole machine (they load code into the host), so only the host's own
    // user and root may send them; anyone may read the process table, as anyone may query
    // processes on Windows.
    bool read_only = line == "processes" || line == "ping" || line.rfind("process get ", 0) == 0;
    // Root and the host's effective uid may send anything; other users may send only the three
    // read-only forms. For example, "process get 12" passes, while "process exit 12" is refused.
    if (peer_.uid != 0 && peer_.uid != geteuid() && !read_only) {
      reply = "error access denied";
    } else if (line == "shutdown") {
      // Only the shared flag is set here; the command still answers "ok" and the connection stays
      // open.
      shutdown_->store(true);
      reply = "ok";
    } else {
      reply = RunHostCommand(line);
    }
    Write(FrameType::kReply, std::vector<uint8_t>(reply.begin(), reply.end()));
    return true;
  }

  void Completed(uint64_t id, const IoResult& result) {
    std::vector<uint8_t> body;
    PutU64(&body, id);
    PutU32(&body, static_cast<uint32_t>(result.status));
    PutU64(&body, result.information);
    body.insert(body.end(), result.output.begin(), result.output.end());
    Write(FrameType::kCompleted, body);
    std::lock_guard<std::mutex> lock(mutex_);
    // The count is decremented only after the frame is written. Finish, which waits for zero,
    // therefore cannot shut the socket before this completion has gone out.
    pending_--;
    changed_.notify_all();
  }

  // The peer closed its handle (or went away, which cancels what it left pending, as a thread
  // exit does); the connection ends once no request is pending.
  void Finish(bool peer_gone) {
    if (device_) {
      if (peer_gone) device_->Cancel(0);
      device_->Close();
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return pending_ == 0; });
    }
    // shutdown rather than close: the peer sees the end of the stream, while the descriptor stays
    // valid for the destructor and any late holders of the Connection.
    shutdown(fd_, SHUT_RDWR);
  }

  void Write(FrameType type, const std::vector<uint8_t>& body) {
    // The serve thread and completion threads write on one socket, and this lock keeps their
    // frames from interleaving.
    std::lock_guard<std::mutex> lock(write_mutex_);
    WriteFrame(fd_, type, body);
  }

  int fd_;
  ucred peer_;
  std::atomic<bool>* shutdown_;
  std::shared_ptr<DeviceHandle> device_;
  bool close_requested_ = false;
  std::mutex mutex_;
  std::mutex write_mutex_;
  std::condition_variable changed_;
  // Requests accepted but not yet completed; the count is guarded by mutex_ and signalled through
  // changed_.
  size_t pending_ = 0;
};

}  // namespace

KernelHost::~KernelHost() { Stop(); }

int KernelHost::Start(const std::string& socket_path) {
  socket_path_ = socket_path;
  std::error_code ignored;
  std::filesystem::path folder = std::filesystem::path(socket_path).parent_path();
  std::filesystem::create_directories(folder, ignored);
  // Any local user may connect: the devices' own security decides who may open them.
  chmod(folder.c_str(), 0755);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating NUL, so a path of sizeof(sun_path) bytes or
  // more is refused with ENAMETOOLONG.
  if (socket_path.size() >= sizeof(address.sun_path)) return ENAMETOOLONG;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  // A socket file left at this path would make bind fail with EADDRINUSE.
  unlink(socket_path.c_str());
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Failures return the errno value, and success returns 0.
  if (listen_fd_ < 0) return errno;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd_, 64) != 0) {
    int error = errno;
    close(listen_fd_);
    listen_fd_ = -1;
    return error;
  }
  // Set after bind, since the socket file exists only from then on; 0666 lets any local user
  // connect.
  chmod(socket_path.c_str(), 0666);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return 0;
}

void KernelHost::Stop() {
  // listen_fd_ is -1 before Start, after a failed Start and after a previous Stop. So the body
  // runs only while a socket is listening, and the destructor can always call Stop.
  if (listen_fd_ < 0) return;
  stopping_ = true;
  // Shutting down the listening socket makes a blocked accept4 return an error, so the acceptor
  // leaves its loop and the join cannot hang. The descriptor is closed only after the join.
  shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  close(listen_fd_);
  listen_fd_ = -1;
  unlink(socket_path_.c_str());
}

void KernelHost::AcceptLoop() {
  while (!stopping_) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Interrupted or aborted accepts are retried; any other error, including the one that
      // follows Stop's shutdown, ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    // Without the peer's credentials there is no uid for the command check and no pid for the
    // process table, so the socket is dropped.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
      close(fd);
      continue;
    }
    auto connection = std::make_shared<Connection>(fd, peer, &shutdown_requested_);
    // The detached thread's copy of the shared pointer keeps the Connection alive while it serves;
    // Stop does not wait for these threads.
    std::thread([connection] { connection->Serve(); }).detach();
  }
}

}  // namespace keelstone::wdk
