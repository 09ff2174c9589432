// The Cursor checks of one account (sandbox, network, MCP allow-list and command-line approval
// settings of the account and its projects) and the reader of the installed tools' versions.
// Opens no file: the documents come parsed from the per-account pass.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/aitools/scan_inputs.h"
#include "service/aitools/scan_result.h"

namespace keelstone::aitools {

struct CursorProject {
  std::string key;
  ConfigDocument mcp;
  ConfigDocument permissions;
  ConfigDocument sandbox;
};

struct CursorAccountInput {
  std::string account;
  ConfigDocument mcp;
  ConfigDocument permissions;
  ConfigDocument sandbox;
  ConfigDocument cli_config;  // read at account level only
  std::vector<CursorProject> projects;
};

void ScanCursorAccount(const CursorAccountInput& input, const std::string& cursor_version, ScanResult& result,
                       const ScanStopCheck& stop);

// The top-level "mcpAllowlist" list holds the entry "*:*".
bool HasWildcardMcpAllow(const ConfigDocument& permissions);

void AddCursorMcpServers(const ConfigDocument& mcp, const EntryScope& scope, ScanResult& result);

// The CFBundleShortVersionString value of a property list, or empty when the text is not of the
// one accepted shape.
std::string VersionFromPropertyList(std::string_view text);
// The version unchanged when it is 1 to 32 characters of a safe shape, else empty.
std::string CleanToolVersion(std::string_view version);

// Reads one version file by its full path; none when it cannot be read. The scan supplies it
// through its guarded file access.
using VersionFileReader = std::function<std::optional<std::string>(std::string_view path)>;
// Empty sources (the Windows scan) give three empty versions without reading anything.
ToolVersions ReadToolVersions(const ScanPaths& paths, const VersionFileReader& read);

}  // namespace keelstone::aitools
