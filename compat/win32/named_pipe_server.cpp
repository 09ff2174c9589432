// Server side of named pipes: CreateNamedPipeW, ConnectNamedPipe, DisconnectNamedPipe and the
// queries about the connected client.
//
// A pipe name is a folder under the prefix's pipe folder; every process that serves instances of
// the pipe listens on one socket in it. An instance listens from its creation (and again after
// ConnectNamedPipe following a disconnect), so a client may connect before ConnectNamedPipe is
// called, which then answers ERROR_PIPE_CONNECTED. One acceptor thread per process answers every
// connection at once: it hands the client to the oldest listening instance ("A", with the
// connection's disconnected flag) or answers busy ("B") when none listens; "W" asks only whether
// one listens (WaitNamedPipeW). Adding a socket to another process's pipe folder needs write
// access to the folder, which the first instance's descriptor grants to every user exactly when
// it grants them FILE_CREATE_PIPE_INSTANCE.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "compat/win32/io_reactor.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/named_pipe.h"
#include "compat/win32/overlapped_io.h"
#include "compat/win32/pipe_end.h"
#include "compat/win32/security_descriptor.h"
#include "compat/win32/tokens.h"

namespace keelstone::win32 {

namespace {

class PipeServerEnd;
void WakeAcceptor();

// Guards every listener, the instance lists and the instances' states.
std::mutex registry_mu;

// This process's socket in one pipe's folder, shared by every instance this process created.
class PipeListener {
 public:
  PipeListener(std::string folder, std::string path, int fd, ino_t ino, DWORD max_instances)
      : folder_(std::move(folder)), path_(std::move(path)), fd_(fd), ino_(ino), max_instances_(max_instances) {}
  ~PipeListener() { close(fd_); }
  // The socket goes away with this process's last instance, and the pipe with the last socket,
  // as on Windows. Called with the registry lock held.
  void Retire();
  int fd() const { return fd_; }
  const std::string& folder() const { return folder_; }
  DWORD max_instances() const { return max_instances_; }
  bool retired() const { return retired_; }

  int instances = 0;                                // guarded by registry_mu
  std::list<std::weak_ptr<PipeServerEnd>> members;  // creation order; guarded by registry_mu

 private:
  std::string folder_;
  std::string path_;
  int fd_;
  ino_t ino_;
  DWORD max_instances_;
  bool retired_ = false;
};

std::map<std::string, std::weak_ptr<PipeListener>>& Registry() {
  static auto* registry = new std::map<std::string, std::weak_ptr<PipeListener>>();
  return *registry;
}

class PipeServerEnd : public PipeEnd {
 public:
  enum class State { kListening, kConnected, kDisconnected };

  PipeServerEnd(std::shared_ptr<PipeListener> listener, bool message_read_mode, bool overlapped)
      : PipeEnd(message_read_mode, overlapped),
        listener_(std::move(listener)),
        overlapped_(overlapped),
        connected_event_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~PipeServerEnd() override { close(connected_event_); }
  HandleKind Kind() const override { return HandleKind::kPipeServer; }
  bool overlapped() const { return overlapped_; }
  const std::shared_ptr<PipeListener>& listener() const { return listener_; }
  int connected_event() const { return connected_event_; }
  int impersonation_level() const { return impersonation_level_.load(); }

  // With the registry lock held.
  State state() const { return state_; }
  void set_state(State state) { state_ = state; }

  // The acceptor hands over a client (registry lock held).
  void AttachClient(int fd, int disconnect_flag, int impersonation_level) {
    Attach(fd, disconnect_flag);
    impersonation_level_ = impersonation_level;
    state_ = State::kConnected;
    uint64_t one = 1;
    ssize_t w = write(connected_event_, &one, sizeof(one));
    (void)w;
  }

