#pragma once

// Address literals of network rule destinations as the Windows service reads them: the cidr and
// ip values of a destination become a family, a prefix length and sixteen address bytes, and
// every malformed literal is refused with one line naming it. The organisation policy reader, the
// service's policy validators and its network blob compiler all parse through here, so a value
// that one of them accepts the others accept too.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/local_policy_schema.h"

namespace keelstone::applist {

struct ParsedAddress {
  uint8_t family = 0;         // 4 or 6
  uint8_t prefix_length = 0;  // 0..32 or 0..128
  std::array<uint8_t, 16> bytes{};  // network order; an IPv4 address fills the first four
};

// Four dot-separated decimal parts of 0..255 (leading zeros read as decimal).
bool ParseIpv4Literal(std::string_view text, uint8_t out[4]);

// The textual IPv6 forms (eight groups, one "::", a dotted IPv4 tail); no zone index.
bool ParseIpv6Literal(std::string_view text, uint8_t out[16]);

// A cidr destination needs "/prefix" (an empty prefix means the full length), an ip destination
// must not have one. Host bits below the prefix are kept as written.
bool ParseCidrOrIp(const Destination& destination, ParsedAddress& out, std::string& error);

// A host destination always passes; a cidr or ip value must parse. Clears `error` first.
bool ValidateDestinationText(const Destination& destination, std::string& error);

}  // namespace keelstone::applist
