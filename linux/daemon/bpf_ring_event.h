#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "linux/daemon/enforcement_backend.h"

// What one record of the kernel's event rings means to the daemon.
namespace keelstone {

struct DecodedRingEvent {
  enum class Kind { kIgnored, kProgramStart, kEvent };
  Kind kind = Kind::kIgnored;
  // kProgramStart
  uint32_t pid = 0;
  uint64_t cookie = 0;
  std::string program_path;
  // kEvent (its timestamp is the caller's)
  EnforcementEvent event;
};

// Records shorter than the fixed 560 bytes and allowed records other than program starts are
// ignored.
DecodedRingEvent DecodeRingEvent(const void* data, size_t size);

// "r", "w", "rw", "delete", "rename", "truncate" for exactly 1, 2, 3, 4, 8, 16; else empty.
const char* AccessModeText(uint8_t access);

}  // namespace keelstone
