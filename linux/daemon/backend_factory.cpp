#include "linux/daemon/backend_factory.h"

#include "linux/daemon/unavailable_backend.h"

std::unique_ptr<IEnforcementBackend> CreateEnforcementBackend() {
  // The eBPF backend is not part of this build yet.
  return std::make_unique<UnavailableBackend>("ebpf_backend_not_built");
}

std::string DaemonLockPath() { return "/var/run/ostrik/ostrikd.lock"; }