  // True when the connected client has closed its end.
  bool PeerGone() {
    auto socket = Socket();
    if (!socket) return true;
    pollfd p = {socket->fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }

  void Disconnect() {
    RaiseDisconnectFlag();
    CancelIo(this, nullptr, ERROR_PIPE_NOT_CONNECTED);
    Detach(ERROR_PIPE_NOT_CONNECTED);
    std::lock_guard<std::mutex> lock(registry_mu);
    state_ = State::kDisconnected;
  }

  void OnClose() override {
    CancelIo(this, nullptr, ERROR_OPERATION_ABORTED);
    PipeEnd::OnClose();
    std::lock_guard<std::mutex> lock(registry_mu);
    state_ = State::kDisconnected;
    listener_->members.remove_if([this](const std::weak_ptr<PipeServerEnd>& w) {
      auto p = w.lock();
      return !p || p.get() == this;
    });
    if (--listener_->instances == 0) {
      listener_->Retire();
      WakeAcceptor();  // stop watching the socket
    }
  }

 protected:
  DWORD NotConnectedError() const override {
    return state_ == State::kListening ? ERROR_PIPE_LISTENING : ERROR_PIPE_NOT_CONNECTED;
  }

 private:
  std::shared_ptr<PipeListener> listener_;
  bool overlapped_;
  int connected_event_;
  std::atomic<State> state_{State::kListening};
  std::atomic<int> impersonation_level_{SecurityImpersonation};
};

// The process's acceptor: answers every connection to one of its sockets at once.
class Acceptor {
 public:
  static Acceptor& Get() {
    static auto* acceptor = new Acceptor();  // lives as long as the process
    return *acceptor;
  }

  void Wake() {
    uint64_t one = 1;
    ssize_t w = write(wake_fd_, &one, sizeof(one));
    (void)w;
  }

 private:
  struct Waiting {
    int fd;
    std::weak_ptr<PipeListener> listener;
    std::chrono::steady_clock::time_point deadline;
  };

  Acceptor() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::vector<Waiting> waiting;  // connections whose request byte has not arrived yet
    for (;;) {
      std::vector<std::shared_ptr<PipeListener>> listeners;
      {
        std::lock_guard<std::mutex> lock(registry_mu);
        for (auto& [path, weak] : Registry()) {
          if (auto listener = weak.lock()) listeners.push_back(std::move(listener));
        }
      }
      std::vector<pollfd> fds;
      fds.push_back({wake_fd_, POLLIN, 0});
      for (auto& l : listeners) fds.push_back({l->fd(), POLLIN, 0});
      for (auto& w : waiting) fds.push_back({w.fd, POLLIN, 0});
      int timeout = waiting.empty() ? -1 : 100;
      int r = poll(fds.data(), fds.size(), timeout);
      if (r < 0 && errno != EINTR) continue;
      if (fds[0].revents & POLLIN) {
        uint64_t ignored;
        ssize_t got = read(wake_fd_, &ignored, sizeof(ignored));
        (void)got;
      }
      const auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < listeners.size(); ++i) {
        if (!(fds[1 + i].revents & POLLIN)) continue;
        for (;;) {
          int fd = accept4(listeners[i]->fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;
          }
          waiting.push_back({fd, listeners[i], now + std::chrono::seconds(5)});
        }
      }
      // Requests that arrived (a client sends its request byte right after connecting).
      std::vector<Waiting> still;
      for (auto& w : waiting) {
        char request = 0;
        ssize_t got = recv(w.fd, &request, 1, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR) && now < w.deadline) {
          still.push_back(w);
          continue;
        }
        auto listener = w.listener.lock();
        if (got == 1 && listener) {
          Answer(w.fd, request, *listener);
        } else {
          close(w.fd);
        }
      }
      waiting.swap(still);
    }
  }

  // Answers one request. Takes ownership of fd.
  static void Answer(int fd, char request, PipeListener& listener) {
    std::unique_lock<std::mutex> lock(registry_mu);
    std::shared_ptr<PipeServerEnd> free_instance;
    for (auto& weak : listener.members) {
      auto instance = weak.lock();
      if (instance && instance->state() == PipeServerEnd::State::kListening) {
        free_instance = std::move(instance);
        break;
      }
    }
    if (request == 'W' || !free_instance || !IsOpenRequest(request)) {
      char reply = (request == 'W' && free_instance) ? 'F' : 'B';
      send(fd, &reply, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      close(fd);
      return;
    }
    int flag = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (flag < 0) {
      char reply = 'B';
      send(fd, &reply, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      close(fd);
      return;
    }
    char reply = 'A';
    iovec iov = {&reply, 1};
    char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &flag, sizeof(int));
    // A client that already left still took the instance: the server sees it as a client that
    // connected and closed, as on Windows.
    sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    PreparePipeSocket(fd);
    free_instance->AttachClient(fd, flag, ImpersonationLevelForRequest(request));
    lock.unlock();
    free_instance.reset();  // may be the last reference: released without the lock
  }

  int wake_fd_;
};

void WakeAcceptor() { Acceptor::Get().Wake(); }

void PipeListener::Retire() {
  if (retired_) return;
  retired_ = true;
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0 && st.st_ino == ino_) unlink(path_.c_str());
  rmdir(folder_.c_str());  // only when no other process serves the pipe
  auto it = Registry().find(folder_);
  if (it != Registry().end() && it->second.lock().get() == this) Registry().erase(it);
}

