#pragma once

#include <cstdint>

#include "core/local_policy_schema.h"

namespace keelstone::applist {

inline constexpr int32_t kPostureObserving = 0;
inline constexpr int32_t kPostureEnforcing = 1;

// 1 when the policy as configured asks for enforcement at all (an enabled rule in any plane, a
// "deny" default, or a blocked agent row), 0 when it only observes. Slot markers never count.
int32_t DeriveConfiguredPosture(const LocalPolicy& policy);

}  // namespace keelstone::applist
