/*
 * Turns each tool's MCP server table into `McpServer` records. `ParseTable` walks the members up
 * to `kMaxMcpTableMembers` and hands each one to a per-tool judge. For each accepted server it
 * derives the source from the URL or the command and runs `ServerHasLiteralSecret` over the
 * collected `McpSecretInputs`. A rejected member only raises `invalid_count`, while a Codex member
 * with neither command nor url is skipped outright. The member helpers below give every judge one
 * rule: an absent member is fine, a wrong type rejects the server, and a repeated name resolves to
 * its last occurrence.
 */
#include "service/aitools/mcp_servers.h"

#include <functional>
#include <optional>

#include "service/aitools/literal_secret.h"

namespace keelstone::aitools {
namespace {

// The caller must pass a string value. The view is built from the stored length, so embedded NUL
// bytes are kept.
std::string_view View(const rapidjson::Value& string) {
  return std::string_view(string.GetString(), string.GetStringLength());
}

std::string Text(const rapidjson::Value& string) { return std::string(View(string)); }

bool IsValidServerName(std::string_view name) {
  return !name.empty() && IsPrintableUtf8(name, kMaxServerNameBytes);
}

// A server that passed its tool's tests: what the record and the secret rules need.
struct AcceptedServer {
  // `enabled` changes only through Claude's disabled-name list or Codex's "enabled" member.
  Transport transport = Transport::unknown;
  bool enabled = true;
  McpSecretInputs secrets;
};

// The frame shared by the three parsers: table shape, the member cut, one judgement per member.
McpServerList ParseTable(const rapidjson::Value& table, const EntryScope& scope,
                         const std::function<std::optional<AcceptedServer>(std::string_view, const rapidjson::Value&,
                                                                            bool& skipped)>& judge) {
  McpServerList list;
  if (!table.IsObject()) {
    // A non-object table yields no servers and counts as one invalid entry.
    list.invalid_count = 1;
    return list;
  }
  size_t index = 0;
  for (auto member = table.MemberBegin(); member != table.MemberEnd(); ++member, ++index) {
    // Checked before judging: a table of 2001 members is read whole, while one of 2002 loses its
    // last member and sets `truncated`.
    if (index >= kMaxMcpTableMembers) {
      list.truncated = true;
      break;
    }
    const std::string_view name = View(member->name);
    bool skipped = false;
    std::optional<AcceptedServer> accepted = judge(name, member->value, skipped);
    // A skipped member is neither added nor counted invalid.
    if (skipped) continue;
    if (!accepted) {
      ++list.invalid_count;
      continue;
    }
    const McpSecretInputs& secrets = accepted->secrets;
    // Remote servers are identified by URL, stdio servers by command and arguments.
    McpSource source = secrets.remote ? SourceFromUrl(secrets.url) : SourceFromCommand(secrets.command, secrets.args);
    list.servers.push_back(MakeMcpServer(scope, std::string(name), accepted->transport, std::move(source),
                                         accepted->enabled, ServerHasLiteralSecret(secrets)));
  }
  return list;
}

std::optional<AcceptedServer> JudgeClaude(std::string_view name, const rapidjson::Value& value,
                                          const std::vector<std::string>& disabled_names) {
  if (!IsValidServerName(name) || !value.IsObject()) return std::nullopt;
  AcceptedServer server;
  server.secrets.tool = Tool::claude_code;
  // A missing "type" means stdio; a present non-string "type" rejects the server.
  std::string type = "stdio";
  if (const rapidjson::Value* member = FindMember(value, "type")) {
    if (!member->IsString()) return std::nullopt;
    type = Text(*member);
  }
  McpSecretInputs& secrets = server.secrets;
  if (type == "stdio") {
    const rapidjson::Value* command = FindMember(value, "command");
    // The command must be present, a string and non-empty.
    if (command == nullptr || !command->IsString() || command->GetStringLength() == 0) return std::nullopt;
    secrets.command = Text(*command);
    if (!OptionalStringArrayMember(value, "args", secrets.args)) return std::nullopt;
    if (!OptionalStringMapMember(value, "env", secrets.env)) return std::nullopt;
    server.transport = Transport::stdio;
  } else {
    // "streamable-http" is accepted as http; any type name not listed here rejects the server.
    if (type == "http" || type == "streamable-http") {
      server.transport = Transport::http;
    } else if (type == "sse") {
      server.transport = Transport::sse;
    } else if (type == "ws") {
      server.transport = Transport::ws;
    } else {
      return std::nullopt;
    }
    secrets.remote = true;
    const rapidjson::Value* url = FindMember(value, "url");
    if (url == nullptr || !url->IsString() || url->GetStringLength() == 0) return std::nullopt;
    secrets.url = Text(*url);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!OptionalStringMapMember(value, "headers", headers)) return std::nullopt;
    // Header names are dropped; only the values reach the secret rules.
    for (auto& header : headers) secrets.header_values.push_back(std::move(header.second));
    if (!OptionalStringMember(value, "headersHelper", secrets.headers_helper)) return std::nullopt;
  }
  // Names are compared byte for byte; any match disables the server, and duplicates in the list
  // change nothing.
  for (const std::string& disabled : disabled_names) {
    if (disabled == name) server.enabled = false;
  }
  return server;
}

std::optional<AcceptedServer> JudgeCursor(std::string_view name, const rapidjson::Value& value) {
  if (!IsValidServerName(name) || !value.IsObject()) return std::nullopt;
  const rapidjson::Value* type_member = FindMember(value, "type");
  std::string type, command, url, env_file;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env, headers;
  // Every member is type-checked up front, so a wrong-typed member rejects the server even when
  // its transport ignores it, for example a numeric "url" on a stdio server. "envFile" is read
  // only for this check.
  if (!OptionalStringMember(value, "type", type) || !OptionalStringMember(value, "command", command) ||
      !OptionalStringMember(value, "url", url) || !OptionalStringArrayMember(value, "args", args) ||
      !OptionalStringMapMember(value, "env", env) || !OptionalStringMember(value, "envFile", env_file) ||
      !OptionalStringMapMember(value, "headers", headers)) {
    return std::nullopt;
  }
  std::string client_secret;
  if (const rapidjson::Value* auth = FindMember(value, "auth")) {
    if (!auth->IsObject() || !OptionalStringMember(*auth, "CLIENT_SECRET", client_secret)) return std::nullopt;
  }
  const bool has_type = type_member != nullptr;
  if (has_type && type.empty()) return std::nullopt;
  AcceptedServer server;
  McpSecretInputs& secrets = server.secrets;
  secrets.tool = Tool::cursor;
  // A command selects stdio. A url alongside it, or a "type" other than "stdio", rejects the
  // server: {"command":"x","type":"sse"} is invalid.
  if (!command.empty()) {
    if (!url.empty() || (has_type && type != "stdio")) return std::nullopt;
    server.transport = Transport::stdio;
    secrets.command = std::move(command);
    secrets.args = std::move(args);
    secrets.env = std::move(env);
    return server;
  }
  if (url.empty()) return std::nullopt;
  // Without a type, the transport stays unknown. Unlike Claude Code, Cursor has no "ws".
  if (!has_type) {
    server.transport = Transport::unknown;
  } else if (type == "sse") {
    server.transport = Transport::sse;
  } else if (type == "http" || type == "streamable-http") {
    server.transport = Transport::http;
  } else {
    return std::nullopt;
  }
  secrets.remote = true;
  secrets.url = std::move(url);
  for (auto& header : headers) secrets.header_values.push_back(std::move(header.second));
  // Only remote servers keep the auth client secret and headers; on a stdio server they are
  // type-checked and then discarded.
  secrets.client_secret = std::move(client_secret);
  return server;
}

std::optional<AcceptedServer> JudgeCodex(std::string_view name, const rapidjson::Value& value, bool& skipped) {
  CodexServerFields fields;
  if (!ValidateCodexServer(name, value, fields)) return std::nullopt;
  // Because validation checks for a transport before it checks the name, an entry with an invalid
  // name but no command or url is skipped, not counted invalid.
  if (!fields.has_transport) {
    skipped = true;
    return std::nullopt;
  }
  AcceptedServer server;
  server.enabled = fields.enabled;
  McpSecretInputs& secrets = server.secrets;
  secrets.tool = Tool::codex;
  if (!fields.command.empty()) {
    server.transport = Transport::stdio;
    secrets.command = std::move(fields.command);
    secrets.args = std::move(fields.args);
    secrets.env = std::move(fields.env);
  } else {
    // Every remote Codex server is recorded as http.
    server.transport = Transport::http;
    secrets.remote = true;
    secrets.url = std::move(fields.url);
    for (auto& header : fields.http_headers) secrets.header_values.push_back(std::move(header.second));
    secrets.client_secret = std::move(fields.client_secret);
    secrets.headers_helper = std::move(fields.http_headers_helper);
  }
  return server;
}

}  // namespace

