/*
 * Evaluates the Codex settings stacks and reports their findings, MCP servers and "invalid_entry"
 * errors. Each present document becomes a CodexLayer that carries a summary of its "mcp_servers"
 * table. BuildCodexStack orders the layers so that the first one holding a key decides its value,
 * while the layer's rank decides which layer a finding blames. ScanCodexMachine checks the
 * machine-wide layers alone. ScanCodexAccount checks the account's base stack, then each profile,
 * each project and each project paired with each profile, reporting a profile's findings only
 * where the stack without it lacks them. The servers of the account's documents are added last.
 */
#include "service/aitools/codex_checks.h"

#include <string_view>

#include "service/aitools/mcp_servers.h"

namespace keelstone::aitools {
namespace {

// A null, non-string or differently spelled value gives false, so callers can pass a FindMember
// result without checking it first.
bool IsText(const rapidjson::Value* value, std::string_view text) {
  return value != nullptr && value->IsString() && std::string_view(value->GetString(), value->GetStringLength()) == text;
}

// The first layer of the stack whose top-level table holds the key, with that value.
struct Held {
  const CodexLayer* layer = nullptr;
  const rapidjson::Value* value = nullptr;
};

// Stack order is precedence: a managed layer holding the key hides any later project, profile or
// user layer. Absent documents are skipped, and both fields stay null when no layer holds the key.
Held FirstHolding(const CodexStack& stack, std::string_view key) {
  for (const CodexLayer& layer : stack) {
    if (!layer.document) continue;
    if (const rapidjson::Value* value = FindMember(*layer.document, key)) return {&layer, value};
  }
  return {};
}

// Requirement documents are tried in the order CodexRequirementLayers gives, managed preference
// before the file. Only the first one holding the key counts, even when its value is not an array.
const rapidjson::Value* FirstRequirement(const std::vector<ConfigDocument>& requirements, std::string_view key) {
  for (const ConfigDocument& document : requirements) {
    if (!document) continue;
    if (const rapidjson::Value* value = FindMember(*document, key)) return value;
  }
  return nullptr;
}

// A requirement array forbids every value it does not list; any other type sets no limit.
bool RequirementForbids(const rapidjson::Value* allowed, std::string_view value) {
  // An empty array lists nothing and so forbids every value. For example, ["on-request"] forbids
  // "never", while ["never"] does not.
  if (allowed == nullptr || !allowed->IsArray()) return false;
  for (const auto& element : allowed->GetArray()) {
    if (IsText(&element, value)) return false;
  }
  return true;
}

// Both arguments must be non-null. A tie keeps `otherwise`, so when two managed layers (rank 0)
// compete, the second argument is blamed.
const CodexLayer* Later(const CodexLayer* candidate, const CodexLayer* otherwise) {
  return candidate->rank > otherwise->rank ? candidate : otherwise;
}

void BuildSummary(const rapidjson::Value& servers, CodexMcpSummary& summary) {
  // Every member, valid or not, counts against the server limit, and the tools of all the layer's
  // servers share one budget. The 2001st member, or the 2001st tool across the layer, stops the
  // walk and marks the summary truncated; what was already taken is kept.
  size_t tools_taken = 0;
  size_t index = 0;
  for (auto member = servers.MemberBegin(); member != servers.MemberEnd(); ++member, ++index) {
    if (index >= kCodexSummaryServerLimit) {
      summary.truncated = true;
      return;
    }
    const std::string_view name(member->name.GetString(), member->name.GetStringLength());
    const rapidjson::Value& server = member->value;
    if (!IsValidCodexServer(name, server)) continue;
    // A repeated server name resets its entry, so the last occurrence in the table wins.
    CodexServerSummary& entry = summary.servers[std::string(name)];
    entry = CodexServerSummary{};
    entry.command = FindMember(server, "command");
    entry.url = FindMember(server, "url");
    entry.enabled = FindMember(server, "enabled");
    entry.default_tools_approval_mode = FindMember(server, "default_tools_approval_mode");
    const rapidjson::Value* tools = FindMember(server, "tools");
    if (tools == nullptr) continue;
    for (auto tool = tools->MemberBegin(); tool != tools->MemberEnd(); ++tool) {
      if (tools_taken == kCodexSummaryToolBudget) {
        summary.truncated = true;
        return;
      }
      ++tools_taken;
      std::string tool_name(tool->name.GetString(), tool->name.GetStringLength());
      // A tool without "approval_mode" drops any entry an earlier duplicate made. A tool whose
      // mode is anything but "approve" is kept as false, because it still hides an approving lower
      // layer in EffectiveApprovalLayer.
      const rapidjson::Value* mode = FindMember(tool->value, "approval_mode");
      if (mode == nullptr) {
        entry.tool_approvals.erase(tool_name);
      } else {
        entry.tool_approvals[std::move(tool_name)] = IsText(mode, "approve");
      }
    }
  }
}

// The layers of the stack whose summaries hold the server, in stack order.
using Collected = std::vector<std::pair<const CodexLayer*, const CodexServerSummary*>>;

// The layer that makes the server an effective one, or null when it is not.
const CodexLayer* EffectiveServerLayer(const Collected& collected) {
  const CodexLayer* command_layer = nullptr;
  const CodexLayer* url_layer = nullptr;
  const rapidjson::Value* transport = nullptr;
  const CodexLayer* enabled_layer = nullptr;
  // Each property is taken from the first layer in stack order that sets it. An "enabled" that is
  // false or not a bool ends the search: the server is off, whatever lower layers say.
  for (const auto& [layer, entry] : collected) {
    if (command_layer == nullptr && entry->command != nullptr) {
      command_layer = layer;
      transport = entry->command;
    }
    if (url_layer == nullptr && entry->url != nullptr) {
      url_layer = layer;
      transport = entry->url;
    }
    if (enabled_layer == nullptr && entry->enabled != nullptr) {
      if (!entry->enabled->IsBool() || !entry->enabled->GetBool()) return nullptr;
      enabled_layer = layer;
    }
  }
  // A command from one layer and a url from another is no server Codex could start.
  if ((command_layer == nullptr) == (url_layer == nullptr)) return nullptr;
  // Only a single transport gets here, and it must be a non-empty string to count.
  if (!transport->IsString() || transport->GetStringLength() == 0) return nullptr;
  const CodexLayer* transport_layer = command_layer != nullptr ? command_layer : url_layer;
  // The blame goes to the higher-ranked of the layer that enabled the server and the one that gave
  // its transport. For example, a managed "enabled = true" (rank 0) with a project command (rank
  // 3) blames the project. With no "enabled", the transport layer alone is blamed.
  return enabled_layer != nullptr ? Later(enabled_layer, transport_layer) : transport_layer;
}

// The layer whose setting lets the server's tools run without approval, or null.
const CodexLayer* EffectiveApprovalLayer(const Collected& collected) {
  const CodexLayer* chosen = nullptr;
  // Keeps the highest rank seen; on a tie the first candidate stays.
  auto consider = [&](const CodexLayer* layer) {
    if (chosen == nullptr || layer->rank > chosen->rank) chosen = layer;
  };
  // Only the first layer that sets "default_tools_approval_mode" decides it. Any other value there
  // still ends the search, so lower layers cannot approve by default.
  for (const auto& [layer, entry] : collected) {
    if (entry->default_tools_approval_mode == nullptr) continue;
    if (IsText(entry->default_tools_approval_mode, "approve")) consider(layer);
    break;
  }
  // A tool approved in layer i counts only when no earlier layer names that tool at all, since an
  // earlier entry, approving or not, takes precedence. For example, if managed gives tool t a mode
  // other than "approve" and the user approves it, the user's approval is hidden.
  for (size_t i = 0; i < collected.size(); ++i) {
    for (const auto& [tool, approve] : collected[i].second->tool_approvals) {
      if (!approve) continue;
      bool overridden = false;
      for (size_t j = 0; j < i && !overridden; ++j) overridden = collected[j].second->tool_approvals.count(tool) > 0;
      if (!overridden) {
        consider(collected[i].first);
        break;  // one tool is enough to make this layer a candidate
      }
    }
  }
  return chosen;
}

// Absent documents are missing layers.
void AppendLayer(std::vector<CodexLayer>& layers, const ConfigDocument& document, EntryScope scope, int rank) {
  if (document) layers.push_back(MakeCodexLayer(document, std::move(scope), rank));
}

// Parses a machine document's table only to count its invalid entries. Nothing is added to the
// result, so these servers are reported by the machine pass alone.
bool HasInvalidServers(const ConfigDocument& document) {
  if (!document) return false;
  const rapidjson::Value* table = FindMember(*document, "mcp_servers");
  if (table == nullptr) return false;
  return ParseCodexMcpServers(*table, MakeManagedEntryScope(Tool::codex)).invalid_count > 0;
}

// Appends at most one finding of each check to `pending`: the sandbox check first, then MCP
// auto-approve.
void RunChecks(const CodexStack& stack, const std::vector<ConfigDocument>& requirements,
               std::vector<PendingFinding>& pending) {
  CheckCodexSandbox(stack, requirements, pending);
  CheckCodexMcpAutoApprove(stack, pending);
}

// Adds the servers of the user, profile and project documents under their own scopes. It then
// raises "invalid_entry" on each scope whose evaluations inherit a table with invalid entries.
void ScanCodexAccountServers(const CodexMachineDocuments& machine, const CodexAccountInput& input, ScanResult& result,
                             const ScanStopCheck& stop) {
  if (stop.ShouldStop(result)) return;
  const EntryScope user = MakeEntryScope(Tool::codex, input.account, Origin::user, "");
  bool user_invalid = AddCodexServers(input.user_config, user, result);
  if (stop.ShouldStop(result)) return;
  // The machine's servers are reported by the machine pass, but every evaluation of the account
  // inherits them, so a broken one taints the account's scopes as the user's own would.
  if (!user_invalid) {
    for (const ConfigDocument* document : {&machine.config_base64, &machine.managed_config, &machine.machine_config}) {
      if (HasInvalidServers(*document)) user_invalid = true;
    }
  }
  std::vector<EntryScope> profiles;
  std::vector<bool> profile_invalid;
  for (const auto& [name, document] : input.profiles) {
    if (stop.ShouldStop(result)) return;
    profiles.push_back(MakeEntryScope(Tool::codex, input.account, Origin::profile, name));
    profile_invalid.push_back(AddCodexServers(document, profiles.back(), result));
  }
  std::vector<EntryScope> projects;
  std::vector<bool> project_invalid;
  bool any_project_invalid = false;
  for (const auto& [key, document] : input.trusted_projects) {
    if (stop.ShouldStop(result)) return;
    projects.push_back(MakeEntryScope(Tool::codex, input.account, Origin::project, key));
    project_invalid.push_back(AddCodexServers(document, projects.back(), result));
    any_project_invalid = any_project_invalid || project_invalid.back();
  }
  if (stop.ShouldStop(result)) return;
  // report answers with AddError's result, and a false answer ends the pass.
  auto report = [&](const EntryScope& scope) { return result.AddError(MakeScanError(scope, ErrorCode::invalid_entry)); };
  if (user_invalid && !report(user)) return;
  for (size_t i = 0; i < profiles.size(); ++i) {
    // A profile is tainted by the user or machine tables, by its own table, and by any project's
    // table, since ScanCodexAccount pairs every profile with every project.
    if ((user_invalid || any_project_invalid || profile_invalid[i]) && !report(profiles[i])) return;
  }
  for (size_t i = 0; i < projects.size(); ++i) {
    // Project-and-profile findings land on the profile's scope, so a project is tainted only by
    // the user or machine tables and by its own table.
    if ((user_invalid || project_invalid[i]) && !report(projects[i])) return;
  }
}

}  // namespace

CodexMachineDocuments CodexMachineDocumentsOf(const Machine& machine) {
  CodexMachineDocuments documents;
  documents.config_base64 = machine.codex_config_base64;
  documents.managed_config = machine.codex_managed_config;
  documents.machine_config = machine.codex_machine_config;
  documents.requirements = machine.codex_requirements;
  documents.requirements_base64 = machine.codex_requirements_base64;
  return documents;
}

CodexLayer MakeCodexLayer(ConfigDocument document, EntryScope scope, int rank) {
  CodexLayer layer;
  layer.scope = std::move(scope);
  layer.rank = rank;
  // The summary is built from the document before the document moves into the layer, and its
  // pointers refer into that document's values. A missing document, or a "mcp_servers" that is not
  // an object, leaves an empty, untruncated summary. mcp is never null here, and it is shared so
  // that stacks copying the layer use one summary.
  auto summary = std::make_shared<CodexMcpSummary>();
  if (document) {
    const rapidjson::Value* servers = FindMember(*document, "mcp_servers");
    if (servers != nullptr && servers->IsObject()) BuildSummary(*servers, *summary);
  }
  layer.document = std::move(document);
  layer.mcp = std::move(summary);
  return layer;
}

bool CodexLayerSet::AnyTruncated() const {
  for (const auto* layers : {&managed, &profiles, &projects, &base}) {
    for (const CodexLayer& layer : *layers) {
      if (layer.mcp && layer.mcp->truncated) return true;
    }
  }
  return false;
}

CodexLayerSet BuildCodexLayerSet(const CodexMachineDocuments& machine, const CodexAccountInput& input) {
  // The machine config.toml goes into base after the user config, so in a stack the user's values
  // override it. A finding it causes is still blamed on the managed scope because of its rank.
  // Requirement documents form no layer.
  CodexLayerSet set;
  const EntryScope managed = MakeManagedEntryScope(Tool::codex);
  AppendLayer(set.managed, machine.config_base64, managed, kCodexRankManaged);
  AppendLayer(set.managed, machine.managed_config, managed, kCodexRankManaged);
  for (const auto& [name, document] : input.profiles) {
    AppendLayer(set.profiles, document, MakeEntryScope(Tool::codex, input.account, Origin::profile, name),
                kCodexRankProfile);
  }
  for (const auto& [key, document] : input.trusted_projects) {
    AppendLayer(set.projects, document, MakeEntryScope(Tool::codex, input.account, Origin::project, key),
                kCodexRankProject);
  }
  AppendLayer(set.base, input.user_config, MakeEntryScope(Tool::codex, input.account, Origin::user, ""),
              kCodexRankUser);
  AppendLayer(set.base, machine.machine_config, managed, kCodexRankManaged);
  return set;
}

CodexStack BuildCodexStack(const CodexLayerSet& set, const CodexLayer* project, const CodexLayer* profile) {
  // Layers are copied into the stack. With both a project and a profile, the project's values take
  // precedence over the profile's, and the profile also ranks lower.
  CodexStack stack = set.managed;
  if (project != nullptr) stack.push_back(*project);
  if (profile != nullptr) stack.push_back(*profile);
  stack.insert(stack.end(), set.base.begin(), set.base.end());
  return stack;
}

std::vector<ConfigDocument> CodexRequirementLayers(const CodexMachineDocuments& machine) {
  std::vector<ConfigDocument> layers;
  if (machine.requirements_base64) layers.push_back(machine.requirements_base64);
  if (machine.requirements) layers.push_back(machine.requirements);
  return layers;
}

void CheckCodexSandbox(const CodexStack& stack, const std::vector<ConfigDocument>& requirements,
                       std::vector<PendingFinding>& pending) {
  // Once any layer sets "sandbox_mode", "default_permissions" is ignored in every layer. The
  // full-access value of "default_permissions" carries a leading colon.
  const bool by_mode = FirstHolding(stack, "sandbox_mode").layer != nullptr;
  const Held sandbox = FirstHolding(stack, by_mode ? "sandbox_mode" : "default_permissions");
  const bool full_access = IsText(sandbox.value, by_mode ? "danger-full-access" : ":danger-full-access");

  const Held approval = FirstHolding(stack, "approval_policy");
  bool no_approval = IsText(approval.value, "never");
  // An approval of "never" counts only when the first requirement document holding
  // "allowed_approval_policies" allows it.
  if (RequirementForbids(FirstRequirement(requirements, "allowed_approval_policies"), "never")) no_approval = false;

  // A requirement that forbids full access ends the check before full_access is looked at. For
  // "default_permissions", an object of allowed profiles must map ":danger-full-access" to true; a
  // missing or false entry forbids it, and a value that is not an object sets no limit.
  if (by_mode) {
    if (RequirementForbids(FirstRequirement(requirements, "allowed_sandbox_modes"), "danger-full-access")) return;
  } else if (const rapidjson::Value* profiles = FirstRequirement(requirements, "allowed_permission_profiles")) {
    if (profiles->IsObject()) {
      const rapidjson::Value* allowed = FindMember(*profiles, ":danger-full-access");
      if (allowed == nullptr || !allowed->IsBool() || !allowed->GetBool()) return;
    }
  }
  if (!full_access) return;

  // For example, a managed "sandbox_mode = danger-full-access" (rank 0) and a profile's
  // "approval_policy = never" (rank 2) give the high finding, blamed on the profile.
  if (no_approval) {
    pending.push_back({"codex_no_approval_full_access", Severity::high, Later(approval.layer, sandbox.layer)->scope});
    return;
  }
  // Without "never", the sandbox layer is blamed, unless a string approval policy is also set;
  // then the higher rank of the two is blamed. A "never" that requirements forbid leaves the
  // sandbox layer blamed.
  const CodexLayer* blamed = sandbox.layer;
  if (approval.value != nullptr && approval.value->IsString() && !IsText(approval.value, "never")) {
    blamed = Later(approval.layer, sandbox.layer);
  }
  pending.push_back({"codex_full_access", Severity::medium, blamed->scope});
}

void CheckCodexMcpAutoApprove(const CodexStack& stack, std::vector<PendingFinding>& pending) {
  std::map<std::string, Collected> names;  // ascending byte order
  // Gathers each server name's entries from every layer in stack order, which the effective-layer
  // functions depend on.
  for (const CodexLayer& layer : stack) {
    if (!layer.mcp) continue;
    for (const auto& [name, entry] : layer.mcp->servers) names[name].emplace_back(&layer, &entry);
  }
  // At most one finding per stack. It blames the highest-ranked layer over all servers, and on a
  // tie the first name in byte order wins.
  const CodexLayer* kept = nullptr;
  for (const auto& [name, collected] : names) {
    const CodexLayer* server = EffectiveServerLayer(collected);
    if (server == nullptr) continue;
    const CodexLayer* approval = EffectiveApprovalLayer(collected);
    if (approval == nullptr) continue;
    const CodexLayer* blamed = Later(server, approval);
    if (kept == nullptr || blamed->rank > kept->rank) kept = blamed;
  }
  if (kept != nullptr) pending.push_back({"codex_mcp_auto_approve", Severity::medium, kept->scope});
}

void EmitPendingFindings(const std::vector<PendingFinding>& pending, const std::string& version, ScanResult& result) {
  for (const PendingFinding& finding : pending) {
    result.AddFinding(MakeFinding(finding.scope, finding.check, finding.severity, version));
  }
}

void EmitProfileFindings(const std::vector<PendingFinding>& pending, const std::vector<PendingFinding>& base,
                         const EntryScope& profile_scope, const std::string& version, ScanResult& result) {
  for (const PendingFinding& finding : pending) {
    bool in_base = false;
    // Matching is by check name only, so a profile stack that blames a different layer for a check
    // the base already raised adds nothing.
    for (const PendingFinding& held : base) in_base = in_base || held.check == finding.check;
    if (!in_base) result.AddFinding(MakeFinding(profile_scope, finding.check, finding.severity, version));
  }
}

bool AddCodexServers(const ConfigDocument& document, const EntryScope& scope, ScanResult& result) {
  if (!document) return false;
  const rapidjson::Value* table = FindMember(*document, "mcp_servers");
  if (table == nullptr) return false;
  return AddParsedServers(ParseCodexMcpServers(*table, scope), result);
}

std::vector<std::string> CodexTrustedProjects(const ConfigDocument& config, bool trusted_only) {
  std::vector<std::string> projects;
  if (!config) return projects;
  const rapidjson::Value* table = FindMember(*config, "projects");
  if (table == nullptr || !table->IsObject()) return projects;
  for (auto member = table->MemberBegin(); member != table->MemberEnd(); ++member) {
    // Only a "trust_level" string equal to "trusted" passes the filter.
    if (trusted_only && !IsText(FindMember(member->value, "trust_level"), "trusted")) continue;
    projects.emplace_back(member->name.GetString(), member->name.GetStringLength());
  }
  return projects;
}

void ScanCodexMachine(const CodexMachineDocuments& machine, const std::string& version, ScanResult& result,
                      const ScanStopCheck& stop) {
  if (stop.ShouldStop(result)) return;
  const EntryScope managed = MakeManagedEntryScope(Tool::codex);
  CodexStack stack;
  // All three machine documents rank as managed, so every finding here blames the managed scope.
  for (const ConfigDocument* document : {&machine.config_base64, &machine.managed_config, &machine.machine_config}) {
    AppendLayer(stack, *document, managed, kCodexRankManaged);
  }
  for (const CodexLayer& layer : stack) {
    // MakeCodexLayer always sets mcp. A truncated summary only marks the result incomplete; the
    // checks still run.
    if (layer.mcp->truncated) result.complete = false;
  }
  std::vector<PendingFinding> pending;
  RunChecks(stack, CodexRequirementLayers(machine), pending);
  EmitPendingFindings(pending, version, result);
  for (const ConfigDocument* document : {&machine.config_base64, &machine.managed_config, &machine.machine_config}) {
    if (stop.ShouldStop(result)) return;
    // Each document with invalid entries adds its own error on the managed scope, so up to three
    // equal errors can arise.
    if (AddCodexServers(*document, managed, result)) result.AddError(MakeScanError(managed, ErrorCode::invalid_entry));
  }
}

void ScanCodexAccount(const CodexMachineDocuments& machine, const CodexAccountInput& input,
                      const std::string& version, ScanResult& result, const ScanStopCheck& stop) {
  if (stop.ShouldStop(result)) return;
  const CodexLayerSet set = BuildCodexLayerSet(machine, input);
  if (set.AnyTruncated()) result.complete = false;
  const std::vector<ConfigDocument> requirements = CodexRequirementLayers(machine);

  if (stop.ShouldStop(result)) return;
  std::vector<PendingFinding> base;
  // The base stack holds the managed layers, the user config and the machine config. Its findings
  // go on the scopes they blame and become the baseline for the profiles.
  RunChecks(BuildCodexStack(set, nullptr, nullptr), requirements, base);
  EmitPendingFindings(base, version, result);

  // Each profile and each project adds one stack, and each project is then paired with every
  // profile. With 2 profiles and 3 projects this gives 1 + 2 + 3 + 6 = 12 evaluations.
  for (const CodexLayer& profile : set.profiles) {
    if (stop.ShouldStop(result)) return;
    std::vector<PendingFinding> pending;
    RunChecks(BuildCodexStack(set, nullptr, &profile), requirements, pending);
    EmitProfileFindings(pending, base, profile.scope, version, result);
  }
  for (const CodexLayer& project : set.projects) {
    if (stop.ShouldStop(result)) return;
    std::vector<PendingFinding> project_list;
    RunChecks(BuildCodexStack(set, &project, nullptr), requirements, project_list);
    // All of a project's findings are emitted, not only those the base stack lacks, and they serve
    // as the baseline for that project's profile pairings.
    EmitPendingFindings(project_list, version, result);
    for (const CodexLayer& profile : set.profiles) {
      if (stop.ShouldStop(result)) return;
      std::vector<PendingFinding> pending;
      RunChecks(BuildCodexStack(set, &project, &profile), requirements, pending);
      EmitProfileFindings(pending, project_list, profile.scope, version, result);
    }
  }
  // Servers are added only after every evaluation, and only when no earlier stop check fired.
  ScanCodexAccountServers(machine, input, result, stop);
}

}  // namespace keelstone::aitools
