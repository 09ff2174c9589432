/*
 * Builds the address key from an IPv4 value in host order or from 16 IPv6 bytes. An IPv4-mapped
 * IPv6 address goes through FromV4, so both spellings of one address produce equal keys under the
 * defaulted comparison.
 */
#include "service/tracking/ip_key.h"

#include <cstring>

namespace keelstone::windows {

IpKey IpKey::FromV4(uint32_t address) {
  IpKey key;
  key.family = 4;
  // For example, 0x01020304 becomes bytes 1, 2, 3, 4, and bytes 4 to 15 stay zero.
  key.bytes[0] = static_cast<uint8_t>(address >> 24);
  key.bytes[1] = static_cast<uint8_t>(address >> 16);
  key.bytes[2] = static_cast<uint8_t>(address >> 8);
  key.bytes[3] = static_cast<uint8_t>(address);
  return key;
}

IpKey IpKey::FromV6(const uint8_t address[16]) {
  // Ten zero bytes followed by two 0xFF bytes form the ::ffff: prefix of a mapped address.
  static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(address, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    // Rebuilds the host-order value from the last four bytes, so FromV4 writes them back in the
    // same order.
    return FromV4(static_cast<uint32_t>(address[12]) << 24 | static_cast<uint32_t>(address[13]) << 16 |
                  static_cast<uint32_t>(address[14]) << 8 | address[15]);
  }
  IpKey key;
  key.family = 6;
  std::memcpy(key.bytes.data(), address, 16);
  return key;
}

}  // namespace keelstone::windows
