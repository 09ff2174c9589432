// The MCP server tables of the three AI tools ("mcpServers" of Claude Code and Cursor, the TOML
// table "mcp_servers" of Codex) turned into `McpServer` records. Malformed servers are counted,
// not reported one by one; the caller turns the count into one "invalid_entry" error.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/aitools/mcp_source.h"
#include "service/aitools/scan_result.h"

namespace keelstone::aitools {

// Members of one table examined; the next one sets `truncated`.
inline constexpr size_t kMaxMcpTableMembers = 2001;

struct McpServerList {
  std::vector<McpServer> servers;  // in member order
  int invalid_count = 0;
  bool truncated = false;
};

struct CodexServerFields {
  std::string command;
  std::string url;
  std::string http_headers_helper;
  std::string client_secret;  // from the "oauth" table
  std::string bearer_token_env_var;
  std::vector<std::string> args;
  std::vector<std::string> env_vars;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::pair<std::string, std::string>> http_headers;
  std::vector<std::pair<std::string, std::string>> env_http_headers;
  bool enabled = true;
  bool has_transport = false;
};

// The last member of that name (objects may repeat names), or none; none for a non-object.
const rapidjson::Value* FindMember(const rapidjson::Value& value, std::string_view name);

// The value at a key path from `root`: every step a member of an object, the last of a repeated
// name; none when a step is missing.
const rapidjson::Value* FindPath(const rapidjson::Value& root, std::initializer_list<std::string_view> path);

// Absent: true, destination unchanged. Wrong type: false. Otherwise stored (or appended).
bool OptionalStringMember(const rapidjson::Value& object, std::string_view name, std::string& destination);
bool OptionalStringArrayMember(const rapidjson::Value& object, std::string_view name,
                               std::vector<std::string>& destination);
bool OptionalStringMapMember(const rapidjson::Value& object, std::string_view name,
                             std::vector<std::pair<std::string, std::string>>& destination);

McpServer MakeMcpServer(const EntryScope& scope, std::string name, Transport transport, McpSource source,
                        bool enabled, bool literal_secret);

McpServerList ParseClaudeMcpServers(const rapidjson::Value& table, const EntryScope& scope,
                                    const std::vector<std::string>& disabled_names);
McpServerList ParseCursorMcpServers(const rapidjson::Value& table, const EntryScope& scope);
McpServerList ParseCodexMcpServers(const rapidjson::Value& table, const EntryScope& scope);

// What every caller of the parsers does with a list: adds its servers in order until the result
// refuses one, clears `complete` when the list was cut, and answers whether the table held invalid
// entries (the caller reports those as one "invalid_entry" error of its document's scope).
bool AddParsedServers(McpServerList&& list, ScanResult& result);

bool ReadCodexServerFields(const rapidjson::Value& server, CodexServerFields& fields);
bool ValidateCodexServer(std::string_view name, const rapidjson::Value& server, CodexServerFields& fields);
bool IsValidCodexServer(std::string_view name, const rapidjson::Value& server);

}  // namespace keelstone::aitools
