// The daemon's test build: a scriptable backend in place of kernel enforcement, and a lock path
// a test may move into its own folder so that test daemons can run side by side.
#include <cstdlib>

#include "linux/daemon/backend_factory.h"
#include "linux/daemon/tests/fake_backend.h"

std::unique_ptr<IEnforcementBackend> CreateEnforcementBackend() {
  return std::make_unique<keelstone::test::FakeBackend>(keelstone::test::FakeBackend::ScriptFromEnvironment());
}

std::string DaemonLockPath() {
  const char* path = getenv("OSTRIKD_TEST_LOCK_PATH");
  return path != nullptr && *path != '\0' ? path : "/var/run/ostrik/ostrikd.lock";
}
