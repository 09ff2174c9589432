// Feeds any bytes to the configuration parser in each of the three formats and every document it
// accepts to the three MCP server parsers, both at the tool's own table and at the root, and to
// the Claude Code and Codex passes as every one of their layers at once. Besides crashes and
// sanitizer findings it checks what must hold for every input: a failure is always parse_error,
// an accepted document has an object root, no parser reports more servers than the member cut
// allows, and the passes keep the result within its collection limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/aitools/claude_checks.h"
#include "service/aitools/codex_checks.h"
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

void CheckResult(const ScanResult& result) {
  if (result.findings.size() > kCollectLimit || result.servers.size() > kCollectLimit ||
      result.errors.size() > kCollectLimit) {
    std::abort();
  }
}

void ScanClaude(const ConfigDocument& document) {
  Machine machine;
  machine.claude_policy = document;
  machine.claude_managed_files = {document, document};
  machine.claude_managed_mcp = document;
  ClaudeAccountInput input;
  input.account = "u";
  input.user_settings = document;
  input.state = document;
  ClaudeProject project;
  project.key = "/p";
  project.trusted = true;
  project.local_settings = document;
  project.project_settings = document;
  project.project_mcp = document;
  if (const rapidjson::Value* projects = FindMember(*document, "projects"); projects && projects->IsObject()) {
    for (auto member = projects->MemberBegin(); member != projects->MemberEnd(); ++member) {
      project.entries.push_back(member->value.IsObject() ? &member->value : nullptr);
    }
  }
  input.projects = {project};
  ScanResult result;
  ScanClaudeManaged(machine, {}, result, ScanStopCheck{});
  ScanClaudeAccount(machine, input, {}, result, ScanStopCheck{});
  CheckResult(result);
}

void ScanCodex(const ConfigDocument& document) {
  CodexMachineDocuments machine{document, document, document, document, document};
  CodexAccountInput input;
  input.account = "u";
  input.user_config = document;
  input.profiles = {{"p", document}};
  for (const std::string& key : CodexTrustedProjects(document, false)) input.trusted_projects.emplace_back(key, document);
  ScanResult result;
  ScanCodexMachine(machine, "", result, ScanStopCheck{});
  ScanCodexAccount(machine, input, "", result, ScanStopCheck{});
  CheckResult(result);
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
    ScanClaude(parsed.document);
    ScanCodex(parsed.document);
  }
  return 0;
}
