// Whether an MCP server's configuration writes a credential out literally instead of naming an
// environment variable. Only that yes/no reaches the AI-tool report, never the value. Pure
// functions over byte strings; only ASCII letters are case-folded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/aitools/scan_result.h"
#include "service/recording/secret_redaction.h"

namespace keelstone::aitools {

// The service's own secret tests, used unchanged.
using windows::ContainsKnownSecretToken;
using windows::IsSecretKeyName;
using windows::PercentDecode;

// Exactly one variable reference: ${NAME}, ${env:NAME}, ${NAME:-} or ${env:NAME:-}.
bool IsEnvPlaceholder(std::string_view text);
// An optional "bearer ", "basic " or "token " (any letter case) and one variable reference.
bool IsSchemePlaceholder(std::string_view text);
// A header name, ':', blanks or tabs, and a scheme placeholder.
bool IsHeaderPlaceholder(std::string_view text);
// An option or variable name (one leading '/' allowed) of name characters, without a known token.
bool IsPlainOptionName(std::string_view text);
// One of the name's words (split at '-', '.', '_' and lower-to-upper steps, lower-cased) is `word`.
bool HasNameWord(std::string_view name, std::string_view word);
bool IsSecretOrAuthName(std::string_view name);
// The whole text is a URL: scheme, "://", and no blank, tab, line feed or quote anywhere.
bool IsUrlArgument(std::string_view text);
bool QueryHasLiteralSecret(std::string_view query);
// A literal user name, password or credential query parameter.
bool UrlHasLiteralSecret(std::string_view url);
// The host part of the URL (user-info removed), or empty.
std::string UrlAuthority(std::string_view url);
bool UrlServerHasLiteralSecret(std::string_view url);

struct CommandLineArgument {
  size_t start = 0;  // first byte of the argument in the source text
  size_t end = 0;    // the blank that ended it, or the text length
  std::string text;  // quotes and escapes removed
};

// Shell-like splitting at blanks, tabs and line feeds with single and double quotes and
// backslash escapes (none inside single quotes).
std::vector<CommandLineArgument> SplitCommandLine(std::string_view text);

struct ArgvScan {
  std::vector<bool> marked;  // one per element: left out of the redaction probe
  bool literal = false;      // a URL argument carries a credential
};

// Element 0 is the program. Judges URL arguments and marks placeholder arguments together with
// the option they are the value of.
ArgvScan ScanArgv(const std::vector<std::string>& argv);
bool ArgvHasLiteralSecret(std::string_view command, const std::vector<std::string>& args);
bool CommandLineHasLiteralSecret(std::string_view text);

// An "env" entry of a stdio server: a written-out value under a secret name, or a known token.
bool EnvEntryHasLiteralSecret(std::string_view name, std::string_view value);
// A header value or OAuth client secret: anything written out but a scheme placeholder.
bool WrittenValueHasLiteralSecret(std::string_view value);

// What a server entry's configuration gives the literal-secret rules. Values that only name a
// variable (Codex "env_vars", "env_http_headers", "bearer_token_env_var"; Cursor "envFile")
// are not examined and have no place here.
struct McpSecretInputs {
  Tool tool = Tool::claude_code;
  bool remote = false;
  std::vector<std::pair<std::string, std::string>> env;  // stdio: "env" entries in order
  std::string command;                                    // stdio
  std::vector<std::string> args;                          // stdio
  std::vector<std::string> header_values;  // remote: "headers" / Codex "http_headers" values
  std::string client_secret;               // Cursor auth "CLIENT_SECRET", Codex oauth "client_secret"
  std::string url;                         // remote
  std::string headers_helper;              // Claude "headersHelper", Codex "http_headers_helper"
};

// The rules of the server's kind and tool, in their order, stopping at the first that holds.
bool ServerHasLiteralSecret(const McpSecretInputs& inputs);

}  // namespace keelstone::aitools
