// CreateEventW / SetEvent / ResetEvent.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "compat/win32/event_object.h"
#include "compat/win32/fault_injection.h"

namespace keelstone::win32 {

// Closes the eventfd when the last shared reference to the event goes away, so a waiter still
// holding one keeps a valid descriptor.
EventObject::~EventObject() { close(fd_); }

// A manual-reset event stays signalled, so nothing is read; an auto-reset one is cleared by
// reading the eventfd counter back to zero, and false means the counter was already zero, since
// the nonblocking read fails instead of blocking.
bool EventObject::ConsumeSignal() {
  if (manual_reset_) return true;
  uint64_t value;
  return read(fd_, &value, sizeof(value)) == sizeof(value);
}

// Adds one to the counter; several Sets before a read still count as one signal, because a single
// read clears the whole counter.
void EventObject::Set() {
  uint64_t one = 1;
  ssize_t r = write(fd_, &one, sizeof(one));
  (void)r;  // the counter cannot overflow in practice
}

void EventObject::Reset() {
  uint64_t value;
  ssize_t r = read(fd_, &value, sizeof(value));
  (void)r;  // EAGAIN: already reset
}

// Keeps the caller's last error, so completing an overlapped operation does not change it, even
// when the handle names no event.
void SignalEventHandle(HANDLE event) {
  if (event == nullptr) return;
  DWORD saved = GetLastError();
  auto object = LookupHandleAs<EventObject>(event, HandleKind::kEvent);
  if (object) object->Set();
  SetLastError(saved);
}

}  // namespace keelstone::win32

using keelstone::win32::EventObject;
using keelstone::win32::HandleKind;

extern "C" HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset,
                                      BOOL bInitialState, LPCWSTR lpName) {
  if (keelstone::win32::FailInjected("CreateEventW")) return nullptr;
  if (lpName != nullptr) {
    // Named events are auto-reset only, and start non-signalled (all the program needs).
    if (bManualReset || bInitialState) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return nullptr;
    }
    return keelstone::win32::CreateNamedEvent(lpName);
  }
  // The counter starts at 1 for a signalled event; EFD_NONBLOCK lets ConsumeSignal and Reset
  // return at once on an unsignalled one.
  int fd = eventfd(bInitialState ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    SetLastError(errno == EMFILE || errno == ENFILE ? ERROR_TOO_MANY_OPEN_FILES
                                                   : ERROR_NO_SYSTEM_RESOURCES);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return keelstone::win32::InsertHandle(std::make_shared<EventObject>(fd, bManualReset != FALSE));
}

extern "C" BOOL WINAPI SetEvent(HANDLE hEvent) {
  auto event = keelstone::win32::LookupHandleAs<EventObject>(hEvent, HandleKind::kEvent);
  if (!event) return FALSE;
  event->Set();
  return TRUE;
}

extern "C" BOOL WINAPI ResetEvent(HANDLE hEvent) {
  auto event = keelstone::win32::LookupHandleAs<EventObject>(hEvent, HandleKind::kEvent);
  if (!event) return FALSE;
  event->Reset();
  return TRUE;
}

// Null and INVALID_HANDLE_VALUE are rejected before the table is asked; any kind of handle is
// released here.
extern "C" BOOL WINAPI CloseHandle(HANDLE hObject) {
  if (hObject == nullptr || hObject == INVALID_HANDLE_VALUE ||
      !keelstone::win32::RemoveHandle(hObject)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
