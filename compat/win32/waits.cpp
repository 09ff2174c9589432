// WaitForSingleObject / WaitForMultipleObjects over poll. The first signalled object in array
// order wins, as on Windows; an auto-reset event is consumed by the wait that reports it.
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "compat/win32/fault_injection.h"
#include "compat/win32/handle_table.h"

namespace {

using Clock = std::chrono::steady_clock;

// Resolves every handle before waiting, so one invalid handle or one without a wait descriptor
// fails the whole call. The shared_ptrs keep the objects alive for the whole wait.
DWORD WaitAny(DWORD count, const HANDLE* handles, DWORD ms) {
  std::vector<std::shared_ptr<keelstone::win32::HandleObject>> objects;
  std::vector<pollfd> fds;
  for (DWORD i = 0; i < count; ++i) {
    auto object = keelstone::win32::LookupHandle(handles[i]);
    if (!object || object->WaitFd() < 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    fds.push_back(pollfd{object->WaitFd(), POLLIN, 0});
    objects.push_back(std::move(object));
  }
  const bool forever = ms == INFINITE;
  // The poll timeout is recomputed from this fixed deadline each round, so an EINTR restart or a
  // failed ConsumeSignal does not lengthen the wait; INFINITE polls with -1.
  const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : ms);
  for (;;) {
    int timeout = -1;
    if (!forever) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      timeout = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    for (auto& p : fds) p.revents = 0;
    int r = poll(fds.data(), fds.size(), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      SetLastError(ERROR_GEN_FAILURE);
      return WAIT_FAILED;
    }
    for (DWORD i = 0; i < count; ++i) {
      // A readable, errored or hung-up descriptor counts only if ConsumeSignal succeeds, and when
      // it fails the loop polls again. Scanning in order makes the lowest index win.
      if ((fds[i].revents & (POLLIN | POLLERR | POLLHUP)) && objects[i]->ConsumeSignal()) {
        return WAIT_OBJECT_0 + i;
      }
    }
    // A timeout is reported only when poll found nothing and the deadline has passed, so a zero
    // timeout polls just once.
    if (r == 0 && !forever && Clock::now() >= deadline) return WAIT_TIMEOUT;
  }
}

}  // namespace

extern "C" DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles,
                                               BOOL bWaitAll, DWORD dwMilliseconds) {
  if (keelstone::win32::FailInjected("WaitForMultipleObjects")) return WAIT_FAILED;
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (bWaitAll) {
    // Waiting for all objects at once is not used by the product.
    SetLastError(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  return WaitAny(nCount, lpHandles, dwMilliseconds);
}

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  if (keelstone::win32::FailInjected("WaitForSingleObject")) return WAIT_FAILED;
  // A single handle is a one-element any-wait, so it returns WAIT_OBJECT_0, WAIT_TIMEOUT or
  // WAIT_FAILED just like the multi-handle form.
  return WaitAny(1, &hHandle, dwMilliseconds);
}
