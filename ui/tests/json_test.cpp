// test-label: ui
#include "ui/json/json.h"

#include <gtest/gtest.h>

namespace keelstone::ui::json {
namespace {

// Returns "error: " plus the parser's reason when parsing fails, and the compact written form when
// it succeeds.
std::string RoundTrip(std::string_view text) {
  rapidjson::Document doc;
  std::string reason;
  if (!Parse(text, &doc, &reason)) return "error: " + reason;
  return WriteCompact(doc);
}

TEST(Json, ParseAndWriteSorted) {
  struct Case {
    std::string in;
    std::string out;  // "error: ..." matches the beginning of the reason
  };
  // The writer sorts object members by the bytes of their names, at every level, and keeps array
  // order. For a repeated name the last value wins. The name with lead byte 0xC3 sorts after "z"
  // (0x7A). Number text such as "1.0" is kept as written, and both int64 minimum and uint64
  // maximum survive. The 9-byte input has its NUL at offset 6. 100000 opening brackets are refused
  // by the depth limit rather than by recursion.
  const Case cases[] = {
      {"{\"b\":1,\"a\":{\"d\":[3,{\"z\":0,\"y\":1}],\"c\":null}}", "{\"a\":{\"c\":null,\"d\":[3,{\"y\":1,\"z\":0}]},\"b\":1}"},
      {"{\"k\":1,\"a\":2,\"k\":3}", "{\"a\":2,\"k\":3}"},  // a repeated name: the last wins
      {"{\"ab\":1,\"a\":2,\"b\":3,\"\":4}", "{\"\":4,\"a\":2,\"ab\":1,\"b\":3}"},
      {"{\"\xc3\xa9\":1,\"z\":2}", "{\"z\":2,\"\xc3\xa9\":1}"},  // byte order, not letters
      {" \t\r\n1.0 ", "1.0"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"\"a\\u0000b\"", "\"a\\u0000b\""},
      {"", "error: The document is empty"},
      {"{} x", "error: The document root must not be followed by other values"},
      {std::string("{\"a\":\"\0\"}", 9), "error: NUL byte at offset 6"},
      {"1e400", "error: Number too big to be stored in double"},
      {std::string(100000, '['), "error: values nested deeper than 512 levels"},
      {"[1,]", "error: Invalid value"},
  };
  for (const Case& c : cases) {
    const std::string got = RoundTrip(c.in);
    if (c.out.rfind("error: ", 0) == 0) {
      // Error cases compare only the length of the expected text, so the reason may carry more
      // after it.
      EXPECT_EQ(got.substr(0, c.out.size()), c.out) << c.in.substr(0, 40);
    } else {
      EXPECT_EQ(got, c.out) << c.in;
    }
  }
}

TEST(Json, DeepestAllowedValueWritesWithoutRecursion) {
  // Exactly 512 levels are accepted and written back unchanged. Adding one more outer bracket, for
  // 513, is refused.
  const std::string deep = std::string(512, '[') + std::string(512, ']');
  EXPECT_EQ(RoundTrip(deep), deep);
  EXPECT_EQ(RoundTrip("[" + deep + "]").rfind("error: values nested deeper", 0), 0u);
}

TEST(Json, IntegerClassesAndDescriptions) {
  struct Case {
    const char* text;
    bool integer;
    const char* described;
  };
  // IsInteger holds only for integer tokens, including uint64 maximum. "1e2" counts as floating
  // point and is described as 100.0. Strings are described in quotes, arrays as "sequence" and
  // objects as "map".
  const Case cases[] = {
      {"1", true, "integer `1`"},        {"-1", true, "integer `-1`"},
      {"1.0", false, "floating point `1.0`"}, {"1e2", false, "floating point `100.0`"},
      {"\"5\"", false, "string \"5\""},  {"true", false, "boolean `true`"},
      {"null", false, "null"},           {"[1]", false, "sequence"},
      {"{}", false, "map"},              {"18446744073709551615", true, "integer `18446744073709551615`"},
  };
  for (const Case& c : cases) {
    rapidjson::Document doc;
    std::string reason;
    ASSERT_TRUE(Parse(c.text, &doc, &reason)) << c.text;
    EXPECT_EQ(IsInteger(doc), c.integer) << c.text;
    EXPECT_EQ(Describe(doc), c.described) << c.text;
  }
}

TEST(Json, NonFiniteNumbersAreRefusedByTheWriter) {
  // A Value can hold infinity, but Write must return false and fill the message, because JSON has
  // no way to write the number.
  rapidjson::Document doc(rapidjson::kArrayType);
  doc.PushBack(rapidjson::Value(std::numeric_limits<double>::infinity()), doc.GetAllocator());
  std::string out, message;
  EXPECT_FALSE(Write(doc, &out, &message));
  EXPECT_FALSE(message.empty());
}

TEST(Json, RecordsKeepTheirOrder) {
  // RecordWriter keeps fields in the order they were added, unlike the sorted writer above, and
  // Null writes a literal null.
  EXPECT_EQ(RecordWriter().Field("kind", "failed").Field("exit_code", int64_t{-2}).Null("n").Field("ok", true).Finish(),
            "{\"kind\":\"failed\",\"exit_code\":-2,\"n\":null,\"ok\":true}");
  // Quote escapes the double quote, the backslash and the newline.
  EXPECT_EQ(Quote("a\"b\\\n"), "\"a\\\"b\\\\\\n\"");
}

}  // namespace
}  // namespace keelstone::ui::json
