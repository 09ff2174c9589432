#include "core/wildcard_match.h"

#include <cstddef>

namespace keelstone {

bool WildcardMatchI(const char* pattern, const char* text) {
  if (pattern == nullptr || text == nullptr) return false;

  // Only the most recent "*" is ever retried: whatever an earlier star could absorb, the later
  // one can absorb as well, so one backtrack point keeps the scan at pattern x text steps.
  const char* p = pattern;
  const char* t = text;
  const char* star_p = nullptr;  // pattern position after the most recent "*"
  const char* star_t = nullptr;  // text position where that star currently ends
  while (*t != '\0') {
    if (*p == '*') {
      star_p = ++p;
      star_t = t;
    } else if (*p != '\0' && (*p == *t || *p == '?')) {
      ++p;
      ++t;
    } else if (star_p != nullptr) {
      p = star_p;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == '\0';
}

}  // namespace keelstone
