// Client side of named pipes: opening "\\.\pipe\<name>", WaitNamedPipeW and the read mode.
// A client asks each process that serves the pipe for an instance (see named_pipe_server.cpp):
// the answer comes at once, so ERROR_PIPE_BUSY means exactly that no instance was listening.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "compat/win32/machine_prefix.h"
#include "compat/win32/named_pipe.h"
#include "compat/win32/pipe_end.h"

namespace keelstone::win32 {

namespace {

// How long a client waits for a serving process to answer. The acceptor answers at once; this
// only keeps a client from hanging on a process that is frozen.
constexpr int kAnswerLimitMs = 10000;

class PipeClientEnd : public PipeEnd {
 public:
  PipeClientEnd(int fd, int disconnect_flag, bool overlapped) : PipeEnd(false, overlapped) {
    Attach(fd, disconnect_flag);
  }
  HandleKind Kind() const override { return HandleKind::kPipeClient; }

 protected:
  DWORD NotConnectedError() const override { return ERROR_PIPE_NOT_CONNECTED; }
};

// The sockets of the processes serving a pipe; false when the pipe's folder does not exist.
bool ServingSockets(const std::wstring& name, std::vector<std::string>* out) {
  const std::string folder = PipeFolderPath(name);
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') out->push_back(folder + "/" + entry->d_name);
  }
  closedir(dir);
  std::sort(out->begin(), out->end());
  return true;
}

enum class Answer { kNoServer, kDenied, kBusy, kAccepted, kFree, kFailed };

// Sends one request byte to the process behind `path` and reads its answer. On kAccepted, *fd is
// the connection and *flag its disconnected flag.
Answer Ask(const std::string& path, char request, int* fd, int* flag) {
  *fd = -1;
  *flag = -1;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return Answer::kNoServer;
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Answer::kFailed;
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    close(s);
    if (err == EACCES || err == EPERM) return Answer::kDenied;
    return Answer::kNoServer;  // gone, or a process that ended without removing its socket
  }
  if (send(s, &request, 1, MSG_NOSIGNAL) != 1) {
    close(s);
    return Answer::kNoServer;
  }
  pollfd p = {s, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, kAnswerLimitMs);
  } while (r < 0 && errno == EINTR);
  char reply = 0;
  char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov = {&reply, 1};
  msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  if (r <= 0 || recvmsg(s, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) != 1) {
    close(s);
    return r <= 0 ? Answer::kBusy : Answer::kNoServer;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(flag, CMSG_DATA(c), sizeof(int));
  }
  if (reply == 'A') {
    *fd = s;
    return Answer::kAccepted;
  }
  if (*flag >= 0) close(*flag);
  *flag = -1;
  close(s);
  return reply == 'F' ? Answer::kFree : Answer::kBusy;
}

}  // namespace

char OpenRequestForFlags(DWORD flags) {
  if ((flags & SECURITY_SQOS_PRESENT) == 0) return 'O';
  switch ((flags >> 16) & 3) {
    case 0:
      return 'N';
    case 1:
      return 'I';
    default:
      return 'O';
  }
}

int ImpersonationLevelForRequest(char request) {
  return request == 'N' ? SecurityAnonymous : request == 'I' ? SecurityIdentification : SecurityImpersonation;
}

bool IsOpenRequest(char request) { return request == 'O' || request == 'I' || request == 'N'; }

HANDLE OpenPipeClient(const std::wstring& name, DWORD, DWORD flags) {
  // The client's security quality of service travels in the open request: without
  // SECURITY_SQOS_PRESENT the server may impersonate it, as on Windows.
  const char request = OpenRequestForFlags(flags);
  std::vector<std::string> sockets;
  if (!ServingSockets(name, &sockets)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  bool busy = false, denied = false;
  for (const auto& path : sockets) {
    int fd, flag;
    switch (Ask(path, request, &fd, &flag)) {
      case Answer::kAccepted:
        PreparePipeSocket(fd);
        SetLastError(ERROR_SUCCESS);
        return InsertHandle(std::make_shared<PipeClientEnd>(fd, flag, (flags & FILE_FLAG_OVERLAPPED) != 0));
      case Answer::kBusy:
        busy = true;
        break;
      case Answer::kDenied:
        denied = true;
        break;
      default:
        break;
    }
  }
  SetLastError(busy ? ERROR_PIPE_BUSY : denied ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
  return INVALID_HANDLE_VALUE;
}

}  // namespace keelstone::win32

using namespace keelstone::win32;

extern "C" BOOL WINAPI WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut) {
  auto resolved = ResolvePath(lpNamedPipeName == nullptr ? L"" : lpNamedPipeName);
  if (resolved.kind != PathKind::kPipe) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  // Returns as soon as some serving process has an instance listening. The default time-out is
  // the pipe's (0 at creation means 50 ms).
  const bool forever = nTimeOut == NMPWAIT_WAIT_FOREVER;
  const DWORD wait_ms = nTimeOut == NMPWAIT_USE_DEFAULT_WAIT ? 50 : nTimeOut;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : wait_ms);
  for (;;) {
    std::vector<std::string> sockets;
    if (!ServingSockets(resolved.name, &sockets)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return FALSE;
    }
    bool any_server = false;
    for (const auto& path : sockets) {
      int fd, flag;
      Answer answer = Ask(path, 'W', &fd, &flag);
      if (answer == Answer::kFree) return TRUE;
      if (answer == Answer::kBusy || answer == Answer::kDenied) any_server = true;
    }
    if (!any_server) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return FALSE;
    }
    if (!forever && std::chrono::steady_clock::now() >= deadline) {
      SetLastError(ERROR_SEM_TIMEOUT);
      return FALSE;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

extern "C" BOOL WINAPI SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode,
                                               LPDWORD lpMaxCollectionCount,
                                               LPDWORD lpCollectDataTimeout) {
  auto object = LookupHandle(hNamedPipe);
  if (!object) return FALSE;
  if (object->Kind() != HandleKind::kPipeServer && object->Kind() != HandleKind::kPipeClient) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lpMode != nullptr) {
    if (*lpMode & PIPE_NOWAIT) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
    }
    std::static_pointer_cast<PipeEnd>(object)->SetMessageReadMode((*lpMode & PIPE_READMODE_MESSAGE) != 0);
  }
  return TRUE;
}
