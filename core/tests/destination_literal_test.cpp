/*
 * Tests the reading of IP and CIDR destination literals. ParseCidrOrIp splits off an optional
 * slash prefix, reads the address as IPv4 or IPv6 into ParsedAddress (family 4 or 6, prefix length
 * and the address bytes in written order), and on failure sets an error that names the fault and
 * quotes the input. ValidateDestinationText applies the same checks to ip and cidr kinds, lets
 * host destinations through unchecked and clears the error on success.
 */
#include "core/destination_literal.h"

#include <string>

#include <gtest/gtest.h>

namespace keelstone::applist {
namespace {

Destination Make(Destination::Kind kind, const std::string& value) {
  Destination destination;
  destination.kind = kind;
  destination.value = value;
  return destination;
}

// Prints only the 4 or 16 bytes the family uses, in lowercase pairs, so expected byte strings
// compare directly.
std::string Hex(const ParsedAddress& parsed) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  const size_t count = parsed.family == 4 ? 4 : 16;
  for (size_t i = 0; i < count; ++i) {
    out.push_back(kHex[parsed.bytes[i] >> 4]);
    out.push_back(kHex[parsed.bytes[i] & 0xF]);
  }
  return out;
}

constexpr auto kCidr = Destination::Kind::cidr;
constexpr auto kIp = Destination::Kind::ip;

// Ip kinds take the family's full length (32 or 128), host bits under a CIDR prefix are kept
// rather than masked, and IPv6 accepts a compressed run at either end, mixed-case hex and a dotted
// IPv4 tail that fills the last four bytes.
TEST(DestinationLiteral, ValidFormsGiveFamilyPrefixAndBytes) {
  struct Case {
    Destination::Kind kind;
    const char* value;
    int family;
    int prefix;
    const char* bytes;
  } cases[] = {
      {kIp, "1.2.3.4", 4, 32, "01020304"},
      {kIp, "010.001.000.255", 4, 32, "0a0100ff"},  // leading zeros read as decimal
      {kCidr, "10.1.2.3/8", 4, 8, "0a010203"},      // host bits kept as written
      {kCidr, "10.0.0.0/", 4, 32, "0a000000"},      // empty prefix: the full length
      {kCidr, "0.0.0.0/0", 4, 0, "00000000"},
      {kIp, "::", 6, 128, "00000000000000000000000000000000"},
      {kIp, "::1", 6, 128, "00000000000000000000000000000001"},
      {kIp, "1::", 6, 128, "00010000000000000000000000000000"},
      {kIp, "::ffff:1.2.3.4", 6, 128, "00000000000000000000ffff01020304"},
      {kIp, "1:2:3:4:5:6:7:8", 6, 128, "00010002000300040005000600070008"},
      {kIp, "1:2:3:4:5:6:1.2.3.4", 6, 128, "00010002000300040005000601020304"},
      {kIp, "FE80::aB:c", 6, 128, "fe80" "0000" "0000" "0000" "0000" "0000" "00ab" "000c"},
      {kCidr, "2001:db8::/32", 6, 32, "20010db8000000000000000000000000"},
      {kCidr, "::/128", 6, 128, "00000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    ParsedAddress parsed;
    std::string error;
    ASSERT_TRUE(ParseCidrOrIp(Make(c.kind, c.value), parsed, error)) << c.value << ": " << error;
    EXPECT_EQ(parsed.family, c.family) << c.value;
    EXPECT_EQ(parsed.prefix_length, c.prefix) << c.value;
    EXPECT_EQ(Hex(parsed), c.bytes) << c.value;
    EXPECT_TRUE(error.empty());
  }
}

// The kind is checked against the slash first, then the prefix must be an unsigned decimal that
// fits 32 bits (4294967295 passes that and fails the range check, 4294967296 does not) and lie
// within the family's limit, and only then is the address read. IPv4 needs four parts of 0 to 255
// with no sign or gap; IPv6 allows one double colon, at most four hex digits a group, no zone
// suffix and an IPv4 tail only in the last 32 bits.
TEST(DestinationLiteral, BrokenFormsNameTheirFault) {
  struct Case {
    Destination::Kind kind;
    std::string value;
    std::string error;
  } cases[] = {
      {kIp, "1.2.3.4/32", "Ip destination has unexpected '/' prefix: 1.2.3.4/32"},
      {kCidr, "1.2.3.4", "Cidr destination missing '/' prefix: 1.2.3.4"},
      {kCidr, "10.0.0.0/33", "IPv4 Cidr prefix > 32: 10.0.0.0/33"},
      {kCidr, "::/129", "IPv6 Cidr prefix > 128: ::/129"},
      {kCidr, "10.0.0.0/8a", "Cidr prefix not an integer: 10.0.0.0/8a"},
      {kCidr, "10.0.0.0/-1", "Cidr prefix not an integer: 10.0.0.0/-1"},
      {kCidr, "10.0.0.0/4294967296", "Cidr prefix not an integer: 10.0.0.0/4294967296"},
      {kCidr, "10.0.0.0/4294967295", "IPv4 Cidr prefix > 32: 10.0.0.0/4294967295"},
      // The prefix is judged before the address.
      {kCidr, "bogus/99", "IPv4 Cidr prefix > 32: bogus/99"},
      {kIp, "1.2.3", "invalid IPv4 literal: 1.2.3"},
      {kIp, "1.2.3.4.5", "invalid IPv4 literal: 1.2.3.4.5"},
      {kIp, "1.2..4", "invalid IPv4 literal: 1.2..4"},
      {kIp, "1.2.3.256", "invalid IPv4 literal: 1.2.3.256"},
      {kIp, "1.2.3.99999999999999999999", "invalid IPv4 literal: 1.2.3.99999999999999999999"},
      {kIp, "1.2.3.+4", "invalid IPv4 literal: 1.2.3.+4"},
      {kIp, "", "invalid IPv4 literal: "},
      {kIp, std::string("1.2.3.4\0", 8), std::string("invalid IPv4 literal: 1.2.3.4\0", 30)},
      {kCidr, "/8", "invalid IPv4 literal: "},
      {kIp, "1::2::3", "invalid IPv6 literal: 1::2::3"},
      {kIp, ":::", "invalid IPv6 literal: :::"},
      {kIp, "fe80::1%eth0", "invalid IPv6 literal: fe80::1%eth0"},
      {kIp, "1:2:3:4:5:6:7", "invalid IPv6 literal: 1:2:3:4:5:6:7"},
      {kIp, "1:2:3:4:5:6:7:8:9", "invalid IPv6 literal: 1:2:3:4:5:6:7:8:9"},
      {kIp, "1:2:3:4::5:6:7:8", "invalid IPv6 literal: 1:2:3:4::5:6:7:8"},
      {kIp, "12345::", "invalid IPv6 literal: 12345::"},
      {kIp, "g::", "invalid IPv6 literal: g::"},
      {kIp, ":1::", "invalid IPv6 literal: :1::"},
      {kIp, "1:::2", "invalid IPv6 literal: 1:::2"},
      {kIp, "::1.2.3", "invalid IPv6 literal: ::1.2.3"},
      {kIp, "1.2::3", "invalid IPv6 literal: 1.2::3"},
      {kIp, "1:2:3:4:5:6:7:1.2.3.4", "invalid IPv6 literal: 1:2:3:4:5:6:7:1.2.3.4"},
      {kCidr, "::1%eth0/64", "invalid IPv6 literal: ::1%eth0"},
  };
  // For an address fault in a CIDR the message quotes only the address part, as the zone case
  // ::1%eth0/64 shows.
  for (const auto& c : cases) {
    ParsedAddress parsed;
    std::string error;
    EXPECT_FALSE(ParseCidrOrIp(Make(c.kind, c.value), parsed, error)) << c.value;
    EXPECT_EQ(error, c.error) << c.value;
  }
}

// The host value would fail as a literal, which shows host destinations are not parsed at all.
TEST(DestinationLiteral, HostsAlwaysPassAndLiteralsAreParsed) {
  std::string error = "stale";
  EXPECT_TRUE(ValidateDestinationText(Make(Destination::Kind::host, "*.invalid/x"), error));
  EXPECT_TRUE(error.empty());
  EXPECT_TRUE(ValidateDestinationText(Make(kCidr, "10.0.0.0/8"), error));
  EXPECT_FALSE(ValidateDestinationText(Make(kIp, "10.0.0.0/8"), error));
  EXPECT_EQ(error, "Ip destination has unexpected '/' prefix: 10.0.0.0/8");
}

}  // namespace
}  // namespace keelstone::applist