const rapidjson::Value* FindMember(const rapidjson::Value& value, std::string_view name) {
  if (!value.IsObject()) return nullptr;
  const rapidjson::Value* found = nullptr;
  // The loop scans every member instead of stopping at the first match, so the last duplicate
  // wins.
  for (auto member = value.MemberBegin(); member != value.MemberEnd(); ++member) {
    if (View(member->name) == name) found = &member->value;
  }
  return found;
}

const rapidjson::Value* FindPath(const rapidjson::Value& root, std::initializer_list<std::string_view> path) {
  // An empty path answers `root` itself.
  const rapidjson::Value* value = &root;
  for (std::string_view step : path) {
    value = FindMember(*value, step);
    if (value == nullptr) return nullptr;
  }
  return value;
}

bool AddParsedServers(McpServerList&& list, ScanResult& result) {
  for (McpServer& server : list.servers) {
    // Adding stops at the first server the result refuses, and the rest are dropped. Truncation
    // and the invalid answer are reported whether or not the loop stopped early.
    if (!result.AddServer(std::move(server))) break;
  }
  if (list.truncated) result.complete = false;
  return list.invalid_count > 0;
}

bool OptionalStringMember(const rapidjson::Value& object, std::string_view name, std::string& destination) {
  const rapidjson::Value* member = FindMember(object, name);
  // `destination` is overwritten only by a present string; otherwise it keeps what it held.
  if (member == nullptr) return true;
  if (!member->IsString()) return false;
  destination = Text(*member);
  return true;
}

