// The consumer of the kernel's event rings: program starts install that process's file rules,
// denials and would-be denials become enforcement events; every 30 seconds the per-process maps
// are swept and the tracked tree reconciled.
#include <bpf/libbpf.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "core/platform_posix.h"
#include "linux/daemon/bpf_manager.h"
#include "linux/daemon/bpf_manager_loaded.h"
#include "linux/daemon/bpf_ring_event.h"
#include "linux/daemon/daemon_log.h"

namespace {

constexpr int kPollMs = 500;
constexpr int64_t kMaintenanceNs = 29999999999;

int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void* BpfManager::RingBufThread(void* self) {
  auto* manager = static_cast<BpfManager*>(self);
  log_printf("BPF ring buffer consumer thread started\n");
  int64_t last = MonotonicNs();
  while (!manager->stop_.load()) {
    if (manager->PollEvents(kPollMs) < 0 || manager->loaded_->rings == nullptr) {
      // Nothing to wait on (or the poll failed at once): pace the loop as a poll would.
      usleep(kPollMs * 1000);
    }
    const int64_t now = MonotonicNs();
    if (now - last > kMaintenanceNs) {
      (void)manager->SweepDeadPids();
      if (manager->loaded_->tracked_tree >= 0 && manager->loaded_->root_candidates >= 0) {
        (void)manager->ReconcileTrackedTree();
      }
      last = MonotonicNs();
    }
  }
  log_printf("BPF ring buffer consumer thread stopped\n");
  return nullptr;
}

int BpfManager::PollEvents(int timeout_ms) {
  if (loaded_->rings == nullptr) return 0;
  const int rc = ring_buffer__poll(loaded_->rings, timeout_ms);
  // An interrupted wait is not a failure of the rings.
  return rc == -EINTR ? 0 : rc;
}

int BpfManager::HandleProcEvent(void* ctx, void* data, size_t size) {
  return static_cast<BpfManager*>(ctx)->HandleRecord(data, size);
}

int BpfManager::HandleFileEvent(void* ctx, void* data, size_t size) {
  return static_cast<BpfManager*>(ctx)->HandleRecord(data, size);
}

int BpfManager::HandleRecord(const void* data, size_t size) {
  keelstone::DecodedRingEvent decoded = keelstone::DecodeRingEvent(data, size);
  switch (decoded.kind) {
    case keelstone::DecodedRingEvent::Kind::kIgnored:
      break;
    case keelstone::DecodedRingEvent::Kind::kProgramStart:
      if (process_start_) process_start_(decoded.pid, decoded.cookie, decoded.program_path.c_str());
      break;
    case keelstone::DecodedRingEvent::Kind::kEvent:
      if (event_sink_) {
        // A burst of denials shares one second: format the stamp once per second.
        const time_t now = time(nullptr);
        if (now != stamp_second_) {
          char stamp[32];
          if (!keelstone::FormatTimeUTC(static_cast<int64_t>(now), stamp, sizeof stamp)) stamp[0] = '\0';
          stamp_ = stamp;
          stamp_second_ = now;
        }
        decoded.event.timestamp = stamp_;
        event_sink_(decoded.event);
      }
      break;
  }
  return 0;
}

void BpfManager::SetProcessStartCallback(ProcessStartCallback callback) { process_start_ = std::move(callback); }

void BpfManager::InstallProcessStartCallback() {
  SetProcessStartCallback([this](uint32_t pid, uint64_t cookie, const char* path) {
    std::string file_acl;
    {
      std::lock_guard<std::mutex> lock(file_acl_mutex_);
      file_acl = file_acl_json_;
    }
    if (file_acl.empty()) return;
    const int rc = AddFileACLForPid(pid, cookie, path, file_acl);
    if (rc != 0) {
      log_printf("File ACL install failed for PID %u (%s), rc=%d\n", pid, path, rc);
    } else {
      log_printf("File ACL injected for PID %u (%s)\n", pid, path);
    }
  });
}
