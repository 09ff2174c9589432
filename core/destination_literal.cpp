/*
 * Parses the IPv4 and IPv6 literals of network-rule destinations into address bytes and a prefix
 * length. ParseCidrOrIp splits off "/prefix" and picks the family by whether the address holds a
 * colon. It then reads the prefix and hands the address to ParseIpv4Literal or ParseIpv6Literal.
 * ValidateDestinationText runs the same path and discards the result. ParseIpv6Literal rewrites a
 * dotted IPv4 tail into two hex groups, then reads the groups on each side of "::" with
 * ReadGroups.
 */
#include "core/destination_literal.h"

#include <vector>

namespace keelstone::applist {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// -1 marks a character that is not a hex digit, which callers treat as malformed.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits `text` at ':' into groups of 1..4 hex digits; false on an empty or malformed group.
bool ReadGroups(std::string_view text, std::vector<uint16_t>& groups) {
  size_t start = 0;
  while (true) {
    const size_t colon = text.find(':', start);
    const std::string_view group = text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // An empty group comes from a leading, trailing or doubled colon; for example "1:" yields "1"
    // and then "", which fails.
    if (group.empty() || group.size() > 4) return false;
    uint16_t value = 0;
    for (const char c : group) {
      const int digit = HexValue(c);
      if (digit < 0) return false;
      // At most four hex digits fit exactly in 16 bits, so no digit is lost: "fe80" gives 0xfe80.
      value = static_cast<uint16_t>((value << 4) | digit);
    }
    groups.push_back(value);
    if (colon == std::string_view::npos) return true;
    start = colon + 1;
  }
}

}  // namespace

bool ParseIpv4Literal(std::string_view text, uint8_t out[4]) {
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    const size_t dot = text.find('.', start);
    // Parts 0 to 2 must end at a dot and part 3 must not, so both "1.2.3" and "1.2.3.4.5" fail.
    if ((part < 3) != (dot != std::string_view::npos)) return false;
    const std::string_view digits = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (digits.empty()) return false;
    unsigned value = 0;
    for (const char c : digits) {
      if (!IsDigit(c)) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checking after every digit stops a long run before the value can overflow: "256" fails,
      // while "010" reads as 10.
      if (value > 255) return false;
    }
    out[part] = static_cast<uint8_t>(value);
    start = dot + 1;
  }
  return true;
}

bool ParseIpv6Literal(std::string_view text, uint8_t out[16]) {
  if (text.empty()) return false;
  std::string rewritten(text);
  // A dotted IPv4 tail stands for the last two groups.
  const size_t last_colon = rewritten.rfind(':');
  if (last_colon == std::string::npos) return false;
  if (rewritten.find('.', last_colon) != std::string::npos) {
    uint8_t v4[4];
    if (!ParseIpv4Literal(std::string_view(rewritten).substr(last_colon + 1), v4)) return false;
    static const char kHex[] = "0123456789abcdef";
    std::string tail;
    for (int half = 0; half < 2; ++half) {
      const unsigned value = (static_cast<unsigned>(v4[half * 2]) << 8) | v4[half * 2 + 1];
      if (half == 1) tail.push_back(':');
      for (int shift = 12; shift >= 0; shift -= 4) tail.push_back(kHex[(value >> shift) & 0xF]);
    }
    rewritten = rewritten.substr(0, last_colon + 1) + tail;
  }
  const std::string_view view(rewritten);
  std::vector<uint16_t> before;
  std::vector<uint16_t> after;
  const size_t gap = view.find("::");
  if (gap == std::string_view::npos) {
    if (!ReadGroups(view, before) || before.size() != 8) return false;
  } else {
    // A second "::" is refused; ":::" also fails here, because a second "::" is found one byte
    // later.
    if (view.find("::", gap + 1) != std::string_view::npos) return false;
    const std::string_view left = view.substr(0, gap);
    const std::string_view right = view.substr(gap + 2);
    if (!left.empty() && !ReadGroups(left, before)) return false;
    if (!right.empty() && !ReadGroups(right, after)) return false;
    // "::" must stand for at least one zero group, so eight or more explicit groups around it are
    // refused.
    if (before.size() + after.size() >= 8) return false;
  }
  uint16_t groups[8] = {};
  for (size_t i = 0; i < before.size(); ++i) groups[i] = before[i];
  // Groups after "::" are right-aligned and the gap stays zero: "fe80::1" sets groups[0] to 0xfe80
  // and groups[7] to 1.
  for (size_t i = 0; i < after.size(); ++i) groups[8 - after.size() + i] = after[i];
  for (int i = 0; i < 8; ++i) {
    out[i * 2] = static_cast<uint8_t>(groups[i] >> 8);
    out[i * 2 + 1] = static_cast<uint8_t>(groups[i] & 0xFF);
  }
  return true;
}

bool ParseCidrOrIp(const Destination& destination, ParsedAddress& out, std::string& error) {
  error.clear();
  out = ParsedAddress{};
  const std::string& value = destination.value;
  const bool cidr = destination.kind == Destination::Kind::cidr;
  const size_t slash = value.find('/');
  std::string_view address(value);
  std::string_view prefix_text;
  bool has_prefix = false;
  if (slash != std::string::npos) {
    if (!cidr) {
      error = "Ip destination has unexpected '/' prefix: " + value;
      return false;
    }
    address = std::string_view(value).substr(0, slash);
    prefix_text = std::string_view(value).substr(slash + 1);
    has_prefix = true;
  } else if (cidr) {
    error = "Cidr destination missing '/' prefix: " + value;
    return false;
  }
  const bool v6 = address.find(':') != std::string_view::npos;
  const unsigned full = v6 ? 128 : 32;
  unsigned prefix = full;
  if (has_prefix && !prefix_text.empty()) {
    uint64_t running = 0;
    for (const char c : prefix_text) {
      if (!IsDigit(c)) {
        error = "Cidr prefix not an integer: " + value;
        return false;
      }
      running = running * 10 + static_cast<uint64_t>(c - '0');
      // The cap keeps the running value within 32 bits, so a long digit string cannot wrap around
      // into a small prefix that looks valid.
      if (running > 4294967295ULL) {
        error = "Cidr prefix not an integer: " + value;
        return false;
      }
    }
    if (running > full) {
      error = std::string(v6 ? "IPv6 Cidr prefix > 128: " : "IPv4 Cidr prefix > 32: ") + value;
      return false;
    }
    prefix = static_cast<unsigned>(running);
  }
  if (v6) {
    if (!ParseIpv6Literal(address, out.bytes.data())) {
      error = "invalid IPv6 literal: " + std::string(address);
      return false;
    }
    out.family = 6;
  } else {
    if (!ParseIpv4Literal(address, out.bytes.data())) {
      error = "invalid IPv4 literal: " + std::string(address);
      return false;
    }
    out.family = 4;
  }
  out.prefix_length = static_cast<uint8_t>(prefix);
  return true;
}

bool ValidateDestinationText(const Destination& destination, std::string& error) {
  error.clear();
  // Host names are not examined at all; only cidr and ip values are parsed.
  if (destination.kind == Destination::Kind::host) return true;
  ParsedAddress ignored;
  return ParseCidrOrIp(destination, ignored, error);
}

}  // namespace keelstone::applist
