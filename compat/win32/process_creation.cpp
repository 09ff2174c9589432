// Starting processes: CreateProcessW over fork and exec, anonymous pipes, handle inheritance with
// the attribute list's handle list, TerminateProcess, the command-line splitter and the process
// environment.
//
// A started program is a Linux program. It gets its arguments as the command line splits by
// CommandLineToArgvW, so what a caller quoted for Windows arrives as the same argument list.
// Its standard handles become descriptors 0, 1 and 2; the other handles it inherits stay open in
// it (it has no use for them, but they keep pipes open exactly as on Windows), and nothing else
// of ours reaches it.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <shellapi.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "compat/win32/file_object.h"
#include "compat/win32/machine_facts.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/process_info.h"
#include "compat/win32/text.h"

extern char** environ;

namespace keelstone::win32 {
namespace {

// The inheritable flag of each handle (handles are never reused, so an entry of a closed handle
// is never consulted again).
std::mutex inherit_mu;
std::unordered_map<HANDLE, bool>& InheritFlags() {
  static std::unordered_map<HANDLE, bool> flags;
  return flags;
}
bool IsInheritable(HANDLE h) {
  std::lock_guard<std::mutex> lock(inherit_mu);
  auto it = InheritFlags().find(h);
  return it != InheritFlags().end() && it->second;
}
void SetInheritable(HANDLE h, bool on) {
  std::lock_guard<std::mutex> lock(inherit_mu);
  InheritFlags()[h] = on;
}

// One end of an anonymous pipe: a Linux pipe descriptor, blocking.
class AnonymousPipeEnd : public HandleObject {
 public:
  explicit AnonymousPipeEnd(int fd) : fd_(fd) {}
  ~AnonymousPipeEnd() override {
    if (fd_ >= 0) close(fd_);
  }
  HandleKind Kind() const override { return HandleKind::kOther; }
  int fd() const { return fd_; }

  DWORD Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED*) override {
    *done = 0;
    for (;;) {
      ssize_t n = read(fd_, buffer, size);
      if (n > 0) {
        *done = static_cast<DWORD>(n);
        return ERROR_SUCCESS;
      }
      if (n == 0) return size == 0 ? ERROR_SUCCESS : ERROR_BROKEN_PIPE;  // every writer has closed
      if (errno == EINTR) continue;
      return errno == EBADF ? ERROR_ACCESS_DENIED : ERROR_BROKEN_PIPE;
    }
  }

  DWORD Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED*) override {
    *done = 0;
    // A closed reader gives ERROR_NO_DATA, never a SIGPIPE: the signal is held for this thread
    // and a pending one taken before it is unblocked again.
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    DWORD error = ERROR_SUCCESS;
    const char* p = static_cast<const char*>(buffer);
    size_t left = size;
    while (left > 0) {
      ssize_t n = write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EPIPE) {
          timespec zero{0, 0};
          sigtimedwait(&pipe_only, nullptr, &zero);
          error = ERROR_NO_DATA;
        } else {
          error = errno == EBADF ? ERROR_ACCESS_DENIED : ERROR_NO_DATA;
        }
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
      *done += static_cast<DWORD>(n);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return error;
  }
  DWORD Flush() override { return ERROR_SUCCESS; }

 private:
  int fd_;
};

std::string FullExitCodePath(pid_t pid) { return MachineRoot() + "/processes/exit-" + std::to_string(pid); }

// The 32-bit code an ExitProcess call of the process left behind (the file is removed).
bool TakeFullExitCode(pid_t pid, DWORD* code) {
  const std::string path = FullExitCodePath(pid);
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  unsigned long value = 0;
  const bool read = std::fscanf(f, "%lu", &value) == 1;
  std::fclose(f);
  unlink(path.c_str());
  *code = static_cast<DWORD>(value);
  return read;
}