bool OptionalStringArrayMember(const rapidjson::Value& object, std::string_view name,
                               std::vector<std::string>& destination) {
  const rapidjson::Value* member = FindMember(object, name);
  if (member == nullptr) return true;
  if (!member->IsArray()) return false;
  // Every element is checked before any is appended, so a bad element leaves `destination`
  // untouched. Existing contents are kept, not cleared.
  for (const auto& element : member->GetArray()) {
    if (!element.IsString()) return false;
  }
  for (const auto& element : member->GetArray()) destination.push_back(Text(element));
  return true;
}

bool OptionalStringMapMember(const rapidjson::Value& object, std::string_view name,
                             std::vector<std::pair<std::string, std::string>>& destination) {
  const rapidjson::Value* member = FindMember(object, name);
  if (member == nullptr) return true;
  if (!member->IsObject()) return false;
  for (auto entry = member->MemberBegin(); entry != member->MemberEnd(); ++entry) {
    if (!entry->value.IsString()) return false;
  }
  // Entries are appended in member order, including repeated keys, after the whole map has passed
  // the type check.
  for (auto entry = member->MemberBegin(); entry != member->MemberEnd(); ++entry) {
    destination.emplace_back(Text(entry->name), Text(entry->value));
  }
  return true;
}

McpServer MakeMcpServer(const EntryScope& scope, std::string name, Transport transport, McpSource source,
                        bool enabled, bool literal_secret) {
  McpServer server;
  // Assigns the `EntryScope` base part of the record from `scope`.
  static_cast<EntryScope&>(server) = scope;
  server.name = std::move(name);
  server.transport = transport;
  server.source_kind = source.kind;
  server.source = std::move(source.identifier);
  server.enabled = enabled;
  server.literal_secret = literal_secret;
  return server;
}

