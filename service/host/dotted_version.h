#pragma once

// Release versions of the form MAJOR.MINOR.PATCH, as the updater, the rule library's client-version
// test and the control tool compare them. Free of platform code.

#include <cstdint>
#include <string>

namespace keelstone {

struct DottedVersion {
  int32_t major = 0;
  int32_t minor = 0;
  int32_t patch = 0;
};

// Exactly two '.'; each of the three parts one or more decimal digits, at most 2147483647. No sign,
// space, suffix or fourth part. False and `out` untouched otherwise.
bool ParseDottedVersion(const std::string& text, DottedVersion& out);
// True only when both parse and `a` is greater than `b` (major, then minor, then patch).
bool IsVersionNewer(const std::string& a, const std::string& b);

}  // namespace keelstone