// A process this one started: its exit status is collected here.
class ChildProcessObject : public ProcessObject {
 public:
  ChildProcessObject(pid_t pid, int pidfd, std::string image) : ProcessObject(pid, pidfd), image_(std::move(image)) {}
  ~ChildProcessObject() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!reaped_ && WaitFd() >= 0) {
      // Still running: whoever waits for it is gone, so a thread collects it when it ends.
      const int fd = dup(WaitFd());
      if (fd >= 0) {
        std::thread([fd] {
          siginfo_t info{};
          while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED) < 0 && errno == EINTR) {
          }
          close(fd);
        }).detach();
      }
    }
  }
  std::wstring ImageName() const override { return WindowsPathFromNative(image_); }

  bool ChildExitCode(DWORD* code) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!reaped_ && !Reap(WNOHANG)) {
      *code = STILL_ACTIVE;
      return true;
    }
    *code = exit_code_;
    return true;
  }

  // False when the process has already ended (Windows then refuses with access denied).
  bool Terminate(UINT code) {
    std::lock_guard<std::mutex> lock(mu_);
    if (reaped_) return false;
    siginfo_t info{};
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(WaitFd()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0) {
      return false;
    }
    terminate_code_ = code;
    terminated_ = true;
    syscall(SYS_pidfd_send_signal, WaitFd(), SIGKILL, nullptr, 0);
    return true;
  }

 private:
  // Collects the status; false when the process still runs. Called with mu_ held.
  bool Reap(int flags) {
    siginfo_t info{};
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(WaitFd()), &info, WEXITED | flags) != 0) return false;
    if (info.si_pid == 0) return false;
    reaped_ = true;
    if (info.si_code == CLD_EXITED) {
      // Linux keeps 8 bits. A program's exit(-1) leaves 255, which reads as the -1 (0xFFFFFFFF)
      // that the same call gives on Windows.
      exit_code_ = info.si_status == 255 ? 0xFFFFFFFFu : static_cast<DWORD>(info.si_status);
      DWORD full = 0;
      if (TakeFullExitCode(pid(), &full) && (full & 0xFFu) == static_cast<DWORD>(info.si_status)) exit_code_ = full;
    } else if (terminated_) {
      exit_code_ = terminate_code_;
    } else {
      exit_code_ = SignalExitCode(info.si_status);
    }
    return true;
  }

  // The code a process ended by a signal reads as: the exception status that ends a Windows
  // process the same way, else STATUS_CONTROL_C_EXIT.
  static DWORD SignalExitCode(int signal_number) {
    switch (signal_number) {
      case SIGSEGV:
      case SIGBUS:
        return 0xC0000005u;  // STATUS_ACCESS_VIOLATION
      case SIGILL:
        return 0xC000001Du;  // STATUS_ILLEGAL_INSTRUCTION
      case SIGFPE:
        return 0xC0000094u;  // STATUS_INTEGER_DIVIDE_BY_ZERO
      case SIGABRT:
        return 3;  // abort()
      default:
        return 0xC000013Au;  // STATUS_CONTROL_C_EXIT
    }
  }

  std::mutex mu_;
  std::string image_;
  bool reaped_ = false;
  bool terminated_ = false;
  UINT terminate_code_ = 0;
  DWORD exit_code_ = STILL_ACTIVE;
};

// The Linux descriptor behind a handle that can be handed to a child; -1 for others.
int DescriptorOf(HANDLE h) {
  auto object = LookupHandle(h);
  if (!object) return -1;
  if (auto* pipe = dynamic_cast<AnonymousPipeEnd*>(object.get())) return pipe->fd();
  if (auto* file = dynamic_cast<FileObject*>(object.get())) return file->fd();
  if (auto* stream = dynamic_cast<StdStreamObject*>(object.get())) return stream->fd();
  return -1;
}

}  // namespace
}  // namespace keelstone::win32

using namespace keelstone::win32;

// The attribute list: only the handle list is kept.
struct _PROC_THREAD_ATTRIBUTE_LIST {
  DWORD capacity;
  bool has_handle_list;
  HANDLE handles[64];
  DWORD handle_count;
};