McpServerList ParseClaudeMcpServers(const rapidjson::Value& table, const EntryScope& scope,
                                    const std::vector<std::string>& disabled_names) {
  // The Claude and Cursor judges never set `skipped`, so their tables have no skipped members.
  return ParseTable(table, scope, [&](std::string_view name, const rapidjson::Value& value, bool&) {
    return JudgeClaude(name, value, disabled_names);
  });
}

McpServerList ParseCursorMcpServers(const rapidjson::Value& table, const EntryScope& scope) {
  return ParseTable(table, scope,
                    [](std::string_view name, const rapidjson::Value& value, bool&) { return JudgeCursor(name, value); });
}

McpServerList ParseCodexMcpServers(const rapidjson::Value& table, const EntryScope& scope) {
  // `JudgeCodex` already has the judge's signature and is passed directly.
  return ParseTable(table, scope, JudgeCodex);
}

bool ReadCodexServerFields(const rapidjson::Value& server, CodexServerFields& fields) {
  // On a false return, `fields` may already be partly filled.
  if (!OptionalStringMember(server, "command", fields.command) || !OptionalStringMember(server, "url", fields.url) ||
      !OptionalStringArrayMember(server, "args", fields.args) ||
      !OptionalStringMapMember(server, "env", fields.env) ||
      !OptionalStringArrayMember(server, "env_vars", fields.env_vars) ||
      !OptionalStringMapMember(server, "http_headers", fields.http_headers) ||
      !OptionalStringMapMember(server, "env_http_headers", fields.env_http_headers) ||
      !OptionalStringMember(server, "bearer_token_env_var", fields.bearer_token_env_var) ||
      !OptionalStringMember(server, "http_headers_helper", fields.http_headers_helper)) {
    return false;
  }
  if (const rapidjson::Value* enabled = FindMember(server, "enabled")) {
    // "enabled" must be a boolean; "oauth" must be a table whose "client_secret", if any, is a
    // string.
    if (!enabled->IsBool()) return false;
    fields.enabled = enabled->GetBool();
  }
  if (const rapidjson::Value* oauth = FindMember(server, "oauth")) {
    if (!oauth->IsObject() || !OptionalStringMember(*oauth, "client_secret", fields.client_secret)) return false;
  }
  return true;
}

bool ValidateCodexServer(std::string_view name, const rapidjson::Value& server, CodexServerFields& fields) {
  if (!server.IsObject() || !ReadCodexServerFields(server, fields)) return false;
  // Approval modes are checked for type only; their values are not examined.
  if (const rapidjson::Value* mode = FindMember(server, "default_tools_approval_mode")) {
    if (!mode->IsString()) return false;
  }
  if (const rapidjson::Value* tools = FindMember(server, "tools")) {
    if (!tools->IsObject()) return false;
    for (auto tool = tools->MemberBegin(); tool != tools->MemberEnd(); ++tool) {
      if (!tool->value.IsObject()) return false;
      const rapidjson::Value* mode = FindMember(tool->value, "approval_mode");
      if (mode != nullptr && !mode->IsString()) return false;
    }
  }
  const rapidjson::Value* command = FindMember(server, "command");
  const rapidjson::Value* url = FindMember(server, "url");
  // No command and no url gives true with `has_transport` false; the name is not checked in that
  // case.
  if (command == nullptr && url == nullptr) {
    fields.has_transport = false;
    return true;
  }
  fields.has_transport = true;
  if (!IsValidServerName(name)) return false;
  // A present "command" key needs no url and a non-empty string, so "command": "" fails. A
  // url-only server needs a non-empty url.
  if (command != nullptr) return url == nullptr && !fields.command.empty();
  return !fields.url.empty();
}

bool IsValidCodexServer(std::string_view name, const rapidjson::Value& server) {
  // The fields are thrown away. The answer matches the validator, so an entry with no transport
  // counts as valid.
  CodexServerFields scratch;
  return ValidateCodexServer(name, server, scratch);
}

}  // namespace keelstone::aitools
