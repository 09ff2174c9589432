/*
 * Parses MAJOR.MINOR.PATCH strictly and compares two versions part by part; when either side fails
 * to parse, neither counts as newer.
 */
#include "service/host/dotted_version.h"

namespace keelstone {

bool ParseDottedVersion(const std::string& text, DottedVersion& out) {
  int64_t parts[3] = {0, 0, 0};
  int index = 0;
  bool have_digit = false;
  for (char c : text) {
    if (c == '.') {
      if (!have_digit || index == 2) return false;
      ++index;
      have_digit = false;
    } else if (c >= '0' && c <= '9') {
      parts[index] = parts[index] * 10 + (c - '0');
      // Checked after every digit in 64 bits, so a part is rejected before it can overflow:
      // "2147483648" fails on its last digit.
      if (parts[index] > INT32_MAX) return false;
      have_digit = true;
    } else {
      return false;
    }
  }
  // "1.2" stops at index 1, and "1.2." ends without a digit, so both fail.
  if (index != 2 || !have_digit) return false;
  out.major = static_cast<int32_t>(parts[0]);
  out.minor = static_cast<int32_t>(parts[1]);
  out.patch = static_cast<int32_t>(parts[2]);
  return true;
}

bool IsVersionNewer(const std::string& a, const std::string& b) {
  DottedVersion va;
  DottedVersion vb;
  if (!ParseDottedVersion(a, va) || !ParseDottedVersion(b, vb)) return false;
  // "1.10.0" is newer than "1.9.9" because minor 10 beats 9, and equal versions are never newer.
  if (va.major != vb.major) return va.major > vb.major;
  if (va.minor != vb.minor) return va.minor > vb.minor;
  return va.patch > vb.patch;
}

}  // namespace keelstone
