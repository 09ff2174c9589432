// Feeds any bytes to the configuration parser in each of the three formats and every document it
// accepts to the three MCP server parsers, both at the tool's own table and at the root. Besides
// crashes and sanitizer findings it checks what must hold for every input: a failure is always
// parse_error, an accepted document has an object root, and no parser reports more servers than
// the member cut allows.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/aitools/mcp_servers.h"
#include "service/aitools/scan_inputs.h"

using namespace keelstone::aitools;

namespace {

void CheckList(const McpServerList& list) {
  if (list.servers.size() > kMaxMcpTableMembers || list.invalid_count < 0) std::abort();
  for (const McpServer& server : list.servers) {
    if (server.name.empty() || !IsPrintableUtf8(server.name, kMaxServerNameBytes)) std::abort();
  }
}

void Feed(const rapidjson::Value& table) {
  const EntryScope scope = MakeEntryScope(Tool::claude_code, "u", Origin::user, "");
  CheckList(ParseClaudeMcpServers(table, scope, {"off"}));
  CheckList(ParseCursorMcpServers(table, scope));
  CheckList(ParseCodexMcpServers(table, scope));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (ConfigFormat format : {ConfigFormat::json, ConfigFormat::json_with_comments, ConfigFormat::toml}) {
    const ParsedConfig parsed = ParseConfigText(text, format);
    if (!parsed.document) {
      if (!parsed.error || *parsed.error != ErrorCode::parse_error) std::abort();
      continue;
    }
    if (!parsed.document->IsObject()) std::abort();
    Feed(*parsed.document);
    for (const char* name : {"mcpServers", "mcp_servers"}) {
      if (const rapidjson::Value* table = FindMember(*parsed.document, name)) Feed(*table);
    }
  }
  return 0;
}
