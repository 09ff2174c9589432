#include "linux/daemon/backend_factory.h"

#include "linux/daemon/unavailable_backend.h"
#ifdef OSTRIK_BPF_OBJECTS_BUILT
#include "linux/daemon/bpf_manager.h"
#endif

std::unique_ptr<IEnforcementBackend> CreateEnforcementBackend() {
#ifdef OSTRIK_BPF_OBJECTS_BUILT
  return std::make_unique<BpfManager>();
#else
  // This build has no eBPF objects (no clang, bpftool or kernel BTF at build time).
  return std::make_unique<UnavailableBackend>("ebpf_backend_not_built");
#endif
}

std::string DaemonLockPath() { return "/var/run/ostrik/ostrikd.lock"; }
