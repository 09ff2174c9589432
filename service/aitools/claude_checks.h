// The Claude Code checks: settings files turned into layers, the machine-wide managed sources
// merged into one managed layer, the five checks evaluated for the machine, each account and each
// of its projects, and every "mcpServers" object handed to the MCP parser. Opens no file: the
// documents come parsed (and charged to the budget) from the loaders.
#pragma once

#include <rapidjson/document.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/aitools/scan_inputs.h"
#include "service/aitools/scan_result.h"

namespace keelstone::aitools {

// One settings source as the checks see it. A present false flag differs from an absent one.
struct ClaudeLayer {
  EntryScope scope;  // tool claude_code; a default layer has origin user, empty user and project
  std::optional<std::string> default_mode;
  std::optional<std::string> disable_bypass_permissions_mode;
  std::optional<bool> skip_dangerous_mode_permission_prompt;
  std::optional<bool> enable_all_project_mcp_servers;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<std::string> ask;
  std::vector<std::string> disabled_mcpjson_servers;
};

// A layer while the managed layer is built.
struct ClaudeManagedCandidate {
  ClaudeLayer layer;
  bool has_content = false;
  bool has_behaviour_key = false;
  std::optional<std::string> managed_sources_behavior;
};

struct ClaudeProject {
  std::string key;
  // One per alias under which ".claude.json" lists the project: its object in "projects", or
  // null when the alias has none. They point into the account's state document.
  std::vector<const rapidjson::Value*> entries;
  bool trusted = false;
  ConfigDocument local_settings;    // ".claude/settings.local.json"
  ConfigDocument project_settings;  // ".claude/settings.json"
  ConfigDocument project_mcp;       // ".mcp.json"
};

struct ClaudeAccountInput {
  std::string account;
  ConfigDocument user_settings;  // ".claude/settings.json"
  ConfigDocument state;          // ".claude.json"; outlives the projects' entries
  std::vector<ClaudeProject> projects;
};

// Single values of the document replace the layer's, lists are appended; wrong types are absent.
void ReadClaudeSettings(ClaudeLayer& layer, const rapidjson::Value& document);
ClaudeLayer MakeClaudeLayer(const EntryScope& scope, const ConfigDocument& document);

// A member other than "managedSourcesBehavior" and "wslInheritsWindowsSettings" that is not null.
bool HasManagedContent(const rapidjson::Value& document);

// The policy document and the managed files, merged as their "managedSourcesBehavior" says.
ClaudeLayer BuildClaudeManagedLayer(const Machine& machine);

// The interpreter a "Bash(<name> *)" or "Bash(<name>:*)" rule names (0 "sh" ... 9 "wget").
std::optional<int> ClassifyShellRule(std::string_view rule);

// `local`, `project` and `user` may be null.
void EvaluateClaudeChecks(const ClaudeLayer& managed, const ClaudeLayer* local, const ClaudeLayer* project,
                          const ClaudeLayer* user, bool trusted, const std::string& version, ScanResult& result);

// Hands the object's top-level "mcpServers" to the parser and its outcome to the result.
void AddClaudeMcpServers(const rapidjson::Value* document, const EntryScope& scope,
                         const std::vector<std::string>& disabled_names, ScanResult& result);

// The names every alias's entry disables, sorted; empty when an alias has no entry.
std::vector<std::string> ProjectDisabledMcpServers(const std::vector<const rapidjson::Value*>& entries);

// The machine-wide pass: the managed layer alone and "managed-mcp.json".
void ScanClaudeManaged(const Machine& machine, const ToolVersions& versions, ScanResult& result,
                       const ScanStopCheck& stop);
// One account with its projects.
void ScanClaudeAccount(const Machine& machine, const ClaudeAccountInput& input, const ToolVersions& versions,
                       ScanResult& result, const ScanStopCheck& stop);

}  // namespace keelstone::aitools
