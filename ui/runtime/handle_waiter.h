#pragma once

// Waits on Win32 handles for the run time: one thread in WaitForMultipleObjects over a wake event
// and up to 63 registered handles (further ones wait their turn). Each registration ends exactly
// once: signalled, cancelled, or failed when the wait itself fails on its handle. A cancelled
// registration is reported from the waiting thread after it has left the wait that held the
// handle, so the owner may close the handle as soon as it hears back.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace keelstone::ui {

enum class WaitResult { kSignaled, kCancelled, kFailed };

class HandleWaiter {
 public:
  HandleWaiter();
  ~HandleWaiter();
  HandleWaiter(const HandleWaiter&) = delete;
  HandleWaiter& operator=(const HandleWaiter&) = delete;

  // `done` runs once, on the waiting thread.
  uint64_t Add(HANDLE handle, std::function<void(WaitResult)> done);
  void Cancel(uint64_t id);

 private:
  struct Entry {
    uint64_t id;
    HANDLE handle;
    std::function<void(WaitResult)> done;
    bool cancelled;
  };
  void Run();
  void Wake();

  std::mutex mu_;
  std::vector<Entry> entries_;
  uint64_t next_id_ = 1;
  bool stop_ = false;
  HANDLE wake_ = nullptr;
  std::thread thread_;
};

}  // namespace keelstone::ui