extern "C" BOOL WINAPI InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList,
                                                         DWORD dwAttributeCount, DWORD dwFlags, PSIZE_T lpSize) {
  if (lpSize == nullptr || dwFlags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const SIZE_T needed = sizeof(_PROC_THREAD_ATTRIBUTE_LIST);
  if (lpAttributeList == nullptr || *lpSize < needed) {
    *lpSize = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memset(lpAttributeList, 0, needed);
  lpAttributeList->capacity = dwAttributeCount;
  return TRUE;
}

extern "C" BOOL WINAPI UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList, DWORD,
                                                 DWORD_PTR Attribute, PVOID lpValue, SIZE_T cbSize, PVOID,
                                                 PSIZE_T) {
  if (lpAttributeList == nullptr || Attribute != PROC_THREAD_ATTRIBUTE_HANDLE_LIST || lpValue == nullptr ||
      cbSize == 0 || cbSize % sizeof(HANDLE) != 0 || cbSize / sizeof(HANDLE) > 64 || lpAttributeList->capacity == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  lpAttributeList->has_handle_list = true;
  lpAttributeList->handle_count = static_cast<DWORD>(cbSize / sizeof(HANDLE));
  std::memcpy(lpAttributeList->handles, lpValue, cbSize);
  return TRUE;
}

extern "C" void WINAPI DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST) {}

extern "C" BOOL WINAPI CreatePipe(PHANDLE hReadPipe, PHANDLE hWritePipe, LPSECURITY_ATTRIBUTES lpPipeAttributes,
                                  DWORD) {
  if (FailInjected("CreatePipe")) return FALSE;
  if (hReadPipe == nullptr || hWritePipe == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  *hReadPipe = InsertHandle(std::make_shared<AnonymousPipeEnd>(fds[0]));
  *hWritePipe = InsertHandle(std::make_shared<AnonymousPipeEnd>(fds[1]));
  const bool inherit = lpPipeAttributes != nullptr && lpPipeAttributes->bInheritHandle;
  SetInheritable(*hReadPipe, inherit);
  SetInheritable(*hWritePipe, inherit);
  return TRUE;
}

extern "C" BOOL WINAPI SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags) {
  if (!LookupHandle(hObject)) return FALSE;
  if (dwMask & HANDLE_FLAG_INHERIT) SetInheritable(hObject, (dwFlags & HANDLE_FLAG_INHERIT) != 0);
  return TRUE;
}

extern "C" BOOL WINAPI GetHandleInformation(HANDLE hObject, LPDWORD lpdwFlags) {
  if (lpdwFlags == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!LookupHandle(hObject)) return FALSE;
  *lpdwFlags = IsInheritable(hObject) ? HANDLE_FLAG_INHERIT : 0;
  return TRUE;
}

extern "C" DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
  if (lpName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* value = std::getenv(ToUtf8(lpName).c_str());
  if (value == nullptr) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const std::wstring wide = ToWide(value);
  if (lpBuffer == nullptr || nSize < wide.size() + 1) return static_cast<DWORD>(wide.size() + 1);
  std::memcpy(lpBuffer, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(wide.size());
}

namespace {

// The splitter's rules: the program name ends at the first blank unless it is quoted (no escapes
// in it); after it, 2n backslashes before a quote give n and the quote opens or closes quoting,
// 2n+1 give n and a literal quote, other backslashes are literal, and inside quotes two quotes
// give one literal quote.
std::vector<std::wstring> SplitCommandLine(const wchar_t* line) {
  std::vector<std::wstring> out;
  const wchar_t* p = line;
  std::wstring current;
  if (*p == L'"') {
    ++p;
    while (*p != L'\0' && *p != L'"') current.push_back(*p++);
    if (*p == L'"') ++p;
  } else {
    while (*p != L'\0' && *p != L' ' && *p != L'\t') current.push_back(*p++);
  }
  out.push_back(current);
  for (;;) {
    while (*p == L' ' || *p == L'\t') ++p;
    if (*p == L'\0') break;
    current.clear();
    bool quoted = false;
    while (*p != L'\0' && (quoted || (*p != L' ' && *p != L'\t'))) {
      if (*p == L'\\') {
        size_t slashes = 0;
        while (*p == L'\\') {
          ++slashes;
          ++p;
        }
        if (*p == L'"') {
          current.append(slashes / 2, L'\\');
          if (slashes % 2 == 1) {
            current.push_back(L'"');
            ++p;
          }
        } else {
          current.append(slashes, L'\\');
        }
      } else if (*p == L'"') {
        if (quoted && p[1] == L'"') {
          current.push_back(L'"');
          p += 2;
        } else {
          quoted = !quoted;
          ++p;
        }
      } else {
        current.push_back(*p++);
      }
    }
    out.push_back(current);
  }
  return out;
}

// The Linux program for a Windows program path: drive paths into the prefix; a bare name is
// looked up along PATH.
std::string NativeProgram(const std::wstring& program) {
  if (program.find(L'\\') != std::wstring::npos || (program.size() >= 2 && program[1] == L':')) {
    ResolvedPath resolved = ResolvePath(program);
    return resolved.kind == PathKind::kFile ? resolved.native : std::string();
  }
  const std::string name = ToUtf8(program);
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

bool IsWindowsImage(const std::string& native) {
  const int fd = open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[2] = {0, 0};
  const bool mz = read(fd, magic, 2) == 2 && magic[0] == 'M' && magic[1] == 'Z';
  close(fd);
  return mz;
}

DWORD ExecError(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

}  // namespace

extern "C" LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs) {
  if (pNumArgs == nullptr || lpCmdLine == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::wstring> args = SplitCommandLine(lpCmdLine);
  if (*lpCmdLine == L'\0') {
    const std::string self = ProcessImagePath(getpid());
    args = {WindowsPathFromNative(self)};
  }
  // One block: the pointer array, then the texts.
  size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
  for (const auto& a : args) bytes += (a.size() + 1) * sizeof(WCHAR);
  auto* block = static_cast<char*>(LocalAlloc(0, bytes));
  if (block == nullptr) return nullptr;
  auto** pointers = reinterpret_cast<LPWSTR*>(block);
  auto* text = reinterpret_cast<WCHAR*>(block + (args.size() + 1) * sizeof(LPWSTR));
  for (size_t i = 0; i < args.size(); ++i) {
    pointers[i] = text;
    std::memcpy(text, args[i].c_str(), (args[i].size() + 1) * sizeof(WCHAR));
    text += args[i].size() + 1;
  }
  pointers[args.size()] = nullptr;
  *pNumArgs = static_cast<int>(args.size());
  return pointers;
}

extern "C" BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES,
                                      LPSECURITY_ATTRIBUTES, BOOL bInheritHandles, DWORD dwCreationFlags,
                                      LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                                      LPPROCESS_INFORMATION lpProcessInformation) {
  if (FailInjected("CreateProcessW")) return FALSE;
  if (lpStartupInfo == nullptr || lpProcessInformation == nullptr ||
      (lpApplicationName == nullptr && lpCommandLine == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::wstring> args = SplitCommandLine(lpCommandLine ? lpCommandLine : lpApplicationName);
  const std::wstring program = lpApplicationName ? std::wstring(lpApplicationName) : args[0];
  std::string native = NativeProgram(program);
  if (native.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  // A Windows image cannot run here: the Linux program a test registered for its path runs in
  // its place, with the same arguments; without one it is a bad format, as a foreign image is.
  // Such a program may report a full 32-bit exit code (Linux keeps 8 bits) as ExitProcess does:
  // in decimal in <machine>/processes/exit-<its pid>, the machine being OSTRIK_WIN_ROOT.
  if (IsWindowsImage(native)) {
    auto registered = ProgramForWindowsImage(WindowsPathFromNative(native));
    if (!registered) {
      SetLastError(ERROR_BAD_EXE_FORMAT);
      return FALSE;
    }
    native = *registered;
  }
  std::string directory;
  if (lpCurrentDirectory != nullptr) {
    ResolvedPath resolved = ResolvePath(lpCurrentDirectory);
    if (resolved.kind != PathKind::kFile) {
      SetLastError(ERROR_DIRECTORY);
      return FALSE;
    }
    directory = resolved.native;
  }

  // Standard handles: only with STARTF_USESTDHANDLES and inheritance; a missing one is the null
  // device.
  int std_fds[3] = {-1, -1, -1};
  const bool use_std = (lpStartupInfo->dwFlags & STARTF_USESTDHANDLES) != 0;
  const HANDLE std_handles[3] = {lpStartupInfo->hStdInput, lpStartupInfo->hStdOutput, lpStartupInfo->hStdError};
  // Which inheritable handles reach the child: all of them, or only those of the handle list.
  const _PROC_THREAD_ATTRIBUTE_LIST* attributes =
      (dwCreationFlags & EXTENDED_STARTUPINFO_PRESENT) ? reinterpret_cast<LPSTARTUPINFOEXW>(lpStartupInfo)->lpAttributeList
                                                       : nullptr;
  std::vector<int> inherited;
  if (bInheritHandles) {
    if (attributes != nullptr && attributes->has_handle_list) {
      for (DWORD i = 0; i < attributes->handle_count; ++i) {
        if (!IsInheritable(attributes->handles[i])) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return FALSE;
        }
        const int fd = DescriptorOf(attributes->handles[i]);
        if (fd >= 0) inherited.push_back(fd);
      }
    } else {
      std::vector<HANDLE> all;
      {
        std::lock_guard<std::mutex> lock(inherit_mu);
        for (const auto& [h, on] : InheritFlags()) {
          if (on) all.push_back(h);
        }
      }
      for (HANDLE h : all) {
        const int fd = DescriptorOf(h);
        if (fd >= 0) inherited.push_back(fd);
      }
    }
    if (use_std) {
      for (int i = 0; i < 3; ++i) {
        if (std_handles[i] == nullptr || std_handles[i] == INVALID_HANDLE_VALUE) continue;
        const int fd = DescriptorOf(std_handles[i]);
        if (fd < 0) {
          SetLastError(ERROR_INVALID_HANDLE);
          return FALSE;
        }
        // A handle outside the list does not reach the child.
        if (std::find(inherited.begin(), inherited.end(), fd) != inherited.end()) std_fds[i] = fd;
      }
    }
  }
  if (!use_std) {
    for (int i = 0; i < 3; ++i) std_fds[i] = i;
  }

  // Everything the child needs is prepared before the fork: it only calls async-signal-safe
  // functions until exec.
  std::vector<std::string> argv_texts;
  for (const auto& a : args) argv_texts.push_back(ToUtf8(a));
  std::vector<char*> argv;
  for (auto& a : argv_texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  char** env = environ;
  if (lpEnvironment != nullptr) {
    if (dwCreationFlags & CREATE_UNICODE_ENVIRONMENT) {
      for (const WCHAR* e = static_cast<const WCHAR*>(lpEnvironment); *e != 0; e += std::wcslen(e) + 1) {
        env_texts.push_back(ToUtf8(e));
      }
    } else {
      for (const char* e = static_cast<const char*>(lpEnvironment); *e != 0; e += std::strlen(e) + 1) {
        env_texts.emplace_back(e);
      }
    }
  } else {
    for (char** e = environ; *e != nullptr; ++e) env_texts.emplace_back(*e);
  }
  // A child runs on its parent's machine: unless the caller's own environment block names one,
  // the machine this process is on is named to it.
  const std::string root_name = "OSTRIK_WIN_ROOT=";
  auto names_root = [&](const std::string& e) { return e.compare(0, root_name.size(), root_name) == 0; };
  if (lpEnvironment == nullptr) {
    env_texts.erase(std::remove_if(env_texts.begin(), env_texts.end(), names_root), env_texts.end());
  }
  if (std::none_of(env_texts.begin(), env_texts.end(), names_root)) env_texts.push_back(root_name + MachineRoot());
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  env = envp.data();
  // A standard handle is the child's descriptor 0, 1 or 2; it is not kept a second time.
  for (int fd : std_fds) {
    if (fd >= 0) inherited.erase(std::remove(inherited.begin(), inherited.end(), fd), inherited.end());
  }
  std::sort(inherited.begin(), inherited.end());
  inherited.erase(std::unique(inherited.begin(), inherited.end()), inherited.end());
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  std::vector<int> keep_open = inherited;
  keep_open.push_back(report[1]);
  std::sort(keep_open.begin(), keep_open.end());
  const char* dir = directory.empty() ? nullptr : directory.c_str();

  pid_t pid = fork();
  if (pid < 0) {
    close(report[0]);
    close(report[1]);
    if (null_fd >= 0) close(null_fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  if (pid == 0) {
    // Move the standard descriptors out of the way, then into place.
    int moved[3];
    for (int i = 0; i < 3; ++i) {
      const int source = std_fds[i] >= 0 ? std_fds[i] : null_fd;
      moved[i] = source >= 0 ? fcntl(source, F_DUPFD_CLOEXEC, 1000) : -1;
    }
    for (int i = 0; i < 3; ++i) {
      if (moved[i] >= 0) dup2(moved[i], i);
    }
    // Close every descriptor above 2 but the inherited ones and the report pipe.
    int low = 3;
    for (int keep : keep_open) {
      if (keep < low) continue;
      if (low < keep) syscall(SYS_close_range, low, keep - 1, 0);
      if (keep != report[1]) fcntl(keep, F_SETFD, 0);
      low = keep + 1;
    }
    syscall(SYS_close_range, low, ~0U, 0);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dir != nullptr && chdir(dir) != 0) {
      int err = errno;
      (void)!write(report[1], &err, sizeof(err));
      _exit(127);
    }
    execve(native.c_str(), argv.data(), env);
    int err = errno;
    (void)!write(report[1], &err, sizeof(err));
    _exit(127);
  }
  close(report[1]);
  if (null_fd >= 0) close(null_fd);
  int child_errno = 0;
  ssize_t got;
  do {
    got = read(report[0], &child_errno, sizeof(child_errno));
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof(child_errno))) {
    waitpid(pid, nullptr, 0);
    SetLastError(dir != nullptr && child_errno == ENOENT ? ERROR_DIRECTORY : ExecError(child_errno));
    return FALSE;
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  lpProcessInformation->hProcess =
      InsertHandle(std::make_shared<ChildProcessObject>(pid, pidfd, native));
  // The first thread is the process itself here.
  lpProcessInformation->hThread = InsertHandle(std::make_shared<ProcessObject>(pid, static_cast<int>(syscall(SYS_pidfd_open, pid, 0))));
  lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
  lpProcessInformation->dwThreadId = static_cast<DWORD>(pid);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

extern "C" BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode) {
  if (FailInjected("TerminateProcess")) return FALSE;
  auto process = LookupHandleAs<ProcessObject>(hProcess, HandleKind::kProcess);
  if (!process) return FALSE;
  auto* child = dynamic_cast<ChildProcessObject*>(process.get());
  if (child == nullptr) {
    if (kill(process->pid(), SIGKILL) != 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    return TRUE;
  }
  if (!child->Terminate(uExitCode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

extern "C" void WINAPI ExitProcess(UINT uExitCode) {
  using namespace keelstone::win32;
  if (uExitCode > 254) {
    const std::string folder = MachineRoot() + "/processes";
    MakeDirectories(folder);
    if (FILE* f = std::fopen(FullExitCodePath(getpid()).c_str(), "w")) {
      std::fprintf(f, "%u\n", uExitCode);
      std::fclose(f);
    }
  }
  std::fflush(nullptr);
  _exit(static_cast<int>(uExitCode & 0xFFu));
}
