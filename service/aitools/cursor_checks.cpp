/*
 * Reads Cursor's per-account and per-project settings, and reports fixed-value findings, MCP
 * servers and tool versions. ScanCursorAccount runs the sandbox, network, MCP allowlist and CLI
 * approval checks on the account, then the first three checks on each project. An account that
 * denies the network by default suppresses a project's open-network finding. ReadToolVersions
 * reads version text through the caller's reader, VersionFromPropertyList extracts a short version
 * string with plain string scans, and CleanToolVersion accepts only a narrow set of version
 * characters.
 */
#include "service/aitools/cursor_checks.h"

#include "service/aitools/mcp_servers.h"

namespace keelstone::aitools {
namespace {

// The text at a key path; none unless every step is an object member and the end is a string.
std::optional<std::string_view> TextAt(const ConfigDocument& document, std::initializer_list<std::string_view> path) {
  // An absent document gives none, just as a missing path or a non-string end does.
  if (!document) return std::nullopt;
  const rapidjson::Value* value = FindPath(*document, path);
  if (value == nullptr || !value->IsString()) return std::nullopt;
  return std::string_view(value->GetString(), value->GetStringLength());
}

bool TextIs(const ConfigDocument& document, std::initializer_list<std::string_view> path, std::string_view expected) {
  auto text = TextAt(document, path);
  return text && *text == expected;
}

void AddCursorFinding(const EntryScope& scope, const char* check, Severity severity, const std::string& version,
                      ScanResult& result) {
  result.AddFinding(MakeFinding(scope, check, severity, version));
}

bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool HasWildcardMcpAllow(const ConfigDocument& permissions) {
  if (!permissions) return false;
  const rapidjson::Value* list = FindMember(*permissions, "mcpAllowlist");
  if (list == nullptr || !list->IsArray()) return false;
  // Only an exact "*:*" entry counts; other patterns and non-string entries are ignored.
  for (const auto& entry : list->GetArray()) {
    if (entry.IsString() && std::string_view(entry.GetString(), entry.GetStringLength()) == "*:*") return true;
  }
  return false;
}

void AddCursorMcpServers(const ConfigDocument& mcp, const EntryScope& scope, ScanResult& result) {
  if (!mcp) return;
  const rapidjson::Value* table = FindMember(*mcp, "mcpServers");
  if (table == nullptr) return;
  // Adds one "invalid_entry" error per document whose table had invalid entries, on the same scope
  // as its servers.
  if (AddParsedServers(ParseCursorMcpServers(*table, scope), result)) {
    result.AddError(MakeScanError(scope, ErrorCode::invalid_entry));
  }
}

void ScanCursorAccount(const CursorAccountInput& input, const std::string& cursor_version, ScanResult& result,
                       const ScanStopCheck& stop) {
  if (stop.ShouldStop(result)) return;
  const EntryScope user = MakeEntryScope(Tool::cursor, input.account, Origin::user, "");
  if (TextIs(input.sandbox, {"type"}, "insecure_none")) {
    AddCursorFinding(user, "cursor_sandbox_off", Severity::high, cursor_version, result);
  }
  // The account's network default is kept because a project's "allow" is reported only when the
  // account does not set "deny". An unset or other account value leaves the project checks alone.
  const std::optional<std::string_view> account_network = TextAt(input.sandbox, {"networkPolicy", "default"});
  if (account_network && *account_network == "allow") {
    AddCursorFinding(user, "cursor_network_open", Severity::medium, cursor_version, result);
  }
  const bool account_denies_network = account_network && *account_network == "deny";
  if (HasWildcardMcpAllow(input.permissions)) {
    AddCursorFinding(user, "cursor_mcp_allow_all", Severity::high, cursor_version, result);
  }
  // The CLI approval mode is checked for the account only; CursorProject is given no CLI document
  // here.
  if (TextIs(input.cli_config, {"approvalMode"}, "unrestricted")) {
    AddCursorFinding(user, "cursor_cli_unrestricted", Severity::high, cursor_version, result);
  }
  if (stop.ShouldStop(result)) return;
  AddCursorMcpServers(input.mcp, user, result);
  for (const CursorProject& project : input.projects) {
    if (stop.ShouldStop(result)) return;
    const EntryScope scope = MakeEntryScope(Tool::cursor, input.account, Origin::project, project.key);
    if (TextIs(project.sandbox, {"type"}, "insecure_none")) {
      AddCursorFinding(scope, "cursor_sandbox_off", Severity::high, cursor_version, result);
    }
    if (TextIs(project.sandbox, {"networkPolicy", "default"}, "allow") && !account_denies_network) {
      AddCursorFinding(scope, "cursor_network_open", Severity::medium, cursor_version, result);
    }
    if (HasWildcardMcpAllow(project.permissions)) {
      AddCursorFinding(scope, "cursor_mcp_allow_all", Severity::high, cursor_version, result);
    }
    if (stop.ShouldStop(result)) return;
    AddCursorMcpServers(project.mcp, scope, result);
  }
}

std::string VersionFromPropertyList(std::string_view text) {
  constexpr std::string_view kKey = "<key>CFBundleShortVersionString</key>";
  const size_t key = text.find(kKey);
  // The key must occur exactly once: the second search starts one past the first hit. Any "<!--"
  // or "<![CDATA[" before it rejects the text, so a key inside a comment or a CDATA section is
  // never taken.
  if (key == std::string_view::npos || text.find(kKey, key + 1) != std::string_view::npos) return "";
  const std::string_view before = text.substr(0, key);
  if (before.find("<!--") != std::string_view::npos || before.find("<![CDATA[") != std::string_view::npos) return "";
  // Only spaces, tabs and line breaks may separate the key from "<string>". For example,
  // "<key>CFBundleShortVersionString</key>\n\t<string>1.2.3</string>" gives "1.2.3".
  size_t at = key + kKey.size();
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  constexpr std::string_view kOpen = "<string>";
  if (text.substr(at, kOpen.size()) != kOpen) return "";
  at += kOpen.size();
  const size_t close = text.find("</string>", at);
  if (close == std::string_view::npos) return "";
  const std::string_view value = text.substr(at, close - at);
  // Text holding '<' or '&' is refused rather than unescaped, as is anything longer than
  // kMaxToolVersionBytes.
  if (value.size() > kMaxToolVersionBytes || value.find_first_of("<&") != std::string_view::npos) return "";
  return std::string(value);
}

std::string CleanToolVersion(std::string_view version) {
  // The first character must be an ASCII letter or digit, and the rest letters, digits, '+', '-',
  // '.' or '_'. For example, "1.2.3-beta+4" is kept whole, while "v 1" or ".1" give an empty
  // string.
  if (version.empty() || version.size() > kMaxToolVersionBytes || !IsAsciiAlnum(version[0])) return "";
  for (char c : version.substr(1)) {
    if (!IsAsciiAlnum(c) && c != '+' && c != '-' && c != '.' && c != '_') return "";
  }
  return std::string(version);
}

ToolVersions ReadToolVersions(const ScanPaths& paths, const VersionFileReader& read) {
  ToolVersions versions;
  // Without a reader, every version stays empty.
  if (!read) return versions;
  // Claude sources are tried in order until one yields a non-empty cleaned "version". Unreadable,
  // unparsable or rejected sources fall through to the next one.
  for (const std::string& path : paths.claude_version_sources) {
    std::optional<std::string> text = read(path);
    if (!text) continue;
    ParsedConfig parsed = ParseConfigText(*text, ConfigFormat::json);
    if (!parsed.document) continue;
    const rapidjson::Value* version = FindMember(*parsed.document, "version");
    if (version == nullptr || !version->IsString()) continue;
    versions.claude_code = CleanToolVersion(std::string_view(version->GetString(), version->GetStringLength()));
    if (!versions.claude_code.empty()) break;
  }
  // The Codex and Cursor versions come from one property list each. An empty path skips the read,
  // and a failed extraction leaves the version empty.
  if (!paths.codex_version_source.empty()) {
    if (std::optional<std::string> text = read(paths.codex_version_source)) {
      versions.codex = CleanToolVersion(VersionFromPropertyList(*text));
    }
  }
  if (!paths.cursor_version_source.empty()) {
    if (std::optional<std::string> text = read(paths.cursor_version_source)) {
      versions.cursor = CleanToolVersion(VersionFromPropertyList(*text));
    }
  }
  return versions;
}

}  // namespace keelstone::aitools
