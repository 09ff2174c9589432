#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/edition.h"

namespace keelstone {

// Pointers into the caller's configuration and agent settings, so that the daemon and the
// Windows service can share the edition rules while keeping their own record types.
struct EditionConfigView {
  const Edition* edition = nullptr;
  const std::optional<bool>* offline_mode_explicit = nullptr;
  const bool* working_mode_set = nullptr;
  bool* offline_mode = nullptr;
  bool* local_policy_audit_upload = nullptr;
  int32_t* working_mode = nullptr;
};

// Fleet: nothing changes. Solo: always offline, local-rule events never uploaded, and enforcing
// (working mode 1) unless a settings document chose the mode. An explicit offline_mode=0 with
// solo is a configuration error: false with the reason, nothing changed.
bool ApplyEditionDefaults(const EditionConfigView& view, std::string& error);

}  // namespace keelstone