class ConnectOp : public IoOperation {
 public:
  ConnectOp(std::shared_ptr<PipeServerEnd> end, OVERLAPPED* ov)
      : IoOperation(end.get(), kConnectChannel, ov), end_(std::move(end)) {}
  bool Attempt() override {
    uint64_t ignored;
    ssize_t got = read(end_->connected_event(), &ignored, sizeof(ignored));
    (void)got;
    {
      std::lock_guard<std::mutex> lock(registry_mu);
      if (end_->state() != PipeServerEnd::State::kConnected) return false;
    }
    Complete(ERROR_SUCCESS, 0);
    return true;
  }
  int Fd() const override { return end_->connected_event(); }
  short Events() const override { return POLLIN; }

 private:
  std::shared_ptr<PipeServerEnd> end_;
};

// True when a process listens on the socket (a connection attempt is answered or queued).
bool SocketIsLive(const std::string& path) {
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return false;
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  bool live = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 ||
              errno == EAGAIN || errno == EINPROGRESS || errno == EACCES;
  close(probe);
  return live;
}

// The sockets in a pipe's folder: live ones counted, stale ones (their process ended) removed
// when `clean` and we may.
int LiveSockets(const std::string& folder, bool clean) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return 0;
  int live = 0;
  std::vector<std::string> stale;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string path = folder + "/" + entry->d_name;
    if (SocketIsLive(path)) {
      ++live;
    } else {
      stale.push_back(path);
    }
  }
  closedir(dir);
  if (clean) {
    for (const auto& path : stale) unlink(path.c_str());
  }
  return live;
}

// Creates or joins the pipe's folder and binds this process's socket in it. Registry lock held.
DWORD BindListener(const std::string& folder, const SecurityModel* model, DWORD max_instances,
                   bool first_instance, std::shared_ptr<PipeListener>* out) {
  const uid_t me = geteuid();
  // The folder's mode is the pipe's DACL: every user may list and connect; writing (adding a
  // socket: an instance) is open to every user only with FILE_CREATE_PIPE_INSTANCE, and then the
  // folder is sticky so nobody removes another's socket.
  const bool everyone_creates = model != nullptr && model->everyone_creates_pipe_instances;
  const mode_t folder_mode = everyone_creates ? 01777 : 0755;
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st;
    if (lstat(folder.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
      const bool ours = st.st_uid == me || me == 0;
      const int live = LiveSockets(folder, ours);
      if (live > 0) {
        // The pipe exists: this is one more instance of it, which its DACL must allow.
        if (first_instance) return ERROR_ACCESS_DENIED;
      } else {
        // Left over from processes that ended: the pipe does not exist; take the folder over.
        if (!ours) return ERROR_ACCESS_DENIED;
        if (st.st_uid != me && lchown(folder.c_str(), me, getegid()) != 0) return ERROR_ACCESS_DENIED;
        if (chmod(folder.c_str(), folder_mode) != 0) return Win32ErrorFromErrno(errno);
      }
    } else if (mkdir(folder.c_str(), 0700) == 0) {
      if (chmod(folder.c_str(), folder_mode) != 0) {
        int err = errno;
        rmdir(folder.c_str());
        return Win32ErrorFromErrno(err);
      }
    } else if (errno != EEXIST) {
      return Win32ErrorFromErrno(errno);
    } else {
      continue;  // another process created it meanwhile
    }

    const std::string path = folder + "/" + std::to_string(getpid());
    if (path.size() >= sizeof(sockaddr_un::sun_path)) return ERROR_FILENAME_EXCED_RANGE;
    unlink(path.c_str());  // a socket of an ended process that had our pid
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Win32ErrorFromErrno(errno);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      int err = errno;
      close(fd);
      if (err == ENOENT) continue;  // the folder went away with the pipe's last socket
      return err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(err);
    }
    // Without a descriptor only the creator may connect (Windows grants others read access
    // only, which is not enough to open the pipe for writing).
    const mode_t mode = model != nullptr ? ModeForModel(*model, false, me) : 0600;
    if (chmod(path.c_str(), mode) != 0 || listen(fd, 128) != 0 || lstat(path.c_str(), &st) != 0) {
      int err = errno;
      unlink(path.c_str());
      close(fd);
      return Win32ErrorFromErrno(err);
    }
    auto listener = std::make_shared<PipeListener>(folder, path, fd, st.st_ino, max_instances);
    listener->instances = 1;
    Registry()[folder] = listener;
    *out = std::move(listener);
    return ERROR_SUCCESS;
  }
  return ERROR_ACCESS_DENIED;
}

