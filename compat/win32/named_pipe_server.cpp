// Server side of named pipes: CreateNamedPipeW, ConnectNamedPipe, DisconnectNamedPipe and the
// queries about the connected client.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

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

constexpr char kAcceptedByte = 'A';

// The listening socket of one pipe name, shared by every instance this process created.
class PipeListener {
 public:
  PipeListener(std::string path, int fd, ino_t ino, DWORD max_instances)
      : path_(std::move(path)), fd_(fd), ino_(ino), max_instances_(max_instances) {}
  ~PipeListener() { close(fd_); }
  // The pipe goes away with its last instance, as on Windows: the socket file is removed (when it
  // still is ours) and the name forgotten, even while a cancelled connect still holds the socket.
  // Called with the registry lock held.
  void Retire();
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  DWORD max_instances() const { return max_instances_; }
  int instances = 0;  // guarded by the registry lock

 private:
  std::string path_;
  int fd_;
  ino_t ino_;
  DWORD max_instances_;
  bool retired_ = false;
};

std::mutex registry_mu;
std::map<std::string, std::weak_ptr<PipeListener>>& Registry() {
  static auto* registry = new std::map<std::string, std::weak_ptr<PipeListener>>();
  return *registry;
}

void PipeListener::Retire() {
  if (retired_) return;
  retired_ = true;
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0 && st.st_ino == ino_) unlink(path_.c_str());
  auto it = Registry().find(path_);
  if (it != Registry().end() && it->second.lock().get() == this) Registry().erase(it);
}

class PipeServerEnd : public PipeEnd {
 public:
  PipeServerEnd(std::shared_ptr<PipeListener> listener, bool message_read_mode, bool overlapped)
      : PipeEnd(message_read_mode, overlapped), listener_(std::move(listener)), overlapped_(overlapped) {}
  HandleKind Kind() const override { return HandleKind::kPipeServer; }
  bool overlapped() const { return overlapped_; }
  const std::shared_ptr<PipeListener>& listener() const { return listener_; }

  bool Connected() {
    std::lock_guard<std::mutex> lock(mu_);
    return state_ == State::kConnected;
  }

  // Accepts one waiting client, when there is one. Clients that gave up before the handshake
  // reached them are dropped silently: on Windows they never touched the pipe.
  bool TryAccept() {
    for (;;) {
      int fd = accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return false;
      }
      PreparePipeSocket(fd);
      char byte = kAcceptedByte;
      char peek;
      if (send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1 ||
          recv(fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
        close(fd);
        continue;
      }
      Attach(fd);
      std::lock_guard<std::mutex> lock(mu_);
      state_ = State::kConnected;
      return true;
    }
  }

  void Disconnect() {
    CancelIo(this, nullptr, ERROR_PIPE_NOT_CONNECTED);
    Detach(ERROR_PIPE_NOT_CONNECTED);
    std::lock_guard<std::mutex> lock(mu_);
    state_ = State::kDisconnected;
  }

  void OnClose() override {
    CancelIo(this, nullptr, ERROR_OPERATION_ABORTED);
    PipeEnd::OnClose();
    std::lock_guard<std::mutex> lock(registry_mu);
    if (--listener_->instances == 0) listener_->Retire();
  }

 protected:
  DWORD NotConnectedError() const override {
    return state_ == State::kDisconnected ? ERROR_PIPE_NOT_CONNECTED : ERROR_PIPE_LISTENING;
  }

 private:
  enum class State { kIdle, kConnected, kDisconnected };
  std::shared_ptr<PipeListener> listener_;
  bool overlapped_;
  std::atomic<State> state_{State::kIdle};
};

class ConnectOp : public IoOperation {
 public:
  ConnectOp(std::shared_ptr<PipeServerEnd> end, OVERLAPPED* ov)
      : IoOperation(end.get(), kConnectChannel, ov), end_(std::move(end)), listener_(end_->listener()) {}
  bool Attempt() override {
    if (!end_->TryAccept()) return false;
    Complete(ERROR_SUCCESS, 0);
    return true;
  }
  int Fd() const override { return listener_->fd(); }
  short Events() const override { return POLLIN; }

