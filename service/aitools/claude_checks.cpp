/*
 * Reads Claude Code settings documents into ClaudeLayer values and folds the machine's managed
 * sources into one managed layer. The layers are then checked for a bypass default mode, an
 * accepted bypass prompt, shell allow rules and all project MCP servers enabled, and the MCP
 * servers they declare are added. ScanClaudeManaged checks the managed layer alone.
 * ScanClaudeAccount checks managed plus user, then managed, local, project and user for each
 * project. Each step is preceded by a stop check that ends the pass early.
 */
#include "service/aitools/claude_checks.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>
#include <utility>

#include "service/aitools/mcp_servers.h"

namespace keelstone::aitools {
namespace {

std::string_view View(const rapidjson::Value& string) {
  return std::string_view(string.GetString(), string.GetStringLength());
}

// Only a string replaces the destination, so a later document with a non-string value keeps the
// earlier text.
void ReadText(const rapidjson::Value& document, std::initializer_list<std::string_view> path,
              std::optional<std::string>& destination) {
  const rapidjson::Value* value = FindPath(document, path);
  if (value != nullptr && value->IsString()) destination = std::string(View(*value));
}

void ReadFlag(const rapidjson::Value& document, std::string_view name, std::optional<bool>& destination) {
  const rapidjson::Value* value = FindMember(document, name);
  if (value != nullptr && value->IsBool()) destination = value->GetBool();
}

// The string elements of an array; anything else adds nothing.
void AppendTexts(const rapidjson::Value* value, std::vector<std::string>& destination) {
  if (value == nullptr || !value->IsArray()) return;
  for (const auto& element : value->GetArray()) {
    if (element.IsString()) destination.emplace_back(View(element));
  }
}

void Append(std::vector<std::string>& destination, const std::vector<std::string>& more) {
  destination.insert(destination.end(), more.begin(), more.end());
}

// A JSON null is treated the same as an absent member.
const rapidjson::Value* NonNullMember(const rapidjson::Value& document, std::string_view name) {
  const rapidjson::Value* value = FindMember(document, name);
  return value != nullptr && !value->IsNull() ? value : nullptr;
}

// Records the document's "managedSourcesBehavior" into the candidate (a later text replaces).
void NoteBehaviour(const rapidjson::Value& document, ClaudeManagedCandidate& candidate) {
  const rapidjson::Value* behaviour = NonNullMember(document, "managedSourcesBehavior");
  if (behaviour == nullptr) return;
  candidate.has_behaviour_key = true;
  if (behaviour->IsString()) candidate.managed_sources_behavior = std::string(View(*behaviour));
}

// A later managed source in merge mode: the first source that sets a flag wins, only "disable"
// may change the bypass switch, rules accumulate, and the default mode is never taken.
void FoldManaged(ClaudeLayer& into, const ClaudeLayer& later) {
  // The tests are on the optional being empty, so a flag already set to false still blocks a later
  // true.
  if (!into.skip_dangerous_mode_permission_prompt) {
    into.skip_dangerous_mode_permission_prompt = later.skip_dangerous_mode_permission_prompt;
  }
  if (!into.enable_all_project_mcp_servers) into.enable_all_project_mcp_servers = later.enable_all_project_mcp_servers;
  if (later.disable_bypass_permissions_mode == "disable") {
    into.disable_bypass_permissions_mode = later.disable_bypass_permissions_mode;
  }
  Append(into.allow, later.allow);
  Append(into.deny, later.deny);
  Append(into.ask, later.ask);
  Append(into.disabled_mcpjson_servers, later.disabled_mcpjson_servers);
}

bool IsAnyShellRule(const std::string& rule) { return rule == "Bash" || rule == "Bash(*)"; }

// The array index is the interpreter's number returned by ClassifyShellRule and used by the
// restricted array.
constexpr std::array<std::string_view, 10> kInterpreters = {"sh",   "bash", "zsh",  "python", "python3",
                                                            "node", "ruby", "perl", "curl",   "wget"};

// The first loop reads deny and ask rules from every layer, the untrusted project included. A
// blanket "Bash" rule suppresses every finding, and an interpreter rule suppresses that
// interpreter. The second loop adds at most one finding of each kind per layer. For example, deny
// "Bash(curl:*)" with allow "Bash(curl:*)" and "Bash(python *)" gives one interpreter finding, for
// python.
void ShellRulePass(const std::vector<const ClaudeLayer*>& layers, const ClaudeLayer* project, bool trusted,
                   const std::string& version, ScanResult& result) {
  bool blanket = false;
  std::array<bool, kInterpreters.size()> restricted{};
  for (const ClaudeLayer* layer : layers) {
    for (const auto* rules : {&layer->deny, &layer->ask}) {
      for (const std::string& rule : *rules) {
        if (IsAnyShellRule(rule)) {
          blanket = true;
        } else if (std::optional<int> index = ClassifyShellRule(rule)) {
          restricted[static_cast<size_t>(*index)] = true;
        }
      }
    }
  }
  for (const ClaudeLayer* layer : layers) {
    // An untrusted project's own settings are not in force, so they cannot allow anything.
    if (layer == project && !trusted) continue;
    bool any_shell = false;
    bool interpreter = false;
    for (const std::string& rule : layer->allow) {
      // Once a layer has both findings its remaining rules cannot add more.
      if (any_shell && interpreter) break;
      if (IsAnyShellRule(rule)) {
        if (!blanket && !any_shell) {
          result.AddFinding(MakeFinding(layer->scope, "claude_allow_any_shell", Severity::high, version));
          any_shell = true;
        }
      } else if (std::optional<int> index = ClassifyShellRule(rule)) {
        if (!blanket && !interpreter && !restricted[static_cast<size_t>(*index)]) {
          result.AddFinding(MakeFinding(layer->scope, "claude_allow_interpreter", Severity::medium, version));
          interpreter = true;
        }
      }
    }
  }
}

void AddInvalidEntry(const EntryScope& scope, ScanResult& result) {
  result.AddError(MakeScanError(scope, ErrorCode::invalid_entry));
}

}  // namespace

// Reads into an existing layer: texts and flags are replaced by later values, while rule lists
// append. This lets several managed files build one layer.
void ReadClaudeSettings(ClaudeLayer& layer, const rapidjson::Value& document) {
  ReadText(document, {"permissions", "defaultMode"}, layer.default_mode);
  ReadText(document, {"permissions", "disableBypassPermissionsMode"}, layer.disable_bypass_permissions_mode);
  ReadFlag(document, "skipDangerousModePermissionPrompt", layer.skip_dangerous_mode_permission_prompt);
  ReadFlag(document, "enableAllProjectMcpServers", layer.enable_all_project_mcp_servers);
  AppendTexts(FindPath(document, {"permissions", "allow"}), layer.allow);
  AppendTexts(FindPath(document, {"permissions", "deny"}), layer.deny);
  AppendTexts(FindPath(document, {"permissions", "ask"}), layer.ask);
  AppendTexts(FindMember(document, "disabledMcpjsonServers"), layer.disabled_mcpjson_servers);
}

// An absent document gives a layer holding only the scope, whose unset optionals never win a
// lookup.
ClaudeLayer MakeClaudeLayer(const EntryScope& scope, const ConfigDocument& document) {
  ClaudeLayer layer;
  layer.scope = scope;
  if (document) ReadClaudeSettings(layer, *document);
  return layer;
}

// Members whose only role is routing or WSL inheritance do not count. For example,
// {"managedSourcesBehavior":"merge"} alone has no content.
bool HasManagedContent(const rapidjson::Value& document) {
  if (!document.IsObject()) return false;
  for (auto member = document.MemberBegin(); member != document.MemberEnd(); ++member) {
    const std::string_view name = View(member->name);
    if (name == "managedSourcesBehavior" || name == "wslInheritsWindowsSettings") continue;
    if (!member->value.IsNull()) return true;
  }
  return false;
}

ClaudeLayer BuildClaudeManagedLayer(const Machine& machine) {
  const EntryScope scope = MakeManagedEntryScope(Tool::claude_code);
  std::vector<ClaudeManagedCandidate> candidates;
  // The policy document comes first, followed by one candidate made from all managed files read in
  // order, so that order decides the behaviour and the merge base.
  if (machine.claude_policy) {
    ClaudeManagedCandidate policy;
    policy.layer = MakeClaudeLayer(scope, machine.claude_policy);
    policy.has_content = HasManagedContent(*machine.claude_policy);
    NoteBehaviour(*machine.claude_policy, policy);
    candidates.push_back(std::move(policy));
  }
  ClaudeManagedCandidate files;
  files.layer.scope = scope;
  for (const ConfigDocument& document : machine.claude_managed_files) {
    if (!document) continue;
    ReadClaudeSettings(files.layer, *document);
    files.has_content = files.has_content || HasManagedContent(*document);
    NoteBehaviour(*document, files);
  }
  candidates.push_back(std::move(files));

  // The first source that says anything decides whether the others are merged into it.
  bool merge = false;
  for (const ClaudeManagedCandidate& candidate : candidates) {
    // A candidate with only a behaviour key still decides merging, but the second loop then skips
    // it. If a policy holds just "merge" and the files have content, the managed layer is the
    // files' layer.
    if (candidate.has_content || candidate.has_behaviour_key) {
      merge = candidate.managed_sources_behavior == "merge";
      break;
    }
  }
  ClaudeLayer managed;
  managed.scope = scope;
  bool first = true;
  for (const ClaudeManagedCandidate& candidate : candidates) {
    if (!candidate.has_content) continue;
    if (first) {
      managed = candidate.layer;
      first = false;
      // Without merge, only the first source with content is used.
      if (!merge) break;
    } else {
      FoldManaged(managed, candidate.layer);
    }
  }
  return managed;
}

// The rule must be "Bash(", an exact interpreter name, then " *)" or ":*)". For "Bash(node:*)" the
// name is "node", giving 5; "Bash(node)" and "Bash(nodejs *)" give nothing. The size test rejects
// rules too short to hold both ends.
std::optional<int> ClassifyShellRule(std::string_view rule) {
  constexpr std::string_view kOpen = "Bash(";
  if (rule.size() <= 7 || rule.substr(0, kOpen.size()) != kOpen) return std::nullopt;
  const std::string_view end = rule.substr(rule.size() - 3);
  if (end != " *)" && end != ":*)") return std::nullopt;
  const std::string_view name = rule.substr(kOpen.size(), rule.size() - kOpen.size() - 3);
  for (size_t i = 0; i < kInterpreters.size(); ++i) {
    if (kInterpreters[i] == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

void EvaluateClaudeChecks(const ClaudeLayer& managed, const ClaudeLayer* local, const ClaudeLayer* project,
                          const ClaudeLayer* user, bool trusted, const std::string& version, ScanResult& result) {
  // Only the administrator's layer can switch bypass off.
  const bool bypass_disabled = managed.disable_bypass_permissions_mode == "disable";

  // The default mode comes from the managed layer, otherwise the user layer. Local and project
  // default modes are never consulted.
  const ClaudeLayer* mode_layer = nullptr;
  if (managed.default_mode) {
    mode_layer = &managed;
  } else if (user != nullptr && user->default_mode) {
    mode_layer = user;
  }
  if (mode_layer != nullptr && mode_layer->default_mode == "bypassPermissions" && !bypass_disabled) {
    result.AddFinding(MakeFinding(mode_layer->scope, "claude_bypass_permissions", Severity::high, version));
  }

  // The first of managed, local and user that sets the flag decides. An explicit false there ends
  // the search without a finding.
  for (const ClaudeLayer* layer : {&managed, local, user}) {
    if (layer == nullptr || !layer->skip_dangerous_mode_permission_prompt) continue;
    if (*layer->skip_dangerous_mode_permission_prompt && !bypass_disabled) {
      result.AddFinding(MakeFinding(layer->scope, "claude_bypass_accepted", Severity::medium, version));
    }
    break;
  }

  std::vector<const ClaudeLayer*> layers;
  for (const ClaudeLayer* layer : {&managed, local, project, user}) {
    if (layer != nullptr) layers.push_back(layer);
  }
  ShellRulePass(layers, project, trusted, version, result);

  // The first eligible layer that sets the flag decides. Local and project layers are only
  // eligible for a trusted project, and a false ends the search.
  for (const ClaudeLayer* layer : layers) {
    const bool eligible = (layer != local && layer != project) || trusted;
    if (!eligible || !layer->enable_all_project_mcp_servers) continue;
    if (*layer->enable_all_project_mcp_servers) {
      result.AddFinding(MakeFinding(layer->scope, "claude_all_project_mcp", Severity::medium, version));
    }
    break;
  }
}

void AddClaudeMcpServers(const rapidjson::Value* document, const EntryScope& scope,
                         const std::vector<std::string>& disabled_names, ScanResult& result) {
  if (document == nullptr) return;
  const rapidjson::Value* table = FindMember(*document, "mcpServers");
  if (table == nullptr) return;
  // A true result from AddParsedServers adds one invalid_entry error for the scope.
  if (AddParsedServers(ParseClaudeMcpServers(*table, scope, disabled_names), result)) {
    AddInvalidEntry(scope, result);
  }
}

// Returns the names that every alias entry disables, sorted and without repeats. Entries ["a","b"]
// and ["b","c"] give ["b"]. An empty list, or any alias without an entry, gives nothing.
std::vector<std::string> ProjectDisabledMcpServers(const std::vector<const rapidjson::Value*>& entries) {
  std::vector<std::string> common;
  bool first = true;
  for (const rapidjson::Value* entry : entries) {
    if (entry == nullptr) return {};
    std::vector<std::string> names;
    AppendTexts(FindMember(*entry, "disabledMcpjsonServers"), names);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (first) {
      common = std::move(names);
      first = false;
      continue;
    }
    std::vector<std::string> both;
    std::set_intersection(common.begin(), common.end(), names.begin(), names.end(), std::back_inserter(both));
    common = std::move(both);
  }
  return common;
}

void ScanClaudeManaged(const Machine& machine, const ToolVersions& versions, ScanResult& result,
                       const ScanStopCheck& stop) {
  if (stop.ShouldStop(result)) return;
  const ClaudeLayer managed = BuildClaudeManagedLayer(machine);
  // Without account layers only the managed scope can produce findings here.
  EvaluateClaudeChecks(managed, nullptr, nullptr, nullptr, false, versions.claude_code, result);
  if (stop.ShouldStop(result)) return;
  AddClaudeMcpServers(machine.claude_managed_mcp.get(), managed.scope, {}, result);
}

void ScanClaudeAccount(const Machine& machine, const ClaudeAccountInput& input, const ToolVersions& versions,
                       ScanResult& result, const ScanStopCheck& stop) {
  if (stop.ShouldStop(result)) return;
  const std::string& version = versions.claude_code;
  const ClaudeLayer managed = BuildClaudeManagedLayer(machine);
  const ClaudeLayer user =
      MakeClaudeLayer(MakeEntryScope(Tool::claude_code, input.account, Origin::user, ""), input.user_settings);
  // The account-level pass without project layers, so user settings are judged even when the
  // account has no projects.
  EvaluateClaudeChecks(managed, nullptr, nullptr, &user, false, version, result);
  if (stop.ShouldStop(result)) return;
  // Servers in the state document's top-level "mcpServers" belong to the user scope.
  AddClaudeMcpServers(input.state.get(), user.scope, {}, result);

  for (const ClaudeProject& project : input.projects) {
    if (stop.ShouldStop(result)) return;
    const ClaudeLayer local = MakeClaudeLayer(
        MakeEntryScope(Tool::claude_code, input.account, Origin::local, project.key), project.local_settings);
    const ClaudeLayer shared = MakeClaudeLayer(
        MakeEntryScope(Tool::claude_code, input.account, Origin::project, project.key), project.project_settings);
    EvaluateClaudeChecks(managed, &local, &shared, &user, project.trusted, version, result);
    if (stop.ShouldStop(result)) return;
    for (const rapidjson::Value* entry : project.entries) {
      // Servers in a project's state entries are the user's private ones for that project, so they
      // go to the local scope.
      if (entry != nullptr) AddClaudeMcpServers(entry, local.scope, {}, result);
    }
    // Disabled names from every layer and from the entries common to all aliases are joined;
    // repeats are harmless to the lookup.
    std::vector<std::string> disabled = managed.disabled_mcpjson_servers;
    Append(disabled, local.disabled_mcpjson_servers);
    Append(disabled, shared.disabled_mcpjson_servers);
    Append(disabled, user.disabled_mcpjson_servers);
    Append(disabled, ProjectDisabledMcpServers(project.entries));
    if (stop.ShouldStop(result)) return;
    // The shared project MCP file is the only source checked against the disabled names.
    AddClaudeMcpServers(project.project_mcp.get(), shared.scope, disabled, result);
  }
}

}  // namespace keelstone::aitools