// Finds or creates this process's listener of a pipe. Win32 error on failure.
DWORD ListenerFor(const std::wstring& name, const SecurityModel* model, DWORD max_instances,
                  bool first_instance, std::shared_ptr<PipeListener>* out) {
  const std::string folder = PipeFolderPath(name);
  std::lock_guard<std::mutex> lock(registry_mu);
  auto& registry = Registry();
  auto it = registry.find(folder);
  if (it != registry.end()) {
    if (auto existing = it->second.lock()) {
      if (first_instance) return ERROR_ACCESS_DENIED;
      if (existing->max_instances() != PIPE_UNLIMITED_INSTANCES &&
          existing->instances >= static_cast<int>(existing->max_instances())) {
        return ERROR_PIPE_BUSY;
      }
      ++existing->instances;
      *out = existing;
      return ERROR_SUCCESS;
    }
    registry.erase(it);
  }
  if (!MakeDirectories(PipeDirectory())) return ERROR_PATH_NOT_FOUND;
  {
    // The folder must be ours (or root's) and not open to others' renames: whoever may replace
    // entries in it could put a pipe of theirs under the service's pipe name.
    struct stat dir;
    if (lstat(PipeDirectory().c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) ||
        (dir.st_uid != geteuid() && dir.st_uid != 0) ||
        ((dir.st_mode & 022) != 0 && (dir.st_mode & S_ISVTX) == 0)) {
      return ERROR_ACCESS_DENIED;
    }
  }
  return BindListener(folder, model, max_instances, first_instance, out);
}

std::shared_ptr<PipeServerEnd> ServerEnd(HANDLE h) {
  return LookupHandleAs<PipeServerEnd>(h, HandleKind::kPipeServer);
}

std::shared_ptr<PipeEnd> AnyEnd(HANDLE h) {
  auto object = LookupHandle(h);
  if (!object) return nullptr;
  if (object->Kind() != HandleKind::kPipeServer && object->Kind() != HandleKind::kPipeClient) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return std::static_pointer_cast<PipeEnd>(object);
}

}  // namespace

}  // namespace keelstone::win32

using namespace keelstone::win32;

