// test-label: service
#include "service/aitools/scan_inputs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keelstone::aitools {
namespace {

struct TextCase {
  const char* label;
  std::string text;
  ConfigFormat format;
  bool parses;
};

TEST(aitools_ParseConfigText, AcceptsAndRefusesByFormat) {
  const std::string comment_and_comma = "{\n  // a server\n  \"mcpServers\": {\"a\": {\"command\": \"x\"},},\n}";
  const std::vector<TextCase> cases = {
      {"strict object", R"({"a": 1})", ConfigFormat::json, true},
      {"comment and trailing comma in mcp.json", comment_and_comma, ConfigFormat::json, false},
      {"comment and trailing comma in cursor file", comment_and_comma, ConfigFormat::json_with_comments, true},
      {"array root", "[1, 2]", ConfigFormat::json, false},
      {"array root with comments", "[1]", ConfigFormat::json_with_comments, false},
      {"string root", "\"x\"", ConfigFormat::json, false},
      {"empty text", "", ConfigFormat::json, false},
      {"trailing garbage", "{} x", ConfigFormat::json, false},
      {"NUL inside a string", std::string("{\"a\": \"b\0c\"}", 12), ConfigFormat::json, false},
      {"NUL after the object", std::string("{}\0", 3), ConfigFormat::json_with_comments, false},
      {"deep arrays", "{\"a\": " + std::string(1000000, '['), ConfigFormat::json, false},
      {"deep arrays, lenient", std::string(1000000, '['), ConfigFormat::json_with_comments, false},
      {"toml 64 dots", "a" + std::string(64, '.') + "\n", ConfigFormat::toml, false},
      {"toml broken", "a = [", ConfigFormat::toml, false},
      {"toml duplicate key", "a = 1\na = 2\n", ConfigFormat::toml, false},
      {"toml empty", "", ConfigFormat::toml, true},
      {"toml deep inline arrays", "a = " + std::string(100000, '['), ConfigFormat::toml, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ParsedConfig parsed = ParseConfigText(c.text, c.format);
    EXPECT_EQ(parsed.document != nullptr, c.parses);
    if (c.parses) {
      EXPECT_FALSE(parsed.error.has_value());
      EXPECT_TRUE(parsed.document->IsObject());
    } else {
      ASSERT_TRUE(parsed.error.has_value());
      EXPECT_EQ(*parsed.error, ErrorCode::parse_error);
    }
  }
}

std::string DottedKey(size_t dots) {
  std::string key = "k";
  for (size_t i = 0; i < dots; ++i) key += ".k";
  return key + " = 1\n";
}

TEST(aitools_ParseConfigText, TomlDotGuardCountsPerLine) {
  EXPECT_TRUE(ParseConfigText(DottedKey(64), ConfigFormat::toml).document);
  EXPECT_FALSE(ParseConfigText(DottedKey(65), ConfigFormat::toml).document);
  // The count restarts at every line feed: two lines of 40 dots pass.
  EXPECT_TRUE(ParseConfigText("a = \"" + std::string(40, '.') + "\"\nb = \"" + std::string(40, '.') + "\"\n",
                              ConfigFormat::toml)
                  .document);
}

TEST(aitools_ParseConfigText, TomlConvertsValuesAndSortsKeys) {
  const std::string text =
      "zeta = \"z\"\n"
      "alpha = 42\n"
      "Beta = 1.5\n"
      "flag = true\n"
      "when = 1979-05-27T07:32:00Z\n"
      "day = 1979-05-27\n"
      "list = [1, \"two\", [3], { x = 4 }]\n"
      "[mcp_servers.docs]\n"
      "command = \"npx\"\n"
      "args = [\"-y\", \"pkg\"]\n"
      "[[arr]]\n"
      "n = 1\n"
      "[[arr]]\n"
      "n = 2\n";
  ParsedConfig parsed = ParseConfigText(text, ConfigFormat::toml);
  ASSERT_TRUE(parsed.document);
  const rapidjson::Document& doc = *parsed.document;
  std::vector<std::string> keys;
  for (const auto& m : doc.GetObject()) keys.emplace_back(m.name.GetString());
  EXPECT_EQ(keys, (std::vector<std::string>{"Beta", "alpha", "arr", "day", "flag", "list", "mcp_servers", "when", "zeta"}));
  EXPECT_STREQ(doc["zeta"].GetString(), "z");
  ASSERT_TRUE(doc["alpha"].IsInt64());
  EXPECT_EQ(doc["alpha"].GetInt64(), 42);
  EXPECT_DOUBLE_EQ(doc["Beta"].GetDouble(), 1.5);
  EXPECT_TRUE(doc["flag"].GetBool());
  EXPECT_TRUE(doc["when"].IsNull());
  EXPECT_TRUE(doc["day"].IsNull());
  const auto& list = doc["list"];
  ASSERT_TRUE(list.IsArray());
  ASSERT_EQ(list.Size(), 4u);
  EXPECT_EQ(list[0].GetInt64(), 1);
  EXPECT_STREQ(list[1].GetString(), "two");
  EXPECT_EQ(list[2][0].GetInt64(), 3);
  EXPECT_EQ(list[3]["x"].GetInt64(), 4);
  EXPECT_STREQ(doc["mcp_servers"]["docs"]["command"].GetString(), "npx");
  EXPECT_STREQ(doc["mcp_servers"]["docs"]["args"][1].GetString(), "pkg");
  ASSERT_EQ(doc["arr"].Size(), 2u);
  EXPECT_EQ(doc["arr"][1]["n"].GetInt64(), 2);
}

TEST(aitools_ParseConfigText, JsonKeepsRepeatedMembersInOrder) {
  ParsedConfig parsed = ParseConfigText(R"({"a": 1, "b": 2, "a": 3})", ConfigFormat::json);
  ASSERT_TRUE(parsed.document);
  ASSERT_EQ(parsed.document->MemberCount(), 3u);
  EXPECT_EQ((parsed.document->MemberBegin() + 2)->value.GetInt(), 3);
}

TEST(aitools_ErrorSlot, FirstWriterWins) {
  Machine machine;
  machine.codex_error.Set(ErrorCode::not_owned);
  machine.codex_error.Set(ErrorCode::unreadable);
  EXPECT_TRUE(machine.codex_error.set);
  EXPECT_EQ(machine.codex_error.code, ErrorCode::not_owned);
  EXPECT_FALSE(machine.claude_error.set);
}

}  // namespace
}  // namespace keelstone::aitools
