#pragma once

// A remote address as the DNS observer keys it: the family (4 or 6) and 16 address bytes in
// network order; an IPv4 address fills the first 4 bytes and the rest stay zero.

#include <array>
#include <cstdint>

namespace keelstone::windows {

struct IpKey {
  uint8_t family = 0;
  std::array<uint8_t, 16> bytes{};

  // `address` in host order: the first octet is the most significant byte.
  static IpKey FromV4(uint32_t address);
  // An IPv4-mapped address (::ffff:a.b.c.d) becomes the IPv4 key.
  static IpKey FromV6(const uint8_t address[16]);

  bool operator==(const IpKey& other) const = default;
};

}  // namespace keelstone::windows
