/*
 * Provides the POSIX GenerateUUID, which fills the caller's buffer with a random version-4 UUID
 * built from /dev/urandom.
 */
#include "core/platform_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace keelstone {

#ifndef OSTRIK_SERVICE_BUILD
// The Windows service's own form asks the RPC runtime (platform_uuid_win.cpp).
bool GenerateUUID(char* buffer, size_t size) {
  constexpr size_t kTextLength = 36;
  if (size == 0) return false;
  // Emptied before any other check, so every later failure leaves an empty string.
  buffer[0] = '\0';
  // The 36 characters need a 37th byte for the NUL.
  if (size <= kTextLength) return false;
  unsigned char bytes[16];
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = read(fd, bytes, sizeof bytes);
  close(fd);
  if (got != static_cast<ssize_t>(sizeof bytes)) return false;
  // Sets the version nibble to 4 and the top two bits of byte 8 to the RFC 4122 variant 10.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  snprintf(buffer, size,
           "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
           bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
           bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return true;
}
#endif

}  // namespace keelstone
