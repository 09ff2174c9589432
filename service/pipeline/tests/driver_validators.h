#pragma once

// The drivers' own SET_POLICY validators, where a driver's code is built into this test program,
// so that every blob the service compiles is also checked by the code that will receive it.
// Declared here rather than through the driver headers, which are kernel-mode C.

#include <cstddef>
#include <cstdint>
#include <optional>

#ifdef OSTRIK_HAVE_FS_DRIVER_VALIDATOR
extern "C" uint32_t KsFsValidatePolicyBlob(const void* blob, uint32_t length);
#endif
#ifdef OSTRIK_HAVE_EXEC_DRIVER_VALIDATOR
extern "C" uint32_t KsExecValidatePolicyBlob(const void* blob, uint32_t size);
#endif
#ifdef OSTRIK_HAVE_NET_DRIVER_VALIDATOR
extern "C" int KsNetValidatePolicyBlob(const void* blob, uint32_t size);
#endif

namespace keelstone::windows::test {

// The file driver's code for the blob, or nothing when that driver is not built.
inline std::optional<int> FsDriverValidatorCode(const uint8_t* blob, size_t size) {
#ifdef OSTRIK_HAVE_FS_DRIVER_VALIDATOR
  // The driver takes a ULONG length; a size beyond it cannot arrive through an IOCTL either.
  if (size > UINT32_MAX) return std::nullopt;
  return static_cast<int>(KsFsValidatePolicyBlob(blob, static_cast<uint32_t>(size)));
#else
  (void)blob;
  (void)size;
  return std::nullopt;
#endif
}

// The process-execution driver's code for the blob, or nothing when that driver is not built.
inline std::optional<int> ExecDriverValidatorCode(const uint8_t* blob, size_t size) {
#ifdef OSTRIK_HAVE_EXEC_DRIVER_VALIDATOR
  if (size > UINT32_MAX) return std::nullopt;
  return static_cast<int>(KsExecValidatePolicyBlob(blob, static_cast<uint32_t>(size)));
#else
  (void)blob;
  (void)size;
  return std::nullopt;
#endif
}

// The network driver's code for the blob, or nothing when that driver is not built.
inline std::optional<int> NetDriverValidatorCode(const uint8_t* blob, size_t size) {
#ifdef OSTRIK_HAVE_NET_DRIVER_VALIDATOR
  if (size > UINT32_MAX) return std::nullopt;
  return KsNetValidatePolicyBlob(blob, static_cast<uint32_t>(size));
#else
  (void)blob;
  (void)size;
  return std::nullopt;
#endif
}

}  // namespace keelstone::windows::test
