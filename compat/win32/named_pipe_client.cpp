// Client side of named pipes: opening "\\.\pipe\<name>", WaitNamedPipeW and the read mode.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "compat/win32/machine_prefix.h"
#include "compat/win32/named_pipe.h"
#include "compat/win32/pipe_end.h"

namespace keelstone::win32 {

namespace {

class PipeClientEnd : public PipeEnd {
 public:
  PipeClientEnd(int fd, bool overlapped) : PipeEnd(false, overlapped) { Attach(fd); }
  HandleKind Kind() const override { return HandleKind::kPipeClient; }

 protected:
  DWORD NotConnectedError() const override { return ERROR_PIPE_NOT_CONNECTED; }
};

}  // namespace

HANDLE OpenPipeClient(const std::wstring& name, DWORD, DWORD flags) {
  const std::string path = PipeSocketPath(name);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    close(fd);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    close(fd);
    // No socket, or nobody listening on it: the pipe does not exist. A full backlog: busy.
    SetLastError(err == ENOENT || err == ECONNREFUSED || err == ENOTDIR ? ERROR_FILE_NOT_FOUND
                 : err == EAGAIN                                        ? ERROR_PIPE_BUSY
                 : err == EACCES || err == EPERM                        ? ERROR_ACCESS_DENIED
                                                                        : Win32ErrorFromErrno(err));
    return INVALID_HANDLE_VALUE;
  }
  // Connected at the socket level; the pipe is open only once a server instance accepted us.
  pollfd p = {fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, PipeTimingMs("OSTRIK_WIN_PIPE_HANDSHAKE_MS", 250));
  } while (r < 0 && errno == EINTR);
  char byte = 0;
  if (r <= 0 || recv(fd, &byte, 1, MSG_DONTWAIT) != 1) {
    close(fd);
    SetLastError(ERROR_PIPE_BUSY);
    return INVALID_HANDLE_VALUE;
  }
  PreparePipeSocket(fd);
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(std::make_shared<PipeClientEnd>(fd, (flags & FILE_FLAG_OVERLAPPED) != 0));
}

}  // namespace keelstone::win32

using namespace keelstone::win32;

extern "C" BOOL WINAPI WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut) {
  auto resolved = ResolvePath(lpNamedPipeName == nullptr ? L"" : lpNamedPipeName);
  if (resolved.kind != PathKind::kPipe) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  // Whether an instance is free cannot be seen from outside without taking it, so this waits the
  // time given (default: 50 ms) while the pipe exists, and answers that it may be tried again.
  const std::string path = PipeSocketPath(resolved.name);
  DWORD wait_ms = nTimeOut == NMPWAIT_USE_DEFAULT_WAIT ? 50 : nTimeOut;
  if (nTimeOut == NMPWAIT_WAIT_FOREVER) wait_ms = 1000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return FALSE;
    }
    if (std::chrono::steady_clock::now() >= deadline) return TRUE;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
