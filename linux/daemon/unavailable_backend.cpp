#include "linux/daemon/unavailable_backend.h"

UnavailableBackend::UnavailableBackend(std::string reason) : reason_(std::move(reason)) {}

EnforcementState UnavailableBackend::GetEnforcementState() {
  return EnforcementState{1, 2, reason_};
}
