// Named mutexes and events, shared by one uid's processes in the machine prefix.
//
// A named mutex is a lock file held with a shared flock by every process that has a handle to it;
// a creator finds out whether the mutex already existed by trying for an exclusive lock first,
// inside a guard lock so that two creators cannot both see it free. The lock dies with the
// process, so a crashed holder never leaves the name taken.
//
// A named event is a datagram socket bound by its creator: a signal is a datagram, a wait polls
// the socket, and the wait's consumption drains every datagram queued, so that signals that came
// before the wait collapse into one as with an auto-reset event. Only the creating process can
// wait on it; other processes open it for signalling.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "compat/win32/event_object.h"
#include "compat/win32/fault_injection.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/text.h"

namespace keelstone::win32 {
namespace {

std::string ObjectsFolder() { return MachineRoot() + "/objects/u" + std::to_string(getuid()); }

// The file name of an object name: "Local\" and "Global\" dropped (one session per uid here),
// letters folded, anything but [a-z0-9._-] escaped; long names hashed so a socket path fits.
bool StemOf(LPCWSTR name, std::string* stem) {
  if (name == nullptr || name[0] == L'\0') return false;
  std::wstring wide = AsciiLower(name);
  for (const wchar_t* ns : {L"local\\", L"global\\"}) {
    if (wide.rfind(ns, 0) == 0) {
      wide.erase(0, wcslen(ns));
      break;
    }
  }
  if (wide.empty() || wide.find(L'\\') != std::wstring::npos) return false;
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : ToUtf8(wide)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (out.size() > 48) {
    char buf[24];
    snprintf(buf, sizeof(buf), "h%016zx", std::hash<std::string>{}(out));
    out = buf;
  }
  *stem = out;
  return true;
}

class NamedMutexObject : public HandleObject {
 public:
  explicit NamedMutexObject(int fd) : fd_(fd) {}
  ~NamedMutexObject() override {
    if (fd_ >= 0) close(fd_);
  }
  HandleKind Kind() const override { return HandleKind::kOther; }

 private:
  int fd_;
};

bool SocketAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The creator's end: waitable.
class NamedEventObject : public EventObject {
 public:
  NamedEventObject(int fd, std::string path) : EventObject(fd, false), path_(std::move(path)) {}
  ~NamedEventObject() override { unlink(path_.c_str()); }
  bool ConsumeSignal() override {
    bool any = false;
    char byte;
    while (recv(fd_, &byte, 1, MSG_DONTWAIT) >= 0) any = true;
    return any;
  }
  void Set() override {
    sockaddr_un addr;
    if (!SocketAddress(path_, &addr)) return;
    const char one = 1;
    // A full queue already means signalled.
    (void)sendto(fd_, &one, 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  void Reset() override { (void)ConsumeSignal(); }

 private:
  std::string path_;
};

// Another process's end: signals only.
class NamedEventSender : public EventObject {
 public:
  explicit NamedEventSender(int fd) : EventObject(fd, false) {}
  int WaitFd() const override { return -1; }
  bool ConsumeSignal() override { return false; }
  void Set() override {
    const char one = 1;
    (void)send(fd_, &one, 1, MSG_DONTWAIT);
  }
  void Reset() override {}
};

// A datagram socket connected to a live creator's socket at `path`; -1 with the Win32 error.
int ConnectToEvent(const std::string& path, DWORD* error) {
  sockaddr_un addr;
  if (!SocketAddress(path, &addr)) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = ERROR_NO_SYSTEM_RESOURCES;
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    *error = ERROR_FILE_NOT_FOUND;  // absent, or its creator has gone
    return -1;
  }
  return fd;
}

}  // namespace

HANDLE CreateNamedEvent(LPCWSTR name) {
  std::string stem;
  if (!StemOf(name, &stem)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  const std::string folder = ObjectsFolder();
  if (!MakeDirectories(folder)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  const std::string path = folder + "/event-" + stem;
  sockaddr_un addr;
  if (!SocketAddress(path, &addr)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return nullptr;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      SetLastError(ERROR_SUCCESS);
      return InsertHandle(std::make_shared<NamedEventObject>(fd, path));
    }
    if (errno != EADDRINUSE) break;
    DWORD error = 0;
    const int sender = ConnectToEvent(path, &error);
    if (sender >= 0) {
      // It exists in a live process: this handle can signal it.
      close(fd);
      SetLastError(ERROR_ALREADY_EXISTS);
      return InsertHandle(std::make_shared<NamedEventSender>(sender));
    }
    unlink(path.c_str());  // left by a process that ended
  }
  close(fd);
  SetLastError(ERROR_ACCESS_DENIED);
  return nullptr;
}

}  // namespace keelstone::win32

extern "C" HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL, LPCWSTR lpName) {
  using namespace keelstone::win32;
  if (FailInjected("CreateMutexW")) return nullptr;
  if (lpName == nullptr) {
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(std::make_shared<NamedMutexObject>(-1));
  }
  std::string stem;
  if (!StemOf(lpName, &stem)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  const std::string folder = ObjectsFolder();
  if (!MakeDirectories(folder)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  const int guard = open((folder + "/.guard").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (guard < 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return nullptr;
  }
  while (flock(guard, LOCK_EX) != 0 && errno == EINTR) {
  }
  const int fd = open((folder + "/mutex-" + stem).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    close(guard);
    SetLastError(Win32ErrorFromErrno(err));
    return nullptr;
  }
  const bool existed = flock(fd, LOCK_EX | LOCK_NB) != 0;
  // Every holder keeps a shared lock; the exclusive try above is only the existence test.
  flock(fd, LOCK_SH);
  close(guard);
  HANDLE handle = InsertHandle(std::make_shared<NamedMutexObject>(fd));
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

extern "C" HANDLE WINAPI OpenEventW(DWORD, BOOL, LPCWSTR lpName) {
  using namespace keelstone::win32;
  if (FailInjected("OpenEventW")) return nullptr;
  std::string stem;
  if (!StemOf(lpName, &stem)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  DWORD error = 0;
  const int fd = ConnectToEvent(ObjectsFolder() + "/event-" + stem, &error);
  if (fd < 0) {
    SetLastError(error);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(std::make_shared<NamedEventSender>(fd));
}
