#pragma once

// The drivers' SET_POLICY checks of their policy blobs, run by the service over every blob it
// builds before the blob may leave the compiler. Same checks, same order, same codes as the
// drivers; any bytes and any size are safe to pass (nothing outside [blob, blob + size) is read).

#include <cstddef>
#include <cstdint>

namespace keelstone::windows {

// 0 for a good "KSNP" blob, else the code of the first failing check.
int ValidateNetPolicyBlob(const uint8_t* blob, size_t size);
// 0 for a good "KSEP" blob, else the code of the first failing check.
int ValidateExecPolicyBlob(const uint8_t* blob, size_t size);
// 0 for a good "KSFP" blob, else the code of the first failing check.
int ValidateFsPolicyBlob(const uint8_t* blob, size_t size);

}  // namespace keelstone::windows
