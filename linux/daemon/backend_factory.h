#pragma once

#include <memory>
#include <string>

#include "linux/daemon/enforcement_backend.h"

// What main builds on: the enforcement backend of this build and the single-instance lock path.
// The daemon binary and its test build each link their own definitions.
std::unique_ptr<IEnforcementBackend> CreateEnforcementBackend();
std::string DaemonLockPath();
