// One account's projects as Claude Code and Codex record them: the project directories with
// their aliases and trust, the attribution of every file error to the report scopes that depend
// on that file, and the three tool passes fed with inputs cut to each tool.
#pragma once

#include <rapidjson/document.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service/aitools/account_list.h"
#include "service/aitools/file_access.h"
#include "service/aitools/scan_inputs.h"
#include "service/aitools/scan_result.h"

namespace keelstone::aitools {

inline constexpr size_t kMaxAccountProjects = 100;

std::vector<ProjectDir> CollectAccountProjects(FileAccess& files, const HomeFiles& home, std::string_view home_path,
                                               ScanResult& result);

using ProjectEntryTest = std::function<bool(const rapidjson::Value&)>;

// Every member name of the document's "projects" goes into `keys`; a name whose value fails the
// test goes into `invalid` (and leaves it when a later member of that name passes).
void CollectProjectKeys(const ConfigDocument& document, const ProjectEntryTest& valid, std::set<std::string>& keys,
                        std::set<std::string>& invalid, ScanResult& result);

bool IsValidClaudeProjectEntry(const rapidjson::Value& value);
bool IsValidCodexProjectEntry(const rapidjson::Value& value);

// The members of ".claude.json"'s top-level "projects" object; a repeated name keeps its last value.
std::map<std::string, const rapidjson::Value*> MapClaudeProjectEntries(const ConfigDocument& state);

void AddErrorForScopes(const std::vector<EntryScope>& scopes, const std::optional<ErrorCode>& code,
                       ScanResult& result);

void AttributeClaudeErrors(const Account& account, const Machine& machine, const HomeFiles& home,
                           const std::vector<ProjectFiles>& projects, ScanResult& result);
void AttributeCodexErrors(const Account& account, const Machine& machine, const HomeFiles& home,
                          const std::vector<ProjectFiles>& projects, ScanResult& result);
void AttributeCursorErrors(const Account& account, const HomeFiles& home, const std::vector<ProjectFiles>& projects,
                           ScanResult& result);

void ScanAccountTools(const Account& account, const Machine& machine, const HomeFiles& home,
                      const std::vector<ProjectFiles>& projects, const ToolVersions& versions,
                      const ScanStopCheck& stop, ScanResult& result);

}  // namespace keelstone::aitools
