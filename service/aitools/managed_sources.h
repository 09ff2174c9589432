// The one routine that turns a configuration file into a parsed, budget-charged document, the
// loading of one machine-wide managed file, and Claude Code's machine-wide sources: the managed
// folder (main file, drop-in folder, managed MCP file) and the policy value of the registry.
// Nothing here aborts a scan: every failure ends as a code in a slot or in a `ReadResult`.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <functional>
#include <string_view>

#include "service/aitools/file_access.h"
#include "service/aitools/scan_inputs.h"
#include "service/aitools/scan_result.h"

namespace keelstone::aitools {

// The memory a parsed document holds: the sum of its allocator's blocks.
uint64_t DocumentBytes(const rapidjson::Document& document);

ReadResult LoadConfigFile(FileAccess& files, DirHandle& dir, std::string_view name, ConfigFormat format);

// Claude Code files are strict JSON, Codex files TOML. Marks the tool managed when the file
// exists (also when it cannot be read), fills the tool's slots and answers the document.
ConfigDocument LoadManagedFile(FileAccess& files, DirHandle& dir, std::string_view name, Tool tool,
                               ScanResult& result, Machine& machine);

void LoadClaudeManagedFolder(FileAccess& files, std::string_view folder, Machine& machine, ScanResult& result);

void LoadClaudePolicyValue(const std::function<ManagedText()>& reader, FileAccess& files, Machine& machine,
                           ScanResult& result);

// "managedSourcesBehavior" is present with a value that is neither null nor a string.
bool HasBadManagedSourcesBehavior(const rapidjson::Value& document);

}  // namespace keelstone::aitools
