/*
 * Runs every queued IoOperation on one detached poll thread, which is created with the reactor on
 * first use and never stopped. Submit, Cancel and HasPending share the ops_ list under mu_, and
 * each Submit or Cancel writes the eventfd so the poll restarts with the current list. On each
 * pass only the first queued operation of each owner and channel is polled. When its descriptor is
 * ready, Run calls Attempt, and an operation that ends is removed, so the next one on its channel
 * becomes eligible.
 */
#include "compat/win32/io_reactor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "compat/win32/overlapped_io.h"

namespace keelstone::win32 {

bool IoOperation::Run() {
  std::lock_guard<std::mutex> lock(run_mu_);
  if (ended_) return true;
  // ended_ latches under run_mu_, so Attempt never runs again once it has answered true or Abort
  // has ended the operation.
  ended_ = Attempt();
  return ended_;
}

bool IoOperation::Abort(DWORD error) {
  std::lock_guard<std::mutex> lock(run_mu_);
  if (ended_) return false;
  ended_ = true;
  Complete(error, 0);
  return true;
}

void IoOperation::Complete(DWORD error, DWORD bytes) {
  // With an OVERLAPPED the result goes only there, so WaitDone serves operations submitted without
  // one.
  if (ov_ != nullptr) {
    CompleteOverlapped(ov_, error, bytes);
    return;
  }
  std::lock_guard<std::mutex> lock(done_mu_);
  done_ = true;
  error_ = error;
  bytes_ = bytes;
  done_cv_.notify_all();
}

DWORD IoOperation::WaitDone(DWORD* bytes) {
  std::unique_lock<std::mutex> lock(done_mu_);
  done_cv_.wait(lock, [&] { return done_; });
  if (bytes != nullptr) *bytes = bytes_;
  return error_;
}

namespace {

class Reactor {
 public:
  Reactor() : wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    std::thread([this] { Loop(); }).detach();  // lives as long as the process
  }

  void Submit(std::shared_ptr<IoOperation> op) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ops_.push_back(std::move(op));
    }
    Wake();
  }

  bool HasPending(const void* owner, int channel) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& op : ops_) {
      if (op->owner() == owner && op->channel() == channel) return true;
    }
    return false;
  }

  // Operations leave the list under mu_ but are aborted only after mu_ is released, because Abort
  // takes run_mu_, which the loop may hold while Attempt runs.
  int Cancel(const void* owner, OVERLAPPED* ov, DWORD error) {
    std::vector<std::shared_ptr<IoOperation>> matched;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = ops_.begin(); it != ops_.end();) {
        if ((*it)->owner() == owner && (ov == nullptr || (*it)->ov() == ov)) {
          matched.push_back(std::move(*it));
          it = ops_.erase(it);
        } else {
          ++it;
        }
      }
    }
    int count = 0;
    for (auto& op : matched) count += op->Abort(error) ? 1 : 0;
    Wake();
    return count;
  }

 private:
  void Wake() {
    uint64_t one = 1;
    ssize_t r = write(wake_fd_, &one, sizeof(one));
    (void)r;
  }

  void Loop() {
    std::vector<std::shared_ptr<IoOperation>> eligible;
    std::vector<pollfd> fds;
    for (;;) {
      eligible.clear();
      fds.clear();
      fds.push_back(pollfd{wake_fd_, POLLIN, 0});
      {
        std::lock_guard<std::mutex> lock(mu_);
        std::set<std::pair<const void*, int>> seen;
        for (const auto& op : ops_) {
          // Later operations of a channel are not polled until the head operation ends.
          if (!seen.insert({op->owner(), op->channel()}).second) continue;  // keeps queue order
          eligible.push_back(op);
          fds.push_back(pollfd{op->Fd(), op->Events(), 0});
        }
      }
      int r = poll(fds.data(), fds.size(), -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      // Draining the counter re-arms the eventfd; otherwise poll would keep returning at once.
      if (fds[0].revents) {
        uint64_t value;
        ssize_t n = read(wake_fd_, &value, sizeof(value));
        (void)n;
      }
      for (size_t i = 0; i < eligible.size(); ++i) {
        // fds is offset by one from eligible because slot 0 holds the eventfd.
        if (fds[i + 1].revents == 0) continue;
        if (eligible[i]->Run()) Remove(eligible[i]);
      }
    }
  }

  void Remove(const std::shared_ptr<IoOperation>& op) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = ops_.begin(); it != ops_.end(); ++it) {
      if (*it == op) {
        ops_.erase(it);
        return;
      }
    }
  }

  int wake_fd_;
  std::mutex mu_;
  std::list<std::shared_ptr<IoOperation>> ops_;
};

Reactor& TheReactor() {
  static Reactor* reactor = new Reactor();
  return *reactor;
}

}  // namespace

void SubmitIo(std::shared_ptr<IoOperation> op) { TheReactor().Submit(std::move(op)); }
bool HasPendingIo(const void* owner, int channel) { return TheReactor().HasPending(owner, channel); }
int CancelIo(const void* owner, OVERLAPPED* ov, DWORD error) {
  return TheReactor().Cancel(owner, ov, error);
}

}  // namespace keelstone::win32