 private:
  std::shared_ptr<PipeServerEnd> end_;
  std::shared_ptr<PipeListener> listener_;
};

// Finds or creates the listening socket of a pipe. Win32 error on failure.
DWORD ListenerFor(const std::wstring& name, mode_t mode, DWORD max_instances, bool first_instance,
                  std::shared_ptr<PipeListener>* out) {
  const std::string path = PipeSocketPath(name);
  std::lock_guard<std::mutex> lock(registry_mu);
  auto& registry = Registry();
  auto it = registry.find(path);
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
    // entries in it could put a socket of theirs under the service's pipe name.
    struct stat dir;
    if (lstat(PipeDirectory().c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) ||
        (dir.st_uid != geteuid() && dir.st_uid != 0) ||
        ((dir.st_mode & 022) != 0 && (dir.st_mode & S_ISVTX) == 0)) {
      return ERROR_ACCESS_DENIED;
    }
  }
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return ERROR_FILENAME_EXCED_RANGE;

  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    // Someone else's socket under this name: refuse to create an instance, so that no other user
    // can sit on the service's pipe, and the service never shares a name with a squatter.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) return ERROR_ACCESS_DENIED;
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    bool live = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 ||
                errno == EAGAIN || errno == EINPROGRESS;
    close(probe);
    if (live) return ERROR_ACCESS_DENIED;  // another process of ours serves this pipe
    unlink(path.c_str());                  // left over from a process that ended
  }

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    close(fd);
    return err == EADDRINUSE ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(err);
  }
  if (chmod(path.c_str(), mode) != 0 || listen(fd, 128) != 0 || lstat(path.c_str(), &st) != 0) {
    int err = errno;
    unlink(path.c_str());
    close(fd);
    return Win32ErrorFromErrno(err);
  }
  auto listener = std::make_shared<PipeListener>(path, fd, st.st_ino, max_instances);
  listener->instances = 1;
  registry[path] = listener;
  *out = std::move(listener);
  return ERROR_SUCCESS;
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
  // Without a descriptor only the creator may connect (Windows grants others read access only,
  // which is not enough to open the pipe for writing).
  mode_t mode = 0600;
  if (lpSecurityAttributes != nullptr && lpSecurityAttributes->lpSecurityDescriptor != nullptr) {
    const SecurityModel* model = ModelFromDescriptor(lpSecurityAttributes->lpSecurityDescriptor);
    if (model == nullptr) {
      SetLastError(ERROR_INVALID_SECURITY_DESCR);
      return INVALID_HANDLE_VALUE;
    }
    mode = ModeForModel(*model, false, geteuid());
  }
  std::shared_ptr<PipeListener> listener;
  DWORD error = ListenerFor(resolved.name, mode, nMaxInstances,
                            (dwOpenMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0, &listener);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(std::make_shared<PipeServerEnd>(
      std::move(listener), (dwPipeMode & PIPE_READMODE_MESSAGE) != 0,
      (dwOpenMode & FILE_FLAG_OVERLAPPED) != 0));
}

extern "C" BOOL WINAPI ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped) {
  if (FailInjected("ConnectNamedPipe")) return FALSE;
  auto end = ServerEnd(hNamedPipe);
  if (!end) return FALSE;
  if (end->Connected()) {
    SetLastError(ERROR_PIPE_CONNECTED);
    return FALSE;
  }
  if (end->overlapped() && lpOverlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!HasPendingIo(end.get(), kConnectChannel) && end->TryAccept()) {
    if (end->overlapped()) {
      SetLastError(ERROR_PIPE_CONNECTED);  // a client came before the connect was started
      return FALSE;
    }
    return TRUE;
  }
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
  if (!peer.known) {
    SetLastError(ERROR_CANNOT_IMPERSONATE);  // no client is connected
    return FALSE;
  }
  BeginImpersonation(peer.uid);
  return TRUE;
}
