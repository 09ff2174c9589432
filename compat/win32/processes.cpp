// OpenProcess and the image-name query, over /proc.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <iterator>

#include "compat/win32/machine_prefix.h"
#include "compat/win32/text.h"
#include "compat/win32/named_pipe.h"
#include "compat/win32/kernel_processes.h"
#include "compat/win32/process_info.h"

namespace keelstone::win32 {

// pidfd_ is -1 when pidfd_open failed in OpenProcess, so only a real descriptor is closed.
ProcessObject::~ProcessObject() {
  if (pidfd_ >= 0) close(pidfd_);
}

// Reads /proc/<pid>/status line by line. The "Uid:" line lists the real, effective, saved and
// filesystem uids, and the first number read is the real one. A pid with no /proc entry leaves the
// stream unopened, so the loop never runs and the answer is false.
bool ProcessUid(pid_t pid, uid_t* uid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 4, "Uid:") == 0) {
      std::istringstream fields(line.substr(4));
      unsigned long real = 0;
      if (!(fields >> real)) return false;
      *uid = static_cast<uid_t>(real);
      return true;
    }
  }
  return false;
}

std::string ProcessImagePath(pid_t pid) {
  char buffer[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof(buffer) - 1);
  // readlink returns -1 on failure and does not terminate the buffer, so the string is built from
  // exactly n bytes. An empty string means unknown to every caller here.
  if (n <= 0) return std::string();
  return std::string(buffer, static_cast<size_t>(n));
}

bool ProcessObject::OwnerUid(uid_t* uid) const { return ProcessUid(pid_, uid); }

std::wstring ProcessObject::ImageName() const {
  std::string path = ProcessImagePath(pid_);
  return path.empty() ? std::wstring() : WindowsPathFromNative(path);
}

// /proc/<pid>/cmdline holds each argument followed by a NUL. Trailing NULs are dropped first so no
// trailing space appears, then inner NULs become spaces: "ls\0-l\0" gives "ls -l".
std::u16string ProcessObject::CommandLine() const {
  std::ifstream file("/proc/" + std::to_string(pid_) + "/cmdline", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  for (char& c : bytes) {
    if (c == '\0') c = ' ';
  }
  std::wstring wide = ToWide(bytes);
  std::u16string out;
  // A unit above 0xFFFF becomes a surrogate pair: U+1F600 gives 0xD800+0x3D, then 0xDC00+0x200.
  for (wchar_t c : wide) {
    const auto value = static_cast<uint32_t>(c);
    if (value > 0xFFFF) {
      out.push_back(static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(value));
    }
  }
  return out;
}

}  // namespace keelstone::win32

using namespace keelstone::win32;

extern "C" HANDLE WINAPI OpenProcess(DWORD, BOOL, DWORD dwProcessId) {
  // A process of the simulated machine (known to its kernel host) comes first; while a host
  // serves the machine, its table is the only one.
  bool host_serves = false;
  if (auto simulated = OpenKernelProcess(dwProcessId, &host_serves)) return InsertHandle(std::move(simulated));
  uid_t uid;
  // The uid only shows that the process exists. Pid 0, an unknown pid, or any pid while a kernel
  // host serves the machine fails here.
  if (host_serves || dwProcessId == 0 || !ProcessUid(static_cast<pid_t>(dwProcessId), &uid)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // When pidfd_open returns -1 the handle is still made, and its WaitFd is then -1.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(dwProcessId), 0));
  return InsertHandle(std::make_shared<ProcessObject>(static_cast<pid_t>(dwProcessId), pidfd));
}

extern "C" BOOL WINAPI QueryFullProcessImageNameW(HANDLE hProcess, DWORD, LPWSTR lpExeName,
                                                  PDWORD lpdwSize) {
  if (lpExeName == nullptr || lpdwSize == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::wstring name;
  if (hProcess == GetCurrentProcess()) {
    std::string path = ProcessImagePath(getpid());
    if (!path.empty()) name = WindowsPathFromNative(path);
  } else {
    auto process = LookupHandleAs<ProcessObject>(hProcess, HandleKind::kProcess);
    if (!process) return FALSE;
    name = process->ImageName();
  }
  if (name.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // *lpdwSize counts characters: an 8-character name needs 9 on entry and leaves 8 on success. A
  // short buffer leaves *lpdwSize unchanged.
  if (*lpdwSize < name.size() + 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(lpExeName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  *lpdwSize = static_cast<DWORD>(name.size());
  return TRUE;
}

extern "C" BOOL WINAPI ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId) {
  uid_t uid;
  if (pSessionId == nullptr || !ProcessUid(static_cast<pid_t>(dwProcessId), &uid)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *pSessionId = SessionOfProcess(dwProcessId, uid);
  return TRUE;
}
