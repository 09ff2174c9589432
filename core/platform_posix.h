#pragma once

#include <cstddef>
#include <cstdint>

namespace keelstone {

// "YYYY-MM-DDTHH:MM:SSZ" (20 characters and a NUL). False, with an empty string in any non-empty
// buffer, when the buffer is too small or the year is out of range.
bool FormatTimeUTC(int64_t seconds, char* buffer, size_t size);

// A random version-4 UUID in lower-case 8-4-4-4-12 form (36 characters and a NUL), from
// /dev/urandom (UuidCreate in the Windows service, which refuses a local-only UUID). False, with
// an empty string in any non-empty buffer, on failure.
bool GenerateUUID(char* buffer, size_t size);

}  // namespace keelstone
