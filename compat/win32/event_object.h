#pragma once

// Events on eventfd: readable while signalled, so any set of them (and other waitable objects)
// can be waited on together with poll.

#include "compat/win32/handle_table.h"

namespace keelstone::win32 {

class EventObject : public HandleObject {
 public:
  EventObject(int fd, bool manual_reset) : fd_(fd), manual_reset_(manual_reset) {}
  ~EventObject() override;
  HandleKind Kind() const override { return HandleKind::kEvent; }
  int WaitFd() const override { return fd_; }
  bool ConsumeSignal() override;

  // Virtual: named events (named_objects.cpp) signal through a socket instead.
  virtual void Set();
  virtual void Reset();

 protected:
  int fd_;
  bool manual_reset_;
};

// Signals the event that `event` names, when it names one (no error otherwise). Used to complete
// overlapped operations.
void SignalEventHandle(HANDLE event);

// CreateEventW with a name (named_objects.cpp): auto-reset, non-signalled.
HANDLE CreateNamedEvent(LPCWSTR name);

}  // namespace keelstone::win32
