// Where an MCP server's code comes from (npm or PyPI package, container image, local program,
// remote URL), taken from its command line or URL. Only identifiers of a strict, well-known shape
// are accepted: anything else is the unknown source with an empty identifier, so no free text
// (and no credential) from a configuration file reaches the report through it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/aitools/scan_result.h"

namespace keelstone::aitools {

struct McpSource {
  SourceKind kind = SourceKind::unknown;
  std::string identifier;  // empty for the unknown source
};

// The source of a stdio server.
McpSource SourceFromCommand(std::string_view command, const std::vector<std::string>& args);
// The source of a remote server: scheme and host only.
McpSource SourceFromUrl(std::string_view url);
// The source when the identifier is printable UTF-8 of at most 256 bytes, non-empty, without
// "${" and without a known token; otherwise the unknown source.
McpSource MakeMcpSource(SourceKind kind, std::string_view identifier);

// The image of "run [flags and options] image", or none when anything else follows or precedes.
std::optional<std::string> DockerRunImage(const std::vector<std::string>& args);
// The reference without its digest, or none when any part has the wrong shape.
std::optional<std::string> NormalizeImageReference(std::string_view reference);

bool IsValidRegistryHost(std::string_view host);
bool IsValidNpmSpec(std::string_view text);
bool IsValidNpmNamePart(std::string_view text);
bool IsValidPypiSpec(std::string_view text);
bool IsValidHostPort(std::string_view text);
bool IsIpv6Literal(std::string_view text);

// The text after the last '/' or '\', or the whole command.
std::string_view CommandBaseName(std::string_view command);
// Without a trailing ".exe" or ".cmd" (any letter case) when something is left in front of it.
std::string_view StripLauncherExtension(std::string_view name);
// Every byte is an ASCII letter or digit or one of `extra`; a NUL byte fails.
bool ConsistsOf(std::string_view text, std::string_view extra);
bool ContainsPlaceholderMarker(std::string_view text);
std::string LowercaseAscii(std::string_view text);

}  // namespace keelstone::aitools
