// test-label: core
#include "core/utf8_text.h"

#include <string>

#include <gtest/gtest.h>

#include "core/log_text.h"

namespace keelstone {
namespace {

// Written once for every rejected input byte.
const std::string kReplacement = "\xEF\xBF\xBD";

// Each byte of a bad sequence gets its own replacement: the overlong pair gives two, the encoded
// surrogate three, and the out-of-range four-byte form four.
TEST(Utf8Text, WellFormednessAndReplacementByteByByte) {
  const struct {
    std::string text;
    bool well_formed;
    std::string repaired;
  } cases[] = {
      {"", true, ""},
      {"plain ascii {\"a\":1}", true, "plain ascii {\"a\":1}"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + kReplacement + "b"},
      {"stray \x80", false, "stray " + kReplacement},
      {"overlong \xC0\xAF", false, "overlong " + kReplacement + kReplacement},
      {"surrogate \xED\xA0\x80", false, "surrogate " + kReplacement + kReplacement + kReplacement},
      {"above \xF4\x90\x80\x80", false, "above " + kReplacement + kReplacement + kReplacement + kReplacement},
      // A truncated sequence before a quotation mark: the quotation mark survives.
      {"\"x\xE2\x82\"", false, "\"x" + kReplacement + kReplacement + "\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWellFormedUtf8(c.text), c.well_formed) << c.text;
    EXPECT_EQ(ToWellFormedUtf8(c.text), c.repaired) << c.text;
    // For every case, the repaired text passes the check.
    EXPECT_TRUE(IsWellFormedUtf8(ToWellFormedUtf8(c.text))) << c.text;
  }
}

TEST(LogText, EveryByteOutsidePrintableAsciiBecomesAQuestionMark) {
  // One ? per byte: the escape byte is replaced but the printable [2J after it stays, and the
  // two-byte sequence gives two.
  EXPECT_EQ(LogText("id\nctl: forged\r\x1b[2J\x7F caf\xC3\xA9"), "id?ctl: forged??[2J? caf??");
  // A NUL is replaced, not taken as the end of the text.
  EXPECT_EQ(LogText(std::string("a\0b", 3)), "a?b");
  EXPECT_EQ(LogText("set_local_policy"), "set_local_policy");
}

}  // namespace
}  // namespace keelstone
