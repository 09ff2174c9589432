/*
 * One thread loops: it reports cancelled entries, rebuilds the wait array with the wake event at
 * index 0 followed by up to 63 entries, waits, and then finishes the signalled entry outside the
 * lock. Add and Cancel edit the list under the mutex and set the wake event so the array is
 * rebuilt.
 */
#include "ui/runtime/handle_waiter.h"

#include <algorithm>
#include <stdexcept>

namespace keelstone::ui {

HandleWaiter::HandleWaiter() {
  // Auto-reset event: one SetEvent releases one wait and then clears itself, so several Wake calls
  // made before the thread waits count as one.
  wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (wake_ == nullptr) throw std::runtime_error("handle waiter: CreateEventW failed");
  thread_ = std::thread([this] { Run(); });
}

HandleWaiter::~HandleWaiter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  Wake();
  thread_.join();
  CloseHandle(wake_);
}

void HandleWaiter::Wake() { SetEvent(wake_); }

uint64_t HandleWaiter::Add(HANDLE handle, std::function<void(WaitResult)> done) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = next_id_++;
    entries_.push_back(Entry{id, handle, std::move(done), false});
  }
  Wake();
  return id;
}

void HandleWaiter::Cancel(uint64_t id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& e : entries_) {
      // Only flags the entry; an id that has already finished matches nothing, so a late Cancel
      // has no effect.
      if (e.id == id) e.cancelled = true;
    }
  }
  Wake();
}

void HandleWaiter::Run() {
  std::vector<HANDLE> handles;
  std::vector<uint64_t> ids;
  for (;;) {
    std::vector<std::function<void(WaitResult)>> cancelled;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->cancelled) {
          cancelled.push_back(std::move(it->done));
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
      handles.assign(1, wake_);
      ids.assign(1, 0);
      for (const auto& e : entries_) {
        if (handles.size() == MAXIMUM_WAIT_OBJECTS) break;
        handles.push_back(e.handle);
        ids.push_back(e.id);
      }
    }
    for (auto& done : cancelled) done(WaitResult::kCancelled);
    if (!cancelled.empty()) continue;

    const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
    std::vector<std::pair<std::function<void(WaitResult)>, WaitResult>> finished;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto finish = [&](uint64_t id, WaitResult result) {
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
        // Skips an entry cancelled during the wait; its callback runs with kCancelled on the next
        // pass instead, so each done runs once.
        if (it == entries_.end() || it->cancelled) return;
        finished.emplace_back(std::move(it->done), result);
        entries_.erase(it);
      };
      // Index 0 is the wake event, whose signal only means the array must be rebuilt. Index i maps
      // to ids[i]; for example, a return of WAIT_OBJECT_0 + 2 finishes the second registered
      // entry.
      if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + handles.size()) {
        finish(ids[r - WAIT_OBJECT_0], WaitResult::kSignaled);
      } else if (r == WAIT_FAILED) {
        // Find the handles that cannot be waited on; the others stay registered.
        for (size_t i = 1; i < handles.size(); ++i) {
          const DWORD one = WaitForSingleObject(handles[i], 0);
          if (one == WAIT_FAILED) finish(ids[i], WaitResult::kFailed);
          if (one == WAIT_OBJECT_0) finish(ids[i], WaitResult::kSignaled);
        }
      }
    }
    for (auto& [done, result] : finished) done(result);
  }
}

}  // namespace keelstone::ui
