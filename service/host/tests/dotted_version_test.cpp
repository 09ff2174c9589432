// test-label: service
#include "service/host/dotted_version.h"

#include <gtest/gtest.h>

namespace keelstone {
namespace {

TEST(DottedVersionTest, ParsesOnlyThreeDecimalParts) {
  struct Case {
    const char* text;
    bool ok;
    int32_t major, minor, patch;
  };
  // A version is accepted only as exactly three dot-separated runs of decimal digits, each fitting
  // int32: 2147483647 passes and 2147483648 fails. Leading zeros are allowed. Signs, blanks,
  // suffixes, empty parts and other part counts are rejected.
  const Case cases[] = {
      {"1.0.47", true, 1, 0, 47},
      {"0.0.0", true, 0, 0, 0},
      {"2147483647.2147483647.2147483647", true, 2147483647, 2147483647, 2147483647},
      {"007.01.1", true, 7, 1, 1},
      {"2147483648.0.0", false, 0, 0, 0},
      {"1.0.99999999999999999999", false, 0, 0, 0},
      {"1.0", false, 0, 0, 0},
      {"1.0.47.1", false, 0, 0, 0},
      {" 1.0.47", false, 0, 0, 0},
      {"1.0.47-beta", false, 0, 0, 0},
      {"1..2", false, 0, 0, 0},
      {".1.2", false, 0, 0, 0},
      {"1.2.", false, 0, 0, 0},
      {"+1.0.0", false, 0, 0, 0},
      {"-1.0.0", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Seeded with 9s so a rejected parse can be shown to leave the output untouched.
    DottedVersion v{9, 9, 9};
    EXPECT_EQ(ParseDottedVersion(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v.major, c.major) << c.text;
      EXPECT_EQ(v.minor, c.minor) << c.text;
      EXPECT_EQ(v.patch, c.patch) << c.text;
    } else {
      EXPECT_EQ(v.major, 9) << c.text;  // untouched
    }
  }
}

TEST(DottedVersionTest, NewerComparesNumericallyPartByPart) {
  // Parts compare as numbers, not text, so 47 beats 9. Equal versions are not newer, and false is
  // returned when either side fails to parse.
  EXPECT_TRUE(IsVersionNewer("1.0.47", "1.0.9"));
  EXPECT_FALSE(IsVersionNewer("1.0.9", "1.0.47"));
  EXPECT_TRUE(IsVersionNewer("1.1.0", "1.0.47"));
  EXPECT_TRUE(IsVersionNewer("2.0.0", "1.99.99"));
  EXPECT_FALSE(IsVersionNewer("1.0.47", "1.0.47"));
  EXPECT_FALSE(IsVersionNewer("1.1", "1.0.0"));
  EXPECT_FALSE(IsVersionNewer("9.9.9", "1.0"));
}

}  // namespace
}  // namespace keelstone
