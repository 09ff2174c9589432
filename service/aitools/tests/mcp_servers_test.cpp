// test-label: service
#include "service/aitools/mcp_servers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/aitools/scan_inputs.h"

namespace keelstone::aitools {
namespace {

struct ServerCase {
  const char* label;
  std::string table;  // the value of the tool's server table, as JSON
  int servers;
  int invalid;
  Transport transport = Transport::unknown;  // of the first server, when there is one
  bool enabled = true;
  bool literal_secret = false;
};

ConfigDocument Parse(const std::string& table) {
  ParsedConfig parsed = ParseConfigText("{\"t\": " + table + "}", ConfigFormat::json);
  EXPECT_TRUE(parsed.document) << table;
  return parsed.document;
}

void Check(const ServerCase& c, const McpServerList& list) {
  SCOPED_TRACE(c.label);
  EXPECT_EQ(static_cast<int>(list.servers.size()), c.servers);
  EXPECT_EQ(list.invalid_count, c.invalid);
  EXPECT_FALSE(list.truncated);
  if (!list.servers.empty()) {
    EXPECT_EQ(list.servers[0].transport, c.transport);
    EXPECT_EQ(list.servers[0].enabled, c.enabled);
    EXPECT_EQ(list.servers[0].literal_secret, c.literal_secret);
  }
}

TEST(aitools_McpServers, Claude) {
  const std::vector<ServerCase> cases = {
      {"plain stdio", R"({"a": {"command": "npx", "args": ["-y", "pkg"]}})", 1, 0, Transport::stdio},
      {"url without type is stdio without command", R"({"a": {"url": "https://x.example"}})", 0, 1},
      {"upper-case type", R"({"a": {"type": "HTTP", "url": "https://x.example"}})", 0, 1},
      {"type not a string", R"({"a": {"type": 1, "command": "x"}})", 0, 1},
      {"number in args", R"({"a": {"command": "x", "args": [1]}})", 0, 1},
      {"env value not a string", R"({"a": {"command": "x", "env": {"K": 1}}})", 0, 1},
      {"empty command", R"({"a": {"command": ""}})", 0, 1},
      {"disabled by name", R"({"off": {"command": "x"}})", 1, 0, Transport::stdio, false},
      {"streamable http", R"({"a": {"type": "streamable-http", "url": "https://x.example"}})", 1, 0, Transport::http},
      {"sse", R"({"a": {"type": "sse", "url": "https://x.example"}})", 1, 0, Transport::sse},
      {"ws", R"({"a": {"type": "ws", "url": "wss://x.example"}})", 1, 0, Transport::ws},
      {"remote ignores command", R"({"a": {"type": "http", "command": 5, "url": "https://x.example"}})", 1, 0,
       Transport::http},
      {"stdio ignores url type", R"({"a": {"command": "x", "url": 5}})", 1, 0, Transport::stdio},
      {"headersHelper not a string", R"({"a": {"type": "http", "url": "https://x", "headersHelper": []}})", 0, 1},
      {"literal header", R"({"a": {"type": "http", "url": "https://x", "headers": {"Authorization": "Bearer abcdef123456"}}})",
       1, 0, Transport::http, true, true},
      {"placeholder header", R"({"a": {"type": "http", "url": "https://x", "headers": {"Authorization": "Bearer ${TOKEN}"}}})",
       1, 0, Transport::http, true, false},
      {"repeated member inside a server: last counts", R"({"a": {"command": "", "command": "x"}})", 1, 0, Transport::stdio},
      {"repeated server names give two", R"({"a": {"command": "x"}, "a": {"command": "y"}})", 2, 0, Transport::stdio},
      {"one bad among good", R"({"a": {"command": "x"}, "b": 5, "c": {"command": "y"}})", 2, 1, Transport::stdio},
      {"empty name", R"({"": {"command": "x"}})", 0, 1},
      {"control character in name", R"({"a\u0001": {"command": "x"}})", 0, 1},
      {"name of 129 bytes", "{\"" + std::string(129, 'n') + "\": {\"command\": \"x\"}}", 0, 1},
      {"name of 128 bytes", "{\"" + std::string(128, 'n') + "\": {\"command\": \"x\"}}", 1, 0, Transport::stdio},
      {"table not an object", "[]", 0, 1},
  };
  const EntryScope scope = MakeEntryScope(Tool::claude_code, "alice", Origin::user, "");
  for (const auto& c : cases) {
    ConfigDocument doc = Parse(c.table);
    if (!doc) continue;
    Check(c, ParseClaudeMcpServers((*doc)["t"], scope, {"off"}));
  }
}

TEST(aitools_McpServers, Cursor) {
  const std::vector<ServerCase> cases = {
      {"command", R"({"a": {"command": "npx", "args": ["pkg"]}})", 1, 0, Transport::stdio},
      {"command and url", R"({"a": {"command": "x", "url": "https://x"}})", 0, 1},
      {"url without type", R"({"a": {"url": "https://x"}})", 1, 0, Transport::unknown},
      {"stdio type with only url", R"({"a": {"type": "stdio", "url": "https://x"}})", 0, 1},
      {"auth a string", R"({"a": {"url": "https://x", "auth": "x"}})", 0, 1},
      {"auth secret not a string", R"({"a": {"url": "https://x", "auth": {"CLIENT_SECRET": 1}}})", 0, 1},
      {"literal auth secret", R"({"a": {"type": "http", "url": "https://x", "auth": {"CLIENT_SECRET": "s3cr3tvalue99"}}})",
       1, 0, Transport::http, true, true},
      {"empty type", R"({"a": {"type": "", "command": "x"}})", 0, 1},
      {"sse", R"({"a": {"type": "sse", "url": "https://x"}})", 1, 0, Transport::sse},
      {"ws is not cursor's", R"({"a": {"type": "ws", "url": "wss://x"}})", 0, 1},
      {"http type with command", R"({"a": {"type": "http", "command": "x"}})", 0, 1},
      {"envFile wrong type", R"({"a": {"command": "x", "envFile": 1}})", 0, 1},
      {"url type checked for stdio too", R"({"a": {"command": "x", "url": 1}})", 0, 1},
      {"neither", R"({"a": {}})", 0, 1},
  };
  const EntryScope scope = MakeEntryScope(Tool::cursor, "alice", Origin::user, "");
  for (const auto& c : cases) {
    ConfigDocument doc = Parse(c.table);
    if (!doc) continue;
    Check(c, ParseCursorMcpServers((*doc)["t"], scope));
  }
}

TEST(aitools_McpServers, Codex) {
  const std::vector<ServerCase> cases = {
      {"command", R"({"a": {"command": "npx", "args": ["pkg"]}})", 1, 0, Transport::stdio},
      {"no transport: skipped, not counted", R"({"a": {"enabled": true}})", 0, 0},
      {"no transport, bad name still skipped", R"({"": {}})", 0, 0},
      {"empty command", R"({"a": {"command": ""}})", 0, 1},
      {"enabled as a string", R"({"a": {"command": "x", "enabled": "false"}})", 0, 1},
      {"enabled false", R"({"a": {"command": "x", "enabled": false}})", 1, 0, Transport::stdio, false},
      {"url", R"({"a": {"url": "https://x"}})", 1, 0, Transport::http},
      {"command and url", R"({"a": {"command": "x", "url": "https://x"}})", 0, 1},
      {"empty url", R"({"a": {"url": ""}})", 0, 1},
      {"oauth not a table", R"({"a": {"url": "https://x", "oauth": 1}})", 0, 1},
      {"literal oauth secret", R"({"a": {"url": "https://x", "oauth": {"client_secret": "abcdefgh12345"}}})", 1, 0,
       Transport::http, true, true},
      {"tools entry not a table", R"({"a": {"command": "x", "tools": {"t": 1}}})", 0, 1},
      {"tool approval mode not a string", R"({"a": {"command": "x", "tools": {"t": {"approval_mode": 1}}}})", 0, 1},
      {"default approval mode not a string", R"({"a": {"command": "x", "default_tools_approval_mode": true}})", 0, 1},
      {"env_vars wrong type", R"({"a": {"command": "x", "env_vars": "K"}})", 0, 1},
      {"server not a table", R"({"a": "x"})", 0, 1},
  };
  const EntryScope scope = MakeEntryScope(Tool::codex, "alice", Origin::user, "");
  for (const auto& c : cases) {
    ConfigDocument doc = Parse(c.table);
    if (!doc) continue;
    Check(c, ParseCodexMcpServers((*doc)["t"], scope));
  }
}

TEST(aitools_McpServers, CodexFromToml) {
  ParsedConfig parsed = ParseConfigText(
      "[mcp_servers.docs]\ncommand = \"npx\"\nargs = [\"-y\", \"@scope/docs\"]\n"
      "[mcp_servers.remote]\nurl = \"https://mcp.example.com/x\"\nenabled = false\n",
      ConfigFormat::toml);
  ASSERT_TRUE(parsed.document);
  const EntryScope scope = MakeEntryScope(Tool::codex, "bob", Origin::project, "/p");
  McpServerList list = ParseCodexMcpServers((*parsed.document)["mcp_servers"], scope);
  ASSERT_EQ(list.servers.size(), 2u);
  EXPECT_EQ(list.servers[0].name, "docs");
  EXPECT_EQ(list.servers[0].source_kind, SourceKind::npm);
  EXPECT_EQ(list.servers[0].user, "bob");
  EXPECT_EQ(list.servers[0].origin, Origin::project);
  EXPECT_EQ(list.servers[1].name, "remote");
  EXPECT_EQ(list.servers[1].source_kind, SourceKind::url);
  EXPECT_FALSE(list.servers[1].enabled);
}

TEST(aitools_McpServers, TableCutAfter2001Members) {
  for (size_t members : {size_t{2001}, size_t{2002}}) {
    std::string table = "{";
    for (size_t i = 0; i < members; ++i) table += (i ? ",\"s" : "\"s") + std::to_string(i) + "\": {\"command\": \"x\"}";
    table += "}";
    ConfigDocument doc = Parse(table);
    ASSERT_TRUE(doc);
    const EntryScope scope = MakeEntryScope(Tool::cursor, "a", Origin::user, "");
    McpServerList list = ParseCursorMcpServers((*doc)["t"], scope);
    EXPECT_EQ(list.servers.size(), 2001u);
    EXPECT_EQ(list.truncated, members == 2002);
  }
}

TEST(aitools_McpServers, MemberReaders) {
  ConfigDocument doc = Parse(R"({"s": "a", "n": 1, "arr": ["x", "y"], "mixed": ["x", 2],
                                 "map": {"k": "1", "k": "2"}, "badmap": {"k": 1}, "s": "b"})");
  ASSERT_TRUE(doc);
  const rapidjson::Value& o = (*doc)["t"];
  std::string text = "keep";
  EXPECT_TRUE(OptionalStringMember(o, "absent", text));
  EXPECT_EQ(text, "keep");
  EXPECT_TRUE(OptionalStringMember(o, "s", text));
  EXPECT_EQ(text, "b");
  EXPECT_FALSE(OptionalStringMember(o, "n", text));
  std::vector<std::string> list;
  EXPECT_TRUE(OptionalStringArrayMember(o, "arr", list));
  EXPECT_FALSE(OptionalStringArrayMember(o, "mixed", list));
  EXPECT_EQ(list, (std::vector<std::string>{"x", "y"}));
  std::vector<std::pair<std::string, std::string>> map;
  EXPECT_TRUE(OptionalStringMapMember(o, "map", map));
  EXPECT_EQ(map.size(), 2u);
  EXPECT_FALSE(OptionalStringMapMember(o, "badmap", map));
  EXPECT_EQ(FindMember((*doc)["t"]["n"], "x"), nullptr);
}

}  // namespace
}  // namespace keelstone::aitools
