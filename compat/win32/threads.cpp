// CreateThread / GetExitCodeThread / SetThreadPriority on POSIX threads. A thread handle is
// waitable: its eventfd turns readable when the thread's routine returns, and stays so.
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "compat/win32/fault_injection.h"
#include "compat/win32/handle_table.h"

namespace keelstone::win32 {
namespace {


class ThreadObject : public HandleObject {
 public:
  explicit ThreadObject(int fd) : fd_(fd) {}
  ~ThreadObject() override { close(fd_); }
  HandleKind Kind() const override { return HandleKind::kThread; }
  int WaitFd() const override { return fd_; }
  // The waiter pairs with Finish's release, so what the thread wrote is visible after the wait
  // (and race detectors see the order, which they cannot through the eventfd).
  bool ConsumeSignal() override {
    (void)exit_code_.load(std::memory_order_acquire);
    return true;
  }

  void Finish(DWORD code) {
    exit_code_.store(code, std::memory_order_release);
    uint64_t one = 1;
    ssize_t r = write(fd_, &one, sizeof(one));
    (void)r;
  }
  DWORD exit_code() const { return exit_code_.load(); }

 private:
  int fd_;
  std::atomic<DWORD> exit_code_{STILL_ACTIVE};
};

struct ThreadStart {
  std::shared_ptr<ThreadObject> object;
  LPTHREAD_START_ROUTINE routine;
  void* parameter;
};

void* RunThread(void* raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  const DWORD code = start->routine(start->parameter);
  start->object->Finish(code);
  return nullptr;
}

// The I/O scheduling class and level of one thread (Linux ioprio_set with IOPRIO_WHO_PROCESS).
bool SetIoClass(pid_t tid, int io_class, int level) {
  constexpr int kWhoProcess = 1;
  constexpr int kClassShift = 13;
  return syscall(SYS_ioprio_set, kWhoProcess, tid, (io_class << kClassShift) | level) == 0;
}

constexpr int kIoClassBestEffort = 2;
constexpr int kIoLevelNormal = 4;
constexpr int kIoLevelLowest = 7;
// Windows lifts a starved background thread now and then; Linux never lifts a niced one, and the
// idle I/O class waits for as long as anyone else reads. So background mode is a low share, not
// none: nice 10 (a tenth of a normal thread's share) and the lowest best-effort I/O level.
constexpr int kBackgroundNice = 10;

}  // namespace
}  // namespace keelstone::win32

using keelstone::win32::ThreadObject;
using keelstone::win32::ThreadStart;

extern "C" HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                                      LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
  if (keelstone::win32::FailInjected("CreateThread")) return nullptr;
  if (lpStartAddress == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if ((dwCreationFlags & CREATE_SUSPENDED) != 0) {
    // No caller of the product starts threads suspended; refuse rather than run one early.
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto object = std::make_shared<ThreadObject>(fd);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // Windows commits the stack lazily either way; a reservation or a commit size both become the
  // thread's stack size here.
  if (dwStackSize != 0) pthread_attr_setstacksize(&attributes, dwStackSize);
  auto* start = new ThreadStart{object, lpStartAddress, lpParameter};
  pthread_t thread;
  const int rc = pthread_create(&thread, &attributes, &keelstone::win32::RunThread, start);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    delete start;
    SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  static std::atomic<DWORD> next_id{0x1000};
  if (lpThreadId != nullptr) *lpThreadId = next_id.fetch_add(4);
  SetLastError(ERROR_SUCCESS);
  return keelstone::win32::InsertHandle(std::move(object));
}

extern "C" BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  auto object = keelstone::win32::LookupHandleAs<ThreadObject>(hThread, keelstone::win32::HandleKind::kThread);
  if (!object) return FALSE;
  if (lpExitCode != nullptr) *lpExitCode = object->exit_code();
  return TRUE;
}

extern "C" BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority) {
  if (nPriority == THREAD_MODE_BACKGROUND_BEGIN || nPriority == THREAD_MODE_BACKGROUND_END) {
    // Background processing mode exists only for the calling thread.
    if (hThread != GetCurrentThread()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    const bool begin = nPriority == THREAD_MODE_BACKGROUND_BEGIN;
    const int nice = begin ? keelstone::win32::kBackgroundNice : 0;
    const int io_level = begin ? keelstone::win32::kIoLevelLowest : keelstone::win32::kIoLevelNormal;
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0 ||
        !keelstone::win32::SetIoClass(tid, keelstone::win32::kIoClassBestEffort, io_level)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (hThread != GetCurrentThread() &&
      !keelstone::win32::LookupHandleOfKind(hThread, keelstone::win32::HandleKind::kThread)) {
    return FALSE;
  }
  // Scheduling priorities within the normal class are not modelled.
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