extern "C" HANDLE WINAPI CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode,
                                          DWORD nMaxInstances, DWORD, DWORD, DWORD,
                                          LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  if (FailInjected("CreateNamedPipeW")) return INVALID_HANDLE_VALUE;
  if (lpName == nullptr) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  auto resolved = ResolvePath(lpName);
  const DWORD access = dwOpenMode & PIPE_ACCESS_DUPLEX;
  if (resolved.kind != PathKind::kPipe) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  if (access == 0 || nMaxInstances == 0 || nMaxInstances > PIPE_UNLIMITED_INSTANCES ||
      ((dwPipeMode & PIPE_READMODE_MESSAGE) && !(dwPipeMode & PIPE_TYPE_MESSAGE)) ||
      (dwPipeMode & PIPE_NOWAIT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const SecurityModel* model = nullptr;
  if (lpSecurityAttributes != nullptr && lpSecurityAttributes->lpSecurityDescriptor != nullptr) {
    model = ModelFromDescriptor(lpSecurityAttributes->lpSecurityDescriptor);
    if (model == nullptr) {
      SetLastError(ERROR_INVALID_SECURITY_DESCR);
      return INVALID_HANDLE_VALUE;
    }
  }
  std::shared_ptr<PipeListener> listener;
  DWORD error = ListenerFor(resolved.name, model, nMaxInstances,
                            (dwOpenMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0, &listener);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  auto end = std::make_shared<PipeServerEnd>(listener, (dwPipeMode & PIPE_READMODE_MESSAGE) != 0,
                                             (dwOpenMode & FILE_FLAG_OVERLAPPED) != 0);
  {
    std::lock_guard<std::mutex> lock(registry_mu);
    listener->members.push_back(end);
  }
  Acceptor::Get().Wake();  // a new socket to watch, or a new instance that listens
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(std::move(end));
}

extern "C" BOOL WINAPI ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped) {
  if (FailInjected("ConnectNamedPipe")) return FALSE;
  auto end = ServerEnd(hNamedPipe);
  if (!end) return FALSE;
  if (end->overlapped() && lpOverlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (HasPendingIo(end.get(), kConnectChannel)) {
    SetLastError(ERROR_PIPE_LISTENING);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(registry_mu);
    switch (end->state()) {
      case PipeServerEnd::State::kConnected:
        // A client came before the connect was started (synchronous handles too); one that
        // already closed again leaves the instance to be disconnected first.
        SetLastError(end->PeerGone() ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED);
        return FALSE;
      case PipeServerEnd::State::kDisconnected:
        end->set_state(PipeServerEnd::State::kListening);
        break;
      case PipeServerEnd::State::kListening:
        break;
    }
  }
  Acceptor::Get().Wake();
  auto op = std::make_shared<ConnectOp>(end, end->overlapped() ? lpOverlapped : nullptr);
  if (end->overlapped()) {
    BeginOverlapped(lpOverlapped);
    SubmitIo(op);
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  SubmitIo(op);
  DWORD error = op->WaitDone(nullptr);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

extern "C" BOOL WINAPI DisconnectNamedPipe(HANDLE hNamedPipe) {
  auto end = ServerEnd(hNamedPipe);
  if (!end) return FALSE;
  end->Disconnect();
  return TRUE;
}

extern "C" BOOL WINAPI GetNamedPipeClientProcessId(HANDLE Pipe, PULONG ClientProcessId) {
  auto end = AnyEnd(Pipe);
  if (!end) return FALSE;
  PeerCredentials peer = end->Peer();
  if (!peer.known) {
    SetLastError(ERROR_PIPE_NOT_CONNECTED);
    return FALSE;
  }
  *ClientProcessId = end->Kind() == HandleKind::kPipeServer ? static_cast<ULONG>(peer.pid)
                                                            : GetCurrentProcessId();
  return TRUE;
}

extern "C" BOOL WINAPI GetNamedPipeClientSessionId(HANDLE Pipe, PULONG ClientSessionId) {
  if (FailInjected("GetNamedPipeClientSessionId")) return FALSE;
  auto end = AnyEnd(Pipe);
  if (!end) return FALSE;
  PeerCredentials peer = end->Peer();
  if (!peer.known) {
    SetLastError(ERROR_PIPE_NOT_CONNECTED);
    return FALSE;
  }
  *ClientSessionId = end->Kind() == HandleKind::kPipeServer
                         ? SessionOfProcess(static_cast<uint32_t>(peer.pid), peer.uid)
                         : SessionOfProcess(static_cast<uint32_t>(getpid()), geteuid());
  return TRUE;
}

extern "C" BOOL WINAPI ImpersonateNamedPipeClient(HANDLE hNamedPipe) {
  if (FailInjected("ImpersonateNamedPipeClient")) return FALSE;
  auto end = ServerEnd(hNamedPipe);
  if (!end) return FALSE;
  PeerCredentials peer = end->Peer();
  // The client's identity travels with what it writes: until a message from it was read there
  // is nobody to impersonate.
  if (!peer.known || !end->ReadSinceAttach()) {
    SetLastError(ERROR_CANNOT_IMPERSONATE);
    return FALSE;
  }
  BeginImpersonation(peer.uid, peer.pid, end->impersonation_level());
  return TRUE;
}
