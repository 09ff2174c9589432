#pragma once

// One thread that drives every pending pipe operation of the process. An operation names the
// descriptor it waits on; whenever that descriptor is ready the reactor calls Attempt, which
// makes what progress it can without blocking and answers true once the operation completed
// itself. Operations of one owner and channel run strictly in the order they were queued.
// Cancel completes matching operations from any thread.

#include <windows.h>

#include <memory>
#include <condition_variable>
#include <mutex>

namespace keelstone::win32 {

class IoOperation {
 public:
  IoOperation(const void* owner, int channel, OVERLAPPED* ov) : owner_(owner), channel_(channel), ov_(ov) {}
  virtual ~IoOperation() = default;

  // Non-blocking progress; true once the operation has completed (through Complete).
  virtual bool Attempt() = 0;
  // The descriptor and poll events the operation waits for.
  virtual int Fd() const = 0;
  virtual short Events() const = 0;

  const void* owner() const { return owner_; }
  int channel() const { return channel_; }
  OVERLAPPED* ov() const { return ov_; }

  // Runs Attempt unless the operation already ended; true when it has ended.
  bool Run();
  // Ends the operation with `error` unless it already ended; true when this call ended it.
  bool Abort(DWORD error);
  // Synchronous callers: waits until the operation ended and answers its error and byte count.
  DWORD WaitDone(DWORD* bytes);

 protected:
  // Records the result: completes the OVERLAPPED (signalling its event) or wakes WaitDone.
  void Complete(DWORD error, DWORD bytes);

 private:
  const void* owner_;
  int channel_;
  OVERLAPPED* ov_;
  std::mutex run_mu_;  // held across Attempt and Abort, so the two never overlap
  bool ended_ = false;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  DWORD error_ = 0;
  DWORD bytes_ = 0;
};

// Queues an operation (wakes the reactor thread, starting it on first use).
void SubmitIo(std::shared_ptr<IoOperation> op);
// True while an operation of that owner and channel is queued.
bool HasPendingIo(const void* owner, int channel);
// Aborts the owner's queued operations that use `ov` (all of them when ov is null) with `error`.
// Answers how many were aborted.
int CancelIo(const void* owner, OVERLAPPED* ov, DWORD error = ERROR_OPERATION_ABORTED);

}  // namespace keelstone::win32
